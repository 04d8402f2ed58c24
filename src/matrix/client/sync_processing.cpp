// Processing of /sync responses and of the cached state at start. The order of the steps is
// deliberate: encryption input first, then account data, then rooms, then one store transaction
// with the new token, and only then anything visible.
#include <algorithm>
#include <set>
#include <span>
#include <tuple>

#include <spdlog/spdlog.h>

#include "core/log.h"
#include "core/memory.h"
#include "matrix/client/client.h"
#include "matrix/client/event_cache.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"

namespace mx {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static auto l = kivo::log::get("kivo::matrix::sync");
    return l;
}

const json& section(const json& obj, std::string_view key) {
    static const json empty = json::object();
    if (!obj.is_object()) return empty;
    auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? *it : empty;
}

const json& events(const json& obj) {
    static const json empty = json::array();
    if (!obj.is_object()) return empty;
    auto it = obj.find("events");
    return it != obj.end() && it->is_array() ? *it : empty;
}

std::vector<std::string> user_list(const json& obj, std::string_view key) {
    std::vector<std::string> out;
    if (const json* list = get_array(obj, key))
        for (const auto& u : *list)
            if (u.is_string() && UserId::parse(u.get<std::string>())) out.push_back(u.get<std::string>());
    return out;
}

// The users of m.ignored_user_list content.
std::set<std::string> ignored_user_ids(const json& content) {
    std::set<std::string> out;
    if (const json* users = get_object(content, "ignored_users"))
        for (const auto& [id, v] : users->items())
            if (UserId::parse(id)) out.insert(id);
    return out;
}

// The same from the stored account data (type -> whole event).
std::set<std::string> ignored_users_of(const std::map<std::string, json>& account_data) {
    auto it = account_data.find("m.ignored_user_list");
    const json* content = it == account_data.end() ? nullptr : get_object(it->second, "content");
    return content ? ignored_user_ids(*content) : std::set<std::string>{};
}

}  // namespace

void Client::apply_global_account_data(std::map<std::string, json>& data, AccountContext& ctx, const std::string& type,
                                       const json& content, bool& context_changed) {
    data[type] = content;
    if (type == "m.direct") {
        ctx.direct_targets_by_room = invert_direct(content);
        context_changed = true;
    } else if (type == "m.push_rules") {
        if (auto me = UserId::parse(ctx.own_user_id)) ctx.push_rule_set = PushRuleSet::from_account_data(content, *me);
        ++ctx.push_rules_version;
        context_changed = true;
    } else if (type == "m.ignored_user_list") {
        ctx.ignored_users = ignored_user_ids(content);
        context_changed = true;
    }
}

QCoro::Task<kivo::Result<void>> Client::load_cached_state() {
    MX_ASSERT_CLIENT_THREAD();
    if (cache_loaded_ || !state_store_) {
        cache_loaded_ = true;
        co_return kivo::Result<void>{};
    }
    auto store = state_store_;
    // Only the newest recent events that the room snapshots read are restored; a timeline pages
    // the older ones from the event cache.
    auto job1 = [store, own = account_ctx_.own_user_id] {
        std::optional<std::set<std::string>> ignored;
        return store->load([&](const std::map<std::string, json>& account_data, const json& record,
                               std::span<const json> newest_first) {
            if (!ignored) ignored = ignored_users_of(account_data);
            return recent_window_reach(record, newest_first, own, *ignored);
        });
    };
    auto loaded = co_await executor_->run(std::move(job1));
    if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
    if (!loaded) co_return std::unexpected(loaded.error().context("load cached state"));
    sync_token_ = loaded->sync_token;
    filter_id_ = loaded->filter_id;
    bool ignored = false;
    for (const auto& [type, event] : loaded->account_data)
        if (const json* c = get_object(event, "content"))
            apply_global_account_data(account_data_, account_ctx_, type, *c, ignored);
    std::vector<std::string> changed;
    for (auto& r : loaded->rooms) {
        if (!RoomId::parse(r.room_id)) continue;
        auto room = std::make_shared<Room>(
            weak_from_this(), RoomData::from_record(r.room_id, std::move(r.record), std::move(r.state),
                                                    RecentEvents::from_stored(std::move(r.recent), r.recent_window)));
        rooms_[r.room_id] = room;
        room->refresh_info(account_ctx_);
        room->publish_info();
        changed.push_back(r.room_id);
    }
    // The loaded values were moved into the rooms; what is left of them goes now, and the pages
    // they were parsed into go back to the system instead of staying in the store thread's arena.
    *loaded = store::LoadedState{};
    kivo::memory::release_free_memory();
    cache_loaded_ = true;
    notify_rooms_changed(changed);
    co_return kivo::Result<void>{};
}

QCoro::Task<void> Client::wait_for_writer() {
    auto busy = processing_.subscribe();
    while (processing_.get())
        if (!co_await busy.next()) break;
}

