// Everyday room operations: the shared timeline, single events, direct sends, moderation,
// typing and pins. Every identifier goes into the path as one encoded segment.
#include <algorithm>
#include <set>

#include <qcoro/qcorotimer.h>

#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/event_cache.h"
#include "matrix/client/media.h"
#include "matrix/client/room.h"
#include "matrix/client/timeline.h"
#include "matrix/core/json.h"

namespace mx {

using http::Endpoint;
using http::Request;

// Returns the room's one shared live timeline, building it on first use. The event cache's slot
// holds it weakly, so it lives only as long as some caller keeps the pointer, and the next call
// after that builds a new one.
QCoro::Task<kivo::Result<std::shared_ptr<Timeline>>> Room::timeline() {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto& slot = (*c)->event_cache().live_timeline(room_id());
    if (auto existing = slot.lock()) co_return existing;
    // The builder takes a shared pointer, so the room looks itself up in the client. An id that
    // does not parse becomes an empty one, and a room the client no longer lists ends as NotFound.
    auto self = (*c)->get_room(RoomId::parse(room_id()).value_or(RoomId{}));
    if (!self) co_return fail(ErrorKind::NotFound, "room not known");
    auto built = co_await TimelineBuilder(self).build();
    if (!built) co_return std::unexpected(built.error());
    // The slot is looked up again because other work may have run during the build. If two callers
    // both found it empty, the first to finish stores its timeline and the second drops its own
    // and returns the stored one, so both share one object.
    auto& again = (*c)->event_cache().live_timeline(room_id());
    if (auto raced = again.lock()) co_return raced;
    again = *built;
    co_return *built;
}

// Looks in the event cache first and asks the server only on a miss. A failed cache read counts as
// a miss, so it costs a request rather than an error.
QCoro::Task<kivo::Result<json>> Room::event(EventId id) {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    auto cached = co_await client->event_cache().load_event(room_id(), id.str());
    if (cached && *cached) co_return std::move(**cached);
    auto request = Request::get(Endpoint::client_v3({"rooms", room_id(), "event", id.str()}));
    auto reply = co_await client->http().send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("fetch event"));
    // The reply must carry the id that was asked for. Without this check another event could be
    // returned, and also saved to the cache below.
    if (!event_acceptable(*reply) || get_string(*reply, "event_id") != id.str())
        co_return fail(ErrorKind::Json, "fetch event: not a usable event");
    auto saved = co_await client->event_cache().save_extra(room_id(), *reply);
    (void)saved;  // the cache is a convenience here
    co_return std::move(*reply);
}

// Sends one event directly and returns the id the server gave it. Membership, client and content
// are checked before anything is encrypted or sent; the content must be a JSON object and the type
// must not be empty.
QCoro::Task<kivo::Result<EventId>> Room::send_raw(std::string type, json content) {
    MX_ASSERT_CLIENT_THREAD();
    if (auto s = require_state({RoomState::Joined}); !s) co_return std::unexpected(s.error());
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    if (type.empty() || !content.is_object()) co_return fail(ErrorKind::InvalidState, "not an event content");
    if (info_->is_encrypted()) {
        // Never in the clear into an encrypted room: without encryption running the send fails.
        auto driver = (*c)->e2ee();
        if (!driver) co_return fail(ErrorKind::Unsupported, "send event: encryption is not running");
        auto recipients = driver->room_key_recipients(room_id());
        auto settings = driver->room_settings(room_id());
        // The type and content are passed without being moved, because the relation is still read
        // from the plain content afterwards.
        auto encrypted = co_await driver->encrypt_room_event(room_id(), std::move(recipients), std::move(settings),
                                                             type, content);
        if (!encrypted) co_return std::unexpected(encrypted.error().context("encrypt event"));
        // Relations stay readable to the server, as in the send queue.
        if (const json* rel = get_object(content, "m.relates_to")) (*encrypted)["m.relates_to"] = *rel;
        // From here the request is built from the encrypted form: the path names m.room.encrypted,
        // and the real type was handed to the encryption call instead.
        type = "m.room.encrypted";
        content = std::move(*encrypted);
    }
    // The transaction id is made once per call and is part of the path, so a retried request
    // repeats it and the server can recognise the duplicate. A second call to this method gets a
    // new id and sends a second event.
    auto txn = TransactionId::generate();
    auto request = Request::put(Endpoint::client_v3({"rooms", room_id(), "send", type, txn.str()}), std::move(content))
                       .with_retry(http::RetryPolicy::idempotent());
    auto reply = co_await (*c)->http().send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("send event"));
    // A missing event_id is parsed as an empty string, so it takes the same path as a malformed
    // one.
    auto id = EventId::parse(get_string(*reply, "event_id").value_or(""));
    if (!id) co_return std::unexpected(id.error().context("send event"));
    co_return *id;
}

