#include "matrix/client/timeline.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/room_data.h"
#include "matrix/client/timeline_diff.h"
#include "matrix/core/json.h"

namespace mx {

using http::Endpoint;
using http::Request;

namespace {

constexpr std::size_t kInitialEvents = 100;
constexpr const char* kLazyFilter = R"({"lazy_load_members":true})";

kivo::Error cancelled() { return make_error(ErrorKind::Cancelled, "client shut down"); }

std::string str_or(const json& j, std::string_view key) { return get_string(j, key).value_or(""); }

}  // namespace

QCoro::Task<kivo::Result<std::shared_ptr<Timeline>>> TimelineBuilder::build() {
    if (!room_) co_return fail(ErrorKind::InvalidState, "no room");
    auto timeline = std::make_shared<Timeline>(Timeline::Private{}, room_, focus_, prefix_, filter_, track_receipts_);
    auto ready = co_await timeline->initialise();
    if (!ready) co_return std::unexpected(ready.error().context("build timeline"));
    co_return timeline;
}

Timeline::Timeline(Private, std::shared_ptr<Room> room, TimelineFocus focus, std::string prefix, EventFilter filter,
                   bool track_receipts)
    : room_(std::move(room)),
      focus_(std::move(focus)),
      prefix_(std::move(prefix)),
      filter_(std::move(filter)),
      track_receipts_(track_receipts) {}

Timeline::~Timeline() = default;

kivo::Result<std::shared_ptr<Client>> Timeline::client() const { return room_->client_handle(); }

QCoro::Task<kivo::Result<void>> Timeline::initialise() {
    auto self = shared_from_this();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    EventCache& cache = client->event_cache();
    auto loaded = co_await cache.ensure_loaded();
    if (!loaded) co_return std::unexpected(loaded.error());
    const std::string room_id = room_->room_id();
    if (auto driver = client->e2ee()) watch_room_keys(*driver);

    if (is_live()) {
        std::weak_ptr<Timeline> weak = self;
        listener_ = cache.listen(room_id, [weak](const RoomCacheUpdate& u) {
            if (auto t = weak.lock()) t->on_cache_update(u);
        });
        auto queue = client->send_queue().for_room(room_id);
        echo_watch_ = queue->watch([weak](const std::vector<LocalEcho>& echoes) {
            if (auto t = weak.lock()) t->set_local_echoes(echoes);
        });
        echoes_ = queue->local_echoes();
        const RoomCacheRecord* rec = cache.record(room_id);
        if (rec && !rec->empty()) {
            auto rows = co_await cache.load_before(room_id, rec->max_seq + 1, kInitialEvents);
            if (!rows) co_return std::unexpected(rows.error());
            std::vector<WindowEvent> page;
            for (auto it = rows->rbegin(); it != rows->rend(); ++it)
                page.push_back({it->seq, std::move(it->event).take()});
            std::vector<std::string> ids;
            for (const auto& w : page) ids.push_back(str_or(w.event, "event_id"));
            add_window_events_front(std::move(page));
            auto rel = co_await load_relations_for(std::move(ids));
            if (!rel) co_return std::unexpected(rel.error());
        }
        rec = cache.record(room_id);
        at_start_ = rec && rec->reached_start && (window_.empty() || window_.front().pos <= rec->min_seq);
        if (!rec) at_start_ = false;
        rebuild();
        co_return kivo::Result<void>{};
    }

    // Focused on one event: its context from the server; the event cache is only read.
    auto request = Request::get(Endpoint::client_v3({"rooms", room_id, "context", focus_.event_id->str()})
                                    .query("limit", std::to_string(focus_.num_context_events))
                                    .query("filter", kLazyFilter));
    auto reply = co_await client->http().send_json(std::move(request));
    if (client->is_shut_down()) co_return std::unexpected(cancelled());
    if (!reply) co_return std::unexpected(reply.error().context("event context"));
    const json* event = get_object(*reply, "event");
    if (!event || !event_acceptable(*event)) co_return fail(ErrorKind::Json, "event context: no usable event");
    std::vector<WindowEvent> page;
    std::int64_t pos = 0;
    if (const json* before = get_array(*reply, "events_before")) {
        std::vector<const json*> list;
        for (const auto& e : *before)
            if (event_acceptable(e)) list.push_back(&e);
        pos = -static_cast<std::int64_t>(list.size());
        for (auto it = list.rbegin(); it != list.rend(); ++it) page.push_back({pos++, **it});
    }
    page.push_back({pos++, *event});
    if (const json* after = get_array(*reply, "events_after"))
        for (const auto& e : *after)
            if (event_acceptable(e)) page.push_back({pos++, e});
    back_token_ = get_string(*reply, "start");
    forward_token_ = get_string(*reply, "end");
    at_start_ = std::any_of(page.begin(), page.end(),
                            [](const WindowEvent& w) { return get_string(w.event, "type") == "m.room.create"; });
    keep_members(*reply);
    std::vector<std::string> ids;
    for (const auto& w : page) ids.push_back(str_or(w.event, "event_id"));
    add_window_events_back(std::move(page));
    auto rel = co_await load_relations_for(std::move(ids));
    if (!rel) co_return std::unexpected(rel.error());
    rebuild();
    co_return kivo::Result<void>{};
}

void Timeline::keep_members(const json& reply) {
    const json* state = get_array(reply, "state");
    if (!state) return;
    // These answers may be older than sync's state and are not stored: the room's state stays
    // the store's, and the timeline keeps them for its own senders.
    for (const auto& ev : *state)
        if (event_acceptable(ev) && get_string(ev, "type") == "m.room.member")
            if (auto key = get_string(ev, "state_key"); key && UserId::parse(*key)) {
                context_members_[*key] = ev;
                ++context_members_version_;
            }
}

void Timeline::add_window_events_front(std::vector<WindowEvent> older) {
    std::vector<WindowEvent> fresh;
    for (auto& w : older) {
        std::string id = str_or(w.event, "event_id");
        if (window_ids_.count(id)) continue;
        window_ids_.insert(id);
        fresh.push_back(std::move(w));
    }
    std::vector<json*> added;
    for (auto& w : fresh) added.push_back(&w.event);
    decrypt_events(added);
    window_.insert(window_.begin(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    std::stable_sort(window_.begin(), window_.end(),
                     [](const WindowEvent& a, const WindowEvent& b) { return a.pos < b.pos; });
}

void Timeline::add_window_events_back(std::vector<WindowEvent> newer) {
    std::vector<WindowEvent> fresh;
    for (auto& w : newer) {
        std::string id = str_or(w.event, "event_id");
        if (window_ids_.count(id)) continue;
        window_ids_.insert(id);
        fresh.push_back(std::move(w));
    }
    std::vector<json*> added;
    for (auto& w : fresh) added.push_back(&w.event);
    decrypt_events(added);
    bool sorted = true;
    for (auto& w : fresh) {
        if (!window_.empty() && w.pos < window_.back().pos) sorted = false;
        window_.push_back(std::move(w));
    }
    if (!sorted)
        std::stable_sort(window_.begin(), window_.end(),
                         [](const WindowEvent& a, const WindowEvent& b) { return a.pos < b.pos; });
}

QCoro::Task<kivo::Result<void>> Timeline::load_relations_for(std::vector<std::string> ids) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    auto rels = co_await client->event_cache().load_relations(room_->room_id(), std::move(ids));
    if (!rels) co_return std::unexpected(rels.error());
    std::vector<json*> encrypted;
    for (auto& r : *rels)
        if (!window_ids_.count(str_or(r, "event_id")) && !outside_relation_ids_.count(str_or(r, "event_id")))
            encrypted.push_back(&r);
    decrypt_events(encrypted);
    for (auto& r : *rels) {
        std::string id = str_or(r, "event_id");
        if (window_ids_.count(id) || outside_relation_ids_.count(id)) continue;
        outside_relation_ids_.insert(id);
        outside_relations_.push_back(std::move(r));
    }
    // Replied events the cache holds give reply details at once, without a request.
    std::vector<std::string> replied;
    for (const auto& w : window_) {
        const json* content = get_object(w.event, "content");
        const json* rel = content ? get_object(*content, "m.relates_to") : nullptr;
        const json* irt = rel ? get_object(*rel, "m.in_reply_to") : nullptr;
        auto target = irt ? get_string(*irt, "event_id") : std::nullopt;
        if (target && !window_ids_.count(*target) && !fetched_events_.count(*target) && !replies_.count(*target))
            replied.push_back(*target);
    }
    for (const auto& target : replied) {
        if (fetched_events_.count(target)) continue;
        auto cached = co_await client->event_cache().load_event(room_->room_id(), target);
        if (!cached) co_return std::unexpected(cached.error());
        if (*cached) fetched_events_[target] = std::move(**cached);
    }
    co_return kivo::Result<void>{};
}

void Timeline::on_cache_update(const RoomCacheUpdate& update) {
    if (update.chain_reset) {
        window_.clear();
        window_ids_.clear();
        outside_relations_.clear();
        outside_relation_ids_.clear();
        at_start_ = false;
    }
    std::vector<WindowEvent> newer;
    newer.reserve(update.appended.size());
    for (const auto& [seq, ev] : update.appended) newer.push_back({seq, *ev});
    add_window_events_back(std::move(newer));
    rebuild();
}

void Timeline::set_local_echoes(std::vector<LocalEcho> echoes) {
    for (const auto& e : echoes)
        if (e.state.event_id) sent_aliases_[*e.state.event_id] = "txn:" + e.transaction_id;
    echoes_ = std::move(echoes);
    rebuild();
}

void Timeline::watch_room_keys(E2eeDriver& driver) {
    if (room_keys_listener_) return;
    std::weak_ptr<Timeline> weak = weak_from_this();
    room_keys_listener_ = driver.listen_room_keys(
        [weak, room_id = room_->room_id()](const std::vector<crypto::RoomKeyInfo>& keys) {
            auto t = weak.lock();
            if (!t) return;
            std::vector<std::string> sessions;
            for (const auto& k : keys)
                if (k.room_id == room_id) sessions.push_back(k.session_id);
            if (!sessions.empty()) t->retry_decryption(sessions);
        });
}

bool Timeline::decrypt_events(const std::vector<json*>& events) {
    std::vector<json*> targets;
    for (json* e : events) {
        const json* content = get_object(*e, "content");
        if (get_string(*e, "type") == "m.room.encrypted" && content && content->contains("ciphertext"))
            targets.push_back(e);
    }
    if (targets.empty()) return false;
    auto c = client();
    auto driver = c ? (*c)->e2ee() : nullptr;
    if (!driver) return false;
    watch_room_keys(*driver);  // the driver may have started after this timeline
    std::vector<json> copies;
    copies.reserve(targets.size());
    for (json* e : targets) copies.push_back(*e);
    auto results = driver->decrypt_room_events_now(room_->room_id(), copies);
    bool changed = false;
    for (std::size_t i = 0; i < targets.size() && i < results.size(); ++i) {
        std::string id = str_or(copies[i], "event_id");
        EventDecryptionState state;
        if (results[i]) {
            json& plain = results[i]->event;
            // Relations stay outside the ciphertext; they count from there.
            const json* outer = get_object(copies[i], "content");
            if (outer && outer->contains("m.relates_to") && plain["content"].is_object() &&
                !plain["content"].contains("m.relates_to"))
                plain["content"]["m.relates_to"] = (*outer)["m.relates_to"];
            state.info.sender_device = results[i]->info.sender_device;
            state.info.from_cross_signed_device = results[i]->info.from_cross_signed_device;
            *targets[i] = std::move(plain);
            changed = true;
        } else {
            state.utd = driver->unable_to_decrypt(copies[i], results[i].error());
        }
        auto old = decryption_.find(id);
        if (old == decryption_.end() || old->second.utd != state.utd) changed = true;
        decryption_[id] = std::move(state);
    }
    return changed;
}

void Timeline::retry_decryption(const std::vector<std::string>& session_ids) {
    auto waiting = [&](const json& e) {
        if (get_string(e, "type") != "m.room.encrypted") return false;
        const json* content = get_object(e, "content");
        auto session = content ? get_string(*content, "session_id") : std::nullopt;
        return session && std::find(session_ids.begin(), session_ids.end(), *session) != session_ids.end();
    };
    std::vector<json*> events;
    for (auto& w : window_)
        if (waiting(w.event)) events.push_back(&w.event);
    for (auto& r : outside_relations_)
        if (waiting(r)) events.push_back(&r);
    for (auto& [id, e] : fetched_events_)
        if (waiting(e)) events.push_back(&e);
    if (decrypt_events(events)) rebuild();
}

TimelineContext Timeline::context() const {
    TimelineContext ctx;
    ctx.room_id = room_->room_id();
    auto info = room_->info();
    ctx.room_version = info->version;
    ctx.power_levels = info->power_levels;
    ctx.filter = filter_;
    ctx.track_read_receipts = track_receipts_;
    ctx.at_start = at_start_;
    ctx.fetched_replies = &replies_;
    if (auto c = client(); c) {
        ctx.own_user_id = (*c)->account_context().own_user_id;
        if (const RoomCacheRecord* rec = (*c)->event_cache().record(ctx.room_id)) ctx.receipts = rec->receipts;
    }
    if (auto fr = room_->account_data("m.fully_read")) ctx.fully_read = get_string(*fr, "event_id");

    auto profiles = member_profiles();
    bool pending = members_pending_;
    ctx.profile = [profiles, pending](const std::string& user) {
        auto it = profiles->find(user);
        if (it != profiles->end()) return it->second;
        ProfileDetails p;
        p.kind = pending ? ProfileDetails::Kind::Pending : ProfileDetails::Kind::NotRequested;
        return p;
    };
    const auto* decryption = &decryption_;
    ctx.decryption = [decryption](const std::string& id) -> std::optional<EventDecryptionState> {
        auto it = decryption->find(id);
        if (it == decryption->end()) return std::nullopt;
        return it->second;
    };
    const auto* fetched = &fetched_events_;
    ctx.find_event = [fetched](const std::string& id) -> std::optional<json> {
        auto it = fetched->find(id);
        if (it == fetched->end()) return std::nullopt;
        return it->second;
    };
    return ctx;
}

// Profiles from the members the room knows; the rest wait for fetch_members(). Built again only when
// the member events changed: each sync's copy of the room shares the events it did not change, so
// comparing their addresses (kept alive by the key) tells.
std::shared_ptr<const std::unordered_map<std::string, ProfileDetails>> Timeline::member_profiles() const {
    std::vector<StateEvent> key;
    const auto members = room_->data().state.find("m.room.member");
    const bool has_members = members != room_->data().state.end();
    if (has_members) {
        key.reserve(members->second.size());
        for (const auto& [user, ev] : members->second) key.push_back(ev);
    }
    const bool same = profiles_ && profiles_members_version_ == context_members_version_ &&
                      profiles_key_.size() == key.size() &&
                      std::equal(key.begin(), key.end(), profiles_key_.begin(),
                                 [](const StateEvent& a, const StateEvent& b) { return &a.get() == &b.get(); });
    if (same) return profiles_;

    auto profiles = std::make_shared<std::unordered_map<std::string, ProfileDetails>>();
    std::vector<MemberInfo> infos;
    std::vector<const json*> contents;
    auto add_member = [&](const std::string& user_key, const json& ev) {
        auto user = UserId::parse(user_key);
        const json* content = get_object(ev, "content");
        if (!user || !content) return;
        auto m = membership_from_string(get_string(*content, "membership").value_or(""));
        if (!m) return;
        infos.push_back(MemberInfo{*user, usable_display_name(get_string(*content, "displayname")), *m});
        contents.push_back(content);
    };
    if (has_members)
        for (const auto& [user, ev] : members->second) add_member(user, ev);
    // The room's state wins over what /context and /messages told this timeline.
    for (const auto& [user, ev] : context_members_)
        if (!has_members || !members->second.count(user)) add_member(user, ev);
    MemberNames names(infos);
    for (std::size_t i = 0; i < infos.size(); ++i) {
        ProfileDetails p;
        p.kind = ProfileDetails::Kind::Ready;
        p.display_name = infos[i].display_name;
        p.display_name_ambiguous = names.is_ambiguous(infos[i].user_id);
        p.avatar_url = get_string(*contents[i], "avatar_url");
        (*profiles)[infos[i].user_id.str()] = std::move(p);
    }
    profiles_ = std::move(profiles);
    profiles_key_ = std::move(key);
    profiles_members_version_ = context_members_version_;
    return profiles_;
}

void Timeline::rebuild() {
    TimelineContext ctx = context();
    std::vector<const json*> events;
    events.reserve(window_.size());
    for (const auto& w : window_) events.push_back(&w.event);
    std::vector<const json*> rels;
    for (const auto& r : outside_relations_)
        if (!window_ids_.count(str_or(r, "event_id"))) rels.push_back(&r);
    std::vector<BuiltItem> built = build_timeline_items(events, rels, echoes_, ctx);

    std::unordered_map<std::string_view, TimelineItemPtr> old_by_id;
    for (const auto& item : items_.items()) old_by_id.emplace(item->unique_id, item);
    std::unordered_map<std::string, std::string> next_ids;
    std::vector<TimelineItemPtr> next;
    next.reserve(built.size());
    for (auto& b : built) {
        if (next_ids.count(b.key)) continue;
        std::string id;
        auto take = [&](const std::string& key) {
            auto it = ids_.find(key);
            if (it == ids_.end()) return false;
            id = it->second;
            ids_.erase(it);
            return true;
        };
        if (!take(b.key) && !(b.alias && take(*b.alias))) {
            auto alias = sent_aliases_.find(b.key);
            if (alias == sent_aliases_.end() || !take(alias->second)) id = prefix_ + std::to_string(next_id_++);
        }
        next_ids[b.key] = id;
        b.item.unique_id = id;
        auto old = old_by_id.find(id);
        if (old != old_by_id.end() && same_item(*old->second, b.item)) next.push_back(old->second);
        else next.push_back(std::make_shared<const TimelineItem>(std::move(b.item)));
    }
    ids_ = std::move(next_ids);
    std::erase_if(sent_aliases_, [&](const auto& kv) { return ids_.count(kv.first) > 0; });
    auto tx = items_.transaction();
    transform_list(tx, next);
    tx.commit();
}

TimelineItemPtr Timeline::item_by_event_id(std::string_view event_id) const {
    for (auto it = items_.items().rbegin(); it != items_.items().rend(); ++it)
        if (const EventItem* e = (*it)->event(); e && e->event_id && *e->event_id == event_id) return *it;
    return nullptr;
}

TimelineItemPtr Timeline::item_by_transaction_id(std::string_view txn) const {
    for (auto it = items_.items().rbegin(); it != items_.items().rend(); ++it)
        if (const EventItem* e = (*it)->event(); e && e->transaction_id && *e->transaction_id == txn) return *it;
    return nullptr;
}

TimelineItemPtr Timeline::item_by_id(const ItemId& id) const {
    if (const auto* txn = std::get_if<TransactionId>(&id)) return item_by_transaction_id(txn->str());
    return item_by_event_id(std::get<EventId>(id).str());
}

QCoro::Task<kivo::Result<PaginationOutcome>> Timeline::paginate_backwards(std::uint16_t n) {
    auto self = shared_from_this();
    if (back_.busy) {
        auto gen = back_.generation;
        auto sub = back_.done.subscribe();
        while (auto v = co_await sub.next()) {
            if (*v > gen) break;
        }
        if (back_.last) co_return *back_.last;
        co_return std::unexpected(cancelled());
    }
    back_.busy = true;
    kivo::Result<PaginationOutcome> result = PaginationOutcome{};
    if (is_live()) result = co_await paginate_backwards_live(n);
    else result = co_await paginate_focused(n, false);
    back_.last = result;
    back_.busy = false;
    back_.done.set(++back_.generation);
    co_return result;
}

QCoro::Task<kivo::Result<PaginationOutcome>> Timeline::paginate_forwards(std::uint16_t n) {
    auto self = shared_from_this();
    if (is_live()) co_return PaginationOutcome{true};  // a live timeline is always at the live end
    if (forward_.busy) {
        auto gen = forward_.generation;
        auto sub = forward_.done.subscribe();
        while (auto v = co_await sub.next()) {
            if (*v > gen) break;
        }
        if (forward_.last) co_return *forward_.last;
        co_return std::unexpected(cancelled());
    }
    forward_.busy = true;
    auto result = co_await paginate_focused(n, true);
    forward_.last = result;
    forward_.busy = false;
    forward_.done.set(++forward_.generation);
    co_return result;
}

std::optional<Timeline::EventMark> Timeline::oldest_event() const {
    for (const auto& w : window_) {
        auto id = get_string(w.event, "event_id");
        if (!id || id->empty()) continue;
        const json* ts = find_member(w.event, "origin_server_ts");
        return EventMark{std::string(*id), ts && ts->is_number_integer() ? ts->get<std::int64_t>() : 0};
    }
    return std::nullopt;
}

QCoro::Task<kivo::Result<PaginationOutcome>> Timeline::paginate_backwards_live(std::uint16_t n) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    EventCache& cache = client->event_cache();
    const std::string room_id = room_->room_id();
    if (n == 0) co_return PaginationOutcome{at_start_};
    for (int round = 0; round < 8; ++round) {
        const RoomCacheRecord* rec = cache.record(room_id);
        if (!rec || rec->empty()) {
            if (rec && rec->reached_start) {
                at_start_ = true;
                rebuild();
                co_return PaginationOutcome{true};
            }
        } else {
            std::int64_t oldest = window_.empty() ? rec->max_seq + 1 : window_.front().pos;
            if (rec->min_seq < oldest) {
                auto rows = co_await cache.load_before(room_id, oldest, n);
                if (!rows) co_return std::unexpected(rows.error().context("paginate backwards"));
                std::vector<WindowEvent> page;
                std::vector<std::string> ids;
                for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
                    ids.push_back(it->event_id);
                    page.push_back({it->seq, std::move(it->event).take()});
                }
                add_window_events_front(std::move(page));
                auto rel = co_await load_relations_for(std::move(ids));
                if (!rel) co_return std::unexpected(rel.error().context("paginate backwards"));
                rec = cache.record(room_id);
                at_start_ = rec && rec->reached_start && !window_.empty() && window_.front().pos <= rec->min_seq;
                rebuild();
                co_return PaginationOutcome{at_start_};
            }
            if (rec->reached_start) {
                at_start_ = true;
                rebuild();
                co_return PaginationOutcome{true};
            }
        }
        if (!rec) co_return PaginationOutcome{at_start_};
        auto fetched = co_await cache.paginate_backwards_from_network(room_id, n);
        if (!fetched) co_return std::unexpected(fetched.error());
        if (client->is_shut_down()) co_return std::unexpected(cancelled());
    }
    co_return PaginationOutcome{at_start_};
}

