#pragma once
// Names of the files that media actions write: a video opened with another program gets its
// extension from its declared type alone, and a sender's name is cut to a safe last component.
#include <optional>
#include <string>
#include <string_view>

namespace kivo::ui::room {

// The extension for a declared video type ("video/mp4; codecs=..." gives "mp4"); none for any type
// that is not a video we let the system open, so nothing else is ever handed to it as a video.
std::optional<std::string> video_extension(std::string_view mime);

// The stem of the temporary copy: the safe last component of the sender's name without its
// extension (the type gives that), "видео" when nothing usable is left.
std::string video_file_stem(std::string_view name);

}  // namespace kivo::ui::room
