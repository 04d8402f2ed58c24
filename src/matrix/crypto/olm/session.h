/*
 * Declares the session type and the message it exchanges. A session comes from a static factory:
 * outbound from the peer's keys, inbound from a received pre-key message, or restored from a
 * pickle. The matches methods let a caller find an existing session for a pre-key message before
 * creating another one.
 */
#pragma once
// One Olm (double ratchet) session with another device.
#include <cstddef>
#include <string>
#include <string_view>

#include <olm/olm.h>

#include "matrix/core/error.h"
#include "matrix/core/secret.h"
#include "matrix/crypto/olm/olm_buffer.h"

namespace mx::olm {

// A forward declaration is enough here because the account is only passed by reference.
class OlmAccount;

struct OlmMessage {
    int type = 0;  // 0 pre-key, 1 normal
    std::string body;
};

class OlmSession {
public:
    static Result<OlmSession> create_outbound(const OlmAccount& account, std::string_view their_curve25519,
                                              std::string_view their_one_time_key);
    static Result<OlmSession> create_inbound(const OlmAccount& account, std::string_view prekey_body);
    static Result<OlmSession> create_inbound_from(const OlmAccount& account, std::string_view their_curve25519,
                                                  std::string_view prekey_body);
    static Result<OlmSession> unpickle(std::string_view envelope, const SecretBytes& key);
    Result<SecretString> pickle(const SecretBytes& key) const;

    // Whether a pre-key message belongs to this session.
    bool matches_inbound(std::string_view prekey_body) const;
    bool matches_inbound_from(std::string_view their_curve25519, std::string_view prekey_body) const;

    Result<OlmMessage> encrypt(std::string_view plaintext);
    // Takes the type and body of an OlmMessage and fails on a type other than 0 or 1. It is not
    // const because decrypting can advance the ratchet.
    Result<SecretString> decrypt(int type, std::string_view body);

    const std::string& session_id() const { return id_; }
    bool has_received_message() const;

    ::OlmSession* raw() const { return buf_.get(); }

private:
    OlmSession() = default;
    static Result<OlmSession> make_empty();
    Result<void> load_id();
    detail::OlmBuffer<::OlmSession, olm_clear_session> buf_;
    std::string id_;
};

}  // namespace mx::olm
