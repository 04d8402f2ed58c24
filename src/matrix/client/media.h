#pragma once
// Media of plain (unencrypted) rooms: upload, download and thumbnails. Downloads use the
// authenticated /_matrix/client/v1/media paths when the server offers them, else the legacy
// /_matrix/media/v3 ones, and switch for the session when a path turns out to be unknown.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QByteArray>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/result_task.h"
#include "matrix/core/ids.h"

namespace mx {

class Client;

struct MediaThumbnail {
    enum class Method { Scale, Crop };
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Method method = Method::Scale;
    bool animated = false;
};

struct MediaRequest {
    MxcUri uri;
    std::optional<MediaThumbnail> thumbnail;  // none: the file itself
};

struct MediaConfig {
    std::optional<std::int64_t> upload_size;  // bytes; absent when the server gives no limit
};

// Answer readers, exposed for tests: wrong types and missing members are errors, never defaults.
kivo::Result<MxcUri> parse_upload_response(const nlohmann::ordered_json& body);
kivo::Result<MediaConfig> parse_media_config(const nlohmann::ordered_json& body);

class Media {
public:
    static constexpr std::size_t kMaxDownloadBytes = 100u << 20;  // larger files go to a file
    static constexpr std::size_t kMaxCachedBytes = 20u << 20;
    static constexpr std::uint64_t kMaxFileBytes = 4ull << 30;

    explicit Media(Client& client) : client_(client) {}

    QCoro::Task<kivo::Result<MxcUri>> upload(std::string mime, QByteArray bytes,
                                             std::optional<std::string> filename = {});
    // Streams the file from disk as the request goes out; it is never read whole.
    QCoro::Task<kivo::Result<MxcUri>> upload_file(std::string mime, std::filesystem::path path,
                                                  std::optional<std::string> filename = {});
    // More than `max_bytes` is refused without being read whole.
    QCoro::Task<kivo::Result<QByteArray>> get_media_content(MediaRequest request, bool use_cache = true,
                                                            std::size_t max_bytes = kMaxDownloadBytes);
    // Streamed chunk by chunk into a temporary file beside `path`, renamed over it only when
    // complete; on failure the temporary file is gone and `path` is untouched. Never the whole
    // file in memory.
    QCoro::Task<kivo::Result<void>> download_to_file(MediaRequest request, std::filesystem::path path,
                                                     std::uint64_t max_bytes = kMaxFileBytes);
    // Hands the file's bytes to `sink` as they arrive (64 KiB chunks), at most `max_bytes`. Only
    // failures before the first byte are retried, so the sink never sees a byte twice.
    QCoro::Task<kivo::Result<void>> download_to_sink(MediaRequest request,
                                                     std::function<kivo::Result<void>(const char*, std::size_t)> sink,
                                                     std::uint64_t max_bytes = kMaxFileBytes);
    // The server's upload limit in bytes, when it says.
    QCoro::Task<kivo::Result<std::optional<std::uint64_t>>> upload_limit();

    bool uses_authenticated_media() const;

private:
    QCoro::Task<kivo::Result<QByteArray>> fetch(const MediaRequest& request, std::size_t max_bytes);
    QCoro::Task<kivo::Result<void>> stream(const MediaRequest& request, std::size_t max_bytes,
                                           std::function<kivo::Result<void>(const char*, std::size_t)> sink);

    Client& client_;
    std::optional<bool> authenticated_;  // decided for the session after a path was refused
    std::map<std::string, QByteArray> cache_;
    std::size_t cached_bytes_ = 0;
};

}  // namespace mx
