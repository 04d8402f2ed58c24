#pragma once
// Canonical JSON (sorted keys, no whitespace, UTF-8 unescaped, integers only) and the Ed25519
// signatures made over it.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "matrix/core/error.h"
#include "matrix/core/ids.h"
#include "matrix/core/json.h"
#include "matrix/core/secret.h"

namespace mx {

inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// Fails (ErrorKind::Json) on floats, integers outside +-(2^53-1), invalid UTF-8 or nesting past 64.
Result<std::string> canonical_json(const json& value);

// Signs the canonical form of a message; returns the unpadded base64 signature.
using JsonSigner = std::function<Result<std::string>(std::string_view canonical)>;

// Removes "signatures" and "unsigned", signs the rest, then puts both back with the new
// signature added under signatures[entity][key_id]. Other signatures are kept.
Result<json> sign_json(json object, std::string_view entity, const KeyId& key_id, const JsonSigner& signer);
inline Result<json> sign_json(json object, const UserId& user, const KeyId& key_id, const JsonSigner& signer) {
    return sign_json(std::move(object), user.str(), key_id, signer);
}

// Checks signatures[entity][key_id] against the canonical form without "signatures" and
// "unsigned". Fails with CryptoError::InvalidSignature when missing, malformed or wrong.
Result<void> verify_json_signature(const json& object, std::string_view entity, const KeyId& key_id,
                                   std::span<const std::uint8_t> ed25519_public);
inline Result<void> verify_json_signature(const json& object, const UserId& user, const KeyId& key_id,
                                          std::span<const std::uint8_t> ed25519_public) {
    return verify_json_signature(object, user.str(), key_id, ed25519_public);
}
// The same with the public key as unpadded base64, as device keys carry it.
Result<void> verify_json_signature(const json& object, std::string_view entity, const KeyId& key_id,
                                   std::string_view ed25519_public_base64);

// Raw Ed25519 over OpenSSL. The seed is the 32-byte private key.
Result<std::array<std::uint8_t, 32>> ed25519_public_key(const SecretBytes& seed);
Result<std::array<std::uint8_t, 64>> ed25519_sign(const SecretBytes& seed, std::span<const std::uint8_t> message);
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);
// A JsonSigner over a seed (copied into the signer).
JsonSigner ed25519_signer(const SecretBytes& seed);

}  // namespace mx
