#pragma once
// Encrypted attachments (m.room.message "file" objects, v2): AES-256-CTR with a random key and
// IV, SHA-256 over the ciphertext. Nothing decrypted is handed out before the hash matched.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/core/error.h"
#include "matrix/core/secret.h"

namespace mx::crypto {

using json = nlohmann::ordered_json;

struct EncryptedAttachment {
    std::vector<std::uint8_t> ciphertext;
    // {"v":"v2","key":{JWK},"iv":...,"hashes":{"sha256":...}}; the caller adds "url" after upload.
    json file;
};

Result<EncryptedAttachment> encrypt_attachment(std::span<const std::uint8_t> plaintext);

// Streaming form for large uploads: a fresh key and IV; update() encrypts a chunk (the
// ciphertext has the chunk's length) and finish() gives the "file" object with the hash of all
// ciphertext handed out.
class AttachmentEncryptor {
public:
    static Result<AttachmentEncryptor> create();
    AttachmentEncryptor(AttachmentEncryptor&&) noexcept;
    AttachmentEncryptor& operator=(AttachmentEncryptor&&) noexcept;
    ~AttachmentEncryptor();

    Result<void> update(std::span<const std::uint8_t> plain, std::uint8_t* out);
    Result<json> finish();

private:
    AttachmentEncryptor();
    struct State;
    std::unique_ptr<State> s_;
};

// Whole-buffer form: checks the hash of `ciphertext` first, then decrypts.
Result<SecretBytes> decrypt_attachment(const json& file, std::span<const std::uint8_t> ciphertext);

// Streaming form for large downloads: update() returns decrypted chunks that the caller must keep
// private (not shown, not cached) until finish() says the hash matched.
class AttachmentDecryptor {
public:
    // Checks v, key.alg, key.kty, key.key_ops, the key and IV lengths and the hash form.
    static Result<AttachmentDecryptor> create(const json& file);
    AttachmentDecryptor(AttachmentDecryptor&&) noexcept;
    AttachmentDecryptor& operator=(AttachmentDecryptor&&) noexcept;
    ~AttachmentDecryptor();

    Result<SecretBytes> update(std::span<const std::uint8_t> chunk);
    // CryptoError::HashMismatch when the ciphertext was not the one described.
    Result<void> finish();

private:
    AttachmentDecryptor();
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace mx::crypto
