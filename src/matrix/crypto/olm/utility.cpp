/*
 * Verifies signatures and hashes bytes with a libolm utility object made afresh for each call, so
 * calls share no state.
 */
#include "matrix/crypto/olm/utility.h"

#include <olm/olm.h>

#include "matrix/crypto/olm/olm_buffer.h"
#include "matrix/crypto/olm/olm_common.h"

namespace mx::olm {

namespace {
using Utility = detail::OlmBuffer<::OlmUtility, olm_clear_utility>;
Utility make_utility() {
    return Utility(olm_utility_size(), [](void* m) { return olm_utility(m); });
}
}  // namespace

Result<void> ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    auto u = make_utility();
    // libolm decodes the signature in place, hence the copy. A malformed key or signature ends in
    // the same InvalidSignature error as a wrong one.
    auto sig = detail::writable(signature);
    if (olm_ed25519_verify(u.get(), public_key.data(), public_key.size(), message.data(), message.size(), sig.data(),
                           sig.size()) == olm_error())
        return fail(crypto_error(CryptoError::InvalidSignature, "invalid signature"));
    return {};
}

std::string sha256_base64(std::string_view bytes) {
    auto u = make_utility();
    std::vector<std::uint8_t> out(olm_sha256_length(u.get()));
    std::size_t n = olm_sha256(u.get(), bytes.data(), bytes.size(), out.data(), out.size());
    // olm_error() is the largest size_t value, so it is mapped to 0 and never used as a length.
    return detail::plain_text(out, n == olm_error() ? 0 : n);
}

}  // namespace mx::olm
