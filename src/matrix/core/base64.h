#pragma once
// Base64 as Matrix uses it: unpadded standard alphabet for keys and signatures, padded for a few
// peers, URL-safe unpadded for JWK "k". Decoders accept input with or without padding.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/core/error.h"

namespace mx {

std::string base64_encode(std::span<const std::uint8_t> bytes);           // standard, padded
std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes);  // standard, unpadded
std::string base64_url_encode(std::span<const std::uint8_t> bytes);       // URL-safe, unpadded

// Standard alphabet, padded or unpadded. Other characters, misplaced '=' or an impossible length
// -> ErrorKind::Json ("invalid base64").
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// URL-safe alphabet, padded or unpadded.
Result<std::vector<std::uint8_t>> base64_url_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace mx
