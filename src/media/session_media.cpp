/*
 * Builds the download function that the media cache runs for a session. A call turns the request
 * into one for the client's media API, waits for the bytes and, for an encrypted file, decrypts
 * them before returning. Failures at each of these steps come back as error results.
 */
#include "media/session_media.h"

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/media.h"
#include "matrix/crypto/attachments.h"

namespace kivo::media {

MediaLoader session_media_loader(std::shared_ptr<mx::Client> client) {
    // The loader may be stored longer than the session lasts, so it holds the client weakly. A
    // running call locks it and keeps it alive across the wait; a call made afterwards ends as
    // Cancelled.
    std::weak_ptr<mx::Client> weak = client;
    return [weak](MediaRequest request) -> QCoro::Task<Result<std::string>> {
        auto client = weak.lock();
        if (!client) co_return std::unexpected(mx::make_error(mx::ErrorKind::Cancelled, "the session has ended"));
        auto uri = mx::MxcUri::parse(request.source.uri);
        if (!uri) co_return std::unexpected(uri.error());
        mx::MediaRequest req{*uri, std::nullopt};
        if (request.thumbnail) {
            // Any method other than "crop" is requested as scaling.
            req.thumbnail = mx::MediaThumbnail{request.thumbnail->width, request.thumbnail->height,
                                               request.thumbnail->method == "crop" ? mx::MediaThumbnail::Method::Crop
                                                                                   : mx::MediaThumbnail::Method::Scale,
                                               request.thumbnail->animated};
        }
        auto fetch = client->media().get_media_content(std::move(req), request.use_local_store);
        kivo::Result<QByteArray> bytes = co_await std::move(fetch);
        if (!bytes) co_return std::unexpected(bytes.error());
        if (!request.source.encrypted_file) co_return bytes->toStdString();
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->constData());
        auto plain = mx::crypto::decrypt_attachment(
            *request.source.encrypted_file,
            std::span<const std::uint8_t>(data, static_cast<std::size_t>(bytes->size())));
        if (!plain) co_return std::unexpected(plain.error());
        const auto view = plain->bytes();
        co_return std::string(reinterpret_cast<const char*>(view.data()), view.size());
    };
}

}  // namespace kivo::media
