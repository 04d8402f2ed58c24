/*
 * Declares one side of a verification's key exchange. A caller sends public_key() to the peer,
 * hands the peer's key to set_their_key(), and after that derives the bytes to display and the
 * MACs.
 */
#pragma once
// The key agreement behind short-authentication-string verification.
#include <string>
#include <string_view>
#include <vector>

#include <olm/sas.h>

#include "matrix/core/error.h"
#include "matrix/core/secret.h"
#include "matrix/crypto/olm/olm_buffer.h"

namespace mx::olm {

class OlmSas {
public:
    static Result<OlmSas> create();
    const std::string& public_key() const { return public_key_; }
    Result<void> set_their_key(std::string_view their_public_key);
    bool has_their_key() const;
    Result<std::vector<std::uint8_t>> generate_bytes(std::string_view info, std::size_t n) const;
    // hkdf-hmac-sha256.v2: standard base64.
    Result<std::string> calculate_mac(std::string_view input, std::string_view info) const;
    // hkdf-hmac-sha256: libolm's historical base64 form.
    Result<std::string> calculate_mac_legacy(std::string_view input, std::string_view info) const;

private:
    OlmSas() = default;
    detail::OlmBuffer<::OlmSAS, olm_clear_sas> buf_;
    // Filled in by create() before the object is handed out, so public_key() needs no libolm call.
    std::string public_key_;
};

}  // namespace mx::olm
