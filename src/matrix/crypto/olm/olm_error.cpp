/*
 * Builds errors of the form "<what>: <name>" from libolm's last error and takes the name back out.
 */
#include "matrix/crypto/olm/olm_error.h"

#include <string>

namespace mx::olm {

Error olm_failure(std::string_view what, const char* last_error) {
    // A std::string cannot be built from null, hence the fallback name.
    std::string name = last_error ? last_error : "UNKNOWN_ERROR";
    return crypto_error(CryptoError::Olm, std::string(what) + ": " + name);
}

std::string_view olm_error_name(const Error& e) {
    if (crypto_error_of(e) != CryptoError::Olm) return {};
    std::string_view text = e.cause();
    // Searching from the end skips any prefix: "pk key: INVALID_INPUT" gives "INVALID_INPUT".
    auto colon = text.rfind(": ");
    return colon == std::string_view::npos ? text : text.substr(colon + 2);
}

}  // namespace mx::olm
