/*
 * Keeps one Matrix room as raw state in data_ and derives from it info_, a snapshot that is
 * swapped for a new one when its content changes. The fetch, set, tag, join, leave and invite
 * calls go to the server and hand back its answer without altering data_. Member lists are merged
 * into data_ by sync_members() and keep_page_members(), which write the state store before memory.
 * A changed snapshot is then published and the client told which room it was. The client is held
 * weakly, so a call first locks it and ends with an error once it is gone or shut down.
 */
#include "matrix/client/room.h"

#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"

#include <algorithm>

namespace mx {

namespace {
// Looks the key up inside the event's "content", not at its top level. Missing content and a
// missing key both give an empty string, so a caller cannot tell them apart.
std::string string_at_or(const json& member_event, std::string_view key) {
    const json* content = get_object(member_event, "content");
    return content ? get_string(*content, key).value_or("") : std::string();
}
}  // namespace

using http::Endpoint;
using http::Method;
using http::Request;

Room::Room(std::weak_ptr<Client> client, RoomData data)
    : client_(std::move(client)), data_(std::move(data)), info_(std::make_shared<RoomInfo>()), info_watch_(info_) {
    // The snapshot starts with just the id and the membership; the rest is filled in by the first
    // refresh. info_ is never null from here on, which adopt_info() and require_state() rely on
    // when they dereference it.
    auto first = std::make_shared<RoomInfo>();
    first->room_id = data_.room_id;
    first->state = data_.membership;
    info_ = first;
    info_watch_.set(info_);
}

// Returns whether the snapshot changed. The callers here publish and notify only on true, so a
// refresh that finds nothing new stays silent.
bool Room::refresh_info(const AccountContext& account) { return adopt_info(compute_info(data_, account)); }

// Takes the room data as a parameter, so it can work on data other than data_, but it still hands
// over this room's push_memo_ by pointer.
RoomInfo Room::compute_info(const RoomData& data, const AccountContext& account) {
    return compute_room_info(data, account, &push_memo_);
}

// A caller that computed the info with a memo of its own passes it in, and it replaces push_memo_
// even when the info turns out equal and false is returned.
bool Room::adopt_info(RoomInfo info, PushActionMemo* memo) {
    if (memo) push_memo_ = std::move(*memo);
    auto next = std::make_shared<RoomInfo>(std::move(info));
    // Must come before the comparison: info_ already holds the decrypted latest event, so
    // comparing it with a still encrypted one would report a change on every refresh.
    decrypt_latest_event(*next);
    if (*next == *info_) return false;
    // A new object replaces the old one instead of being written into, so whoever still holds the
    // previous pointer keeps an unchanged snapshot.
    info_ = std::move(next);
    return true;
}

// Replaces an encrypted latest event by its plain form and then folds its edit into it. Both steps
// change only the given info; data_ keeps the events as they came. Without a remote latest event
// there is nothing to do.
void Room::decrypt_latest_event(RoomInfo& info) {
    auto* latest = std::get_if<latest::Remote>(&info.latest_event);
    if (!latest) return;
    // Each memo holds one event, keyed by its id, so repeated refreshes do not decrypt the same
    // event again. The returned pointer points into the memo and lasts until that memo takes
    // another event, which is why the message and its edit have separate ones. A failure is not
    // remembered, so the next refresh tries again.
    auto decrypt = [&](const json& event, std::optional<std::pair<std::string, json>>& memo) -> const json* {
        std::string id = get_string(event, "event_id").value_or("");
        if (memo && memo->first == id) return &memo->second;
        auto c = client_.lock();
        auto driver = c ? c->e2ee() : nullptr;
        if (!driver) return nullptr;
        std::vector<json> one{event};
        auto out = driver->decrypt_room_events_now(data_.room_id, one);
        if (out.empty() || !out[0]) return nullptr;  // shown as encrypted until its key comes
        memo.emplace(id, std::move(out[0]->event));
        return &memo->second;
    };
    // When decryption fails the event stays as it is and its type remains m.room.encrypted, which
    // the next check uses to leave the edit alone too.
    if (get_string(latest->event, "type") == "m.room.encrypted")
        if (const json* plain = decrypt(latest->event, latest_decrypted_)) latest->event = *plain;
    if (!latest->edit || get_string(latest->event, "type") == "m.room.encrypted") return;
    // The edit counts as the timeline counts it: the same sender (checked where it was picked)
    // and the same type as the message it replaces.
    const json* edit = decrypt(*latest->edit, edit_decrypted_);
    if (!edit || get_string(*edit, "type") != get_string(latest->event, "type")) return;
    const json* content = get_object(*edit, "content");
    const json* new_content = content ? get_object(*content, "m.new_content") : nullptr;
    if (!new_content) return;
    // Only the content is replaced: id, sender and time stay those of the original message. The
    // edit is then dropped because it has been applied; on the early returns above it stays in the
    // info.
    latest->event["content"] = *new_content;
    latest->edit.reset();
}

// Gives a latest event that could not be decrypted another try. If the new keys do not help, the
// snapshot compares equal and nobody is notified.
void Room::refresh_after_room_keys() {
    auto c = client_.lock();
    if (!c || c->is_shut_down()) return;
    if (refresh_info(c->account_context())) {
        publish_info();
        c->notify_rooms_changed({data_.room_id});
    }
}

// Answers with a copy from data_, without a request; fetch_account_data() asks the server instead.
std::optional<json> Room::account_data(const std::string& type) const {
    auto it = data_.account_data.find(type);
    if (it == data_.account_data.end()) return std::nullopt;
    return it->second;
}

// Gives a strong reference, so a coroutine that keeps the result in its frame also keeps the
// client alive across its awaits. A client that is shut down but still referenced counts as gone.
kivo::Result<std::shared_ptr<Client>> Room::client() const {
    auto c = client_.lock();
    if (!c || c->is_shut_down()) return fail(ErrorKind::Cancelled, "client shut down");
    return c;
}

// Checks the membership in the snapshot info_, not the one in data_, so it sees a change only
// after a refresh has adopted it.
kivo::Result<void> Room::require_state(std::initializer_list<RoomState> allowed) const {
    for (RoomState s : allowed)
        if (s == info_->state) return {};
    return std::unexpected(wrong_room_state(info_->state, "room membership does not allow this"));
}

// Returns the server's array of state events as it came. It is not merged into data_, so the
// room's own picture stays the same.
QCoro::Task<kivo::Result<json>> Room::fetch_full_state() {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto request1 = Request::get(Endpoint::client_v3({"rooms", data_.room_id, "state"}));
    auto r = co_await (*c)->http().send_json(std::move(request1));
    if (!r) co_return std::unexpected(r.error().context("room state"));
    if (!r->is_array()) co_return fail(ErrorKind::Json, "room state: not an array");
    co_return r;
}

QCoro::Task<kivo::Result<std::optional<json>>> Room::fetch_state_content(std::string type, std::string state_key) {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto request2 = Request::get(Endpoint::client_v3({"rooms", data_.room_id, "state", type, state_key}));
    auto r = co_await (*c)->http().send_json(std::move(request2));
    if (!r) {
        // Absent state is an ordinary answer here: an empty optional in a successful result. Every
        // other failure stays an error, so "not set" and "could not ask" remain distinct.
        if (is_kind(r.error(), ErrorKind::NotFound)) co_return std::optional<json>{};
        co_return std::unexpected(r.error().context("room state event"));
    }
    co_return std::optional<json>(std::move(*r));
}

QCoro::Task<kivo::Result<std::optional<json>>> Room::fetch_account_data(std::string type) {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto user = (*c)->user_id();
    if (!user) co_return fail(ErrorKind::InvalidState, "not logged in");
    auto request3 = Request::get(
        Endpoint::client_v3({"user", user->str(), "rooms", data_.room_id, "account_data", type}));
    auto r = co_await (*c)->http().send_json(std::move(request3));
    if (!r) {
        // As with state events, data that was never set gives an empty optional and not an error.
        if (is_kind(r.error(), ErrorKind::NotFound)) co_return std::optional<json>{};
        co_return std::unexpected(r.error().context("room account data"));
    }
    co_return std::optional<json>(std::move(*r));
}

// Sends one state event and returns its id; set_name() and set_topic() go through here. data_ is
// left alone, so success does not mean that the snapshot already shows the new value.
QCoro::Task<kivo::Result<EventId>> Room::send_state_raw(std::string type, std::string state_key, json content) {
    MX_ASSERT_CLIENT_THREAD();
    if (auto s = require_state({RoomState::Joined}); !s) co_return std::unexpected(s.error());
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    // A retry is acceptable because the request is a PUT of the same content to the same type and
    // state key: arriving twice, it leaves the same state as arriving once.
    auto request4 = Request::put(Endpoint::client_v3({"rooms", data_.room_id, "state", type, state_key}),
                                 std::move(content))
                        .with_retry(http::RetryPolicy::idempotent());
    auto r = co_await (*c)->http().send_json(std::move(request4));
    if (!r) co_return std::unexpected(r.error().context("send state event"));
    // A reply without an event_id is parsed as an empty string, so it takes the same error path as
    // a malformed id.
    auto id = EventId::parse(get_string(*r, "event_id").value_or(""));
    if (!id) co_return std::unexpected(id.error().context("send state event"));
    co_return *id;
}

QCoro::Task<kivo::Result<void>> Room::set_account_data(std::string type, json content) {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto user = (*c)->user_id();
    if (!user) co_return fail(ErrorKind::InvalidState, "not logged in");
    auto request5 = Request::put(
                        Endpoint::client_v3({"user", user->str(), "rooms", data_.room_id, "account_data", type}),
                        std::move(content))
                        .with_retry(http::RetryPolicy::idempotent());
    auto r = co_await (*c)->http().send_json(std::move(request5));
    if (!r) co_return std::unexpected(r.error().context("set room account data"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Room::set_name(std::string name) {
    MX_ASSERT_CLIENT_THREAD();
    if (auto s = require_state({RoomState::Joined}); !s) co_return s;
    json content = json::object();
    content["name"] = std::move(name);
    auto r = co_await send_state_raw("m.room.name", "", std::move(content));
    if (!r) co_return std::unexpected(r.error());
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Room::set_topic(std::string topic) {
    MX_ASSERT_CLIENT_THREAD();
    if (auto s = require_state({RoomState::Joined}); !s) co_return s;
    json content = json::object();
    content["topic"] = std::move(topic);
    auto r = co_await send_state_raw("m.room.topic", "", std::move(content));
    if (!r) co_return std::unexpected(r.error());
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Room::set_tag(std::string tag, TagInfo info) {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto user = (*c)->user_id();
    if (!user) co_return fail(ErrorKind::InvalidState, "not logged in");
    // Starts as an object so that a tag without an order sends {} and not null, which a
    // default-built json would be. With an order of 0.5 the body is {"order":0.5}.
    json body = json::object();
    if (info.order) body["order"] = *info.order;
    auto request6 = Request::put(Endpoint::client_v3({"user", user->str(), "rooms", data_.room_id, "tags", tag}),
                                 std::move(body))
                        .with_retry(http::RetryPolicy::idempotent());
    auto r = co_await (*c)->http().send_json(std::move(request6));
    if (!r) co_return std::unexpected(r.error().context("set tag"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Room::remove_tag(std::string tag) {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto user = (*c)->user_id();
    if (!user) co_return fail(ErrorKind::InvalidState, "not logged in");
    auto request7 = Request::del(Endpoint::client_v3({"user", user->str(), "rooms", data_.room_id, "tags", tag}))
                        .with_retry(http::RetryPolicy::idempotent());
    auto r = co_await (*c)->http().send_json(std::move(request7));
    if (!r) co_return std::unexpected(r.error().context("remove tag"));
    co_return kivo::Result<void>{};
}

// Clearing the flag writes {"unread":false}; the account data entry itself is not removed.
QCoro::Task<kivo::Result<void>> Room::set_unread_flag(bool unread) {
    MX_ASSERT_CLIENT_THREAD();
    json content = json::object();
    content["unread"] = unread;
    co_return co_await set_account_data("m.marked_unread", std::move(content));
}

QCoro::Task<kivo::Result<void>> Room::join() {
    MX_ASSERT_CLIENT_THREAD();
    // Joined and Knocked rooms are refused before any request is made. Unlike the PUT and DELETE
    // calls above, the join, leave and invite POSTs set no retry policy.
    if (auto s = require_state({RoomState::Invited, RoomState::Left}); !s) co_return s;
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto request8 = Request::post(Endpoint::client_v3({"rooms", data_.room_id, "join"}), json::object());
    auto r = co_await (*c)->http().send_json(std::move(request8));
    if (!r) co_return std::unexpected(r.error().context("join room"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Room::leave() {
    MX_ASSERT_CLIENT_THREAD();
    // Invited and Knocked are allowed as well, since leaving is also how an invite is rejected and
    // a knock withdrawn.
    if (auto s = require_state({RoomState::Joined, RoomState::Invited, RoomState::Knocked}); !s) co_return s;
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto request9 = Request::post(Endpoint::client_v3({"rooms", data_.room_id, "leave"}), json::object());
    auto r = co_await (*c)->http().send_json(std::move(request9));
    if (!r) co_return std::unexpected(r.error().context("leave room"));
    co_return kivo::Result<void>{};
}

// Makes no membership check of its own; whether this account may invite is left to the server,
// whose refusal comes back as the error.
QCoro::Task<kivo::Result<void>> Room::invite_user_by_id(UserId user) {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto request10 = Request::post(Endpoint::client_v3({"rooms", data_.room_id, "invite"}),
                                   json{{"user_id", user.str()}});
    auto r = co_await (*c)->http().send_json(std::move(request10));
    if (!r) co_return std::unexpected(r.error().context("invite"));
    co_return kivo::Result<void>{};
}

// ---------------------------------------------------------------- members

bool Room::members_complete() const {
    // A finished full fetch settles the question whatever the counts say, and outside a joined
    // room the members already held are taken as enough.
    if (members_synced_ || data_.membership != RoomState::Joined) return true;
    std::uint64_t active = 0;
    if (auto it = data_.state.find("m.room.member"); it != data_.state.end())
        for (const auto& [key, ev] : it->second) {
            auto m = membership_from_string(string_at_or(ev, "membership"));
            if (m == Membership::Join || m == Membership::Invite) ++active;
        }
    // Without a summary there is nothing to compare with: take the server's full list once.
    if (!data_.summary.joined && !data_.summary.invited) return false;
    // With 3 joined and 1 invited in the summary, 4 active member events are enough, while 3 make
    // members() fetch the list. If just one of the two counts is known, the other counts as 0.
    return active >= data_.summary.joined.value_or(0) + data_.summary.invited.value_or(0);
}

// Builds the list from data_ alone, including people who left or were banned; members() does the
// filtering. There is no await inside, so the content pointers into data_ stay valid throughout.
std::vector<RoomMember> Room::known_members() const {
    std::vector<MemberInfo> infos;
    std::vector<const json*> events;
    if (auto it = data_.state.find("m.room.member"); it != data_.state.end())
        for (const auto& [key, ev] : it->second) {
            auto user = UserId::parse(key);
            const json* content = get_object(ev, "content");
            auto m = membership_from_string(string_at_or(ev, "membership"));
            // Skips before either push, which keeps infos and events the same length: index i
            // means the same person in both.
            if (!user || !content || !m) continue;
            infos.push_back(MemberInfo{*user, usable_display_name(get_string(*content, "displayname")), *m});
            events.push_back(content);
        }
    // Needs the complete list first, because whether a name is ambiguous depends on the other
    // members, not on the one at hand.
    MemberNames names(infos);
    std::string creator;
    if (const json* create = data_.state_event("m.room.create")) creator = get_string(*create, "sender").value_or("");
    std::vector<RoomMember> out;
    out.reserve(infos.size());
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const auto& id = infos[i].user_id.str();
        RoomMember m;
        m.user_id = id;
        m.display_name = infos[i].display_name;
        m.display_name_ambiguous = names.is_ambiguous(infos[i].user_id);
        m.avatar_url = get_string(*events[i], "avatar_url");
        m.membership = infos[i].membership;
        m.power_level = info_->power_levels.user_level(id);
        // Either source is enough: the sender of the room's create event, or an entry in the
        // creators the snapshot computed.
        m.is_creator = id == creator ||
                       std::find(info_->creators.begin(), info_->creators.end(), id) != info_->creators.end();
        out.push_back(std::move(m));
    }
    std::sort(out.begin(), out.end(), [](const RoomMember& a, const RoomMember& b) { return a.user_id < b.user_id; });
    return out;
}

// Merges the server's member list into the room. Members that the answer does not mention keep the
// event already held.
QCoro::Task<kivo::Result<void>> Room::sync_members() {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    // The list as of the sync position we hold; sync may still move on while it is on the way.
    auto endpoint = Endpoint::client_v3({"rooms", data_.room_id, "members"});
    if (auto at = client->sync_token()) endpoint.query("at", *at);
    // Read together with the sync token and before the first await, so both describe the same
    // position. It is the mark against which later sync deliveries are told apart.
    const std::uint64_t asked_at = client->applied_syncs();
    auto request = Request::get(std::move(endpoint));
    auto r = co_await client->http().send_json(std::move(request));
    if (!r) co_return std::unexpected(r.error().context("room members"));
    const json* chunk = get_array(*r, "chunk");
    if (!chunk) co_return fail(ErrorKind::Json, "room members: no chunk");
    // Another writer may be changing the rooms, so wait for it before copying data_. The client
    // can be shut down during this wait, hence the check that follows.
    co_await client->wait_for_writer();
    if (client->is_shut_down()) co_return fail(ErrorKind::Cancelled, "client shut down");
    client->processing_.set(true);
    // Clears the flag on every way out, including the error returns. It is declared after the
    // local client pointer and so destroyed before it, which keeps the reference valid.
    struct Done {
        kivo::Watch<bool>& flag;
        ~Done() { flag.set(false); }
    } done{client->processing_};

    // Work goes on in a copy, taken only now so that it includes what sync applied during the
    // request. The copy later replaces data_ whole, so a change made to data_ in between would be
    // lost; processing_ stays set for that span.
    RoomData next = data_;
    store::StateChanges changes;
    for (const auto& ev : *chunk) {
        if (!event_acceptable(ev) || get_string(ev, "type") != "m.room.member") continue;
        auto key = get_string(ev, "state_key");
        if (!key || !UserId::parse(*key)) continue;
        // Sync delivered this member after we asked: that event is newer than the answer.
        if (auto seen = member_synced_at_.find(*key); seen != member_synced_at_.end() && seen->second > asked_at)
            continue;
        // One shared, constant event serves both the room state and the store changes, so the json
        // is copied once.
        auto shared = std::make_shared<const json>(ev);
        next.state["m.room.member"][*key] = StateEvent(shared);
        changes.state.push_back({data_.room_id, "m.room.member", *key, std::move(shared)});
    }
    changes.rooms[data_.room_id] = next.store_row();
    if (client->state_store_) {
        auto store = client->state_store_;
        auto shared = std::make_shared<store::StateChanges>(std::move(changes));
        // The job owns the store and the changes through shared pointers, so neither depends on
        // this coroutine's frame while the executor runs it.
        auto job = [store, shared] { return store->apply(*shared); };
        auto saved = co_await client->executor_->run(std::move(job));
        // On a failed write data_ and members_synced_ are still untouched, so memory does not run
        // ahead of the store and a later members() can fetch again.
        if (!saved) co_return std::unexpected(saved.error().context("room members"));
    }
    data_ = std::move(next);
    // From now on members_complete() is true even if the events do not add up to the summary's
    // counts, which prevents a fetch on every call.
    members_synced_ = true;
    if (refresh_info(client->account_context())) {
        publish_info();
        client->notify_rooms_changed({data_.room_id});
    }
    co_return kivo::Result<void>{};
}

// Fills in members that came along with a page of events. It only adds people the room does not
// know yet and leaves members_synced_ alone, since a page is no full list. asked_at is compared
// with the same sync stamps as in sync_members(), so it must be read before the page is requested.
QCoro::Task<kivo::Result<void>> Room::keep_page_members(std::vector<json> events, std::uint64_t asked_at) {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    co_await client->wait_for_writer();
    if (client->is_shut_down()) co_return fail(ErrorKind::Cancelled, "client shut down");
    client->processing_.set(true);
    struct Done {
        kivo::Watch<bool>& flag;
        ~Done() { flag.set(false); }
    } done{client->processing_};

    RoomData next = data_;
    store::StateChanges changes;
    for (auto& ev : events) {
        if (!event_acceptable(ev) || get_string(ev, "type") != "m.room.member") continue;
        auto key = get_string(ev, "state_key");
        // A held member event is not replaced by one from a page. As next is filled in this loop,
        // the first of two events for the same user wins.
        if (!key || !UserId::parse(*key) || next.state_event("m.room.member", *key)) continue;
        if (auto seen = member_synced_at_.find(*key); seen != member_synced_at_.end() && seen->second > asked_at)
            continue;
        auto shared = std::make_shared<const json>(std::move(ev));
        changes.state.push_back({data_.room_id, "m.room.member", *key, shared});
        next.state["m.room.member"][*key] = StateEvent(std::move(shared));
    }
    // With nothing new, both the store write and the refresh are skipped; the guard still clears
    // processing_.
    if (changes.state.empty()) co_return kivo::Result<void>{};
    changes.rooms[data_.room_id] = next.store_row();
    if (client->state_store_) {
        auto store = client->state_store_;
        auto shared = std::make_shared<store::StateChanges>(std::move(changes));
        auto job = [store, shared] { return store->apply(*shared); };
        auto saved = co_await client->executor_->run(std::move(job));
        if (!saved) co_return std::unexpected(saved.error().context("page members"));
    }
    data_ = std::move(next);
    if (refresh_info(client->account_context())) {
        publish_info();
        client->notify_rooms_changed({data_.room_id});
    }
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<std::vector<RoomMember>>> Room::members(MembershipFilter filter) {
    MX_ASSERT_CLIENT_THREAD();
    // The first call for a room may wait for a request; later ones are answered from memory while
    // the list counts as complete. If the fetch fails the error is returned, not the partial list.
    if (!members_complete()) {
        auto synced = co_await sync_members();
        if (!synced) co_return std::unexpected(synced.error());
    }
    auto all = known_members();
    // The predicate says whom to drop, so the conditions are inverted: Active drops everyone who
    // is neither joined nor invited.
    std::erase_if(all, [filter](const RoomMember& m) {
        switch (filter) {
            case MembershipFilter::All: return false;
            case MembershipFilter::Active:
                return m.membership != Membership::Join && m.membership != Membership::Invite;
            case MembershipFilter::Joined: return m.membership != Membership::Join;
            case MembershipFilter::Invited: return m.membership != Membership::Invite;
        }
        return false;
    });
    co_return all;
}

QCoro::Task<kivo::Result<std::optional<RoomMember>>> Room::get_member(UserId user) {
    MX_ASSERT_CLIENT_THREAD();
    // Asks for all memberships, so someone who left or was banned is found too, with that
    // membership. It may fetch the whole member list to find one person; an unknown user gives an
    // empty optional, not an error.
    auto all = co_await members(MembershipFilter::All);
    if (!all) co_return std::unexpected(all.error());
    for (auto& m : *all)
        if (m.user_id == user.str()) co_return std::optional<RoomMember>(std::move(m));
    co_return std::optional<RoomMember>{};
}

QCoro::Task<kivo::Result<std::optional<RoomMember>>> Room::own_member() {
    MX_ASSERT_CLIENT_THREAD();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto me = (*c)->user_id();
    if (!me) co_return fail(ErrorKind::InvalidState, "not logged in");
    co_return co_await get_member(*me);
}

}  // namespace mx
