#pragma once
// The media repository: upload, download into memory or streamed to a file, thumbnails.
// Downloads use the authenticated /_matrix/client/v1/media paths when the server offers them and
// the legacy /_matrix/media/v3 paths otherwise; a server that turns out not to know the chosen
// form switches this client to the other one for the rest of the session.
#include <QByteArray>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "matrix/client/client_thread.h"
#include "matrix/core/ids.h"

namespace mx {

class Client;

enum class ThumbnailMethod { Scale, Crop };

struct MediaThumbnailSettings {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ThumbnailMethod method = ThumbnailMethod::Scale;
    bool animated = false;
};

// Plain (unencrypted) media: the file itself, or a server-made thumbnail of it.
struct MediaRequest {
    MxcUri source;
    std::optional<MediaThumbnailSettings> thumbnail;
};

struct MediaConfig {
    std::optional<std::int64_t> upload_size;  // bytes; absent when the server gives no limit
};

// Limits for what a download may bring: in memory, and streamed to a file.
inline constexpr std::size_t kMaxMediaInMemory = 64u << 20;
inline constexpr std::uint64_t kMaxMediaFile = 4ull << 30;

// Answer readers, exposed for tests: wrong types and missing members are errors, never defaults.
kivo::Result<MxcUri> parse_upload_response(const nlohmann::ordered_json& body);
kivo::Result<MediaConfig> parse_media_config(const nlohmann::ordered_json& body);

class Media {
public:
    explicit Media(Client& client) : client_(client) {}

    QCoro::Task<kivo::Result<MxcUri>> upload(std::string mime_type, QByteArray bytes,
                                             std::optional<std::string> filename = std::nullopt);
    // The whole content in memory; more than `max_bytes` is refused without reading it all.
    QCoro::Task<kivo::Result<QByteArray>> get_media_content(MediaRequest request,
                                                            std::size_t max_bytes = kMaxMediaInMemory);
    // Streams into a temporary file beside `target`, renamed over it only when complete; on any
    // failure the temporary file is removed and `target` is untouched.
    QCoro::Task<kivo::Result<void>> download_to_file(MediaRequest request, std::filesystem::path target,
                                                     std::uint64_t max_bytes = kMaxMediaFile);
    QCoro::Task<kivo::Result<MediaConfig>> media_config();

    // Whether downloads currently go to the legacy paths.
    bool uses_legacy_paths() const;

private:
    enum class Api { Authenticated, Legacy };
    Api preferred() const;
    QCoro::Task<kivo::Result<int>> fetch(const MediaRequest& request, std::size_t max_bytes,
                                         std::function<kivo::Result<void>(const char*, std::size_t)> sink);

    ClientThread client_thread_;
    Client& client_;
    std::optional<Api> switched_;  // set once the server refused the other form
};

}  // namespace mx
