/*
 * Plain value types that carry one room's computed state to the application. `compute_room_info`
 * returns a `RoomInfo`, which owns all its strings, lists and JSON, so it holds no references into
 * the `RoomData` it came from. Alternatives that exclude each other, such as the encryption state
 * and the kind of latest event, are variants. Equality is defaulted from the smallest struct up to
 * `RoomInfo`, so two snapshots compare member by member.
 */
#pragma once
// Immutable snapshot of what the application shows about a room.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/client/power_levels.h"
#include "matrix/core/display_name.h"
#include "matrix/core/notification_mode.h"
#include "matrix/core/room_state.h"
#include "matrix/core/unread.h"

namespace mx {

using json = nlohmann::ordered_json;

struct Hero {
    std::string user_id;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
    bool operator==(const Hero&) const = default;
};

// An absent rotation limit differs from a limit of 0, also in comparison.
struct EncryptionSettings {
    std::string algorithm;
    std::optional<std::int64_t> rotation_period_ms;
    std::optional<std::int64_t> rotation_period_msgs;
    bool operator==(const EncryptionSettings&) const = default;
};

// Kept apart from `NotEncrypted` so that a room whose state is undetermined is not taken for an
// unencrypted one. The empty structs still need `operator==`, or the variant could not be
// compared.
struct EncryptionUnknown {
    bool operator==(const EncryptionUnknown&) const = default;
};
struct NotEncrypted {
    bool operator==(const NotEncrypted&) const = default;
};
using EncryptionState = std::variant<EncryptionUnknown, EncryptionSettings, NotEncrypted>;

struct TagInfo {
    std::optional<double> order;
    bool operator==(const TagInfo&) const = default;
};

struct SenderProfile {
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
    bool operator==(const SenderProfile&) const = default;
};

namespace latest {
struct None {
    bool operator==(const None&) const = default;
};
struct Remote {
    std::int64_t ts = 0;
    std::string sender;
    bool is_own = false;
    SenderProfile sender_profile;
    // Held by value, so copying a snapshot copies the event, unlike the shared pointers in
    // `RecentEvents`. Comparison is deep and, with `ordered_json`, the same keys in another order
    // count as different.
    json event;  // the whole event; content kinds are read by the timeline layer
    // The newest edit of `event` while it is still encrypted; once decrypted, its new content is
    // in `event`.
    std::optional<json> edit;
    bool operator==(const Remote&) const = default;
};
struct RemoteInvite {
    std::int64_t ts = 0;
    std::optional<std::string> inviter;
    SenderProfile inviter_profile;
    bool operator==(const RemoteInvite&) const = default;
};
}  // namespace latest
using LatestEvent = std::variant<latest::None, latest::Remote, latest::RemoteInvite>;

// A new field joins the defaulted comparison by itself, but its type must have `operator==`, or
// comparing two snapshots no longer compiles.
struct RoomInfo {
    std::string room_id;
    RoomState state = RoomState::Joined;
    std::string version = "1";
    std::vector<std::string> creators;
    std::string name;
    std::optional<std::string> topic;
    std::optional<std::string> avatar_url;
    std::optional<std::string> canonical_alias;
    RoomDisplayName display_name;
    std::vector<Hero> heroes;
    std::uint64_t joined_members_count = 0;
    std::uint64_t invited_members_count = 0;
    EncryptionState encryption = EncryptionUnknown{};
    bool is_direct = false;
    std::vector<std::string> direct_targets;
    std::map<std::string, TagInfo> tags;
    bool is_favourite = false;
    bool is_low_priority = false;
    bool is_marked_unread = false;
    UnreadCounts unread;
    std::optional<RoomNotificationMode> user_defined_notification_mode;
    LatestEvent latest_event = latest::None{};
    std::int64_t recency_stamp = 0;
    std::optional<std::string> successor;    // m.room.tombstone replacement_room
    std::optional<std::string> predecessor;  // m.room.create predecessor.room_id
    // No value and an empty list compare as different.
    std::optional<std::vector<std::string>> pinned_event_ids;
    PowerLevels power_levels;
    std::vector<std::string> active_call_participants;
    std::optional<std::string> fully_read;
    std::optional<std::string> own_read_receipt;
    std::optional<std::string> inviter;

    // False for `EncryptionUnknown` as well as `NotEncrypted`: a caller that must tell them apart
    // has to look at `encryption` itself.
    bool is_encrypted() const { return std::holds_alternative<EncryptionSettings>(encryption); }
    bool operator==(const RoomInfo&) const = default;
};

}  // namespace mx
