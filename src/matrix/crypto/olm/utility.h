#pragma once
// Stand-alone checks libolm offers (Ed25519 verification, SHA-256 in base64).
#include <string>
#include <string_view>

#include "matrix/core/error.h"

namespace mx::olm {

// Keys and signatures in unpadded base64. Fails with CryptoError::InvalidSignature.
Result<void> ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);
// Unpadded base64 of SHA-256.
std::string sha256_base64(std::string_view bytes);

}  // namespace mx::olm
