#include "matrix/client/room.h"

#include "matrix/client/client.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"

namespace mx {

using http::Endpoint;
using http::Method;
using http::Request;

Room::Room(std::weak_ptr<Client> client, RoomData data)
    : client_(std::move(client)), data_(std::move(data)), info_(std::make_shared<RoomInfo>()),
      info_watch_(info_) {
    auto first = std::make_shared<RoomInfo>();
    first->room_id = data_.room_id;
    first->state = data_.membership;
    info_ = first;
    info_watch_.set(info_);
}

bool Room::refresh_info(const AccountContext& account) {
    auto next = std::make_shared<RoomInfo>(compute_room_info(data_, account));
    if (*next == *info_) return false;
    info_ = std::move(next);
    return true;
}

std::optional<json> Room::account_data(const std::string& type) const {
    auto it = data_.account_data.find(type);
    if (it == data_.account_data.end()) return std::nullopt;
    return it->second;
}

kivo::Result<std::shared_ptr<Client>> Room::client() const {
    auto c = client_.lock();
    if (!c || c->is_shut_down()) return fail(ErrorKind::Cancelled, "client shut down");
    return c;
}

kivo::Result<void> Room::require_state(std::initializer_list<RoomState> allowed) const {
    for (RoomState s : allowed)
        if (s == info_->state) return {};
    return std::unexpected(wrong_room_state(info_->state, "room membership does not allow this"));
}

QCoro::Task<kivo::Result<json>> Room::fetch_full_state() {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto request1 = Request::get(Endpoint::client_v3({"rooms", data_.room_id, "state"}));
    auto r = co_await (*c)->http().send_json(std::move(request1));
    if (!r) co_return std::unexpected(r.error().context("room state"));
    if (!r->is_array()) co_return fail(ErrorKind::Json, "room state: not an array");
    co_return r;
}

QCoro::Task<kivo::Result<std::optional<json>>> Room::fetch_state_content(std::string type, std::string state_key) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto request2 = Request::get(Endpoint::client_v3({"rooms", data_.room_id, "state", type, state_key}));
    auto r = co_await (*c)->http().send_json(std::move(request2));
    if (!r) {
        const HttpFailure* f = http_of(r.error());
        if (f && f->status == 404 && f->errcode == "M_NOT_FOUND") co_return std::optional<json>{};
        co_return std::unexpected(r.error().context("room state event"));
    }
    co_return std::optional<json>(std::move(*r));
}

QCoro::Task<kivo::Result<std::optional<json>>> Room::fetch_account_data(std::string type) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto user = (*c)->user_id();
    if (!user) co_return fail(ErrorKind::InvalidState, "not logged in");
    auto request3 = Request::get(Endpoint::client_v3({"user", user->str(), "rooms", data_.room_id, "account_data", type}));
    auto r = co_await (*c)->http().send_json(std::move(request3));
    if (!r) {
        const HttpFailure* f = http_of(r.error());
        if (f && f->status == 404 && f->errcode == "M_NOT_FOUND") co_return std::optional<json>{};
        co_return std::unexpected(r.error().context("room account data"));
    }
    co_return std::optional<json>(std::move(*r));
}

QCoro::Task<kivo::Result<EventId>> Room::send_state_raw(std::string type, std::string state_key, json content) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto request4 = Request::put(Endpoint::client_v3({"rooms", data_.room_id, "state", type, state_key}), std::move(content)) .with_retry(http::RetryPolicy::idempotent());
    auto r = co_await (*c)->http().send_json(std::move(request4));
    if (!r) co_return std::unexpected(r.error().context("send state event"));
    auto id = EventId::parse(get_string(*r, "event_id").value_or(""));
    if (!id) co_return std::unexpected(id.error().context("send state event"));
    co_return *id;
}

QCoro::Task<kivo::Result<void>> Room::set_account_data(std::string type, json content) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto user = (*c)->user_id();
    if (!user) co_return fail(ErrorKind::InvalidState, "not logged in");
    auto request5 = Request::put(Endpoint::client_v3({"user", user->str(), "rooms", data_.room_id, "account_data", type}), std::move(content)).with_retry(http::RetryPolicy::idempotent());
    auto r = co_await (*c)->http().send_json(std::move(request5));
    if (!r) co_return std::unexpected(r.error().context("set room account data"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Room::set_name(std::string name) {
    if (auto s = require_state({RoomState::Joined}); !s) co_return s;
    json content = json::object();
    content["name"] = std::move(name);
    auto r = co_await send_state_raw("m.room.name", "", std::move(content));
    if (!r) co_return std::unexpected(r.error());
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Room::set_topic(std::string topic) {
    if (auto s = require_state({RoomState::Joined}); !s) co_return s;
    json content = json::object();
    content["topic"] = std::move(topic);
    auto r = co_await send_state_raw("m.room.topic", "", std::move(content));
    if (!r) co_return std::unexpected(r.error());
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Room::set_tag(std::string tag, TagInfo info) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto user = (*c)->user_id();
    if (!user) co_return fail(ErrorKind::InvalidState, "not logged in");
    json body = json::object();
    if (info.order) body["order"] = *info.order;
    auto request6 = Request::put(Endpoint::client_v3({"user", user->str(), "rooms", data_.room_id, "tags", tag}), std::move(body)) .with_retry(http::RetryPolicy::idempotent());
    auto r = co_await (*c)->http().send_json(std::move(request6));
    if (!r) co_return std::unexpected(r.error().context("set tag"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Room::remove_tag(std::string tag) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto user = (*c)->user_id();
    if (!user) co_return fail(ErrorKind::InvalidState, "not logged in");
    auto request7 = Request::del(Endpoint::client_v3({"user", user->str(), "rooms", data_.room_id, "tags", tag})) .with_retry(http::RetryPolicy::idempotent());
    auto r = co_await (*c)->http().send_json(std::move(request7));
    if (!r) co_return std::unexpected(r.error().context("remove tag"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Room::set_unread_flag(bool unread) {
    json content = json::object();
    content["unread"] = unread;
    co_return co_await set_account_data("m.marked_unread", std::move(content));
}

QCoro::Task<kivo::Result<void>> Room::join() {
    if (auto s = require_state({RoomState::Invited, RoomState::Left}); !s) co_return s;
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto request8 = Request::post(Endpoint::client_v3({"rooms", data_.room_id, "join"}), json::object());
    auto r = co_await (*c)->http().send_json(std::move(request8));
    if (!r) co_return std::unexpected(r.error().context("join room"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Room::leave() {
    if (auto s = require_state({RoomState::Joined, RoomState::Invited, RoomState::Knocked}); !s) co_return s;
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto request9 = Request::post(Endpoint::client_v3({"rooms", data_.room_id, "leave"}), json::object());
    auto r = co_await (*c)->http().send_json(std::move(request9));
    if (!r) co_return std::unexpected(r.error().context("leave room"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Room::invite_user_by_id(UserId user) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto request10 = Request::post(Endpoint::client_v3({"rooms", data_.room_id, "invite"}), json{{"user_id", user.str()}});
    auto r = co_await (*c)->http().send_json(std::move(request10));
    if (!r) co_return std::unexpected(r.error().context("invite"));
    co_return kivo::Result<void>{};
}

}  // namespace mx