QCoro::Task<kivo::Result<PaginationOutcome>> Timeline::paginate_focused(std::uint16_t n, bool forwards) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    std::optional<std::string> token = forwards ? forward_token_ : back_token_;
    if (!token) {
        if (!forwards) at_start_ = true;
        rebuild();
        co_return PaginationOutcome{true};
    }
    auto request = Request::get(Endpoint::client_v3({"rooms", room_->room_id(), "messages"})
                                    .query("dir", forwards ? "f" : "b")
                                    .query("from", *token)
                                    .query("limit", std::to_string(n))
                                    .query("filter", kLazyFilter));
    auto reply = co_await client->http().send_json(std::move(request));
    if (client->is_shut_down()) co_return std::unexpected(cancelled());
    if (!reply) co_return std::unexpected(reply.error().context(forwards ? "paginate forwards" : "paginate backwards"));
    const json* chunk = get_array(*reply, "chunk");
    if (!chunk) co_return fail(ErrorKind::Json, "pagination answer without chunk");
    std::vector<WindowEvent> page;
    std::vector<std::string> ids;
    bool hit_create = false;
    std::int64_t pos = forwards ? (window_.empty() ? 0 : window_.back().pos + 1)
                                : (window_.empty() ? 0 : window_.front().pos - 1);
    for (const auto& ev : *chunk) {
        if (!event_acceptable(ev)) continue;
        if (get_string(ev, "type") == "m.room.create") hit_create = true;
        ids.push_back(str_or(ev, "event_id"));
        page.push_back({forwards ? pos++ : pos--, ev});
    }
    keep_members(*reply);
    auto end = get_string(*reply, "end");
    // An empty page with a token to go on from is not the end of the room.
    bool hit = !end || (!forwards && hit_create);
    if (forwards) {
        forward_token_ = end;
        add_window_events_back(std::move(page));
    } else {
        back_token_ = end;
        at_start_ = hit;
        add_window_events_front(std::move(page));
    }
    auto rel = co_await load_relations_for(std::move(ids));
    if (!rel) co_return std::unexpected(rel.error());
    rebuild();
    co_return PaginationOutcome{hit};
}

