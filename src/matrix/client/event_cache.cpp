/*
 * Keeps a numbered chain of events for each room, with relations and receipts, and grows it at
 * both ends: sync responses add newer events, backward pagination adds older ones. While a
 * response is worked through, its results wait in the pending members and in the caller's change
 * set. publish moves them into the records and the memory rows, then calls listeners, typing
 * watches and notification handlers; end_sync drops them instead. Rows are read and written on the
 * store's executor, or in memory_ when the client has no store. ensure_loaded brings the stored
 * records in, and the other methods take records_ as they find it.
 */
#include "matrix/client/event_cache.h"

#include <spdlog/spdlog.h>

#include "matrix/client/client.h"
#include "matrix/client/room_data.h"
#include "matrix/client/send_queue.h"
#include "matrix/core/json.h"

namespace mx {

using http::Endpoint;
using http::Request;

namespace {

kivo::Error cancelled() { return make_error(ErrorKind::Cancelled, "client shut down"); }

// Returns a reference into `section`, which must outlive it. The static empty array lets a missing
// or misshapen part be looped over like one without events.
const json& events_of(const json& section, std::string_view key) {
    static const json empty = json::array();
    const json* part = get_object(section, key);
    if (!part) return empty;
    const json* events = get_array(*part, "events");
    return events ? *events : empty;
}

}  // namespace

// Gives the event id under which load_relations later finds this event. A redaction counts as
// related to the event it redacts. Thread membership is left out, so a thread reply gets no
// relation row for its thread root.
std::optional<std::string> relation_target(const json& event) {
    auto type = get_string(event, "type");
    if (type == "m.room.redaction") return redacts_of(event);
    if (auto rel = relation_of(event); rel && rel->rel_type != "m.thread") return rel->event_id;
    return std::nullopt;
}

// Optional members are written only when set, so from_json reads them back as absent. With all of
// them set there are six keys: min, max, token, start, receipts and private.
json RoomCacheRecord::to_json() const {
    json j = json::object();
    // Room for every member up front: the members are a vector, and growing it copies the keys.
    j.get_ref<json::object_t&>().reserve(6);
    j["min"] = min_seq;
    j["max"] = max_seq;
    if (start_token) j["token"] = *start_token;
    j["start"] = reached_start;
    json r = json::object();
    for (const auto& [user, pos] : receipts) {
        json p = json::object();
        p["event_id"] = pos.event_id;
        if (pos.ts) p["ts"] = *pos.ts;
        r[user] = std::move(p);
    }
    j["receipts"] = std::move(r);
    if (own_private_receipt) j["private"] = *own_private_receipt;
    return j;
}

// Accepts incomplete records. Without bounds the chain is empty (min 0, max -1), so the next
// synced event gets seq 0. A receipt without an event id is skipped, as it would mark no position.
RoomCacheRecord RoomCacheRecord::from_json(const json& j) {
    RoomCacheRecord r;
    r.min_seq = get_int(j, "min").value_or(0);
    r.max_seq = get_int(j, "max").value_or(-1);
    r.start_token = get_string(j, "token");
    r.reached_start = get_bool(j, "start").value_or(false);
    if (const json* rec = get_object(j, "receipts"))
        for (const auto& [user, p] : rec->items())
            if (auto id = get_string(p, "event_id")) r.receipts[user] = ReceiptPosition{*id, get_int(p, "ts")};
    r.own_private_receipt = get_string(j, "private");
    return r;
}

// Reads the stored records once. A failed read leaves loaded_ false, so the next call tries again.
// Without a store there is nothing to read and the cache counts as loaded.
QCoro::Task<kivo::Result<void>> EventCache::ensure_loaded() {
    if (loaded_) co_return kivo::Result<void>{};
    auto store = client_.state_store();
    auto* executor = client_.store_executor();
    if (!store || !executor) {
        loaded_ = true;
        co_return kivo::Result<void>{};
    }
    auto job = [store] { return store::load_event_cache_rooms(store->database(), store->cipher()); };
    auto rooms = co_await executor->run(std::move(job));
    if (!rooms) co_return std::unexpected(rooms.error().context("load event cache"));
    // Another caller may have finished loading while this one waited. Filling records_ again would
    // put old bounds over records that have moved on since, and seqs would be given out twice.
    if (loaded_) co_return kivo::Result<void>{};
    for (const auto& [id, rec] : *rooms) records_[id] = RoomCacheRecord::from_json(rec);
    loaded_ = true;
    co_return kivo::Result<void>{};
}

// The pointer leads into records_, so it must not be kept across a call that may forget the room.
const RoomCacheRecord* EventCache::record(const std::string& room_id) const {
    auto it = records_.find(room_id);
    return it == records_.end() ? nullptr : &it->second;
}

// Having no sync token marks the first sync, whose events raise no notifications. The flag is read
// here, before the response can bring a token. Leftovers of a response that never reached publish
// are dropped.
void EventCache::begin_sync() {
    first_sync_ = !client_.sync_token().has_value();
    end_sync();
}

// Discards whatever the current response prepared. After publish the pending members are already
// empty and this changes nothing.
void EventCache::end_sync() {
    pending_notifications_.clear();
    pending_memory_ = {};
    pending_records_.clear();
    pending_updates_.clear();
}

void EventCache::on_room_adopted(const std::string& room_id, std::string_view kind, const json& section,
                                 const std::vector<std::shared_ptr<const json>>& timeline) {
    // Push rules read the room as this response left it, so this runs after the rooms took it.
    if (handlers_.empty() || first_sync_) return;
    // A malformed event costs this room its remaining notifications, but the exception does not
    // reach the sync processing.
    try {
        collect_notifications(room_id, kind, section, timeline);
    } catch (const std::exception& e) {
        spdlog::warn("notifications of a room dropped: {}", e.what());
    }
}

// Works out one room's part of a response: new chain rows, relations and receipts go to `out`, the
// changed record to pending_records_ and the news for listeners to pending_updates_. records_
// stays as it was until publish, so a response that is given up leaves no trace there.
void EventCache::on_sync_room(const std::string& room_id, std::string_view kind, const json& section,
                              const std::vector<std::shared_ptr<const json>>& timeline_events,
                              store::EventCacheChanges& out) {
    // Invites have no chain; collect_notifications deals with them.
    if (kind != "join" && kind != "leave") return;
    // A record already pending is carried on, so a second section or a page fetched meanwhile is
    // built upon. Otherwise the work starts from the published record, or from an empty one for a
    // new room.
    auto pit = pending_records_.find(room_id);
    if (pit == pending_records_.end()) {
        auto known = records_.find(room_id);
        bool fresh = known == records_.end();
        pit = pending_records_.emplace(room_id, fresh ? RoomCacheRecord{} : known->second).first;
        if (fresh) pit->second.reached_start = false;
    }
    // Worked on a copy: a room section that breaks midway leaves nothing behind.
    RoomCacheRecord rec = pit->second;
    bool was_known = records_.count(room_id) > 0;
    // `out` is shared by the rooms of the response. These sizes let the catch block cut off just
    // what this room added.
    const std::size_t chain_before = out.chain.size(), relations_before = out.relations.size(),
                      cleared_before = out.cleared_chains.size();
    RoomCacheUpdate update;
    try {
        if (const json* timeline = get_object(section, "timeline")) {
            bool limited = get_bool(*timeline, "limited").value_or(false);
            auto prev_batch = get_string(*timeline, "prev_batch");
            // A limited timeline leaves a gap after the events we hold, so the chain starts anew.
            // With min 0 and max -1 the first event below gets seq 0, and prev_batch becomes the
            // place to paginate from.
            if (limited) {
                out.cleared_chains.push_back(room_id);
                rec.min_seq = 0;
                rec.max_seq = -1;
                rec.start_token = prev_batch;
                rec.reached_start = false;
                update.chain_reset = true;
            } else if (!was_known && rec.empty()) {
                // The first events we see of the room: older ones exist when the server gave a token.
                rec.start_token = prev_batch;
                rec.reached_start = !prev_batch;
            }
            for (const auto& event : timeline_events) {
                const json& ev = *event;
                std::string id = get_string(ev, "event_id").value_or("");
                // Counts up from the newest seq: a chain with max 4 gives the next event 5.
                std::int64_t seq = ++rec.max_seq;
                // Has to come before the chain row, which moves `id` away.
                if (auto target = relation_target(ev)) out.relations.push_back({room_id, *target, id, event});
                out.chain.push_back({room_id, seq, std::move(id), event});
                // Only the first event of a chain can have the seq min_seq. If that is the room's
                // creation, nothing older exists, whatever token the server gave.
                if (seq == rec.min_seq && get_string(ev, "type") == "m.room.create") rec.reached_start = true;
                update.appended.emplace_back(seq, event);
            }
        }
        for (const auto& ev : events_of(section, "ephemeral")) {
            if (get_string(ev, "type") != "m.receipt") continue;
            const json* content = get_object(ev, "content");
            if (!content) continue;
            for (const auto& [event_id, by_type] : content->items()) {
                if (!by_type.is_object() || !EventId::parse(event_id)) continue;
                for (const auto& [receipt_type, users] : by_type.items()) {
                    if (!users.is_object()) continue;
                    for (const auto& [user, data] : users.items()) {
                        if (!data.is_object() || !UserId::parse(user)) continue;
                        auto thread = get_string(data, "thread_id");
                        // Receipts without a thread and those for the main timeline both move the
                        // position. Those of other threads say nothing about this chain.
                        if (thread && *thread != "main") continue;
                        if (receipt_type == "m.read") {
                            rec.receipts[user] = ReceiptPosition{event_id, get_int(data, "ts")};
                            update.receipts_changed = true;
                        } else if (receipt_type == "m.read.private" && user == client_.account_context().own_user_id) {
                            rec.own_private_receipt = event_id;
                            update.receipts_changed = true;
                        }
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        spdlog::warn("event cache: room section dropped: {}", e.what());
        // Cutting back to the sizes from before removes this room's rows and keeps those of rooms
        // handled earlier. The pending record was not touched, as the work went on in a copy.
        out.chain.resize(chain_before);
        out.relations.resize(relations_before);
        out.cleared_chains.resize(cleared_before);
        return;
    }
    // Reached only when the whole section went through, so the record, the rows and the update
    // always belong together.
    pit->second = rec;
    out.room_records[room_id] = rec.to_json();
    pending_updates_.emplace_back(room_id, std::move(update));
    if (!client_.state_store()) {
        // No store: the same rows go to memory once the response is through.
        pending_memory_.cleared_chains.insert(pending_memory_.cleared_chains.end(),
                                              out.cleared_chains.begin() + cleared_before, out.cleared_chains.end());
        pending_memory_.chain.insert(pending_memory_.chain.end(), out.chain.begin() + chain_before, out.chain.end());
        pending_memory_.relations.insert(pending_memory_.relations.end(), out.relations.begin() + relations_before,
                                         out.relations.end());
    }
}

// Makes the results of a response visible. Rows and records come first, so a listener that reads
// the cache finds the events it is told about.
void EventCache::publish() {
    apply_in_memory(pending_memory_);
    pending_memory_ = {};
    for (auto& [id, rec] : pending_records_) records_[id] = std::move(rec);
    pending_records_.clear();
    // Moved to a local first, so the loop does not run over a member that a listener's call back
    // into the cache could change.
    auto updates = std::move(pending_updates_);
    pending_updates_.clear();
    for (const auto& [room, update] : updates) {
        // Only rooms for which typing() was called have a watch; the others are passed over.
        if (auto t = typing_.find(room); t != typing_.end())
            if (auto r = client_.get_room(RoomId::parse(room).value_or(RoomId{})))
                t->second->set_if_changed(r->data().typing);
        notify_room(room, update);
    }
    auto notifications = std::move(pending_notifications_);
    pending_notifications_.clear();
    for (auto& n : notifications) {
        auto room = client_.get_room(RoomId::parse(n.room_id).value_or(RoomId{}));
        for (const auto& handler : handlers_) handler(n, room);  // runs on by itself
    }
    // A response went through: sync runs, so rooms stopped by transient send failures go on.
    if (SendQueue* queue = client_.send_queue_if_created()) queue->on_sync_success();
}

// Calls the room's listeners in the order they registered. One that throws is logged and the next
// still gets the update.
void EventCache::notify_room(const std::string& room_id, const RoomCacheUpdate& update) {
    auto it = listeners_.find(room_id);
    if (it == listeners_.end()) return;
    std::erase_if(it->second, [](const auto& w) { return w.expired(); });
    // Iterates a copy, since a listener may register another one and make the vector grow. The
    // locked pointer keeps each listener alive during its own call, even if its owner lets go of
    // it meanwhile.
    auto copy = it->second;
    for (const auto& w : copy)
        if (auto fn = w.lock()) {
            try {
                (*fn)(update);
            } catch (const std::exception& e) {
                spdlog::warn("event cache listener failed: {}", e.what());
            }
        }
}

// The cache keeps only a weak pointer. The caller holds the returned one for as long as it wants
// updates, and dropping it ends them.
std::shared_ptr<RoomCacheListener> EventCache::listen(const std::string& room_id, RoomCacheListener fn) {
    auto holder = std::make_shared<RoomCacheListener>(std::move(fn));
    listeners_[room_id].push_back(holder);
    return holder;
}

// Stands in for the store's tables. Clearing runs before adding, because a limited response brings
// both for the same room and its new rows must survive. Clearing a chain leaves relations and
// extra events in place.
void EventCache::apply_in_memory(const store::EventCacheChanges& c) {
    for (const auto& room : c.forgotten_rooms) memory_.erase(room);
    for (const auto& room : c.cleared_chains) {
        auto& m = memory_[room];
        m.chain.clear();
        m.seq_of.clear();
    }
    for (const auto& row : c.chain) {
        auto& m = memory_[row.room_id];
        // An event id already in the chain keeps its first seq, so an event that arrives by both
        // sync and pagination shows up once.
        if (m.seq_of.count(row.event_id)) continue;
        m.seq_of[row.event_id] = row.seq;
        m.chain[row.seq] = *row.event;
    }
    for (const auto& row : c.relations) memory_[row.room_id].relations.emplace(row.target_event_id, *row.event);
    for (const auto& row : c.extra) memory_[row.room_id].extra[row.event_id] = *row.event;
}

// Writes the changes on the executor, or applies them at once without a store. A client that has
// shut down gets Cancelled and nothing is written.
QCoro::Task<kivo::Result<void>> EventCache::save(store::EventCacheChanges changes) {
    auto store = client_.state_store();
    auto* executor = client_.store_executor();
    if (client_.is_shut_down()) co_return std::unexpected(cancelled());
    if (!store || !executor) {
        apply_in_memory(changes);
        co_return kivo::Result<void>{};
    }
    auto shared = std::make_shared<store::StateChanges>();
    shared->events = std::move(changes);
    // Holds the store and the changes through shared pointers and does not refer to the cache
    // itself.
    auto job = [store, shared] { return store->apply(*shared); };
    co_return co_await executor->run(std::move(job));
}

// Returns up to `limit` events older than seq `before`, newest first.
QCoro::Task<kivo::Result<std::vector<store::ChainEventRow>>> EventCache::load_before(std::string room_id,
                                                                                     std::int64_t before,
                                                                                     std::size_t limit) {
    auto store = client_.state_store();
    auto* executor = client_.store_executor();
    if (client_.is_shut_down()) co_return std::unexpected(cancelled());
    if (!store || !executor) {
        std::vector<store::ChainEventRow> out;
        auto& m = memory_[room_id];
        // lower_bound finds the first seq not below `before`, and stepping back ahead of each read
        // leaves that one out. With seqs 0 to 4, before 3 and limit 2, the result is 2, then 1.
        for (auto it = m.chain.lower_bound(before); it != m.chain.begin() && out.size() < limit;) {
            --it;
            out.push_back({room_id, it->first, get_string(it->second, "event_id").value_or(""), it->second});
        }
        co_return out;
    }
    auto job = [store, room_id, before, limit] {
        return store::load_chain_before(store->database(), store->cipher(), room_id, before, limit);
    };
    co_return co_await executor->run(std::move(job));
}

QCoro::Task<kivo::Result<std::vector<json>>> EventCache::load_relations(std::string room_id,
                                                                        std::vector<std::string> targets) {
    auto store = client_.state_store();
    auto* executor = client_.store_executor();
    if (client_.is_shut_down()) co_return std::unexpected(cancelled());
    // Without targets there can be no relations, so the executor is spared a job.
    if (targets.empty()) co_return std::vector<json>{};
    if (!store || !executor) {
        std::vector<json> out;
        auto& m = memory_[room_id];
        // The results follow the order of `targets`, with the relations of one target side by
        // side.
        for (const auto& t : targets) {
            auto [a, b] = m.relations.equal_range(t);
            for (auto it = a; it != b; ++it) out.push_back(it->second);
        }
        co_return out;
    }
    auto shared = std::make_shared<std::vector<std::string>>(std::move(targets));
    auto job = [store, room_id, shared] {
        return store::load_relations(store->database(), store->cipher(), room_id, *shared);
    };
    co_return co_await executor->run(std::move(job));
}

// Finds a single event by id. In memory the chain is searched before the extra events, and an
// unknown id gives an empty optional, not an error.
QCoro::Task<kivo::Result<std::optional<json>>> EventCache::load_event(std::string room_id, std::string event_id) {
    auto store = client_.state_store();
    auto* executor = client_.store_executor();
    if (client_.is_shut_down()) co_return std::unexpected(cancelled());
    if (!store || !executor) {
        auto& m = memory_[room_id];
        // seq_of and chain are filled and cleared together, so a seq found here has its event in
        // the chain.
        if (auto s = m.seq_of.find(event_id); s != m.seq_of.end()) co_return std::optional<json>(m.chain[s->second]);
        if (auto e = m.extra.find(event_id); e != m.extra.end()) co_return std::optional<json>(e->second);
        co_return std::optional<json>{};
    }
    auto job = [store, room_id, event_id] {
        return store::load_event(store->database(), store->cipher(), room_id, event_id);
    };
    co_return co_await executor->run(std::move(job));
}

// Stores an event outside the chain, so it is found by id but does not show up when the chain is
// read.
QCoro::Task<kivo::Result<void>> EventCache::save_extra(std::string room_id, json event) {
    store::EventCacheChanges changes;
    std::string id = get_string(event, "event_id").value_or("");
    // The id was read beforehand because the event is moved into the row. The 0 is no chain
    // position: extra events are looked up by id.
    changes.extra.push_back({room_id, 0, id, std::move(event)});
    co_return co_await save(std::move(changes));
}

// Runs the push rules over a room's new events and queues those that should notify; publish hands
// them to the handlers. Everything the rules ask about the room is gathered once in `ctx`, and
// only the sender's power level changes from event to event.
void EventCache::collect_notifications(const std::string& room_id, std::string_view kind, const json& section,
                                       const std::vector<std::shared_ptr<const json>>& timeline) {
    const AccountContext& account = client_.account_context();
    auto me = UserId::parse(account.own_user_id);
    auto room = client_.get_room(RoomId::parse(room_id).value_or(RoomId{}));
    if (!me || !room) return;
    const RoomData& data = room->data();
    PushContext ctx;
    ctx.user_id = *me;
    if (const json* member = data.state_content("m.room.member", account.own_user_id))
        ctx.own_display_name_in_room = get_string(*member, "displayname").value_or("");
    // The count of the sync summary goes first, with the room info's count as the fallback.
    ctx.joined_member_count = data.summary.joined.value_or(room->info()->joined_members_count);
    if (const json* levels = data.state_content("m.room.power_levels"))
        if (const json* notif = get_object(*levels, "notifications"))
            for (const auto& [key, v] : notif->items())
                if (auto n = parse_power_level(v)) ctx.notification_power_levels[key] = *n;
    const PowerLevels& power = room->info()->power_levels;

    if (kind == "invite") {
        const json& stripped = events_of(section, "invite_state");
        for (const auto& ev : stripped) {
            // The stripped state also holds membership of others, such as the inviter. Only the
            // event about ourselves is the invite.
            if (get_string(ev, "type") != "m.room.member" || get_string(ev, "state_key") != account.own_user_id)
                continue;
            json event = ev;
            // Events in a sync response carry no room_id, but push rules can match on it. It is
            // added to a copy, and the notification carries the event as it came.
            event["room_id"] = room_id;
            ctx.sender_power_level = 0;
            PushActions actions = account.push_rule_set.evaluate(event, ctx);
            if (actions.notify) pending_notifications_.push_back({room_id, actions, InviteNotification{ev, stripped}});
        }
        return;
    }
    if (kind != "join") return;
    for (const auto& shared : timeline) {
        const json& ev = *shared;
        if (!event_acceptable(ev)) continue;
        std::string sender = get_string(ev, "sender").value_or("");
        // Our own messages and those of ignored users never notify, whatever the rules say.
        if (sender == account.own_user_id || account.ignored_users.count(sender)) continue;
        json event = ev;
        event["room_id"] = room_id;
        // A sender for whom there is no level counts with the highest number, so a rule that asks
        // for a minimum level is met.
        ctx.sender_power_level = power.user_level(sender).value_or(INT64_MAX);
        PushActions actions = account.push_rule_set.evaluate(event, ctx);
        if (actions.notify) pending_notifications_.push_back({room_id, actions, TimelineNotification{ev}});
    }
}

// Creates the watch on first use with the users typing now; publish keeps it current from then on.
// It sits behind a pointer, so the returned reference survives when typing_ grows.
kivo::Watch<std::vector<std::string>>& EventCache::typing(const std::string& room_id) {
    auto& slot = typing_[room_id];
    if (!slot) {
        std::vector<std::string> now;
        if (auto r = client_.get_room(RoomId::parse(room_id).value_or(RoomId{}))) now = r->data().typing;
        slot = std::make_unique<kivo::Watch<std::vector<std::string>>>(std::move(now));
    }
    return *slot;
}

// Drops the record and the memory rows only. Listeners and the typing watch stay, so those who
// hold them are not left with dangling references.
void EventCache::forget_room(const std::string& room_id) {
    records_.erase(room_id);
    memory_.erase(room_id);
}

// Fetches one page of older events, puts it before the chain and saves it. Success does not
// promise new events: the start may be reached already, another call may have done the fetch, or
// the chain may have been reset meanwhile.
QCoro::Task<kivo::Result<void>> EventCache::paginate_backwards_from_network(std::string room_id, std::uint16_t limit) {
    auto& busy = paginating_[room_id];
    if (!busy) busy = std::make_shared<kivo::Watch<bool>>(false);
    // An own reference keeps the watch alive across the waits below, whatever happens to the map
    // entry.
    auto flag = busy;
    if (flag->get()) {
        // Another timeline is fetching this page: wait for it, the caller then reads the cache.
        auto sub = flag->subscribe();
        while (auto v = co_await sub.next()) {
            if (!*v) break;
        }
        co_return kivo::Result<void>{};
    }
    // Set before the first suspension, so on the client thread no second call can get past the
    // check above.
    flag->set(true);
    // Lowers the flag on every way out, errors included. Otherwise waiting callers would hang and
    // the room could never paginate again.
    struct Clear {
        std::shared_ptr<kivo::Watch<bool>> f;
        ~Clear() { f->set(false); }
    } clear{flag};

    // A copy, because the record may change while the request runs. Its start token is compared
    // again after the answer.
    RoomCacheRecord rec = records_[room_id];
    if (rec.reached_start) co_return kivo::Result<void>{};
    if (!rec.start_token) {
        // No token and not at the start: nothing to ask for. The chain holds all we can know.
        records_[room_id].reached_start = true;
        co_return kivo::Result<void>{};
    }
    // Read before the request goes out; afterwards it would also count responses applied while the
    // answer was on its way.
    const std::uint64_t asked_at = client_.applied_syncs();
    auto request = Request::get(Endpoint::client_v3({"rooms", room_id, "messages"})
                                    .query("dir", "b")
                                    .query("from", *rec.start_token)
                                    .query("limit", std::to_string(limit))
                                    .query("filter", R"({"lazy_load_members":true})"));
    auto reply = co_await client_.http().send_json(std::move(request));
    // The client may have shut down during the wait, and then neither the records nor the store
    // may be touched.
    if (client_.is_shut_down()) co_return std::unexpected(cancelled());
    if (!reply) co_return std::unexpected(reply.error().context("paginate backwards"));
    const json* chunk = get_array(*reply, "chunk");
    if (!chunk) co_return fail(ErrorKind::Json, "paginate backwards: answer without chunk");

    // A response being applied has already worked out the room's record from the one before this
    // page: the page extends that one. A response that starts the chain anew leaves this page out,
    // since its events would sit at the start of the new chain with a stretch missing between.
    auto pending = pending_records_.find(room_id);
    const bool in_response = pending != pending_records_.end();
    const RoomCacheRecord base = in_response ? pending->second : records_[room_id];
    if (base.start_token != rec.start_token) co_return kivo::Result<void>{};  // the chain moved on meanwhile

    store::EventCacheChanges changes;
    RoomCacheRecord next = base;
    bool hit_create = false;
    for (const auto& ev : *chunk) {
        if (!event_acceptable(ev)) continue;
        std::string id = get_string(ev, "event_id").value_or("");
        // The page comes newest first, so seqs count down from the oldest one held. With min 0,
        // three events get -1, -2 and -3. On an empty chain they get 0, -1 and -2 and max becomes
        // 0, so the next synced event is 1.
        std::int64_t seq = next.empty() ? 0 : next.min_seq - 1;
        if (next.empty()) next.max_seq = 0;
        next.min_seq = seq;
        // One copy of the event serves both the chain row and the relation row.
        const store::SharedEvent shared(ev);
        changes.chain.push_back({room_id, seq, id, shared});
        if (auto target = relation_target(ev)) changes.relations.push_back({room_id, *target, id, shared});
        if (get_string(ev, "type") == "m.room.create") hit_create = true;
    }
    auto end = get_string(*reply, "end");
    next.start_token = end;
    // Only an answer without `end` (or the room's creation) is the start: an empty page that names
    // where to go on is a stretch the server had nothing to show for.
    next.reached_start = hit_create || !end;
    changes.room_records[room_id] = next.to_json();

    std::vector<json> members;
    if (const json* state = get_array(*reply, "state")) members.assign(state->begin(), state->end());

    // Known at once, before the write: a response processed meanwhile starts from this record and
    // its own write comes after the page's. Were the record set only once the page is written, that
    // response would put back the start before the page, or the page the end before the response,
    // and the next events would take seqs already used.
    records_[room_id] = next;
    // publish will put the pending record over records_, so the page has to be in both or it would
    // be lost there.
    if (in_response) pending_records_[room_id] = next;
    auto saved = co_await save(std::move(changes));
    if (!saved) {
        // Nothing of the page was written: a record that still starts with it starts as before.
        auto undo = [&](RoomCacheRecord& r) {
            // Another token or another oldest seq means the chain was started anew meanwhile. That
            // record no longer contains the page and must stay as it is.
            if (r.start_token != next.start_token || r.min_seq != next.min_seq) return;
            r.min_seq = base.min_seq;
            r.start_token = base.start_token;
            r.reached_start = base.reached_start;
            // On an empty chain the page had also raised max from -1 to 0, which is taken back
            // here. If a response has added seq 1 since, max differs and stays, as that event
            // exists.
            if (base.empty() && r.max_seq == next.max_seq) r.max_seq = base.max_seq;
        };
        // Both places are looked up afresh, since a response may have begun, been published or
        // been dropped during the write.
        if (auto now = records_.find(room_id); now != records_.end()) undo(now->second);
        if (auto p = pending_records_.find(room_id); p != pending_records_.end()) undo(p->second);
        co_return std::unexpected(saved.error().context("paginate backwards"));
    }
    // Member events of the page fill in profiles the room does not know yet: through the store,
    // in the writer's turn, so memory stays what disk holds. A failure costs names, not the page.
    if (!members.empty())
        if (auto room = client_.get_room(RoomId::parse(room_id).value_or(RoomId{}))) {
            auto kept = co_await room->keep_page_members(std::move(members), asked_at);
            if (!kept) spdlog::debug("event cache: page members not kept: {}", kept.error().display());
        }
    co_return kivo::Result<void>{};
}

}  // namespace mx
