#pragma once
// The event cache: per room the newest chain of timeline events, persisted in the sealed state
// store, the back-pagination token at its start, relations by target and the read receipts of
// the room's members. Sync appends to it in the same transaction as the sync token; timelines
// read pages from it and extend it backwards from the server. Client thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/result_task.h"
#include "core/watch.h"
#include "matrix/client/notifications.h"
#include "matrix/client/timeline_build.h"
#include "matrix/store/event_cache_store.h"

namespace mx {

class Client;

struct RoomCacheRecord {
    std::int64_t min_seq = 0;
    std::int64_t max_seq = -1;                        // empty chain when max_seq < min_seq
    std::optional<std::string> start_token;           // /messages token before the chain's first event
    bool reached_start = false;                       // the chain begins with the room's creation
    std::map<std::string, ReceiptPosition> receipts;  // user -> newest m.read
    std::optional<std::string> own_private_receipt;

    bool empty() const { return max_seq < min_seq; }
    json to_json() const;
    static RoomCacheRecord from_json(const json& j);
};

// What one unit of work did to a room's chain, for the live timelines.
struct RoomCacheUpdate {
    bool chain_reset = false;                                                    // a gap: the chain started anew
    std::vector<std::pair<std::int64_t, std::shared_ptr<const json>>> appended;  // (seq, event), oldest first
    bool receipts_changed = false;
};

using RoomCacheListener = std::function<void(const RoomCacheUpdate&)>;

// Is this event a relation stored by its target (reaction, edit, redaction, poll response/end)?
std::optional<std::string> relation_target(const json& event);

class EventCache {
public:
    explicit EventCache(Client& client) : client_(client) {}

    // Reads every room's record once.
    QCoro::Task<kivo::Result<void>> ensure_loaded();
    bool loaded() const { return loaded_; }
    const RoomCacheRecord* record(const std::string& room_id) const;

    // Sync hooks. begin_sync() drops what an unsaved response left; on_sync_room() adds a room
    // section ("join", "leave") to `out` and to the pending state; publish() runs after commit.
    // `timeline` is the section's timeline events that passed event_acceptable, in order.
    void begin_sync();
    // Once the response is saved and the rooms hold its state: the notifications of one room.
    // `timeline`: the section's timeline events, taken out of it.
    void on_room_adopted(const std::string& room_id, std::string_view kind, const json& section,
                         const std::vector<std::shared_ptr<const json>>& timeline);
    void on_sync_room(const std::string& room_id, std::string_view kind, const json& section,
                      const std::vector<std::shared_ptr<const json>>& timeline, store::EventCacheChanges& out);
    void publish();
    // Drops what a response left pending (publish() has taken it, or the response failed).
    void end_sync();

    std::shared_ptr<RoomCacheListener> listen(const std::string& room_id, RoomCacheListener fn);

    // Store reads. Without a store everything lives in memory for the session.
    QCoro::Task<kivo::Result<std::vector<store::ChainEventRow>>> load_before(std::string room_id, std::int64_t before,
                                                                             std::size_t limit);
    QCoro::Task<kivo::Result<std::vector<json>>> load_relations(std::string room_id, std::vector<std::string> targets);
    QCoro::Task<kivo::Result<std::optional<json>>> load_event(std::string room_id, std::string event_id);
    // Keeps an event fetched by id.
    QCoro::Task<kivo::Result<void>> save_extra(std::string room_id, json event);

    // One /messages page backwards at the start of the room's chain. Concurrent callers for one
    // room wait for the running request instead of sending another. The room's record takes the
    // page before it is written, so a response processed meanwhile builds on it.
    QCoro::Task<kivo::Result<void>> paginate_backwards_from_network(std::string room_id, std::uint16_t limit);

    void forget_room(const std::string& room_id);

    void add_notification_handler(NotificationHandler handler) { handlers_.push_back(std::move(handler)); }

    // Who is typing in a room (own user excluded), updated after each sync response.
    kivo::Watch<std::vector<std::string>>& typing(const std::string& room_id);
    // The shared live timeline of a room while someone holds it.
    std::weak_ptr<class Timeline>& live_timeline(const std::string& room_id) { return live_timelines_[room_id]; }

private:
    QCoro::Task<kivo::Result<void>> save(store::EventCacheChanges changes);
    void apply_in_memory(const store::EventCacheChanges& changes);
    void notify_room(const std::string& room_id, const RoomCacheUpdate& update);

    Client& client_;
    bool loaded_ = false;
    std::unordered_map<std::string, RoomCacheRecord> records_;
    // The response being processed: records and updates that become real on publish().
    std::unordered_map<std::string, RoomCacheRecord> pending_records_;
    std::vector<std::pair<std::string, RoomCacheUpdate>> pending_updates_;
    std::unordered_map<std::string, std::vector<std::weak_ptr<RoomCacheListener>>> listeners_;
    std::unordered_map<std::string, std::shared_ptr<kivo::Watch<bool>>> paginating_;
    std::unordered_map<std::string, std::unique_ptr<kivo::Watch<std::vector<std::string>>>> typing_;
    std::unordered_map<std::string, std::weak_ptr<class Timeline>> live_timelines_;

    // Store-less sessions keep the cache in memory.
    struct MemoryRoom {
        std::map<std::int64_t, json> chain;
        std::unordered_map<std::string, std::int64_t> seq_of;
        std::unordered_multimap<std::string, json> relations;
        std::unordered_map<std::string, json> extra;
    };
    std::unordered_map<std::string, MemoryRoom> memory_;
    store::EventCacheChanges pending_memory_;
    std::vector<NotificationHandler> handlers_;
    std::vector<Notification> pending_notifications_;
    bool first_sync_ = false;
    void collect_notifications(const std::string& room_id, std::string_view kind, const json& section,
                               const std::vector<std::shared_ptr<const json>>& timeline);
};

}  // namespace mx
