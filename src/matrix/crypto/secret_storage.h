#pragma once
// Secret storage with m.secret_storage.v1.aes-hmac-sha2: per-secret AES-256-CTR and HMAC-SHA-256
// keys derived from one storage key, the key check value, and keys derived from a passphrase.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "matrix/core/error.h"
#include "matrix/core/json.h"
#include "matrix/core/secret.h"

namespace mx::crypto {

inline constexpr const char* kSecretStorageAlgorithm = "m.secret_storage.v1.aes-hmac-sha2";
inline constexpr const char* kSecretStorageDefaultKey = "m.secret_storage.default_key";
inline constexpr const char* kMasterSecret = "m.cross_signing.master";
inline constexpr const char* kSelfSigningSecret = "m.cross_signing.self_signing";
inline constexpr const char* kUserSigningSecret = "m.cross_signing.user_signing";
inline constexpr const char* kBackupSecret = "m.megolm_backup.v1";

// One secret as stored in account data under its key id: base64 iv, ciphertext and mac.
struct EncryptedSecret {
    std::string iv;
    std::string ciphertext;
    std::string mac;
    json to_json() const { return json{{"iv", iv}, {"ciphertext", ciphertext}, {"mac", mac}}; }
    static std::optional<EncryptedSecret> from_json(const json& j);
};

struct DerivedKeys {
    SecretBytes aes;   // 32 bytes
    SecretBytes hmac;  // 32 bytes
};
// HKDF-SHA-256 with 32 zero bytes of salt and the secret's name as info.
DerivedKeys derive_keys(const SecretBytes& key, std::string_view name);

// A random IV with bit 63 cleared (the counter must not wrap into the nonce half).
EncryptedSecret encrypt_secret(const SecretBytes& key, std::string_view name, std::string_view plaintext);
// Same, under a given 16-byte IV (for the key check value and for fixed vectors).
EncryptedSecret encrypt_secret_with_iv(const SecretBytes& key, std::string_view name, std::string_view plaintext,
                                       std::span<const std::uint8_t> iv);
// The MAC is checked (constant time) before anything is decrypted: a wrong key or an altered
// ciphertext gives CryptoError::MacMismatch; malformed fields give CryptoError::Malformed.
Result<SecretString> decrypt_secret(const SecretBytes& key, std::string_view name, const EncryptedSecret& secret);

// The key description's check: 32 zero bytes encrypted under the empty name with `iv` must give
// `mac`. Mismatch -> CryptoError::WrongRecoveryKey.
Result<void> check_key(const SecretBytes& key, std::string_view iv, std::string_view mac);
// A fresh iv/mac pair for a new key description.
std::pair<std::string, std::string> key_check_value(const SecretBytes& key);

// PBKDF2-HMAC-SHA-512; `bits` must be a positive multiple of 8 (256 for storage keys).
Result<SecretBytes> key_from_passphrase(std::string_view passphrase, std::string_view salt, int iterations,
                                        int bits = 256);

// The contents of m.secret_storage.key.<id>.
struct PassphraseInfo {
    std::string salt;
    int iterations = 0;
    int bits = 256;
};
struct SecretStorageKeyInfo {
    std::string key_id;
    std::string algorithm;
    std::optional<std::string> name;
    std::optional<std::string> iv;
    std::optional<std::string> mac;
    std::optional<PassphraseInfo> passphrase;  // only m.pbkdf2
};
// Fails (CryptoError::Malformed) for wrong types; an unknown algorithm parses but is refused by
// key_from_user_input.
Result<SecretStorageKeyInfo> parse_key_info(std::string_view key_id, const json& content);

// A recovery key (whitespace ignored), or, when that fails and the description has a
// passphrase, a key derived from it. The key is checked against iv/mac when present.
// Errors: InvalidRecoveryKey (neither form), WrongRecoveryKey (check failed), Other (algorithm).
Result<SecretBytes> key_from_user_input(const SecretStorageKeyInfo& info, const SecretString& input);

// The encrypted form of `name` under `key_id` in a secret's account data, if present.
std::optional<EncryptedSecret> encrypted_under(const json& secret_account_data, std::string_view key_id);

}  // namespace mx::crypto
