/*
 * Encrypts and decrypts attachments while hashing the ciphertext. Each streaming class keeps its
 * cipher, digest and finished flag in a State: create() sets them up, update() advances both
 * contexts, and finish() closes the digest. Chunks must therefore arrive in file order. The
 * encryptor's finish() writes the key, IV and hash into the JSON object that the decryptor's
 * create() reads back. The whole-buffer functions drive these same classes, and decryption adds a
 * hash pass of its own up front.
 */
#include "matrix/crypto/attachments.h"

#include <openssl/evp.h>

#include <algorithm>

#include "matrix/core/base64.h"
#include "matrix/core/json.h"
#include "matrix/core/random.h"

namespace mx::crypto {

namespace {

// Owns the OpenSSL context. Allocation can give null, which both create() functions check before
// use. It lives inside a heap-held State, so moving the outer object never copies the raw pointer.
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

// Key and IV stay here after the cipher setup because finish() has to publish them. The decryptor
// has no such need and keeps only the expected hash.
struct AttachmentEncryptor::State {
    CipherCtx cipher;
    DigestCtx digest;
    SecretBytes key;
    std::vector<std::uint8_t> iv;
    bool finished = false;
};

AttachmentEncryptor::AttachmentEncryptor() : s_(std::make_unique<State>()) {}
AttachmentEncryptor::AttachmentEncryptor(AttachmentEncryptor&&) noexcept = default;
AttachmentEncryptor& AttachmentEncryptor::operator=(AttachmentEncryptor&&) noexcept = default;
// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares that type.
AttachmentEncryptor::~AttachmentEncryptor() = default;

Result<AttachmentEncryptor> AttachmentEncryptor::create() {
    AttachmentEncryptor e;
    e.s_->key = SecretBytes::take(random_bytes(32));
    // Key and IV are drawn anew for each attachment, since repeating the pair would repeat the
    // keystream. The 8 random bytes fill the first half of the 16-byte counter block; a 33-byte
    // file then uses block counters 0, 1 and 2.
    e.s_->iv = random_bytes(8);
    e.s_->iv.resize(16, 0);  // the counter half starts at zero so it cannot wrap
    if (!e.s_->cipher.p || !e.s_->digest.p ||
        EVP_EncryptInit_ex(e.s_->cipher.p, EVP_aes_256_ctr(), nullptr, e.s_->key.data(), e.s_->iv.data()) != 1 ||
        EVP_DigestInit_ex(e.s_->digest.p, EVP_sha256(), nullptr) != 1)
        return fail(crypto_error(CryptoError::Other, "encrypt attachment failed"));
    return e;
}

// `out` must have room for plain.size() bytes. An empty chunk succeeds and changes nothing.
Result<void> AttachmentEncryptor::update(std::span<const std::uint8_t> plain, std::uint8_t* out) {
    if (s_->finished) return fail(make_error(ErrorKind::InvalidState, "attachment already finished"));
    // CTR is a stream cipher: each chunk gives exactly its length, whatever its size.
    constexpr std::size_t kStep = 1u << 30;
    for (std::size_t at = 0; at < plain.size(); at += kStep) {
        const std::size_t len = std::min(kStep, plain.size() - at);
        int n = 0;
        // Encryption has to come first in this condition, because the digest reads the ciphertext
        // just written to `out`.
        if (EVP_EncryptUpdate(s_->cipher.p, out + at, &n, plain.data() + at, static_cast<int>(len)) != 1 ||
            static_cast<std::size_t>(n) != len || EVP_DigestUpdate(s_->digest.p, out + at, len) != 1)
            return fail(crypto_error(CryptoError::Other, "encrypt attachment failed"));
    }
    return {};
}

Result<json> AttachmentEncryptor::finish() {
    if (s_->finished) return fail(make_error(ErrorKind::InvalidState, "attachment already finished"));
    // Set before the digest is closed, so even a failed finish() bars further calls.
    s_->finished = true;
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hash_len = 0;
    if (EVP_DigestFinal_ex(s_->digest.p, hash, &hash_len) != 1)
        return fail(crypto_error(CryptoError::Other, "encrypt attachment failed"));
    // The key is URL-safe base64 while the IV and hash use the standard alphabet, matching the
    // decoders in AttachmentDecryptor::create(). The result carries the key in readable form, so
    // callers must handle the whole object as a secret.
    return json{{"v", "v2"},
                {"key",
                 {{"kty", "oct"},
                  {"key_ops", {"encrypt", "decrypt"}},
                  {"alg", "A256CTR"},
                  {"k", base64_url_encode(s_->key.bytes())},
                  {"ext", true}}},
                {"iv", base64_encode_unpadded(s_->iv)},
                {"hashes", {{"sha256", base64_encode_unpadded({hash, hash_len})}}}};
}

Result<EncryptedAttachment> encrypt_attachment(std::span<const std::uint8_t> plaintext) {
    auto encryptor = AttachmentEncryptor::create();
    if (!encryptor) return std::unexpected(encryptor.error());
    EncryptedAttachment out;
    // Sized up front because update() writes through a raw pointer and the ciphertext is as long
    // as the plaintext.
    out.ciphertext.resize(plaintext.size());
    if (auto done = encryptor->update(plaintext, out.ciphertext.data()); !done) return std::unexpected(done.error());
    auto file = encryptor->finish();
    if (!file) return std::unexpected(file.error());
    out.file = std::move(*file);
    return out;
}

AttachmentDecryptor::AttachmentDecryptor() : s_(std::make_unique<State>()) {}
AttachmentDecryptor::AttachmentDecryptor(AttachmentDecryptor&&) noexcept = default;
AttachmentDecryptor& AttachmentDecryptor::operator=(AttachmentDecryptor&&) noexcept = default;
AttachmentDecryptor::~AttachmentDecryptor() = default;

Result<AttachmentDecryptor> AttachmentDecryptor::create(const json& file) {
    // A missing "v" also differs from "v2" and is refused.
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
    // Wraps the decoded key before the IV and hash checks, so the early returns below also leave
    // its bytes wiped.
    auto secret_key = SecretBytes::take(*key_bytes);
    if (!iv || iv->size() != 16) return fail(bad_file("bad iv"));
    if (!hash || hash->size() != 32) return fail(bad_file("bad hash"));
    AttachmentDecryptor d;
    d.s_->expected_hash = std::move(*hash);
    // The cipher context keeps its own expanded key, so secret_key may go out of scope when this
    // function returns.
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
    // The digest takes the chunk as received, before decryption, because the published hash covers
    // ciphertext.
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
    // create() has ensured that the expected hash is 32 bytes, the length of a SHA-256 digest.
    if (!constant_time_equal(std::span<const std::uint8_t>(hash, len), s_->expected_hash))
        return fail(crypto_error(CryptoError::HashMismatch, "encrypted file: hash mismatch"));
    return {};
}

Result<SecretBytes> decrypt_attachment(const json& file, std::span<const std::uint8_t> ciphertext) {
    // Runs before the hash check because it validates the file object that the code below reads
    // without further tests.
    auto d = AttachmentDecryptor::create(file);
    if (!d) return std::unexpected(d.error());
    // Hash first: a tampered file is refused before anything is decrypted.
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(ciphertext.data(), ciphertext.size(), hash, &len, EVP_sha256(), nullptr);
    // These dereferences rely on create() having found hashes.sha256 in the same object.
    auto expected = base64_decode(*get_string(*get_object(file, "hashes"), "sha256"));
    if (!expected || !constant_time_equal(std::span<const std::uint8_t>(hash, len), *expected))
        return fail(crypto_error(CryptoError::HashMismatch, "encrypted file: hash mismatch"));
    auto plain = d->update(ciphertext);
    if (!plain) return plain;
    // Compares the hash again, now over the bytes that went through update(). On a mismatch the
    // plaintext is dropped and its storage wiped.
    if (auto f = d->finish(); !f) return std::unexpected(f.error());
    return plain;
}

}  // namespace mx::crypto
