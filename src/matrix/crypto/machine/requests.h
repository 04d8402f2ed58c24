#pragma once
// What the CryptoMachine asks the driver to send, and what it takes from a sync response.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace mx::crypto {

using json = nlohmann::ordered_json;

struct KeysUpload {
    json body;  // POST /keys/upload
};
struct KeysQuery {
    std::vector<std::string> users;
    json body;  // POST /keys/query
};
struct KeysClaim {
    json body;  // POST /keys/claim
};
struct ToDevice {
    std::string event_type;
    std::string txn_id;  // kept across restarts, so a repeat is dropped by the server
    json messages;       // user -> device -> content
};
using RequestBody = std::variant<KeysUpload, KeysQuery, KeysClaim, ToDevice>;

struct OutgoingRequest {
    std::string id;
    RequestBody body;
};

// The encryption part of one /sync response.
struct SyncInput {
    json to_device = json::array();
    std::vector<std::string> changed_users;
    std::vector<std::string> left_users;
    std::map<std::string, std::int64_t> one_time_key_counts;
    std::optional<std::vector<std::string>> unused_fallback_key_types;
};

struct RoomKeyInfo {
    std::string room_id;
    std::string session_id;
};

// A to-device message that was dropped, and why (no content, no key material).
struct ToDeviceFailure {
    std::string sender;
    std::string type;
    std::string reason;
};

struct SyncResult {
    std::vector<RoomKeyInfo> new_room_keys;  // retry decryption of events in these sessions
    std::vector<json> to_device_events;      // decrypted or plain events other than keys and dummies
    std::vector<ToDeviceFailure> failures;
};

struct EncryptionSettings {
    std::int64_t rotation_period_ms = 604800000;
    std::int64_t rotation_period_msgs = 100;
    std::string history_visibility = "shared";

    static EncryptionSettings from_state(const json& encryption_content, std::string history_visibility = "shared");
};

}  // namespace mx::crypto
