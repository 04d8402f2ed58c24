#include "matrix/client/media.h"

#include <QSaveFile>

#include "matrix/client/client.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"

namespace mx {

using http::Endpoint;
using http::Request;

namespace {

constexpr std::chrono::milliseconds kUploadStall{120000};
using Sink = std::function<kivo::Result<void>(const char*, std::size_t)>;

// The server does not know this form of the media API (as opposed to not having the media).
bool api_unknown(const kivo::Error& e) {
    const HttpFailure* f = http_of(e);
    return f && ((f->status == 404 && f->errcode == "M_UNRECOGNIZED") || f->status == 405);
}

Endpoint media_endpoint(bool legacy, const MediaRequest& r) {
    std::string_view server = r.source.server_name();
    std::string_view id = r.source.media_id();
    const char* what = r.thumbnail ? "thumbnail" : "download";
    Endpoint e = legacy ? Endpoint::media_v3({what, server, id}) : Endpoint::client_v1({"media", what, server, id});
    if (r.thumbnail) {
        e.query("width", std::to_string(r.thumbnail->width));
        e.query("height", std::to_string(r.thumbnail->height));
        e.query("method", r.thumbnail->method == ThumbnailMethod::Crop ? "crop" : "scale");
        if (r.thumbnail->animated) e.query("animated", "true");
    }
    return e;
}

kivo::Result<void> check_request(const MediaRequest& r) {
    if (r.source.str().empty()) return fail(ErrorKind::InvalidState, "no media source");
    if (r.thumbnail && (r.thumbnail->width == 0 || r.thumbnail->height == 0))
        return fail(ErrorKind::InvalidState, "thumbnail size must not be zero");
    return {};
}

}  // namespace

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
    if (const json* size = find_member(body, "m.upload.size")) {
        auto n = as_int(size);
        if (!n || *n < 0) return fail(ErrorKind::Json, "media config: m.upload.size is not a size");
        config.upload_size = *n;
    }
    return config;
}

bool Media::uses_legacy_paths() const { return preferred() == Api::Legacy; }

Media::Api Media::preferred() const {
    if (switched_) return *switched_;
    return client_.server_info().authenticated_media() ? Api::Authenticated : Api::Legacy;
}

QCoro::Task<kivo::Result<MxcUri>> Media::upload(std::string mime_type, QByteArray bytes,
                                                std::optional<std::string> filename) {
    MX_ASSERT_CLIENT_THREAD();
    if (client_.is_shut_down()) co_return fail(ErrorKind::Cancelled, "client shut down");
    Endpoint endpoint = Endpoint::media_v3({"upload"});
    if (filename) endpoint.query("filename", *filename);
    Request request = Request::make(http::Method::Post, std::move(endpoint), std::nullopt);
    request.raw_body = std::move(bytes);
    request.raw_content_type = mime_type.empty() ? "application/octet-stream" : std::move(mime_type);
    request.timeout = kUploadStall;
    request.retry = http::RetryPolicy::once();
    auto answer = co_await client_.http().send_json(std::move(request));
    if (!answer) co_return std::unexpected(answer.error().context("upload media"));
    co_return parse_upload_response(*answer);
}

QCoro::Task<kivo::Result<MediaConfig>> Media::media_config() {
    MX_ASSERT_CLIENT_THREAD();
    if (client_.is_shut_down()) co_return fail(ErrorKind::Cancelled, "client shut down");
    Api api = preferred();
    auto first = Request::get(api == Api::Legacy ? Endpoint::media_v3({"config"}) : Endpoint::client_v1({"media", "config"}));
    auto answer = co_await client_.http().send_json(std::move(first));
    if (!answer && api_unknown(answer.error())) {
        auto other = Request::get(api == Api::Legacy ? Endpoint::client_v1({"media", "config"}) : Endpoint::media_v3({"config"}));
        answer = co_await client_.http().send_json(std::move(other));
    }
    if (!answer) co_return std::unexpected(answer.error().context("media config"));
    co_return parse_media_config(*answer);
}

QCoro::Task<kivo::Result<int>> Media::fetch(const MediaRequest& r, std::size_t max_bytes,
                                            std::function<kivo::Result<void>(const char*, std::size_t)> sink) {
    if (client_.is_shut_down()) co_return fail(ErrorKind::Cancelled, "client shut down");
    Api api = preferred();
    auto first = Request::get(media_endpoint(api == Api::Legacy, r)).with_max_response(max_bytes);
    first.auth = api == Api::Authenticated;
    auto result = co_await client_.http().download(std::move(first), sink);
    if (result || !api_unknown(result.error())) co_return result;
    // An error answer carries no body for the sink, so the other form can start afresh.
    Api other = api == Api::Legacy ? Api::Authenticated : Api::Legacy;
    auto second = Request::get(media_endpoint(other == Api::Legacy, r)).with_max_response(max_bytes);
    second.auth = other == Api::Authenticated;
    result = co_await client_.http().download(std::move(second), sink);
    if (result) switched_ = other;
    co_return result;
}

QCoro::Task<kivo::Result<QByteArray>> Media::get_media_content(MediaRequest request, std::size_t max_bytes) {
    MX_ASSERT_CLIENT_THREAD();
    if (auto ok = check_request(request); !ok) co_return std::unexpected(ok.error());
    auto data = std::make_shared<QByteArray>();
    Sink sink = [data](const char* bytes, std::size_t n) -> kivo::Result<void> {
        data->append(bytes, static_cast<qsizetype>(n));
        return {};
    };
    auto result = co_await fetch(request, max_bytes, std::move(sink));
    if (!result) co_return std::unexpected(result.error().context("download media"));
    co_return std::move(*data);
}

QCoro::Task<kivo::Result<void>> Media::download_to_file(MediaRequest request, std::filesystem::path target,
                                                        std::uint64_t max_bytes) {
    MX_ASSERT_CLIENT_THREAD();
    if (auto ok = check_request(request); !ok) co_return std::unexpected(ok.error());
    if (target.empty() || !target.has_filename()) co_return fail(ErrorKind::InvalidState, "no target file name");
    // QSaveFile writes to a temporary file in the target's folder and renames it on commit; a
    // file that is never committed is removed.
    auto file = std::make_shared<QSaveFile>(QString::fromStdString(target.string()));
    if (!file->open(QIODevice::WriteOnly))
        co_return std::unexpected(kivo::Error(file->errorString().toStdString()).context("download media to file"));
    Sink sink = [file](const char* bytes, std::size_t n) -> kivo::Result<void> {
        if (file->write(bytes, static_cast<qint64>(n)) != static_cast<qint64>(n))
            return kivo::fail(file->errorString().toStdString());
        return {};
    };
    auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX));
    auto result = co_await fetch(request, cap, std::move(sink));
    if (!result) {
        file->cancelWriting();
        co_return std::unexpected(result.error().context("download media to file"));
    }
    if (!file->commit())
        co_return std::unexpected(kivo::Error(file->errorString().toStdString()).context("download media to file"));
    co_return kivo::Result<void>{};
}

}  // namespace mx
