#pragma once
// Types of the client's everyday account operations: devices with interactive auth, the user
// directory and room creation.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QUrl>
#include <nlohmann/json.hpp>

#include "matrix/core/ids.h"
#include "matrix/core/secret.h"

namespace mx {

using json = nlohmann::ordered_json;

namespace auth {
struct Password {
    std::string user_id;  // full user id
    SecretString password;
    std::optional<std::string> session;
};
struct FallbackAcknowledgement {
    std::string session;
};
struct Dummy {
    std::optional<std::string> session;
};
}  // namespace auth
using AuthData = std::variant<auth::Password, auth::FallbackAcknowledgement, auth::Dummy>;

// The "auth" object of a request.
json auth_json(const AuthData& auth);
// <base>/_matrix/client/v3/auth/<stage>/fallback/web?session=<session>
QUrl uia_fallback_url(const QUrl& homeserver, const std::string& stage, const std::string& session);

struct DeviceInfo {
    std::string device_id;
    std::optional<std::string> display_name;
    std::optional<std::string> last_seen_ip;
    std::optional<std::int64_t> last_seen_ts;
};

struct DirectoryUser {
    std::string user_id;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
};

struct UserDirectoryResult {
    std::vector<DirectoryUser> results;
    bool limited = false;
};

enum class RoomPreset { PrivateChat, PublicChat, TrustedPrivateChat };
enum class RoomVisibility { Private, Public };

struct CreateRoomRequest {
    std::optional<std::string> name;
    std::optional<std::string> topic;
    RoomPreset preset = RoomPreset::PrivateChat;
    RoomVisibility visibility = RoomVisibility::Private;
    std::optional<std::string> room_alias_name;
    std::vector<UserId> invite;
    bool is_direct = false;
    json initial_state = json::array();
    std::optional<std::string> room_version;
    std::optional<json> creation_content;
};

// The m.room.encryption state of new encrypted rooms.
json encryption_initial_state();

}  // namespace mx
