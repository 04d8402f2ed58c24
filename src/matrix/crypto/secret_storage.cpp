/*
 * Encrypts and decrypts named secrets under a storage key, and obtains that key from what a user
 * types. Each secret gets its own AES and HMAC keys, derived from the storage key with the
 * secret's name as HKDF info, so a secret only opens under the name it was stored with. Encryption
 * computes the MAC over the ciphertext, and decryption checks it before decrypting. For user
 * input, parse_key_info() reads the key description and key_from_user_input() turns the text into
 * a key, testing it with check_key() when the description carries a check value.
 */
#include "matrix/crypto/secret_storage.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cctype>

#include "matrix/core/base64.h"
#include "matrix/core/random.h"
#include "matrix/core/recovery_key.h"

namespace mx::crypto {

namespace {

Error malformed(std::string why) { return crypto_error(CryptoError::Malformed, "secret storage: " + why); }

// Returns 64 bytes, or an empty buffer if a step fails; callers detect failure by the size. The &&
// chain stops at the first failing step, so a null context is not used.
SecretBytes hkdf64(const SecretBytes& key, std::string_view info) {
    SecretBytes out(64);
    const std::uint8_t salt[32] = {};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::size_t len = out.size();
    bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, sizeof salt) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())) > 0 &&
              EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                          static_cast<int>(info.size())) > 0 &&
              EVP_PKEY_derive(ctx, out.data(), &len) > 0 && len == out.size();
    EVP_PKEY_CTX_free(ctx);
    if (!ok) out.clear();
    return out;
}

// Serves both directions, since CTR mode XORs the data with a key stream and encrypting twice
// restores the input. The size check also rejects the empty key that a failed derivation leaves
// behind.
bool aes_ctr(const SecretBytes& key, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in,
             std::uint8_t* out) {
    if (key.size() != 32 || iv.size() != 16) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) == 1 &&
              EVP_EncryptUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

std::vector<std::uint8_t> hmac256(const SecretBytes& key, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> mac(32);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &len);
    mac.resize(len);
    return mac;
}

}  // namespace

std::optional<EncryptedSecret> EncryptedSecret::from_json(const json& j) {
    auto iv = get_string(j, "iv");
    auto ct = get_string(j, "ciphertext");
    auto mac = get_string(j, "mac");
    if (!iv || !ct || !mac) return std::nullopt;
    return EncryptedSecret{*iv, *ct, *mac};
}

DerivedKeys derive_keys(const SecretBytes& key, std::string_view name) {
    SecretBytes both = hkdf64(key, name);
    // The first half becomes the AES key and the second the HMAC key. A failed derivation yields
    // two empty keys, which callers must be ready for.
    if (both.size() != 64) return {};
    return DerivedKeys{SecretBytes(both.bytes().subspan(0, 32)), SecretBytes(both.bytes().subspan(32, 32))};
}

// Deterministic for a given key, name, text and IV, which check_key() relies on. Failure shows as
// an EncryptedSecret with empty fields, not as an error. Reusing an IV with the same key and name
// would repeat the key stream, so new secrets go through encrypt_secret().
EncryptedSecret encrypt_secret_with_iv(const SecretBytes& key, std::string_view name, std::string_view plaintext,
                                       std::span<const std::uint8_t> iv) {
    DerivedKeys keys = derive_keys(key, name);
    // Leaves one spare cipher block for OpenSSL to write into. CTR adds no padding, so 5 bytes of
    // text use a 21-byte buffer that is cut back to 5.
    std::vector<std::uint8_t> ct(plaintext.size() + 16);
    if (!aes_ctr(keys.aes, iv, as_bytes(plaintext), ct.data())) return {};
    ct.resize(plaintext.size());
    return EncryptedSecret{base64_encode(iv), base64_encode(ct), base64_encode(hmac256(keys.hmac, ct))};
}

EncryptedSecret encrypt_secret(const SecretBytes& key, std::string_view name, std::string_view plaintext) {
    std::vector<std::uint8_t> iv = random_bytes(16);
    // Clears the top bit of the counter's low 64-bit half, for example 0xff becomes 0x7f. Counting
    // up then cannot realistically carry into the upper half, so implementations with 64-bit and
    // 128-bit counters produce the same stream.
    iv[8] &= 0x7f;
    return encrypt_secret_with_iv(key, name, plaintext, iv);
}

Result<SecretString> decrypt_secret(const SecretBytes& key, std::string_view name, const EncryptedSecret& secret) {
    auto iv = base64_decode(secret.iv);
    auto ct = base64_decode(secret.ciphertext);
    auto mac = base64_decode(secret.mac);
    if (!iv || !ct || !mac || iv->size() != 16) return fail(malformed("bad iv, ciphertext or mac"));
    DerivedKeys keys = derive_keys(key, name);
    // Has to come before the MAC check, which would otherwise run with an empty HMAC key and
    // report a mismatch instead of the real cause.
    if (keys.aes.size() != 32) return fail(crypto_error(CryptoError::Other, "secret storage: key derivation failed"));
    // A wrong key, a wrong name and altered ciphertext all end here, before anything is decrypted.
    // The comparison takes constant time so that its duration does not tell how many bytes
    // matched.
    if (!constant_time_equal(hmac256(keys.hmac, *ct), *mac))
        return fail(crypto_error(CryptoError::MacMismatch, "secret storage: MAC mismatch"));
    std::string plain(ct->size() + 16, '\0');
    if (!aes_ctr(keys.aes, *iv, *ct, reinterpret_cast<std::uint8_t*>(plain.data())))
        return fail(crypto_error(CryptoError::Other, "secret storage: decryption failed"));
    plain.resize(ct->size());
    return SecretString::take(plain);
}