QCoro::Task<kivo::Result<void>> Client::process_sync_response(json response) {
    MX_ASSERT_CLIENT_THREAD();
    if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
    co_await wait_for_writer();
    if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
    // shutdown() waits for this to clear, so a response is either applied whole or not at all.
    processing_.set(true);
    struct Done {
        kivo::Watch<bool>& flag;
        ~Done() { flag.set(false); }
    } done{processing_};
    try {
        co_return co_await apply_sync_response(response);
    } catch (const std::exception& e) {
        // Whatever escaped the per-room and per-event barriers: nothing was applied.
        logger()->warn("sync: response dropped ({})", e.what());
        co_return fail(ErrorKind::Json, "malformed sync response");
    }
}

QCoro::Task<kivo::Result<void>> Client::apply_sync_response(json& response) {
    auto next_batch = get_string(response, "next_batch");
    if (!next_batch || next_batch->empty()) co_return fail(ErrorKind::Json, "sync response without next_batch");
    const std::string& own = account_ctx_.own_user_id;
    std::size_t dropped = 0;

    // 1. Encryption input.
    SyncCryptoInput crypto;
    crypto.to_device = events(section(response, "to_device"));
    const json& device_lists = section(response, "device_lists");
    crypto.changed_users = user_list(device_lists, "changed");
    crypto.left_users = user_list(device_lists, "left");
    if (const json* counts = get_object(response, "device_one_time_keys_count"))
        for (const auto& [alg, n] : counts->items())
            if (auto count = as_int(&n)) crypto.one_time_key_counts[alg] = *count;
    if (const json* types = get_array(response, "device_unused_fallback_key_types")) {
        std::vector<std::string> list;
        for (const auto& t : *types)
            if (t.is_string()) list.push_back(t.get<std::string>());
        crypto.unused_fallback_key_types = std::move(list);
    }
    if (crypto_handler_) {
        auto handled = co_await crypto_handler_(crypto);
        if (!handled) co_return std::unexpected(handled.error().context("sync encryption input"));
    }
    auto cache_ready = co_await event_cache().ensure_loaded();
    if (!cache_ready) co_return std::unexpected(cache_ready.error());
    // Nothing is applied yet: a shutdown that came in meanwhile drops the whole response.
    if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");

    // Everything below works on copies; the client changes only after the store commit, so a
    // failed write leaves memory equal to disk.
    store::StateChanges changes;
    changes.sync_token = *next_batch;

    // 2. Global account data.
    auto account_data = account_data_;
    AccountContext ctx = account_ctx_;
    bool context_changed = false;
    for (const auto& ev : events(section(response, "account_data"))) {
        auto type = get_string(ev, "type");
        const json* content = get_object(ev, "content");
        if (!type || !content) {
            ++dropped;
            continue;
        }
        apply_global_account_data(account_data, ctx, *type, *content, context_changed);
        changes.account_data[*type] = ev;
    }

    const json& rooms = section(response, "rooms");
    // A room that holds only the newest part of its recent window (a restore left the rest in
    // the event cache) cannot tell a repeated event from a new one by what it holds: the store
    // says which of the events its chain already has.
    std::map<std::string, StoredEventIds> stored;
    if (state_store_) {
        std::map<std::string, std::vector<std::string>> asked;
        for (const char* kind : {"join", "leave"})
            for (const auto& [room_id, body] : section(rooms, kind).items()) {
                auto held = rooms_.find(room_id);
                if (held == rooms_.end() || held->second->data().recent.holds_whole_window()) continue;
                for (const auto& ev : events(section(body, "timeline")))
                    if (auto id = get_string(ev, "event_id")) asked[room_id].push_back(std::move(*id));
            }
        if (!asked.empty()) {
            auto store = state_store_;
            auto job = [store, asked = std::move(asked)] {
                return store::chain_holds(store->database(), store->cipher(), asked);
            };
            auto found = co_await executor_->run(std::move(job));
            if (shut_down_) co_return fail(ErrorKind::Cancelled, "client shut down");
            if (!found) co_return std::unexpected(found.error().context("look up repeated events"));
            stored = std::move(*found);
        }
    }

    // 3. Rooms.
    event_cache().begin_sync();
    // A response that fails from here on leaves nothing pending for a history page to build on.
    struct EndSync {
        EventCache& cache;
        ~EndSync() { cache.end_sync(); }
    } end_sync{event_cache()};
    std::map<std::string, RoomData> work;
    std::map<std::string, std::vector<std::string>> member_keys;
    struct Adopted {
        std::string room_id;
        std::string_view kind;
        const json* body;
        TakenEvents timeline;
    };
    std::vector<Adopted> adopted;
    auto each_room = [&](std::string_view kind, auto&& apply) {
        json* of_kind = nullptr;
        if (auto r = response.find("rooms"); r != response.end() && r->is_object())
            if (auto k = r->find(kind); k != r->end() && k->is_object()) of_kind = &*k;
        if (!of_kind) return;
        for (auto& [room_id, body] : of_kind->items()) {
            if (!body.is_object() || !RoomId::parse(room_id)) {
                ++dropped;
                continue;
            }
            // Nothing reads the section's timeline events after this: they are the rooms' now.
            TakenEvents timeline = take_timeline_events(body);
            RoomData copy;
            if (auto w = work.find(room_id); w != work.end()) copy = w->second;
            else if (auto r = rooms_.find(room_id); r != rooms_.end()) copy = r->second->data();
            else copy.room_id = room_id;
            try {
                auto repeats = stored.find(room_id);
                RoomDelta delta = apply(copy, body, own, repeats == stored.end() ? nullptr : &repeats->second,
                                        &timeline);
                event_cache().on_sync_room(room_id, kind, body, delta.accepted_timeline, changes.events);
                dropped += delta.dropped;
                for (auto& row : delta.state_rows) {
                    if (row.type == "m.room.member") member_keys[room_id].push_back(row.state_key);
                    changes.state.push_back(std::move(row));
                }
                work[room_id] = std::move(copy);
                adopted.push_back({room_id, kind, &body, std::move(timeline)});
            } catch (const std::exception& e) {
                // A malformed room keeps what it had; the other rooms apply.
                logger()->warn("sync: room dropped ({})", e.what());
                ++dropped;
            }
        }
    };
    each_room("invite", apply_invited_room);
    each_room("join", apply_joined_room);
    each_room("leave", apply_left_room);
    each_room("knock", apply_knocked_room);
    for (const auto& [id, data] : work) changes.rooms[id] = data.store_row();
    if (dropped > 0) logger()->warn("sync: {} malformed items left out", dropped);

    // 4. One transaction with the token. While the store thread writes it, this thread works out
    //    the snapshots of the touched rooms from the copies; they are adopted only once saved.
    std::map<std::string, RoomInfo> infos;
    std::map<std::string, PushActionMemo> new_memos;  // of rooms new to the client, handed over with them
    bool infos_ready = true;
    auto compute_infos = [&] {
        // Nothing may escape while the store job runs: it commits whatever happens here. A
        // failure leaves the snapshots to be made after the commit, as the rooms then hold them.
        try {
            for (const auto& [id, data] : work) {
                auto held = rooms_.find(id);
                infos.emplace(id, held == rooms_.end() ? compute_room_info(data, ctx, &new_memos[id])
                                                       : held->second->compute_info(data, ctx));
            }
        } catch (const std::exception& e) {
            logger()->warn("sync: room snapshots left for later ({})", e.what());
            infos.clear();
            new_memos.clear();
            infos_ready = false;
        }
    };
    if (state_store_) {
        auto store = state_store_;
        // The job holds the only reference, so the store thread also frees the rows.
        auto job2 = [store, shared = std::make_shared<store::StateChanges>(std::move(changes))] {
            return store->apply(*shared);
        };
        auto saving = executor_->run(std::move(job2));
        compute_infos();
        auto saved = co_await std::move(saving);
        // Once saved, the response is finished even when shutdown() is waiting for it.
        if (!saved) co_return std::unexpected(saved.error().context("save sync"));
    } else {
        compute_infos();
    }

    // 5. Adopt the saved state, then the snapshots of touched rooms (all rooms when account-wide
    //    inputs changed).
    sync_token_ = *next_batch;
    account_data_ = std::move(account_data);
    account_ctx_ = std::move(ctx);
    ++applied_syncs_;
    for (auto& [id, data] : work) room_for(id)->data() = std::move(data);
    for (const auto& [id, keys] : member_keys)
        for (const auto& key : keys) rooms_[id]->note_member_synced(key, applied_syncs_);
    std::vector<std::string> changed;
    for (auto& [id, info] : infos) {
        auto memo = new_memos.find(id);
        if (rooms_[id]->adopt_info(std::move(info), memo == new_memos.end() ? nullptr : &memo->second))
            changed.push_back(id);
    }
    if (context_changed) {
        for (auto& [id, room] : rooms_)
            if (!infos.count(id) && room->refresh_info(account_ctx_)) changed.push_back(id);
        std::sort(changed.begin(), changed.end());
    } else if (!infos_ready) {
        for (const auto& [id, data] : work)
            if (rooms_[id]->refresh_info(account_ctx_)) changed.push_back(id);
    }

    for (const auto& a : adopted) event_cache().on_room_adopted(a.room_id, a.kind, *a.body, a.timeline);

    // 6. Emit.
    event_cache().publish();
    for (const auto& id : changed) rooms_[id]->publish_info();
    notify_rooms_changed(changed);
    std::erase_if(room_event_observers_, [](const auto& w) { return w.expired(); });
    if (!room_event_observers_.empty()) {
        auto observers = room_event_observers_;
        for (const auto& a : adopted) {
            if (a.kind != "join" || a.timeline.empty()) continue;
            for (const auto& w : observers)
                if (auto fn = w.lock()) (*fn)(a.room_id, a.timeline);
        }
    }
    co_return kivo::Result<void>{};
}

}  // namespace mx
