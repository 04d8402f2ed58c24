#pragma once
// CryptoMachine's state, shared by its implementation files.
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "matrix/core/json.h"
#include "matrix/crypto/machine/crypto_machine.h"
#include "matrix/crypto/olm/pickle.h"

namespace mx::crypto {

inline constexpr std::size_t kMaxOlmSessionsPerDevice = 4;
inline constexpr std::size_t kMaxDevicesPerToDevice = 100;
inline constexpr std::size_t kMaxUsersPerQuery = 250;
inline constexpr std::int64_t kFallbackForgetAfterMs = 3600 * 1000;
inline constexpr std::int64_t kWedgedRetryMs = 3600 * 1000;
inline constexpr std::int64_t kNoOlmNoticeMs = 3600 * 1000;

struct UserKeys {
    bool outdated = true;
    std::uint64_t seq = 0;  // bumped whenever the list is invalidated
    std::map<std::string, Device> devices;
    std::optional<std::string> master_key;
    std::optional<std::string> self_signing_key;
    bool has_cross_signing() const { return master_key.has_value(); }
};

struct StoredOlmSession {
    std::string sender_key;
    olm::OlmSession session;
    std::int64_t created_ms = 0;
    std::int64_t last_used_ms = 0;
};

struct InboundGroup {
    std::string room_id;
    std::string sender_key;      // Olm curve25519 key of the device that sent the room key
    std::string sender_ed25519;  // its claimed ed25519 key
    olm::MegolmInbound session;
    bool from_backup = false;  // anyone who knows the backup's public key could have made it
};

struct OutboundGroup {
    olm::MegolmOutbound session;
    std::int64_t created_ms = 0;
    std::int64_t messages = 0;
    EncryptionSettings settings;
    std::map<std::string, std::set<std::string>> shared_with;  // user -> devices
    std::map<std::string, std::set<std::string>> withheld_to;
};

struct CryptoMachine::Impl {
    const Clock& clock;
    std::string user;
    std::string device;
    SecretBytes pickle_key;
    olm::OlmAccount account;
    bool shared = false;  // device keys uploaded
    std::optional<std::int64_t> server_otk_count;
    bool fallback_wanted = false;
    std::optional<std::int64_t> fallback_published_ms;
    bool fallback_forgotten = true;

    std::map<std::string, UserKeys> users;
    std::map<std::string, std::deque<StoredOlmSession>> olm;            // sender curve25519 -> sessions, newest first
    std::map<std::string, InboundGroup> inbound;                        // session id -> session
    std::map<std::pair<std::string, std::uint32_t>, std::string> seen;  // (session, index) -> event id
    std::map<std::string, OutboundGroup> outbound;                      // room id -> session
    std::map<std::string, std::string> withheld;                        // session id -> code
    std::map<std::string, std::int64_t> wedged;                         // curve25519 -> last new-session attempt
    std::map<std::string, std::int64_t> no_olm_sent;                    // user|device -> last m.no_olm notice
    std::set<std::string> needs_dummy;                                  // curve25519 keys to send m.dummy to

    std::map<std::string, OutgoingRequest> pending;  // stored to-device requests not yet accepted
    std::set<std::string> in_flight;
    std::map<std::string, std::map<std::string, std::uint64_t>> query_seq;  // request -> user -> seq

    std::vector<CryptoRecord> changes;

    Impl(const Clock& c, olm::OlmAccount a) : clock(c), account(std::move(a)) {}

    std::int64_t now() const { return clock.now_ms(); }
    void put(std::string kind, std::string id, const json& value);
    void put_secret(std::string kind, std::string id, SecretString value);
    void erase(std::string kind, std::string id);

    void save_account();
    void save_user(const std::string& user_id);
    void save_olm(const StoredOlmSession& s);
    void save_inbound(const InboundGroup& g);
    void save_outbound(const std::string& room_id, const OutboundGroup& g);
    void save_pending(const OutgoingRequest& r);

    // Device lookup.
    const Device* device_by_curve(const std::string& user_id, const std::string& curve25519) const;
    const Device* find_device(const std::string& user_id, const std::string& device_id) const;
    bool eligible(const Device& d) const;

    // Olm.
    json signed_device_keys() const;
    Result<json> olm_encrypt(const Device& d, std::string_view type, const json& content);
    void add_olm_session(StoredOlmSession s);
    Result<void> receive_encrypted(const std::string& sender, const json& content, SyncResult& result);
    Result<void> handle_decrypted(const std::string& sender, const std::string& sender_key, const json& payload,
                                  SyncResult& result);
    Result<void> handle_room_key(const std::string& sender, const std::string& sender_key, const std::string& sender_ed,
                                 const json& content, SyncResult& result);
    void handle_withheld(const std::string& sender, const json& content);

    // Requests.
    std::optional<OutgoingRequest> keys_upload();
    std::vector<OutgoingRequest> keys_queries();
    // Stored until accepted; `handed_out` when the caller sends it right away.
    OutgoingRequest to_device(std::string type, json messages, bool handed_out = true);
    Result<void> on_keys_upload(const json& response);
    Result<void> on_keys_query(const std::string& id, const json& response);
    Result<void> on_keys_claim(const json& response);
    void on_otk_counts(const std::map<std::string, std::int64_t>& counts);
};

std::string random_request_id();

}  // namespace mx::crypto
