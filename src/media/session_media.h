#pragma once
// The media download of a signed-in session, as the media cache, the viewer and audio playback ask for
// it: plain content through the library's media API, encrypted files downloaded whole and decrypted
// only after their hash matched.
#include <memory>

#include "media/media_cache.h"

namespace mx {
class Client;
}

namespace kivo::media {

MediaLoader session_media_loader(std::shared_ptr<mx::Client> client);

}  // namespace kivo::media