// The id returned is that of the redaction event, not of the event being redacted. Membership is
// not checked here, so the server's answer decides. The transaction id works as in send_raw.
QCoro::Task<kivo::Result<EventId>> Room::redact(EventId id, std::optional<std::string> reason) {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    json body = json::object();
    if (reason) body["reason"] = *reason;
    auto txn = TransactionId::generate();
    auto request = Request::put(Endpoint::client_v3({"rooms", room_id(), "redact", id.str(), txn.str()}),
                                std::move(body))
                       .with_retry(http::RetryPolicy::idempotent());
    auto reply = co_await (*c)->http().send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("redact event"));
    auto event = EventId::parse(get_string(*reply, "event_id").value_or(""));
    if (!event) co_return std::unexpected(event.error().context("redact event"));
    co_return *event;
}

namespace {

// Shared body of kick, ban and unban: the action word is both the last path segment and the error
// context, so "kick" posts to rooms/{id}/kick. The parameters are taken by value because they must
// outlive the suspension. The client arrives as an unopened result, so a lost client is reported
// here for all three.
QCoro::Task<kivo::Result<void>> membership_call(kivo::Result<std::shared_ptr<Client>> c, std::string room_id,
                                                std::string what, UserId user, std::optional<std::string> reason) {
    if (!c) co_return std::unexpected(c.error());
    json body = json::object();
    body["user_id"] = user.str();
    if (reason) body["reason"] = *reason;
    auto request = Request::post(Endpoint::client_v3({"rooms", room_id, what}), std::move(body));
    auto reply = co_await (*c)->http().send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context(what));
    co_return kivo::Result<void>{};
}

}  // namespace

QCoro::Task<kivo::Result<void>> Room::kick_user(UserId user, std::optional<std::string> reason) {
    MX_ASSERT_CLIENT_THREAD();
    auto task = membership_call(client(), room_id(), "kick", std::move(user), std::move(reason));
    co_return co_await std::move(task);
}

QCoro::Task<kivo::Result<void>> Room::ban_user(UserId user, std::optional<std::string> reason) {
    MX_ASSERT_CLIENT_THREAD();
    auto task = membership_call(client(), room_id(), "ban", std::move(user), std::move(reason));
    co_return co_await std::move(task);
}

QCoro::Task<kivo::Result<void>> Room::unban_user(UserId user, std::optional<std::string> reason) {
    MX_ASSERT_CLIENT_THREAD();
    auto task = membership_call(client(), room_id(), "unban", std::move(user), std::move(reason));
    co_return co_await std::move(task);
}

// Works in a fixed order: the server, then the store, then memory, then the observers. A failure
// at either of the first two steps returns with the room still in memory.
QCoro::Task<kivo::Result<void>> Room::forget() {
    MX_ASSERT_CLIENT_THREAD();
    // A joined or invited room is refused before any request is made.
    if (auto s = require_state({RoomState::Left, RoomState::Banned}); !s) co_return s;
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    auto request = Request::post(Endpoint::client_v3({"rooms", room_id(), "forget"}), json::object());
    auto reply = co_await client->http().send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("forget room"));
    // Memory follows the store: the room goes only once its removal is saved.
    if (client->state_store_) {
        auto store = client->state_store_;
        store::StateChanges changes;
        changes.forgotten_rooms.push_back(room_id());
        // Its cached events go too: the chain of a room joined again starts anew.
        changes.events.forgotten_rooms.push_back(room_id());
        // The job holds its own copies of the store pointer and the changes, so it does not depend
        // on this coroutine's locals while the executor runs it.
        auto job = [store, changes] { return store->apply(changes); };
        auto saved = co_await client->executor_->run(std::move(job));
        if (!saved) co_return std::unexpected(saved.error().context("forget room"));
    }
    // The id is copied first because erasing the room from the map may drop a reference to this
    // very object; the steps after that use the copy.
    std::string id = room_id();
    client->event_cache().forget_room(id);
    client->rooms_.erase(id);
    // Observers are told after the erase, so one that looks the room up finds it gone.
    client->notify_rooms_changed({id});
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Room::typing_notice(bool typing) {
    MX_ASSERT_CLIENT_THREAD();
    if (auto s = require_state({RoomState::Joined}); !s) co_return s;
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto me = (*c)->user_id();
    if (!me) co_return fail(ErrorKind::InvalidState, "not logged in");
    // The timeout is in milliseconds: a notice lapses after 4 seconds unless it is sent again, so
    // a caller must repeat it while the user keeps typing. Stopping needs no timeout.
    json body = typing ? json{{"typing", true}, {"timeout", 4000}} : json{{"typing", false}};
    auto request = Request::put(Endpoint::client_v3({"rooms", room_id(), "typing", me->str()}), std::move(body));
    auto reply = co_await (*c)->http().send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("typing notice"));
    co_return kivo::Result<void>{};
}

// When the client is gone this returns a default-constructed subscription, as the return type has
// no room for an error.
kivo::WatchSubscription<std::vector<std::string>> Room::subscribe_to_typing_notifications() {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) return {};
    return (*c)->event_cache().typing(room_id()).subscribe();
}