// Repeats the encryption of 32 zero bytes with the stored IV and compares only the MACs. The same
// key gives the same MAC, so a mismatch is reported as a wrong recovery key.
Result<void> check_key(const SecretBytes& key, std::string_view iv, std::string_view mac) {
    auto iv_bytes = base64_decode(iv);
    auto expected = base64_decode(mac);
    if (!iv_bytes || !expected || iv_bytes->size() != 16) return fail(malformed("bad key check value"));
    const std::string zeros(32, '\0');
    EncryptedSecret check = encrypt_secret_with_iv(key, "", zeros, *iv_bytes);
    auto got = base64_decode(check.mac);
    if (!got || !constant_time_equal(*got, *expected))
        return fail(crypto_error(CryptoError::WrongRecoveryKey, "the recovery key does not match"));
    return {};
}

// Produces the IV and MAC that check_key() later takes; both must use the same name and the same
// 32 zero bytes.
std::pair<std::string, std::string> key_check_value(const SecretBytes& key) {
    std::vector<std::uint8_t> iv = random_bytes(16);
    iv[8] &= 0x7f;
    EncryptedSecret check = encrypt_secret_with_iv(key, "", std::string(32, '\0'), iv);
    return {check.iv, check.mac};
}

Result<SecretBytes> key_from_passphrase(std::string_view passphrase, std::string_view salt, int iterations, int bits) {
    // The output is sized in whole bytes, so 256 bits give 32 and 260 bits are refused.
    if (iterations <= 0 || bits <= 0 || bits % 8 != 0 || bits > 4096)
        return fail(malformed("bad passphrase parameters"));
    SecretBytes out(static_cast<std::size_t>(bits / 8));
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha512(), static_cast<int>(out.size()), out.data()) != 1)
        return fail(crypto_error(CryptoError::Other, "passphrase derivation failed"));
    return out;
}

Result<SecretStorageKeyInfo> parse_key_info(std::string_view key_id, const json& content) {
    if (!content.is_object()) return fail(malformed("key description is not an object"));
    SecretStorageKeyInfo info;
    info.key_id = std::string(key_id);
    auto algorithm = get_string(content, "algorithm");
    if (!algorithm) return fail(malformed("key description has no algorithm"));
    info.algorithm = *algorithm;
    info.name = get_string(content, "name");
    info.iv = get_string(content, "iv");
    info.mac = get_string(content, "mac");
    if (const json* pp = find_member(content, "passphrase")) {
        if (!pp->is_object()) return fail(malformed("passphrase is not an object"));
        // A passphrase entry with another algorithm is skipped without an error. info.passphrase
        // then stays empty, and key_from_user_input() accepts only a recovery key.
        if (get_string(*pp, "algorithm") == "m.pbkdf2") {
            auto salt = get_string(*pp, "salt");
            auto iterations = get_int(*pp, "iterations");
            // 256 applies only when "bits" is absent; a member that is present but unreadable
            // fails below.
            auto bits = find_member(*pp, "bits") ? get_int(*pp, "bits") : std::optional<std::int64_t>(256);
            // The ranges are checked on the 64-bit values, so the casts to int below cannot
            // truncate.
            if (!salt || !iterations || !bits || *iterations <= 0 || *iterations > 100'000'000 || *bits <= 0 ||
                *bits % 8 != 0 || *bits > 4096)
                return fail(malformed("bad passphrase description"));
            info.passphrase = PassphraseInfo{*salt, static_cast<int>(*iterations), static_cast<int>(*bits)};
        }
    }
    return info;
}

Result<SecretBytes> key_from_user_input(const SecretStorageKeyInfo& info, const SecretString& input) {
    if (info.algorithm != kSecretStorageAlgorithm)
        return fail(crypto_error(CryptoError::Other, "unsupported secret storage algorithm"));
    // The input is tried as a recovery key first, and only if it does not decode as a passphrase.
    // Without passphrase details the decoding error is what the caller sees.
    auto key = decode_recovery_key(input.view());
    if (!key) {
        if (!info.passphrase) return std::unexpected(key.error());
        key = key_from_passphrase(input.view(), info.passphrase->salt, info.passphrase->iterations,
                                  info.passphrase->bits);
        if (!key) return std::unexpected(key.error());
    }
    // The check needs both values. If either is absent, the key is returned without having been
    // compared with anything.
    if (info.iv && info.mac) {
        if (auto ok = check_key(*key, *info.iv, *info.mac); !ok) return std::unexpected(ok.error());
    }
    return key;
}

// Looks up encrypted, then key_id, in the account data, so one secret can be held under several
// storage keys. A gap at either level gives nullopt.
std::optional<EncryptedSecret> encrypted_under(const json& secret_account_data, std::string_view key_id) {
    const json* encrypted = get_object(secret_account_data, "encrypted");
    if (!encrypted) return std::nullopt;
    const json* entry = get_object(*encrypted, key_id);
    if (!entry) return std::nullopt;
    return EncryptedSecret::from_json(*entry);
}

}  // namespace mx::crypto
