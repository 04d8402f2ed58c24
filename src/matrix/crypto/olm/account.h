#pragma once
// Our device's long-term identity (libolm OlmAccount): curve25519 and ed25519 keys, one-time keys
// and the fallback key.
#include <cstddef>
#include <map>
#include <string>

#include <olm/olm.h>

#include "matrix/core/error.h"
#include "matrix/core/secret.h"
#include "matrix/crypto/olm/olm_buffer.h"

namespace mx::olm {

class OlmSession;

struct IdentityKeys {
    std::string curve25519;
    std::string ed25519;
};

class OlmAccount {
public:
    static Result<OlmAccount> create();
    static Result<OlmAccount> unpickle(std::string_view envelope, const SecretBytes& key);
    Result<SecretString> pickle(const SecretBytes& key) const;

    IdentityKeys identity_keys() const { return identity_; }
    // Unpadded base64 Ed25519 signature.
    Result<std::string> sign(std::string_view message) const;

    std::size_t max_one_time_keys() const;
    Result<void> generate_one_time_keys(std::size_t n);
    // Unpublished one-time keys: key id -> curve25519 public key.
    Result<std::map<std::string, std::string>> one_time_keys() const;
    Result<void> generate_fallback_key();
    // The fallback key not yet published (empty map when there is none).
    Result<std::map<std::string, std::string>> unpublished_fallback_key() const;
    void forget_old_fallback_key();
    void mark_keys_as_published();
    // Drops the one-time key an inbound session was created from.
    Result<void> remove_one_time_keys(OlmSession& session);

    ::OlmAccount* raw() const { return buf_.get(); }

private:
    OlmAccount() = default;
    Result<void> load_identity();
    detail::OlmBuffer<::OlmAccount, olm_clear_account> buf_;
    IdentityKeys identity_;
};

}  // namespace mx::olm
