#include "matrix/crypto/attachments.h"

#include <openssl/evp.h>

#include <algorithm>

#include "matrix/core/base64.h"
#include "matrix/core/json.h"
#include "matrix/core/random.h"

namespace mx::crypto {

namespace {

struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};
struct DigestCtx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~DigestCtx() { EVP_MD_CTX_free(p); }
};

Error bad_file(std::string why) { return crypto_error(CryptoError::Other, "encrypted file: " + why); }

}  // namespace

struct AttachmentDecryptor::State {
    CipherCtx cipher;
    DigestCtx digest;
    std::vector<std::uint8_t> expected_hash;
    bool finished = false;
};

Result<EncryptedAttachment> encrypt_attachment(std::span<const std::uint8_t> plaintext) {
    auto key = SecretBytes::take(random_bytes(32));
    std::vector<std::uint8_t> iv = random_bytes(8);
    iv.resize(16, 0);  // the counter half starts at zero so it cannot wrap
    CipherCtx ctx;
    EncryptedAttachment out;
    out.ciphertext.resize(plaintext.size() + 16);
    int n = 0, tail = 0;
    if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.p, out.ciphertext.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx.p, out.ciphertext.data() + n, &tail) != 1)
        return fail(crypto_error(CryptoError::Other, "encrypt attachment failed"));
    out.ciphertext.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hash_len = 0;
    EVP_Digest(out.ciphertext.data(), out.ciphertext.size(), hash, &hash_len, EVP_sha256(), nullptr);
    out.file = json{{"v", "v2"},
                    {"key",
                     {{"kty", "oct"},
                      {"key_ops", {"encrypt", "decrypt"}},
                      {"alg", "A256CTR"},
                      {"k", base64_url_encode(key.bytes())},
                      {"ext", true}}},
                    {"iv", base64_encode_unpadded(iv)},
                    {"hashes", {{"sha256", base64_encode_unpadded({hash, hash_len})}}}};
    return out;
}

AttachmentDecryptor::AttachmentDecryptor() : s_(std::make_unique<State>()) {}
AttachmentDecryptor::AttachmentDecryptor(AttachmentDecryptor&&) noexcept = default;
AttachmentDecryptor& AttachmentDecryptor::operator=(AttachmentDecryptor&&) noexcept = default;
AttachmentDecryptor::~AttachmentDecryptor() = default;

Result<AttachmentDecryptor> AttachmentDecryptor::create(const json& file) {
    if (get_string(file, "v") != "v2") return fail(bad_file("unsupported version"));
    const json* key = get_object(file, "key");
    if (!key) return fail(bad_file("no key"));
    if (get_string(*key, "alg") != "A256CTR" || get_string(*key, "kty") != "oct")
        return fail(bad_file("unsupported key"));
    const json* ops = get_array(*key, "key_ops");
    bool can_decrypt = ops && std::any_of(ops->begin(), ops->end(), [](const json& o) { return o == "decrypt"; });
    if (!can_decrypt) return fail(bad_file("key not for decryption"));
    auto k = get_string(*key, "k");
    auto iv_text = get_string(file, "iv");
    const json* hashes = get_object(file, "hashes");
    auto sha = hashes ? get_string(*hashes, "sha256") : std::nullopt;
    if (!k || !iv_text || !sha) return fail(bad_file("missing key, iv or hash"));
    auto key_bytes = base64_url_decode(*k);
    auto iv = base64_decode(*iv_text);
    auto hash = base64_decode(*sha);
    if (!key_bytes || key_bytes->size() != 32) return fail(bad_file("bad key"));
    auto secret_key = SecretBytes::take(*key_bytes);
    if (!iv || iv->size() != 16) return fail(bad_file("bad iv"));
    if (!hash || hash->size() != 32) return fail(bad_file("bad hash"));
    AttachmentDecryptor d;
    d.s_->expected_hash = std::move(*hash);
    if (!d.s_->cipher.p || !d.s_->digest.p ||
        EVP_DecryptInit_ex(d.s_->cipher.p, EVP_aes_256_ctr(), nullptr, secret_key.data(), iv->data()) != 1 ||
        EVP_DigestInit_ex(d.s_->digest.p, EVP_sha256(), nullptr) != 1)
        return fail(bad_file("cipher setup failed"));
    return d;
}

Result<SecretBytes> AttachmentDecryptor::update(std::span<const std::uint8_t> chunk) {
    if (s_->finished) return fail(make_error(ErrorKind::InvalidState, "attachment already finished"));
    SecretBytes out(chunk.size());
    int n = 0;
    if (EVP_DigestUpdate(s_->digest.p, chunk.data(), chunk.size()) != 1 ||
        EVP_DecryptUpdate(s_->cipher.p, out.data(), &n, chunk.data(), static_cast<int>(chunk.size())) != 1)
        return fail(bad_file("decrypt failed"));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Result<void> AttachmentDecryptor::finish() {
    s_->finished = true;
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(s_->digest.p, hash, &len) != 1) return fail(bad_file("hash failed"));
    if (!constant_time_equal(std::span<const std::uint8_t>(hash, len), s_->expected_hash))
        return fail(crypto_error(CryptoError::HashMismatch, "encrypted file: hash mismatch"));
    return {};
}

Result<SecretBytes> decrypt_attachment(const json& file, std::span<const std::uint8_t> ciphertext) {
    auto d = AttachmentDecryptor::create(file);
    if (!d) return std::unexpected(d.error());
    // Hash first: a tampered file is refused before anything is decrypted.
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(ciphertext.data(), ciphertext.size(), hash, &len, EVP_sha256(), nullptr);
    auto expected = base64_decode(*get_string(*get_object(file, "hashes"), "sha256"));
    if (!expected || !constant_time_equal(std::span<const std::uint8_t>(hash, len), *expected))
        return fail(crypto_error(CryptoError::HashMismatch, "encrypted file: hash mismatch"));
    auto plain = d->update(ciphertext);
    if (!plain) return plain;
    if (auto f = d->finish(); !f) return std::unexpected(f.error());
    return plain;
}

}  // namespace mx::crypto
