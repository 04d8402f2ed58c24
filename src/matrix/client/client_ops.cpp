// Everyday client operations: creating and joining rooms, direct chats, devices and the user
// directory, plus the pure readers of their answers.
#include "matrix/client/client_ops.h"

#include <QUrlQuery>
#include <algorithm>

#include <qcoro/qcorotimer.h>

#include "matrix/client/account.h"
#include "matrix/client/client.h"
#include "matrix/client/media.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"
#include "matrix/http/endpoint.h"

namespace mx {

using http::Endpoint;
using http::Request;

namespace {

constexpr std::chrono::milliseconds kCreateRoomWait{30000};
constexpr std::chrono::milliseconds kCreateRoomPoll{20};

const char* preset_text(RoomPreset p) {
    switch (p) {
        case RoomPreset::PrivateChat: return "private_chat";
        case RoomPreset::PublicChat: return "public_chat";
        case RoomPreset::TrustedPrivateChat: return "trusted_private_chat";
    }
    return "private_chat";
}

kivo::Error not_logged_in() { return make_error(ErrorKind::InvalidState, "not logged in"); }

}  // namespace

// ---------------------------------------------------------------- pure parts

json encryption_initial_state() {
    json content = json::object();
    content["algorithm"] = "m.megolm.v1.aes-sha2";
    content["rotation_period_ms"] = 604800000;
    content["rotation_period_msgs"] = 100;
    json event = json::object();
    event["type"] = "m.room.encryption";
    event["state_key"] = "";
    event["content"] = std::move(content);
    return event;
}

json create_room_body(const CreateRoomRequest& r) {
    json body = json::object();
    if (r.name) body["name"] = *r.name;
    if (r.topic) body["topic"] = *r.topic;
    if (r.room_alias_name && !r.room_alias_name->empty()) body["room_alias_name"] = *r.room_alias_name;
    body["visibility"] = r.visibility == RoomVisibility::Public ? "public" : "private";
    body["preset"] = preset_text(r.preset);
    if (!r.invite.empty()) {
        json invite = json::array();
        for (const auto& u : r.invite) invite.push_back(u.str());
        body["invite"] = std::move(invite);
    }
    if (r.is_direct) body["is_direct"] = true;
    if (r.initial_state.is_array() && !r.initial_state.empty()) body["initial_state"] = r.initial_state;
    if (r.room_version) body["room_version"] = *r.room_version;
    if (r.creation_content) body["creation_content"] = *r.creation_content;
    return body;
}

json auth_data_json(const AuthData& auth) {
    json out = json::object();
    if (const auto* p = std::get_if<AuthPassword>(&auth)) {
        out["type"] = "m.login.password";
        out["identifier"] = json{{"type", "m.id.user"}, {"user", p->user_id}};
        out["password"] = p->password;
        if (p->session) out["session"] = *p->session;
    } else if (const auto* f = std::get_if<AuthFallbackAcknowledgement>(&auth)) {
        out["session"] = f->session;
    } else if (const auto* d = std::get_if<AuthDummy>(&auth)) {
        out["type"] = "m.login.dummy";
        if (d->session) out["session"] = *d->session;
    }
    return out;
}

QUrl uia_fallback_url(const QUrl& homeserver, std::string_view stage, std::string_view session) {
    Endpoint e = Endpoint::client_v3({"auth", stage, "fallback", "web"});
    e.query("session", session);
    return e.url(homeserver);
}

kivo::Result<UserDirectoryResult> parse_user_directory(const json& body) {
    const json* results = get_array(body, "results");
    if (!results) return fail(ErrorKind::Json, "user directory answer without results");
    UserDirectoryResult out;
    if (const json* limited = find_member(body, "limited")) {
        auto b = as_bool(limited);
        if (!b) return fail(ErrorKind::Json, "user directory: limited is not a boolean");
        out.limited = *b;
    }
    for (const auto& r : *results) {
        // One bad entry is dropped; the others are still worth showing.
        auto id = get_string(r, "user_id");
        if (!id || !UserId::parse(*id)) continue;
        out.results.push_back(DirectoryUser{*id, get_string(r, "display_name"), get_string(r, "avatar_url")});
    }
    return out;
}

kivo::Result<std::vector<DeviceInfo>> parse_devices(const json& body) {
    const json* devices = get_array(body, "devices");
    if (!devices) return fail(ErrorKind::Json, "devices answer without devices");
    std::vector<DeviceInfo> out;
    for (const auto& d : *devices) {
        auto id = get_string(d, "device_id");
        if (!id || id->empty()) continue;
        out.push_back(DeviceInfo{*id, get_string(d, "display_name"), get_string(d, "last_seen_ip"),
                                 get_int(d, "last_seen_ts")});
    }
    return out;
}

kivo::Result<RoomId> parse_room_id_answer(const json& body) {
    auto id = get_string(body, "room_id");
    if (!id) return fail(ErrorKind::Json, "answer without room_id");
    return RoomId::parse(*id);
}

kivo::Result<EventId> parse_event_id_answer(const json& body) {
    auto id = get_string(body, "event_id");
    if (!id) return fail(ErrorKind::Json, "answer without event_id");
    return EventId::parse(*id);
}

kivo::Result<std::vector<std::string>> pinned_ids_from_content(const json& content) {
    std::vector<std::string> out;
    if (!content.is_object()) return fail(ErrorKind::Json, "pinned events content is not an object");
    const json* pinned = find_member(content, "pinned");
    if (!pinned) return out;
    if (!pinned->is_array()) return fail(ErrorKind::Json, "pinned events: pinned is not an array");
    for (const auto& id : *pinned)
        if (id.is_string() && EventId::parse(id.get<std::string>())) out.push_back(id.get<std::string>());
    return out;
}

json direct_with_room(const json& content, const UserId& user, const RoomId& room) {
    json out = content.is_object() ? content : json::object();
    auto it = out.find(user.str());
    if (it == out.end() || !it->is_array()) {
        out[user.str()] = json::array({room.str()});
        return out;
    }
    for (const auto& r : *it)
        if (r.is_string() && r.get<std::string>() == room.str()) return out;
    it->push_back(room.str());
    return out;
}

json ignored_list_with(const json& content, const UserId& user, bool ignored) {
    json out = content.is_object() ? content : json::object();
    auto users = out.find("ignored_users");
    if (users == out.end() || !users->is_object()) {
        out["ignored_users"] = json::object();
        users = out.find("ignored_users");
    }
    if (ignored) {
        if (!users->contains(user.str())) (*users)[user.str()] = json::object();
    } else {
        users->erase(user.str());
    }
    return out;
}

std::set<std::string> ignored_users_in(const json& content) {
    std::set<std::string> out;
    if (const json* users = get_object(content, "ignored_users"))
        for (const auto& [id, v] : users->items())
            if (UserId::parse(id)) out.insert(id);
    return out;
}

// ---------------------------------------------------------------- client calls

Media& Client::media() {
    MX_ASSERT_CLIENT_THREAD();
    if (!media_) media_ = std::make_shared<Media>(*this);
    return *media_;
}

namespace {

// POST /join or /knock: the room id of the answer. Servers that cannot find the room answer 404
// with either M_NOT_FOUND or M_UNKNOWN; both are NotFound.
QCoro::Task<kivo::Result<RoomId>> enter_room(http::HttpClient& http, const char* action, std::string target,
                                             json body, std::vector<std::string> via) {
    auto parsed = RoomOrAliasId::parse(target);
    if (!parsed) co_return std::unexpected(parsed.error());
    Endpoint endpoint = Endpoint::client_v3({action, parsed->str()});
    for (const auto& server : via) {
        auto name = ServerName::parse(server);
        if (!name) co_return std::unexpected(name.error());
        endpoint.query("via", name->str());
    }
    auto request = Request::post(std::move(endpoint), std::move(body));
    auto reply = co_await http.send_json(std::move(request));
    if (!reply) {
        const HttpFailure* f = http_of(reply.error());
        if (f && f->status == 404 && !is_kind(reply.error(), ErrorKind::NotFound))
            co_return std::unexpected(make_error(ErrorKind::NotFound, http_leaf_text(*f)));
        co_return std::unexpected(reply.error());
    }
    co_return parse_room_id_answer(*reply);
}

}  // namespace

QCoro::Task<kivo::Result<std::shared_ptr<Room>>> Client::join_room_by_id_or_alias(std::string target,
                                                                                  std::vector<std::string> via) {
    MX_ASSERT_CLIENT_THREAD();
    if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
    json body = json::object();
    auto id = co_await enter_room(http_, "join", std::move(target), std::move(body), std::move(via));
    if (!id) co_return std::unexpected(id.error().context("join room"));
    auto room = room_for(id->str());
    co_return room;
}

QCoro::Task<kivo::Result<std::shared_ptr<Room>>> Client::knock(std::string target, std::optional<std::string> reason,
                                                               std::vector<std::string> via) {
    MX_ASSERT_CLIENT_THREAD();
    if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
    json body = json::object();
    if (reason) body["reason"] = *reason;
    auto id = co_await enter_room(http_, "knock", std::move(target), std::move(body), std::move(via));
    if (!id) co_return std::unexpected(id.error().context("knock"));
    bool known = rooms_.contains(id->str());
    auto room = room_for(id->str());
    // Until sync brings the knock, a room we did not know shows as knocked, not joined.
    if (!known) {
        room->data().membership = RoomState::Knocked;
        if (room->refresh_info(account_ctx_)) room->publish_info();
    }
    co_return room;
}

QCoro::Task<kivo::Result<std::shared_ptr<Room>>> Client::create_room(CreateRoomRequest request) {
    MX_ASSERT_CLIENT_THREAD();
    if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
    auto post = Request::post(Endpoint::client_v3({"createRoom"}), create_room_body(request));
    auto reply = co_await http_.send_json(std::move(post));
    if (!reply) co_return std::unexpected(reply.error().context("create room"));
    auto id = parse_room_id_answer(*reply);
    if (!id) co_return std::unexpected(id.error().context("create room"));
    // Wait for sync to bring the room so the caller gets its state; without sync, a stub.
    std::weak_ptr<Client> self = weak_from_this();
    auto deadline = std::chrono::steady_clock::now() + kCreateRoomWait;
    while (std::chrono::steady_clock::now() < deadline) {
        auto it = rooms_.find(id->str());
        // QCoro moves from an lvalue given to co_return: hand it a copy, never the map entry.
        if (it != rooms_.end() && it->second->state() == RoomState::Joined) {
            std::shared_ptr<Room> found = it->second;
            co_return found;
        }
        co_await QCoro::sleepFor(kCreateRoomPoll);
        if (self.expired() || shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
    }
    auto room = room_for(id->str());
    room->data().membership = RoomState::Joined;
    if (room->refresh_info(account_ctx_)) room->publish_info();
    co_return room;
}

QCoro::Task<kivo::Result<std::shared_ptr<Room>>> Client::create_dm(UserId user, bool encrypted) {
    MX_ASSERT_CLIENT_THREAD();
    auto me = user_id();
    if (!me) co_return std::unexpected(not_logged_in());
    if (user == *me) co_return fail(ErrorKind::InvalidState, "a direct chat needs another user");
    CreateRoomRequest request;
    request.preset = RoomPreset::TrustedPrivateChat;
    request.is_direct = true;
    request.invite.push_back(user);
    if (encrypted) request.initial_state.push_back(encryption_initial_state());
    auto room = co_await create_room(std::move(request));
    if (!room) co_return std::unexpected(room.error().context("create direct chat"));
    auto room_id = RoomId::parse((*room)->room_id());
    if (!room_id) co_return std::unexpected(room_id.error());
    std::function<kivo::Result<json>(json)> change = [user, id = *room_id](json current) -> kivo::Result<json> {
        return direct_with_room(current, user, id);
    };
    auto updated = co_await account_->update_account_data("m.direct", std::move(change));
    if (!updated) co_return std::unexpected(updated.error().context("create direct chat"));
    co_return *room;
}

std::shared_ptr<Room> Client::get_dm_room(const UserId& user) const {
    MX_ASSERT_CLIENT_THREAD();
    auto direct = account_data_.find("m.direct");
    if (direct == account_data_.end()) return nullptr;
    const json* rooms = get_array(direct->second, user.str());
    if (!rooms) return nullptr;
    std::shared_ptr<Room> invited;
    for (const auto& r : *rooms) {
        auto id = as_string(&r);
        if (!id) continue;
        auto it = rooms_.find(*id);
        if (it == rooms_.end()) continue;
        if (it->second->state() == RoomState::Joined) return it->second;
        if (!invited && it->second->state() == RoomState::Invited) invited = it->second;
    }
    return invited;
}

QCoro::Task<kivo::Result<UserDirectoryResult>> Client::search_users(std::string term, std::uint32_t limit) {
    MX_ASSERT_CLIENT_THREAD();
    if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
    json body = json::object();
    body["search_term"] = std::move(term);
    body["limit"] = limit;
    auto post = Request::post(Endpoint::client_v3({"user_directory", "search"}), std::move(body));
    auto reply = co_await http_.send_json(std::move(post));
    if (!reply) co_return std::unexpected(reply.error().context("search users"));
    auto parsed = parse_user_directory(*reply);
    if (!parsed) co_return std::unexpected(parsed.error().context("search users"));
    co_return std::move(*parsed);
}

QCoro::Task<kivo::Result<std::vector<DeviceInfo>>> Client::devices() {
    MX_ASSERT_CLIENT_THREAD();
    if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
    auto get = Request::get(Endpoint::client_v3({"devices"}));
    auto reply = co_await http_.send_json(std::move(get));
    if (!reply) co_return std::unexpected(reply.error().context("devices"));
    auto parsed = parse_devices(*reply);
    if (!parsed) co_return std::unexpected(parsed.error().context("devices"));
    co_return std::move(*parsed);
}

QCoro::Task<kivo::Result<void>> Client::rename_device(DeviceId device, std::string name) {
    MX_ASSERT_CLIENT_THREAD();
    if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
    json body = json::object();
    body["display_name"] = std::move(name);
    auto put = Request::put(Endpoint::client_v3({"devices", device.str()}), std::move(body))
                   .with_retry(http::RetryPolicy::idempotent());
    auto reply = co_await http_.send_json(std::move(put));
    if (!reply) co_return std::unexpected(reply.error().context("rename device"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Client::delete_devices(std::vector<DeviceId> devices, std::optional<AuthData> auth) {
    MX_ASSERT_CLIENT_THREAD();
    if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
    json body = json::object();
    json list = json::array();
    for (const auto& d : devices) list.push_back(d.str());
    body["devices"] = std::move(list);
    if (auth) body["auth"] = auth_data_json(*auth);
    auto post = Request::post(Endpoint::client_v3({"delete_devices"}), std::move(body)).mark_sensitive();
    auto reply = co_await http_.send_json(std::move(post));
    if (!reply) co_return std::unexpected(reply.error().context("delete devices"));
    co_return kivo::Result<void>{};
}

}  // namespace mx
