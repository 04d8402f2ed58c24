#pragma once
// Files of encrypted rooms: the ciphertext goes to the media repository, the key and hash go in
// the event's "file" object. Client thread only.
#include <filesystem>
#include <optional>
#include <string>

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/result_task.h"
#include "matrix/core/secret.h"
#include "matrix/crypto/attachments.h"

namespace mx {

class Client;
using json = nlohmann::ordered_json;

// Encrypts and uploads `bytes`; returns the "file" object (with its "url") for the event content.
QCoro::Task<kivo::Result<json>> upload_encrypted_file(Client& client, QByteArray bytes,
                                                      std::optional<std::string> filename = std::nullopt);

// Downloads the file an event's "file" object names and decrypts it. A wrong hash is a
// Crypto(HashMismatch) error and no byte of the content is handed out.
QCoro::Task<kivo::Result<SecretBytes>> download_encrypted_file(Client& client, json file);

// Streams the file into a temporary file beside `path`, decrypting chunk by chunk, and renames it
// over `path` only once the whole ciphertext matched its hash. On any failure the temporary file
// is removed and `path` is untouched. Memory use does not grow with the file.
QCoro::Task<kivo::Result<void>> download_encrypted_file_to(Client& client, json file, std::filesystem::path path);

}  // namespace mx
