#pragma once
// Megolm group sessions: the outbound ratchet we encrypt room messages with, and the inbound copy
// a room key gives us.
#include <cstdint>
#include <string>
#include <string_view>

#include <olm/inbound_group_session.h>
#include <olm/outbound_group_session.h>

#include "matrix/core/error.h"
#include "matrix/core/secret.h"
#include "matrix/crypto/olm/olm_buffer.h"

namespace mx::olm {

class MegolmOutbound {
public:
    static Result<MegolmOutbound> create();
    static Result<MegolmOutbound> unpickle(std::string_view envelope, const SecretBytes& key);
    Result<SecretString> pickle(const SecretBytes& key) const;

    const std::string& session_id() const { return id_; }
    // The key at the current index, as sent in m.room_key.
    Result<SecretString> session_key() const;
    std::uint32_t message_index() const;
    Result<std::string> encrypt(std::string_view plaintext);

private:
    MegolmOutbound() = default;
    Result<void> load_id();
    detail::OlmBuffer<::OlmOutboundGroupSession, olm_clear_outbound_group_session> buf_;
    std::string id_;
};

struct MegolmPlaintext {
    SecretString plaintext;
    std::uint32_t message_index = 0;
};

class MegolmInbound {
public:
    // From the session key of an m.room_key (signed by the sender).
    static Result<MegolmInbound> from_session_key(std::string_view session_key);
    // From an exported key (forwarded keys, backups, key export).
    static Result<MegolmInbound> import_exported(std::string_view exported_key);
    static Result<MegolmInbound> unpickle(std::string_view envelope, const SecretBytes& key);
    Result<SecretString> pickle(const SecretBytes& key) const;

    const std::string& session_id() const { return id_; }
    std::uint32_t first_known_index() const;
    Result<SecretString> export_at(std::uint32_t index) const;
    Result<MegolmPlaintext> decrypt(std::string_view ciphertext) const;

private:
    MegolmInbound() = default;
    static MegolmInbound make_empty();
    Result<void> load_id();
    detail::OlmBuffer<::OlmInboundGroupSession, olm_clear_inbound_group_session> buf_;
    std::string id_;
};

}  // namespace mx::olm
