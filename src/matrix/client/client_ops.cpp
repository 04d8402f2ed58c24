// Everyday account operations of the client: devices (with interactive auth), the user
// directory, room creation and direct chats.
#include "matrix/client/client_ops.h"

#include <qcoro/qcorotimer.h>

#include "matrix/client/account.h"
#include "matrix/client/client.h"
#include "matrix/core/json.h"

namespace mx {

using http::Endpoint;
using http::Request;

json auth_json(const AuthData& auth) {
    json j = json::object();
    if (const auto* p = std::get_if<auth::Password>(&auth)) {
        j["type"] = "m.login.password";
        j["identifier"] = json{{"type", "m.id.user"}, {"user", p->user_id}};
        j["password"] = std::string(p->password.view());
        if (p->session) j["session"] = *p->session;
    } else if (const auto* f = std::get_if<auth::FallbackAcknowledgement>(&auth)) {
        j["session"] = f->session;
    } else if (const auto* d = std::get_if<auth::Dummy>(&auth)) {
        j["type"] = "m.login.dummy";
        if (d->session) j["session"] = *d->session;
    }
    return j;
}

QUrl uia_fallback_url(const QUrl& homeserver, const std::string& stage, const std::string& session) {
    QUrl url = Endpoint::client_v3({"auth", stage, "fallback", "web"}).url(homeserver);
    url.setQuery(QString::fromStdString("session=" + http::encode_query_component(session)), QUrl::StrictMode);
    return url;
}

json encryption_initial_state() {
    return json{{"type", "m.room.encryption"},
                {"state_key", ""},
                {"content",
                 {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_ms", 604800000}, {"rotation_period_msgs", 100}}}};
}

QCoro::Task<kivo::Result<std::vector<DeviceInfo>>> Client::devices() {
    MX_ASSERT_CLIENT_THREAD();
    auto request = Request::get(Endpoint::client_v3({"devices"}));
    auto reply = co_await http_.send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("devices"));
    std::vector<DeviceInfo> out;
    if (const json* list = get_array(*reply, "devices"))
        for (const auto& d : *list) {
            auto id = get_string(d, "device_id");
            if (!id) continue;
            out.push_back({*id, get_string(d, "display_name"), get_string(d, "last_seen_ip"), get_int(d, "last_seen_ts")});
        }
    co_return out;
}

QCoro::Task<kivo::Result<void>> Client::delete_devices(std::vector<DeviceId> ids, std::optional<AuthData> auth) {
    MX_ASSERT_CLIENT_THREAD();
    json body = json::object();
    json list = json::array();
    for (const auto& id : ids) list.push_back(id.str());
    body["devices"] = std::move(list);
    if (auth) body["auth"] = auth_json(*auth);
    auto request = Request::post(Endpoint::client_v3({"delete_devices"}), std::move(body)).mark_sensitive(true);
    auto reply = co_await http_.send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("delete devices"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Client::rename_device(DeviceId id, std::string name) {
    MX_ASSERT_CLIENT_THREAD();
    auto request = Request::put(Endpoint::client_v3({"devices", id.str()}), json{{"display_name", name}});
    auto reply = co_await http_.send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("rename device"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<UserDirectoryResult>> Client::search_users(std::string term, std::uint32_t limit) {
    MX_ASSERT_CLIENT_THREAD();
    auto request = Request::post(Endpoint::client_v3({"user_directory", "search"}),
                                 json{{"search_term", term}, {"limit", limit}});
    auto reply = co_await http_.send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("user search"));
    UserDirectoryResult out;
    out.limited = get_bool(*reply, "limited").value_or(false);
    if (const json* list = get_array(*reply, "results"))
        for (const auto& u : *list) {
            auto id = get_string(u, "user_id");
            if (!id || !UserId::parse(*id)) continue;
            out.results.push_back({*id, get_string(u, "display_name"), get_string(u, "avatar_url")});
        }
    co_return out;
}

QCoro::Task<kivo::Result<std::shared_ptr<Room>>> Client::create_room(CreateRoomRequest r) {
    MX_ASSERT_CLIENT_THREAD();
    if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
    json body = json::object();
    if (r.name) body["name"] = *r.name;
    if (r.topic) body["topic"] = *r.topic;
    switch (r.preset) {
        case RoomPreset::PrivateChat: body["preset"] = "private_chat"; break;
        case RoomPreset::PublicChat: body["preset"] = "public_chat"; break;
        case RoomPreset::TrustedPrivateChat: body["preset"] = "trusted_private_chat"; break;
    }
    body["visibility"] = r.visibility == RoomVisibility::Public ? "public" : "private";
    if (r.room_alias_name) body["room_alias_name"] = *r.room_alias_name;
    if (!r.invite.empty()) {
        json list = json::array();
        for (const auto& u : r.invite) list.push_back(u.str());
        body["invite"] = std::move(list);
    }
    if (r.is_direct) body["is_direct"] = true;
    if (r.initial_state.is_array() && !r.initial_state.empty()) body["initial_state"] = r.initial_state;
    if (r.room_version) body["room_version"] = *r.room_version;
    if (r.creation_content) body["creation_content"] = *r.creation_content;
    auto request = Request::post(Endpoint::client_v3({"createRoom"}), std::move(body));
    auto reply = co_await http_.send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("create room"));
    auto id = RoomId::parse(get_string(*reply, "room_id").value_or(""));
    if (!id) co_return std::unexpected(id.error().context("create room"));
    // Sync brings the room with its state; until then (30 s at most) we wait for it.
    auto self = shared_from_this();
    for (int i = 0; i < 600; ++i) {
        if (auto room = get_room(*id); room && room->state() == RoomState::Joined) co_return room;
        if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    }
    co_return room_for(id->str());
}

std::shared_ptr<Room> Client::get_dm_room(const UserId& user) const {
    MX_ASSERT_CLIENT_THREAD();
    auto direct = account_data_.find("m.direct");
    if (direct == account_data_.end()) return nullptr;
    const json* list = get_array(direct->second, user.str());
    if (!list) return nullptr;
    std::shared_ptr<Room> invited;
    for (const auto& r : *list) {
        if (!r.is_string()) continue;
        auto id = RoomId::parse(r.get<std::string>());
        if (!id) continue;
        auto room = get_room(*id);
        if (!room) continue;
        if (room->state() == RoomState::Joined) return room;
        if (room->state() == RoomState::Invited && !invited) invited = room;
    }
    return invited;
}

QCoro::Task<kivo::Result<std::shared_ptr<Room>>> Client::create_dm(UserId user) {
    MX_ASSERT_CLIENT_THREAD();
    auto me = user_id();
    if (!me) co_return fail(ErrorKind::InvalidState, "not logged in");
    if (user == *me) co_return fail(ErrorKind::InvalidState, "a direct chat needs someone else");
    CreateRoomRequest request;
    request.preset = RoomPreset::TrustedPrivateChat;
    request.is_direct = true;
    request.invite.push_back(user);
    request.initial_state = json::array({encryption_initial_state()});
    auto room = co_await create_room(std::move(request));
    if (!room) co_return std::unexpected(room.error());
    // Read-modify-write of m.direct from the server, so another device's change is kept.
    auto current = co_await account_->fetch_account_data("m.direct");
    if (!current) co_return std::unexpected(current.error().context("update direct chats"));
    json direct = *current && (*current)->is_object() ? **current : json::object();
    json& rooms = direct[user.str()];
    if (!rooms.is_array()) rooms = json::array();
    json id = (*room)->room_id();
    if (std::find(rooms.begin(), rooms.end(), id) == rooms.end()) rooms.push_back(id);
    auto saved = co_await account_->set_account_data("m.direct", std::move(direct));
    if (!saved) co_return std::unexpected(saved.error().context("update direct chats"));
    co_return *room;
}

}  // namespace mx
