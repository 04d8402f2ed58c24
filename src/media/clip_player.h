#pragma once
// One local audio file in the system's media player. It never starts on its own; its opened, ended and
// failed events only raise flags that the UI thread polls. On Linux Qt Multimedia (GStreamer) plays it.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace kivo::media::audio {

struct PlayerStatus {
    bool duration_known = false;
    double duration = 0;  // seconds
    double position = 0;  // seconds
    bool ended = false;
    bool failed = false;
    bool opened = false;
};

class ClipPlayer {
public:
    virtual ~ClipPlayer() = default;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void clear_ended() = 0;
    virtual PlayerStatus status() const = 0;
    virtual void seek(double seconds) = 0;
};

using ClipPlayerFactory = std::function<Result<std::unique_ptr<ClipPlayer>>(const std::filesystem::path&)>;

// The system player for a file; opening goes on in the background.
Result<std::unique_ptr<ClipPlayer>> open_clip_player(const std::filesystem::path& path);

// "file:///" and the path with "\" as "/", and only " ", "#" and "%" escaped.
std::string file_uri_path(const std::string& path);

}  // namespace kivo::media::audio