QCoro::Task<kivo::Result<std::optional<json>>> Timeline::find_event_anywhere(const std::string& event_id) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    auto cached = co_await client->event_cache().load_event(room_->room_id(), event_id);
    if (cached && *cached) co_return cached;
    auto request = Request::get(Endpoint::client_v3({"rooms", room_->room_id(), "event", event_id}));
    auto reply = co_await client->http().send_json(std::move(request));
    if (client->is_shut_down()) co_return std::unexpected(cancelled());
    if (!reply) co_return std::unexpected(reply.error().context("fetch event"));
    if (!event_acceptable(*reply) || get_string(*reply, "event_id") != event_id)
        co_return fail(ErrorKind::Json, "fetch event: not a usable event");
    auto saved = co_await client->event_cache().save_extra(room_->room_id(), *reply);
    if (!saved) spdlog::debug("event cache: fetched event not kept: {}", saved.error().display());
    co_return std::optional<json>(std::move(*reply));
}

QCoro::Task<kivo::Result<void>> Timeline::fetch_details_for_event(EventId id) {
    auto self = shared_from_this();
    std::string target = id.str();
    if (auto item = item_by_event_id(target))
        if (const MsgLike* m = item->event()->msg_like(); m && m->in_reply_to) target = m->in_reply_to->event_id;
    if (window_ids_.count(target) || fetched_events_.count(target)) co_return kivo::Result<void>{};
    if (auto running = reply_fetches_.find(target); running != reply_fetches_.end()) {
        auto flag = running->second;
        auto sub = flag->subscribe();
        while (auto v = co_await sub.next()) {
            if (!*v) break;
        }
        if (auto r = replies_.find(target); r != replies_.end() && r->second.error)
            co_return std::unexpected(*r->second.error);
        co_return kivo::Result<void>{};
    }
    auto flag = std::make_shared<kivo::Watch<bool>>(true);
    reply_fetches_[target] = flag;
    replies_[target] = InReplyTo{target, InReplyTo::Kind::Pending, {}, {}};
    rebuild();
    auto found = co_await find_event_anywhere(target);
    reply_fetches_.erase(target);
    kivo::Result<void> result{};
    if (found && *found) {
        replies_.erase(target);
        json fetched = std::move(**found);
        decrypt_events({&fetched});
        fetched_events_[target] = std::move(fetched);
    } else {
        kivo::Error err = found ? make_error(ErrorKind::NotFound, "replied event not found") : found.error();
        replies_[target] = InReplyTo{target, InReplyTo::Kind::Error, {}, err};
        result = std::unexpected(err);
    }
    rebuild();
    flag->set(false);
    co_return result;
}

QCoro::Task<kivo::Result<void>> Timeline::fetch_members() {
    auto self = shared_from_this();
    members_pending_ = true;
    rebuild();
    auto synced = co_await room_->sync_members();
    members_pending_ = false;
    rebuild();
    co_return synced;
}

kivo::Result<LatestEventJson> Timeline::latest_event_json(const ItemId& id) const {
    auto item = item_by_id(id);
    if (!item) return fail(ErrorKind::ItemNotFound, "no such timeline item");
    const EventItem* e = item->event();
    if (e->is_local || e->original_json.is_null()) return fail(ErrorKind::InvalidState, "event not sent yet");
    LatestEventJson out;
    out.json_value = e->latest_edit_json ? *e->latest_edit_json : e->original_json;
    out.was_encrypted = e->encryption.has_value() || get_string(e->original_json, "type") == "m.room.encrypted";
    return out;
}

}  // namespace mx
