#pragma once
// Recovery keys: 0x8B 0x01, the 32-byte key and an XOR parity byte, in base58 with a space after
// every four characters.
#include <cstdint>
#include <span>
#include <string_view>

#include "matrix/core/error.h"
#include "matrix/core/secret.h"

namespace mx {

// Base58 with the alphabet above (leading zero bytes become '1'). Used for recovery keys, so the
// results are wiped on release.
SecretString base58_encode(std::span<const std::uint8_t> bytes);
Result<SecretBytes> base58_decode(std::string_view text);

// The key must be 32 bytes; anything else is a programming error and gives an empty string.
SecretString encode_recovery_key(std::span<const std::uint8_t> key);

// Ignores all whitespace. Unknown characters, wrong length, prefix or parity
// -> CryptoError::InvalidRecoveryKey. Case matters (base58 uses both cases).
Result<SecretBytes> decode_recovery_key(std::string_view text);

}  // namespace mx
