#pragma once
// The mutable model of one room as sync builds it, and its stored record. Pure: no I/O, no Qt.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/client/room_info.h"
#include "matrix/core/push_rules.h"
#include "matrix/core/room_state.h"
#include "matrix/store/state_store.h"

namespace mx {

using json = nlohmann::ordered_json;

struct RoomSummary {
    std::optional<std::vector<std::string>> heroes;
    std::optional<std::uint64_t> joined;
    std::optional<std::uint64_t> invited;
};

// Account-wide values that room snapshots depend on.
struct AccountContext {
    std::string own_user_id;
    std::map<std::string, std::vector<std::string>> direct_targets_by_room;  // from m.direct
    std::set<std::string> ignored_users;
    PushRuleSet push_rule_set;  // the server's rules, else the defaults
};

struct RoomData {
    static constexpr std::size_t kRecentEvents = 100;

    std::string room_id;
    RoomState membership = RoomState::Joined;
    std::map<std::string, std::map<std::string, json>> state;  // type -> state key -> event
    std::vector<json> invite_state;                            // stripped state of an invite
    RoomSummary summary;
    std::map<std::string, json> account_data;  // type -> content
    std::uint64_t server_notification_count = 0;
    std::uint64_t server_highlight_count = 0;
    std::deque<json> recent;    // newest timeline events, oldest first
    bool recent_gappy = false;  // events are missing before `recent`
    std::optional<std::string> prev_batch;
    std::optional<std::string> own_read_receipt;
    std::optional<std::string> own_private_receipt;
    std::vector<std::string> typing;

    const json* state_event(std::string_view type, std::string_view state_key = "") const;
    const json* state_content(std::string_view type, std::string_view state_key = "") const;

    json to_record() const;
    static RoomData from_record(const std::string& room_id, const json& record, const std::vector<json>& state);
};

// What one sync response did to one room; `state_rows` feed the store transaction.
struct RoomDelta {
    bool changed = false;
    bool membership_changed = false;
    std::vector<store::StateEventRow> state_rows;
    std::vector<json> new_timeline_events;
    std::size_t dropped = 0;  // malformed events left out
};

// Checks the shape of an event from the network: an object with a string "type", a valid sender,
// an event id (stripped state has none), a string state key for state, at most 65,536 bytes.
bool event_acceptable(const json& event, bool stripped = false);

// Applies the parts of a sync response for one room section ("join", "invite", "leave", "knock").
RoomDelta apply_joined_room(RoomData& room, const json& joined, const std::string& own_user_id);
RoomDelta apply_invited_room(RoomData& room, const json& invited, const std::string& own_user_id);
RoomDelta apply_left_room(RoomData& room, const json& left, const std::string& own_user_id);
RoomDelta apply_knocked_room(RoomData& room, const json& knocked, const std::string& own_user_id);

// The snapshot the application sees.
RoomInfo compute_room_info(const RoomData& room, const AccountContext& account);

// m.direct content (user -> [room ids]) turned around: room -> users.
std::map<std::string, std::vector<std::string>> invert_direct(const json& direct_content);

}  // namespace mx
