// Everyday account operations of the client: devices (with interactive auth), the user
// directory, room creation and direct chats.
#include "matrix/client/client_ops.h"

#include <qcoro/qcorotimer.h>

#include "matrix/client/account.h"
#include "matrix/client/client.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"

namespace mx {

using http::Endpoint;
using http::Request;

// Builds the "auth" object that delete_devices puts into its request body. Each alternative of
// AuthData fills only the members its stage needs, and a session is the one the server handed out
// with its UiaRequired answer.
json auth_json(const AuthData& auth) {
    json j = json::object();
    if (const auto* p = std::get_if<auth::Password>(&auth)) {
        j["type"] = "m.login.password";
        j["identifier"] = json{{"type", "m.id.user"}, {"user", p->user_id}};
        j["password"] = p->password.view();  // built in place: no unwiped temporary
        if (p->session) j["session"] = *p->session;
    } else if (const auto* f = std::get_if<auth::FallbackAcknowledgement>(&auth)) {
        // No "type" here: the user completed the stage on the server's own web page, so the
        // session alone tells the server which attempt to look up.
        j["session"] = f->session;
    } else if (const auto* d = std::get_if<auth::Dummy>(&auth)) {
        j["type"] = "m.login.dummy";
        if (d->session) j["session"] = *d->session;
    }
    return j;
}

// Address of the web page where the user can complete a stage the app cannot show itself;
// afterwards FallbackAcknowledgement continues with the same session.
QUrl uia_fallback_url(const QUrl& homeserver, const std::string& stage, const std::string& session) {
    QUrl url = Endpoint::client_v3({"auth", stage, "fallback", "web"}).url(homeserver);
    // The session is opaque server text, so it is encoded first: a raw "&" in it would otherwise
    // end the parameter early. StrictMode makes Qt take the encoded text as it stands instead of
    // repairing it.
    url.setQuery(QString::fromStdString("session=" + http::encode_query_component(session)), QUrl::StrictMode);
    return url;
}

// State event for CreateRoomRequest::initial_state, so that a room is encrypted from its creation
// and no message can precede the setting. The group session is replaced after 604800000 ms (7 * 24
// * 3600 * 1000, seven days) or 100 messages, whichever comes first.
json encryption_initial_state() {
    return json{
        {"type", "m.room.encryption"},
        {"state_key", ""},
        {"content",
         {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_ms", 604800000}, {"rotation_period_msgs", 100}}}};
}

// Strict about the envelope, lenient about the entries: a missing "results" array or a "limited"
// of the wrong type fails the whole answer, while a missing "limited" leaves the default of
// UserDirectoryResult.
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

// An answer without the "devices" array is an error, but an empty array is a valid empty list.
// Entries without a usable id are skipped, since renaming and deleting both address a device by
// its id. The other fields may be absent.
kivo::Result<std::vector<DeviceInfo>> parse_devices(const json& body) {
    const json* devices = get_array(body, "devices");
    if (!devices) return fail(ErrorKind::Json, "devices answer without devices");
    std::vector<DeviceInfo> out;
    for (const auto& d : *devices) {
        auto id = get_string(d, "device_id");
        if (!id || id->empty()) continue;
        out.push_back(
            DeviceInfo{*id, get_string(d, "display_name"), get_string(d, "last_seen_ip"), get_int(d, "last_seen_ts")});
    }
    return out;
}

// Shared by joining and knocking. A missing room_id is a Json error; a malformed one returns the
// error of RoomId::parse.
kivo::Result<RoomId> parse_room_id_answer(const json& body) {
    auto id = get_string(body, "room_id");
    if (!id) return fail(ErrorKind::Json, "answer without room_id");
    return RoomId::parse(*id);
}

// No "pinned" member means nothing is pinned and gives an empty list, while a "pinned" that is not
// an array is an error. Entries that are not strings or not event ids are dropped; the rest keep
// their order, duplicates included.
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

QCoro::Task<kivo::Result<std::vector<DeviceInfo>>> Client::devices() {
    MX_ASSERT_CLIENT_THREAD();
    auto request = Request::get(Endpoint::client_v3({"devices"}));
    auto reply = co_await http_.send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("devices"));
    auto parsed = parse_devices(*reply);
    if (!parsed) co_return std::unexpected(parsed.error().context("devices"));
    co_return std::move(*parsed);
}

// Usually called twice: first without auth, which fails with the flows to choose from, then with
// the same ids and the auth built from the chosen flow.
QCoro::Task<kivo::Result<void>> Client::delete_devices(std::vector<DeviceId> ids, std::optional<AuthData> auth) {
    MX_ASSERT_CLIENT_THREAD();
    json body = json::object();
    json list = json::array();
    for (const auto& id : ids) list.push_back(id.str());
    body["devices"] = std::move(list);
    if (auth) body["auth"] = auth_json(*auth);
    // Marked whether or not auth is given, because with auth::Password the body carries the
    // account password in plain text.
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

// The limit goes to the server as given. Whether the server cut the list shows in the result's
// limited flag, not in an error.
QCoro::Task<kivo::Result<UserDirectoryResult>> Client::search_users(std::string term, std::uint32_t limit) {
    MX_ASSERT_CLIENT_THREAD();
    auto request = Request::post(Endpoint::client_v3({"user_directory", "search"}),
                                 json{{"search_term", term}, {"limit", limit}});
    auto reply = co_await http_.send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("user search"));
    auto parsed = parse_user_directory(*reply);
    if (!parsed) co_return std::unexpected(parsed.error().context("user search"));
    co_return std::move(*parsed);
}

// Optional fields are left out of the body when unset, so the server's defaults apply. After the
// answer the coroutine polls the client's own rooms until sync has delivered the new one.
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
    if (r.room_alias_name && !r.room_alias_name->empty()) body["room_alias_name"] = *r.room_alias_name;
    if (!r.invite.empty()) {
        json list = json::array();
        for (const auto& u : r.invite) list.push_back(u.str());
        body["invite"] = std::move(list);
    }
    if (r.is_direct) body["is_direct"] = true;
    // Anything other than a non-empty array is left out without an error.
    if (r.initial_state.is_array() && !r.initial_state.empty()) body["initial_state"] = r.initial_state;
    if (r.room_version) body["room_version"] = *r.room_version;
    if (r.creation_content) body["creation_content"] = *r.creation_content;
    auto request = Request::post(Endpoint::client_v3({"createRoom"}), std::move(body));
    auto reply = co_await http_.send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("create room"));
    // A missing room_id becomes an empty string here, so missing and malformed ids share one error
    // path.
    auto id = RoomId::parse(get_string(*reply, "room_id").value_or(""));
    if (!id) co_return std::unexpected(id.error().context("create room"));
    // Sync brings the room with its state; until then (30 s at most) we wait for it.
    auto self = shared_from_this();
    // 600 rounds of 50 ms make the 30 s. The room is looked up before the first sleep, so one that
    // sync already brought returns at once. Each sleep frees the client thread for sync
    // processing, and self keeps the client alive meanwhile. Shutdown is checked again every
    // round, as it can begin during a sleep.
    for (int i = 0; i < 600; ++i) {
        if (auto room = get_room(*id); room && room->state() == RoomState::Joined) co_return room;
        if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    }
    // Running out of time is no error: the server has created the room, and a caller told
    // otherwise might create a second one.
    co_return room_for(id->str());
}

// Works on synced data only and sends nothing, so it returns null until m.direct has arrived. For
// a list of left A, invited B, invited C and joined D the answer is D; without D it is B.
std::shared_ptr<Room> Client::get_dm_room(const UserId& user) const {
    MX_ASSERT_CLIENT_THREAD();
    auto direct = account_data_.find("m.direct");
    if (direct == account_data_.end()) return nullptr;
    const json* list = get_array(direct->second, user.str());
    if (!list) return nullptr;
    std::shared_ptr<Room> invited;
    for (const auto& r : *list) {
        // Account data can be written by any client of the account, so each entry is checked
        // instead of trusting its shape.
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

// Makes a new room on every call; get_dm_room is the one that finds an existing chat. The room is
// created first and then listed in m.direct, so an error with the context "update direct chats"
// comes after the room exists.
QCoro::Task<kivo::Result<std::shared_ptr<Room>>> Client::create_dm(UserId user) {
    MX_ASSERT_CLIENT_THREAD();
    auto me = user_id();
    if (!me) co_return fail(ErrorKind::InvalidState, "not logged in");
    if (user == *me) co_return fail(ErrorKind::InvalidState, "a direct chat needs someone else");
    CreateRoomRequest request;
    // This preset gives the invited user the same power level as the creator.
    request.preset = RoomPreset::TrustedPrivateChat;
    request.is_direct = true;
    request.invite.push_back(user);
    request.initial_state = json::array({encryption_initial_state()});
    auto room = co_await create_room(std::move(request));
    if (!room) co_return std::unexpected(room.error());
    // Read-modify-write of m.direct from the server, so another device's change is kept.
    auto current = co_await account_->fetch_account_data("m.direct");
    if (!current) co_return std::unexpected(current.error().context("update direct chats"));
    // Two layers: the Result was checked above, and the optional inside it is empty when there is
    // no m.direct yet. Saving replaces the whole content, so the other users' entries must stay in
    // this object.
    json direct = *current && (*current)->is_object() ? **current : json::object();
    // A user without an entry gets a null from operator[], which the next line turns into an
    // array. The reference points into direct, so it must not be used once direct is moved below.
    json& rooms = direct[user.str()];
    if (!rooms.is_array()) rooms = json::array();
    json id = (*room)->room_id();
    if (std::find(rooms.begin(), rooms.end(), id) == rooms.end()) rooms.push_back(id);
    auto saved = co_await account_->set_account_data("m.direct", std::move(direct));
    if (!saved) co_return std::unexpected(saved.error().context("update direct chats"));
    co_return *room;
}

namespace {

// POST /join or /knock: the room id of the answer. Servers that cannot find the room answer 404
// with either M_NOT_FOUND or M_UNKNOWN; both are NotFound.
QCoro::Task<kivo::Result<RoomId>> enter_room(http::HttpClient& http, const char* action, std::string target, json body,
                                             std::vector<std::string> via) {
    // A malformed target or server name fails before any request is sent.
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
        // Only a 404 not yet classified as NotFound is rewritten, which is the M_UNKNOWN case.
        // Other errors pass through unchanged, and f is null when the error did not come from an
        // HTTP answer.
        if (f && f->status == 404 && !is_kind(reply.error(), ErrorKind::NotFound))
            co_return std::unexpected(make_error(ErrorKind::NotFound, http_leaf_text(*f)));
        co_return std::unexpected(reply.error());
    }
    co_return parse_room_id_answer(*reply);
}

}  // namespace

// Returns as soon as the server has answered and, unlike create_room, does not wait for sync, so
// the room's state may still be incomplete.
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
    // Must be read before room_for, which can add the room to rooms_. A room known earlier keeps
    // its membership until sync changes it.
    bool known = rooms_.contains(id->str());
    auto room = room_for(id->str());
    // Until sync brings the knock, a room we did not know shows as knocked, not joined.
    if (!known) {
        room->data().membership = RoomState::Knocked;
        // Membership was written straight into the data, so the derived info is recomputed, and
        // observers hear of it only if that changed something.
        if (room->refresh_info(account_ctx_)) room->publish_info();
    }
    co_return room;
}

}  // namespace mx
