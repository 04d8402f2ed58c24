// Room operations beyond reading state: moderation, pins, redaction, the room avatar, forgetting.
#include <algorithm>
#include <set>

#include <qcoro/qcorotimer.h>

#include "matrix/client/client.h"
#include "matrix/client/client_ops.h"
#include "matrix/client/media.h"
#include "matrix/client/room.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"
#include "matrix/core/random.h"

namespace mx {

using http::Endpoint;
using http::Request;

namespace {

QCoro::Task<kivo::Result<void>> member_action(std::shared_ptr<Client> client, std::string room_id, const char* action,
                                              UserId user, std::optional<std::string> reason) {
    json body = json::object();
    body["user_id"] = user.str();
    if (reason) body["reason"] = *reason;
    auto post = Request::post(Endpoint::client_v3({"rooms", room_id, action}), std::move(body));
    auto r = co_await client->http().send_json(std::move(post));
    if (!r) co_return std::unexpected(r.error().context(action));
    co_return kivo::Result<void>{};
}

}  // namespace

kivo::Result<Room::InviteDetails> Room::invite_details() const {
    MX_ASSERT_CLIENT_THREAD();
    if (auto s = require_state({RoomState::Invited}); !s) return std::unexpected(s.error());
    if (!info_->inviter) return fail(ErrorKind::NotFound, "invitation without a known inviter");
    InviteDetails details{*info_->inviter, std::nullopt};
    for (const auto& ev : data_.invite_state) {
        if (get_string(ev, "type") != "m.room.member" || get_string(ev, "state_key") != details.inviter_id) continue;
        const json* content = get_object(ev, "content");
        auto membership = membership_from_string(content ? get_string(*content, "membership").value_or("") : "");
        if (!content || !membership) continue;
        RoomMember m;
        m.user_id = details.inviter_id;
        m.display_name = usable_display_name(get_string(*content, "displayname"));
        m.avatar_url = get_string(*content, "avatar_url");
        m.membership = *membership;
        m.power_level = info_->power_levels.user_level(details.inviter_id);
        details.inviter_member = std::move(m);
    }
    return details;
}

QCoro::Task<kivo::Result<void>> Room::kick_user(UserId user, std::optional<std::string> reason) {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    co_return co_await member_action(*c, data_.room_id, "kick", std::move(user), std::move(reason));
}

QCoro::Task<kivo::Result<void>> Room::ban_user(UserId user, std::optional<std::string> reason) {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    co_return co_await member_action(*c, data_.room_id, "ban", std::move(user), std::move(reason));
}

QCoro::Task<kivo::Result<void>> Room::unban_user(UserId user, std::optional<std::string> reason) {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    co_return co_await member_action(*c, data_.room_id, "unban", std::move(user), std::move(reason));
}

QCoro::Task<kivo::Result<void>> Room::forget() {
    MX_ASSERT_CLIENT_THREAD();
    if (auto s = require_state({RoomState::Left, RoomState::Banned}); !s) co_return s;
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    auto post = Request::post(Endpoint::client_v3({"rooms", data_.room_id, "forget"}), json::object());
    auto r = co_await client->http().send_json(std::move(post));
    if (!r) co_return std::unexpected(r.error().context("forget room"));
    // Memory follows the store: the room goes only once its removal is saved.
    if (client->state_store_) {
        auto store = client->state_store_;
        store::StateChanges changes;
        changes.forgotten_rooms.push_back(data_.room_id);
        auto job = [store, changes] { return store->apply(changes); };
        auto saved = co_await client->executor_->run(std::move(job));
        if (!saved) co_return std::unexpected(saved.error().context("forget room"));
    }
    std::string id = data_.room_id;
    client->rooms_.erase(id);
    client->notify_rooms_changed({id});
    co_return kivo::Result<void>{};
}

std::optional<std::vector<std::string>> Room::pinned_event_ids() const { return info_->pinned_event_ids; }

QCoro::Task<kivo::Result<std::vector<std::string>>> Room::load_pinned_events() {
    MX_ASSERT_CLIENT_THREAD();
    auto content = co_await fetch_state_content("m.room.pinned_events", "");
    if (!content) co_return std::unexpected(content.error().context("pinned events"));
    if (!*content) co_return std::vector<std::string>{};
    auto ids = pinned_ids_from_content(**content);
    if (!ids) co_return std::unexpected(ids.error().context("pinned events"));
    co_return std::move(*ids);
}

QCoro::Task<kivo::Result<void>> Room::set_pinned(std::string event_id, bool pinned) {
    MX_ASSERT_CLIENT_THREAD();
    auto id = EventId::parse(event_id);
    if (!id) co_return std::unexpected(id.error().context(pinned ? "pin event" : "unpin event"));
    // The list comes from the server, not the synced copy, and changes of one room run one at a
    // time: two quick pins would otherwise each start from the list without the other.
    static std::set<const Room*> updating;
    while (updating.contains(this)) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (auto c = client(); !c) co_return std::unexpected(c.error());
    }
    updating.insert(this);
    struct Release {
        const Room* room;
        ~Release() { updating.erase(room); }
    } release{this};
    auto loaded = co_await load_pinned_events();
    if (!loaded) co_return std::unexpected(loaded.error());
    std::vector<std::string> list = std::move(*loaded);
    auto at = std::find(list.begin(), list.end(), id->str());
    if (pinned == (at != list.end())) co_return kivo::Result<void>{};
    if (pinned)
        list.push_back(id->str());
    else
        list.erase(at);
    json content = json::object();
    content["pinned"] = list;
    auto sent = co_await send_state_raw("m.room.pinned_events", "", std::move(content));
    if (!sent) co_return std::unexpected(sent.error().context(pinned ? "pin event" : "unpin event"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<EventId>> Room::redact(std::string event_id, std::optional<std::string> reason) {
    MX_ASSERT_CLIENT_THREAD();
    auto id = EventId::parse(event_id);
    if (!id) co_return std::unexpected(id.error().context("redact"));
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    json body = json::object();
    if (reason) body["reason"] = *reason;
    std::string txn = "kivo-" + random_url_safe(24);
    auto put = Request::put(Endpoint::client_v3({"rooms", data_.room_id, "redact", id->str(), txn}), std::move(body))
                   .with_retry(http::RetryPolicy::idempotent());
    auto r = co_await (*c)->http().send_json(std::move(put));
    if (!r) co_return std::unexpected(r.error().context("redact"));
    auto redaction = parse_event_id_answer(*r);
    if (!redaction) co_return std::unexpected(redaction.error().context("redact"));
    co_return *redaction;
}

QCoro::Task<kivo::Result<void>> Room::set_avatar(std::optional<MxcUri> url) {
    MX_ASSERT_CLIENT_THREAD();
    if (auto s = require_state({RoomState::Joined}); !s) co_return s;
    json content = json::object();
    if (url) content["url"] = url->str();
    auto r = co_await send_state_raw("m.room.avatar", "", std::move(content));
    if (!r) co_return std::unexpected(r.error().context("set room avatar"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Room::upload_avatar(std::string mime_type, QByteArray bytes) {
    MX_ASSERT_CLIENT_THREAD();
    if (auto s = require_state({RoomState::Joined}); !s) co_return s;
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    std::string mime = mime_type;
    auto uri = co_await (*c)->media().upload(std::move(mime_type), std::move(bytes));
    if (!uri) co_return std::unexpected(uri.error().context("upload room avatar"));
    json content = json::object();
    content["url"] = uri->str();
    content["info"] = json{{"mimetype", mime}};
    auto r = co_await send_state_raw("m.room.avatar", "", std::move(content));
    if (!r) co_return std::unexpected(r.error().context("set room avatar"));
    co_return kivo::Result<void>{};
}

}  // namespace mx
