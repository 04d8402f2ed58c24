#pragma once
// Helpers shared by the wrapper implementations (not part of the interface).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/core/random.h"
#include <olm/olm.h>

#include "matrix/core/secret.h"
#include "matrix/crypto/olm/olm_buffer.h"

namespace mx::olm::detail {

inline SecretBytes random_secret(std::size_t n) {
    if (n == 0) return SecretBytes();
    return SecretBytes::take(random_bytes(n));
}

// A writable copy: libolm decodes base64 input in place.
inline SecretBytes writable(std::string_view s) {
    return SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

inline SecretString secret_text(const SecretBytes& b, std::size_t n) {
    return SecretString(std::string_view(reinterpret_cast<const char*>(b.data()), n));
}

inline std::string plain_text(const std::vector<std::uint8_t>& b, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data()), n);
}

}  // namespace mx::olm::detail