QCoro::Task<kivo::Result<std::vector<std::string>>> Room::load_pinned_events() {
    MX_ASSERT_CLIENT_THREAD();
    auto content = co_await fetch_state_content("m.room.pinned_events", "");
    if (!content) co_return std::unexpected(content.error().context("pinned events"));
    // A room without this state event simply has nothing pinned: that is an empty list, while a
    // failed fetch or unreadable content is an error.
    if (!*content) co_return std::vector<std::string>{};
    auto ids = pinned_ids_from_content(**content);
    if (!ids) co_return std::unexpected(ids.error().context("pinned events"));
    co_return std::move(*ids);
}

// Pins or unpins by reading the whole list, changing one entry and sending the whole list back,
// since a state event replaces the one before it.
QCoro::Task<kivo::Result<void>> Room::set_pinned(EventId id, bool pinned) {
    MX_ASSERT_CLIENT_THREAD();
    if (auto s = require_state({RoomState::Joined}); !s) co_return s;
    // The list comes from the server, not the synced copy, and changes of one room run one at a
    // time: two quick pins would otherwise each start from the list without the other.
    static std::set<const Room*> updating;
    // The test is repeated after each sleep because another waiter may have gone first. Nothing
    // suspends between the last test and the insert, so only one call per room gets through.
    while (updating.contains(this)) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (auto c = client(); !c) co_return std::unexpected(c.error());
    }
    updating.insert(this);
    // Clears the entry on every way out, including the early returns below. An entry left behind
    // would keep later calls for this room waiting in the loop above.
    struct Release {
        const Room* room;
        ~Release() { updating.erase(room); }
    } release{this};
    auto loaded = co_await load_pinned_events();
    if (!loaded) co_return std::unexpected(loaded.error());
    std::vector<std::string> list = std::move(*loaded);
    auto it = std::find(list.begin(), list.end(), id.str());
    if (pinned) {
        // Nothing is sent when the list already has the wanted form. With [A, B], pinning B
        // succeeds without a state event, pinning C sends [A, B, C] and unpinning A sends [B].
        if (it != list.end()) co_return kivo::Result<void>{};
        list.push_back(id.str());
    } else {
        if (it == list.end()) co_return kivo::Result<void>{};
        list.erase(it);
    }
    json content = json::object();
    content["pinned"] = list;
    auto sent = co_await send_state_raw("m.room.pinned_events", "", std::move(content));
    if (!sent) co_return std::unexpected(sent.error());
    co_return kivo::Result<void>{};
}

// Answers from the room info in memory without a request, so it can lag behind load_pinned_events.
std::optional<std::vector<std::string>> Room::pinned_event_ids() const { return info_->pinned_event_ids; }

// Describes who sent the invitation, using only data already held. The inviter's id is required;
// the member details stay empty when the invite state has no usable member event for that user.
kivo::Result<Room::InviteDetails> Room::invite_details() const {
    MX_ASSERT_CLIENT_THREAD();
    if (auto s = require_state({RoomState::Invited}); !s) return std::unexpected(s.error());
    if (!info_->inviter) return fail(ErrorKind::NotFound, "invitation without a known inviter");
    InviteDetails details{*info_->inviter, std::nullopt};
    for (const auto& ev : data_.invite_state) {
        // The state key must match too, which passes over other users' member events, such as the
        // invited user's own. If several events match, the last one wins.
        if (get_string(ev, "type") != "m.room.member" || get_string(ev, "state_key") != details.inviter_id) continue;
        const json* content = get_object(ev, "content");
        auto membership = membership_from_string(content ? get_string(*content, "membership").value_or("") : "");
        if (!content || !membership) continue;
        RoomMember m;
        m.user_id = details.inviter_id;
        m.display_name = usable_display_name(get_string(*content, "displayname"));
        m.avatar_url = get_string(*content, "avatar_url");
        m.membership = *membership;
        // The power level comes from the room info, as a member event does not carry one.
        m.power_level = info_->power_levels.user_level(details.inviter_id);
        details.inviter_member = std::move(m);
    }
    return details;
}

// Runs in two steps, first the upload and then the state event that points at it. If the second
// fails, the error is returned although the upload has already gone through.
QCoro::Task<kivo::Result<void>> Room::upload_avatar(std::string mime_type, QByteArray bytes) {
    MX_ASSERT_CLIENT_THREAD();
    if (auto s = require_state({RoomState::Joined}); !s) co_return s;
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    // Kept because the upload consumes the original string and the type is needed again for the
    // avatar's info.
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

// Points the avatar at media that is already uploaded. Without a url it sends an empty content
// object, which removes the avatar by replacing the earlier state.
QCoro::Task<kivo::Result<void>> Room::set_avatar(std::optional<MxcUri> url) {
    MX_ASSERT_CLIENT_THREAD();
    if (auto s = require_state({RoomState::Joined}); !s) co_return s;
    json content = json::object();
    if (url) content["url"] = url->str();
    auto sent = co_await send_state_raw("m.room.avatar", "", std::move(content));
    if (!sent) co_return std::unexpected(sent.error());
    co_return kivo::Result<void>{};
}

}  // namespace mx
