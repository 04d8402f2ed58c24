/*
 * Turns plain bytes into an encrypted upload and back again, through the client's media API. The
 * upload encrypts the whole buffer in memory and puts the returned address into the description
 * that encryption made. There are two ways down: one holds ciphertext and plaintext in memory, the
 * other feeds chunks through a decryptor into a temporary file. Both ways down check the url and
 * build a decryptor from the description before the first network call.
 */
#include "matrix/client/encrypted_media.h"

#include <memory>
#include <span>

#include <QSaveFile>

#include "matrix/client/client.h"
#include "matrix/client/media.h"
#include "matrix/core/json.h"

namespace mx {

QCoro::Task<kivo::Result<json>> upload_encrypted_file(Client& client, QByteArray bytes,
                                                      std::optional<std::string> filename) {
    std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                        static_cast<std::size_t>(bytes.size()));
    auto encrypted = crypto::encrypt_attachment(plain);
    // Comes before the error check, so a failed encryption clears this buffer too. `plain` must
    // not be read from here on.
    bytes.fill('\0');
    if (!encrypted) co_return std::unexpected(encrypted.error().context("encrypt file"));
    QByteArray cipher(reinterpret_cast<const char*>(encrypted->ciphertext.data()),
                      static_cast<qsizetype>(encrypted->ciphertext.size()));
    // The server only ever sees opaque bytes.
    auto uri = co_await client.media().upload("application/octet-stream", std::move(cipher), std::move(filename));
    if (!uri) co_return std::unexpected(uri.error().context("upload encrypted file"));
    // The description from encryption knows nothing of the upload, so the url can only be added
    // once the server has answered.
    json file = std::move(encrypted->file);
    file["url"] = uri->str();
    co_return file;
}

QCoro::Task<kivo::Result<SecretBytes>> download_encrypted_file(Client& client, json file) {
    auto url = get_string(file, "url");
    // A missing url becomes an empty string, so it ends in the same error as a malformed one.
    auto uri = MxcUri::parse(url.value_or(""));
    if (!uri) co_return fail(ErrorKind::Json, "encrypted file without a valid url");
    // Checked before the download, so a broken description costs no traffic.
    auto checked = crypto::AttachmentDecryptor::create(file);
    // This decryptor only tests the description; decrypt_attachment below works from `file` again.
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

QCoro::Task<kivo::Result<void>> download_encrypted_file_to(Client& client, json file, std::filesystem::path path) {
    auto uri = MxcUri::parse(get_string(file, "url").value_or(""));
    if (!uri) co_return fail(ErrorKind::Json, "encrypted file without a valid url");
    auto created = crypto::AttachmentDecryptor::create(file);
    if (!created) co_return std::unexpected(created.error());
    // A path such as "downloads/" ends here, before a file is opened or a request is sent.
    if (!path.has_filename()) co_return fail(ErrorKind::InvalidState, "save media: no file name");
    // QSaveFile writes beside the target and renames on commit; destroying it uncommitted removes
    // the temporary file. The sink may outlive this frame inside the HTTP layer, so it reaches the
    // file through a holder that a failure empties at once.
    auto out = std::make_shared<std::unique_ptr<QSaveFile>>(
        std::make_unique<QSaveFile>(QString::fromStdString(path.string())));
    if (!(*out)->open(QIODevice::WriteOnly))
        co_return std::unexpected(kivo::Error((*out)->errorString().toStdString()).context("save media"));
    // Shared with the sink because the code after the download needs the same decryptor, with the
    // hash state of every chunk, for finish().
    auto decryptor = std::make_shared<crypto::AttachmentDecryptor>(std::move(*created));
    std::function<kivo::Result<void>(const char*, std::size_t)> sink =
        [out, decryptor](const char* bytes, std::size_t n) -> kivo::Result<void> {
        // The holder is empty once the function has failed or finished, so a late chunk gets an
        // error and does not write through a null pointer.
        if (!*out) return kivo::fail("save media: cancelled");
        auto plain = decryptor->update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), n));
        if (!plain) return std::unexpected(plain.error());
        auto size = static_cast<qint64>(plain->size());
        // A short write counts as a failure, since the rest of the chunk would be lost.
        if ((*out)->write(reinterpret_cast<const char*>(plain->data()), size) != size)
            return kivo::fail((*out)->errorString().toStdString());
        return {};
    };
    MediaRequest request;
    request.uri = *uri;
    auto streamed = co_await client.media().download_to_sink(std::move(request), std::move(sink));
    if (!streamed) {
        out->reset();
        co_return std::unexpected(streamed.error().context("download encrypted file"));
    }
    // Nothing reaches `path` unless the ciphertext was the one the sender described.
    if (auto checked = decryptor->finish(); !checked) {
        out->reset();
        co_return std::unexpected(checked.error().context("decrypt file"));
    }
    bool committed = (*out)->commit();
    // The error text belongs to the QSaveFile, so it is copied before the reset destroys the file.
    std::string why = committed ? std::string() : (*out)->errorString().toStdString();
    out->reset();
    if (!committed) co_return std::unexpected(kivo::Error(why).context("save media"));
    co_return kivo::Result<void>{};
}

}  // namespace mx
