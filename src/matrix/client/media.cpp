/*
 * Fetches, saves and uploads Matrix media through the client's HTTP layer. Downloads choose
 * between two URL families, and both download loops start from uses_authenticated_media(), try the
 * other family once if the server does not know the path, and store the one that worked in
 * authenticated_ for later calls. In-memory reads go through fetch() and a size-bounded cache,
 * while saves to disk or to a caller's sink go through stream() and bypass that cache. Uploads
 * post to the v3 path and reduce the answer to an MxcUri. Failures come back as error results with
 * a short context added on the way up.
 */
#include "matrix/client/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QSaveFile>

#include "matrix/client/client.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"
#include "matrix/core/random.h"

namespace mx {

using http::Endpoint;
using http::Request;

// Created on first use and kept in media_, so later calls share one cache and one learned path
// choice.
Media& Client::media() {
    if (!media_) media_ = std::make_unique<Media>(*this);
    return *media_;
}

namespace {

// Tells "the server has no such endpoint" from "the endpoint works but refused". A 404 counts only
// with errcode M_UNRECOGNIZED and a 405 counts with any errcode, while a 404 with M_NOT_FOUND or
// an error that carries no HTTP failure gives false, so callers report it instead of switching
// paths.
bool path_unknown(const kivo::Error& e) {
    const HttpFailure* f = http_of(e);
    return f && ((f->status == 404 && f->errcode == "M_UNRECOGNIZED") || f->status == 405);
}

// Both families take the same server and media id segments, but the client v1 form needs a leading
// "media" segment that the v3 form lacks. The query parameters are added for thumbnails only.
Endpoint media_endpoint(bool authenticated, const MediaRequest& r) {
    std::string server(r.uri.server_name());
    std::string id(r.uri.media_id());
    const char* what = r.thumbnail ? "thumbnail" : "download";
    Endpoint e = authenticated ? Endpoint::client_v1({"media", what, server, id})
                               : Endpoint::media_v3({what, server, id});
    if (r.thumbnail) {
        e.query("width", std::to_string(r.thumbnail->width))
            .query("height", std::to_string(r.thumbnail->height))
            .query("method", r.thumbnail->method == MediaThumbnail::Method::Crop ? "crop" : "scale")
            .query("animated", r.thumbnail->animated ? "true" : "false");
    }
    return e;
}

// Each parameter that changes the returned bytes has to be part of the key, or one thumbnail would
// be served for another. A cropped, animated 96 by 96 thumbnail adds "|96x96ca" to the URI, a
// scaled still one adds "|96x96s", and the full file uses the bare URI.
std::string cache_key(const MediaRequest& r) {
    std::string key = r.uri.str();
    if (r.thumbnail)
        key += "|" + std::to_string(r.thumbnail->width) + "x" + std::to_string(r.thumbnail->height) +
               (r.thumbnail->method == MediaThumbnail::Method::Crop ? "c" : "s") + (r.thumbnail->animated ? "a" : "");
    return key;
}

}  // namespace

// A missing content_uri and one that does not parse as an MXC URI are both errors, so a successful
// result holds a URI that parsed.
kivo::Result<MxcUri> parse_upload_response(const json& body) {
    auto uri = get_string(body, "content_uri");
    if (!uri) return fail(ErrorKind::Json, "upload answer without content_uri");
    auto parsed = MxcUri::parse(*uri);
    if (!parsed) return std::unexpected(parsed.error().context("upload answer"));
    return *parsed;
}

kivo::Result<MediaConfig> parse_media_config(const json& body) {
    if (!body.is_object()) return fail(ErrorKind::Json, "media config is not an object");
    MediaConfig config;
    // An absent member leaves upload_size empty, which means no stated limit. A present one must
    // read as an integer of zero or more: 0 is accepted as a limit, -1 fails the whole answer.
    if (const json* size = find_member(body, "m.upload.size")) {
        auto n = as_int(size);
        if (!n || *n < 0) return fail(ErrorKind::Json, "media config: m.upload.size is not a size");
        config.upload_size = *n;
    }
    return config;
}

// A choice proven by an earlier download wins. Until there is one, each call asks the server info
// again.
bool Media::uses_authenticated_media() const {
    return authenticated_.value_or(client_.server_info().authenticated_media());
}

// Holds `r` by reference across the network wait, so the caller must keep the request alive until
// the task ends. get_media_content() does so by owning it as a by-value parameter.
QCoro::Task<kivo::Result<QByteArray>> Media::fetch(const MediaRequest& r, std::size_t max_bytes) {
    bool authenticated = uses_authenticated_media();
    for (int attempt = 0; attempt < 2; ++attempt) {
        Request request = Request::get(media_endpoint(authenticated, r))
                              .with_max_response(max_bytes)
                              .with_timeout(std::chrono::seconds(120));
        // The auth flag has to follow the path on each attempt, which is why the request is built
        // anew inside the loop.
        request.auth = authenticated;
        auto reply = co_await client_.http().send(std::move(request));
        if (reply) {
            // Recorded only after a success, so a failed download never changes the session's
            // choice.
            authenticated_ = authenticated;
            co_return std::move(reply->body);
        }
        // A path the server does not know switches the session to the other one; a missing
        // file (404 M_NOT_FOUND) is an answer.
        if (attempt == 0 && path_unknown(reply.error())) {
            authenticated = !authenticated;
            continue;
        }
        co_return std::unexpected(reply.error().context(r.thumbnail ? "download thumbnail" : "download media"));
    }
    co_return fail(ErrorKind::Unsupported, "download media: no media path works");
}

QCoro::Task<kivo::Result<QByteArray>> Media::get_media_content(MediaRequest request, bool use_cache,
                                                               std::size_t max_bytes) {
    // Built before the wait and used for both lookup and insertion, so the two cannot disagree.
    std::string key = cache_key(request);
    // QCoro moves from what co_return names: hand it a copy, never the cache entry itself.
    if (use_cache)
        if (auto it = cache_.find(key);
            it != cache_.end() && static_cast<std::size_t>(it->second.size()) <= max_bytes) {
            QByteArray hit = it->second;
            co_return hit;
        }
    // Also reached when a cached entry is larger than this caller's max_bytes. The limit then
    // applies to the new request, and the cached bytes are not handed out.
    auto bytes = co_await fetch(request, max_bytes);
    if (!bytes) co_return std::unexpected(bytes.error());
    // A single file above kMaxCachedBytes is returned but not kept: a 25 MiB download passes
    // through, a 15 MiB one is stored.
    if (use_cache && static_cast<std::size_t>(bytes->size()) <= kMaxCachedBytes) {
        // A small in-memory cache for the session; the oldest entries go first.
        while (cached_bytes_ + static_cast<std::size_t>(bytes->size()) > 4 * kMaxCachedBytes && !cache_.empty()) {
            cached_bytes_ -= static_cast<std::size_t>(cache_.begin()->second.size());
            cache_.erase(cache_.begin());
        }
        // QByteArray shares its buffer between copies, so storing it here duplicates no data and
        // leaves `bytes` intact for the return below.
        cache_[key] = *bytes;
        cached_bytes_ += static_cast<std::size_t>(bytes->size());
    }
    co_return bytes;
}

// The streaming twin of fetch(), with the same switch between paths. As there, `r` must outlive
// the task.
QCoro::Task<kivo::Result<void>> Media::stream(const MediaRequest& r, std::size_t max_bytes,
                                              std::function<kivo::Result<void>(const char*, std::size_t)> sink) {
    bool authenticated = uses_authenticated_media();
    for (int attempt = 0; attempt < 2; ++attempt) {
        Request request = Request::get(media_endpoint(authenticated, r)).with_max_response(max_bytes);
        request.auth = authenticated;
        // The sink is passed as a copy, not moved, because a second attempt needs it again.
        auto reply = co_await client_.http().download(std::move(request), sink);
        if (reply) {
            authenticated_ = authenticated;
            co_return kivo::Result<void>{};
        }
        // An error answer gave the sink nothing, so the other path can start afresh.
        if (attempt == 0 && path_unknown(reply.error())) {
            authenticated = !authenticated;
            continue;
        }
        co_return std::unexpected(reply.error());
    }
    co_return fail(ErrorKind::Unsupported, "no media path works");
}

QCoro::Task<kivo::Result<void>> Media::download_to_file(MediaRequest request, std::filesystem::path path,
                                                        std::uint64_t max_bytes) {
    // A path such as "folder/" has no file name and is refused before anything is created or
    // requested.
    if (!path.has_filename()) co_return fail(ErrorKind::InvalidState, "save media: no file name");
    // QSaveFile writes to a temporary file in the target's folder and renames it on commit; a
    // file that is never committed is removed.
    auto file = std::make_shared<QSaveFile>(QString::fromStdString(path.string()));
    if (!file->open(QIODevice::WriteOnly))
        co_return std::unexpected(kivo::Error(file->errorString().toStdString()).context("save media"));
    // The lambda shares ownership of the file, so the file lives as long as some copy of the sink
    // does.
    std::function<kivo::Result<void>(const char*, std::size_t)> sink = [file](const char* bytes,
                                                                              std::size_t n) -> kivo::Result<void> {
        // A short write counts as a failure too, otherwise a full disk could leave a truncated
        // file to be committed.
        if (file->write(bytes, static_cast<qint64>(n)) != static_cast<qint64>(n))
            return kivo::fail(file->errorString().toStdString());
        return {};
    };
    // Clamps before narrowing. Where size_t has 32 bits, the default of 4 GiB (4294967296) would
    // wrap to 0; the minimum turns it into 4294967295. With 64 bits the value is unchanged.
    auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX));
    auto streamed = co_await stream(request, cap, std::move(sink));
    if (!streamed) {
        // Discards what was written so far, so that the partial file cannot replace the target.
        file->cancelWriting();
        co_return std::unexpected(
            streamed.error().context(request.thumbnail ? "download thumbnail" : "download media"));
    }
    // The target is replaced only here, and this step can still fail after a complete download, so
    // its result decides whether the save succeeded.
    if (!file->commit())
        co_return std::unexpected(kivo::Error(file->errorString().toStdString()).context("save media"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Media::download_to_sink(
    MediaRequest request, std::function<kivo::Result<void>(const char*, std::size_t)> sink, std::uint64_t max_bytes) {
    // Same clamp as in download_to_file(), so a large limit cannot wrap to a small one.
    auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX));
    auto streamed = co_await stream(request, cap, std::move(sink));
    if (!streamed) co_return std::unexpected(streamed.error().context("download media"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<MxcUri>> Media::upload(std::string mime, QByteArray bytes,
                                                std::optional<std::string> filename) {
    Endpoint endpoint = Endpoint::media_v3({"upload"});
    if (filename) endpoint.query("filename", *filename);
    Request request = Request::make(http::Method::Post, std::move(endpoint), std::nullopt)
                          .with_timeout(std::chrono::seconds(120));
    // Takes over the caller's bytes, which go out as the raw body with the content type set below.
    request.raw_body = std::move(bytes);
    request.raw_content_type = mime.empty() ? "application/octet-stream" : mime;
    auto reply = co_await client_.http().send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("upload media"));
    auto uri = parse_upload_response(*reply);
    if (!uri) co_return std::unexpected(uri.error().context("upload media"));
    co_return *uri;
}

QCoro::Task<kivo::Result<MxcUri>> Media::upload_file(std::string mime, std::filesystem::path path,
                                                     std::optional<std::string> filename) {
    // Opened by its bytes (a local file name need not be UTF-8), without waiting: a FIFO would
    // block the client thread, and only a regular file can be sent again from its start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    auto file = std::make_shared<QFile>();
    // The order matters: fstat runs only on a valid descriptor, and st_mode is read only once
    // fstat has filled it. After a successful open the QFile closes the descriptor; the failure
    // branch closes it by hand and skips that when ::open returned -1.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0) ::close(fd);
        co_return fail(ErrorKind::InvalidState, "attachment file cannot be read");
    }
    if (file->isSequential()) co_return fail(ErrorKind::InvalidState, "attachment file cannot be read");
    Endpoint endpoint = Endpoint::media_v3({"upload"});
    if (filename) endpoint.query("filename", *filename);
    // The transfer timeout counts from the last progress, so a large file is no problem.
    Request request = Request::make(http::Method::Post, std::move(endpoint), std::nullopt)
                          .with_timeout(std::chrono::seconds(120));
    // The body is read from the device during the transfer. This coroutine's own `file` keeps it
    // open until the answer is in.
    request.body_device = file;
    request.raw_content_type = mime.empty() ? "application/octet-stream" : mime;
    auto reply = co_await client_.http().send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("upload media"));
    auto uri = parse_upload_response(*reply);
    if (!uri) co_return std::unexpected(uri.error().context("upload media"));
    co_return *uri;
}

// Asks the preferred config path, then the other one if the first is unknown. Unlike the downloads
// it does not store which path answered.
QCoro::Task<kivo::Result<std::optional<std::uint64_t>>> Media::upload_limit() {
    bool authenticated = uses_authenticated_media();
    Request request = Request::get(authenticated ? Endpoint::client_v1({"media", "config"})
                                                 : Endpoint::media_v3({"config"}));
    auto reply = co_await client_.http().send_json(std::move(request));
    if (!reply && path_unknown(reply.error())) {
        Request other = Request::get(authenticated ? Endpoint::media_v3({"config"})
                                                   : Endpoint::client_v1({"media", "config"}));
        reply = co_await client_.http().send_json(std::move(other));
    }
    if (!reply) co_return std::unexpected(reply.error().context("media config"));
    auto config = parse_media_config(*reply);
    if (!config) co_return std::unexpected(config.error().context("media config"));
    // An empty optional inside a success means the server names no limit, which callers must keep
    // apart from a failed request.
    if (!config->upload_size) co_return std::optional<std::uint64_t>{};
    // The cast to unsigned cannot wrap, because parse_media_config() has refused negative sizes.
    co_return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*config->upload_size));
}

}  // namespace mx
