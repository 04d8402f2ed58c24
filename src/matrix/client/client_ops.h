#pragma once
// Types of the everyday client operations (rooms, devices, the user directory, interactive auth,
// notifications) and the pure readers and writers behind them, exposed for tests. Every reader
// treats a wrong type or a missing member as an error, never as a default.
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "matrix/core/ids.h"
#include "matrix/core/push_rules.h"

namespace mx {

using json = nlohmann::ordered_json;
class Room;

enum class RoomPreset { PrivateChat, PublicChat, TrustedPrivateChat };
enum class RoomVisibility { Private, Public };

struct CreateRoomRequest {
    std::optional<std::string> name;
    std::optional<std::string> topic;
    RoomPreset preset = RoomPreset::PrivateChat;
    RoomVisibility visibility = RoomVisibility::Private;
    std::optional<std::string> room_alias_name;  // local part only
    std::vector<UserId> invite;
    bool is_direct = false;
    json initial_state = json::array();  // state events {type, state_key, content}
    std::optional<std::string> room_version;
    std::optional<json> creation_content;
};

// The "m.room.encryption" initial-state event for a new encrypted room.
json encryption_initial_state();
json create_room_body(const CreateRoomRequest& request);

struct DirectoryUser {
    std::string user_id;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
};

struct UserDirectoryResult {
    std::vector<DirectoryUser> results;
    bool limited = false;
};

struct DeviceInfo {
    std::string device_id;
    std::optional<std::string> display_name;
    std::optional<std::string> last_seen_ip;
    std::optional<std::int64_t> last_seen_ts;
};

// Interactive-auth data sent with a request that asked for it.
struct AuthPassword {
    std::string user_id;  // full user id
    std::string password;
    std::optional<std::string> session;
};
struct AuthFallbackAcknowledgement {
    std::string session;  // the stage was completed in the browser
};
struct AuthDummy {
    std::optional<std::string> session;
};
using AuthData = std::variant<AuthPassword, AuthFallbackAcknowledgement, AuthDummy>;
json auth_data_json(const AuthData& auth);

// <base>/_matrix/client/v3/auth/<stage>/fallback/web?session=<session>, for the browser.
QUrl uia_fallback_url(const QUrl& homeserver, std::string_view stage, std::string_view session);

kivo::Result<UserDirectoryResult> parse_user_directory(const json& body);
kivo::Result<std::vector<DeviceInfo>> parse_devices(const json& body);
// The room id of a createRoom or join answer.
kivo::Result<RoomId> parse_room_id_answer(const json& body);
// The event id of a send, state or redact answer.
kivo::Result<EventId> parse_event_id_answer(const json& body);

// "m.room.pinned_events" content -> ids; entries that are not event ids are dropped, a "pinned"
// member that is not an array is an error.
kivo::Result<std::vector<std::string>> pinned_ids_from_content(const json& content);
// "m.direct" with `room` added under `user` (members of other users kept in their order).
json direct_with_room(const json& direct_content, const UserId& user, const RoomId& room);
// "m.ignored_user_list" with `user` added or removed.
json ignored_list_with(const json& content, const UserId& user, bool ignored);
std::set<std::string> ignored_users_in(const json& content);

// One event that the push rules say notifies.
struct TimelineNotification {
    json event;
};
struct InviteNotification {
    json member_event;  // our own invite member event from the stripped state
    json invite_state;  // the whole stripped state
};
struct Notification {
    std::string room_id;
    PushActions actions;
    std::variant<TimelineNotification, InviteNotification> item;
};
using NotificationCallback = std::function<void(const Notification&, const std::shared_ptr<Room>&)>;

}  // namespace mx
