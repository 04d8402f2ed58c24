#include "matrix/client/encrypted_media.h"

#include <span>

#include "matrix/client/client.h"
#include "matrix/client/media.h"
#include "matrix/core/json.h"

namespace mx {

QCoro::Task<kivo::Result<json>> upload_encrypted_file(Client& client, QByteArray bytes,
                                                      std::optional<std::string> filename) {
    std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                        static_cast<std::size_t>(bytes.size()));
    auto encrypted = crypto::encrypt_attachment(plain);
    bytes.fill('\0');
    if (!encrypted) co_return std::unexpected(encrypted.error().context("encrypt file"));
    QByteArray cipher(reinterpret_cast<const char*>(encrypted->ciphertext.data()),
                      static_cast<qsizetype>(encrypted->ciphertext.size()));
    // The server only ever sees opaque bytes.
    auto uri = co_await client.media().upload("application/octet-stream", std::move(cipher), std::move(filename));
    if (!uri) co_return std::unexpected(uri.error().context("upload encrypted file"));
    json file = std::move(encrypted->file);
    file["url"] = uri->str();
    co_return file;
}

QCoro::Task<kivo::Result<SecretBytes>> download_encrypted_file(Client& client, json file) {
    auto url = get_string(file, "url");
    auto uri = MxcUri::parse(url.value_or(""));
    if (!uri) co_return fail(ErrorKind::Json, "encrypted file without a valid url");
    // Checked before the download, so a broken description costs no traffic.
    auto checked = crypto::AttachmentDecryptor::create(file);
    if (!checked) co_return std::unexpected(checked.error());
    MediaRequest request;
    request.uri = *uri;
    auto cipher = co_await client.media().get_media_content(std::move(request), false);
    if (!cipher) co_return std::unexpected(cipher.error().context("download encrypted file"));
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(cipher->constData()),
                                        static_cast<std::size_t>(cipher->size()));
    auto plain = crypto::decrypt_attachment(file, bytes);
    if (!plain) co_return std::unexpected(plain.error().context("decrypt file"));
    co_return std::move(*plain);
}

}  // namespace mx
