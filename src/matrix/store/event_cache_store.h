#pragma once
// The event cache's tables in state.sqlite3: per room the newest chain of events (ordered by a
// plain sequence number), relations by the event they point at (so a reaction, edit or
// redaction is found whatever page its target is loaded with), events fetched by id, and a
// sealed per-room record (chain bounds, back-pagination token, receipts). Store thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/store/store_cipher.h"

namespace mx::store {

using json = nlohmann::ordered_json;

// A row's event: shared with the copies a sync response already made of it (never changed), so
// a large sync's rows cost no second copy of every event, or owned (a row read back), which the
// timeline then takes without a copy (why this is not the always-shared StateEvent).
class SharedEvent {
public:
    SharedEvent() = default;
    SharedEvent(std::nullptr_t) {}
    SharedEvent(json event) : owned_(std::move(event)) {}
    SharedEvent(std::shared_ptr<const json> event) : shared_(std::move(event)) {}
    const json& operator*() const { return shared_ ? *shared_ : owned_; }
    const json* operator->() const { return &**this; }
    // The event to keep: an owned one moves out, a shared one is copied.
    json take() && { return shared_ ? json(*shared_) : std::move(owned_); }

private:
    std::shared_ptr<const json> shared_;
    json owned_;
};

struct ChainEventRow {
    std::string room_id;
    std::int64_t seq = 0;
    std::string event_id;
    SharedEvent event;
};

struct RelationRow {
    std::string room_id;
    std::string target_event_id;
    std::string event_id;
    SharedEvent event;
};

struct EventCacheChanges {
    std::vector<std::string> cleared_chains;  // rooms whose chain starts anew (before new rows)
    std::vector<ChainEventRow> chain;         // an event id already in the room's chain is skipped
    std::vector<RelationRow> relations;
    std::vector<ChainEventRow> extra;          // fetched by id (seq unused)
    std::map<std::string, json> room_records;  // room id -> record (replaced whole)
    std::vector<std::string> forgotten_rooms;  // everything of the room removed

    bool empty() const {
        return cleared_chains.empty() && chain.empty() && relations.empty() && extra.empty() && room_records.empty() &&
               forgotten_rooms.empty();
    }
};

// Schema step that adds the tables (part of the state store's migrations).
kivo::Result<void> create_event_cache_tables(Database& db);
// Moves the chain from a table keyed by (room, seq) to one of row numbers with two unique indexes.
kivo::Result<void> rebuild_event_chain(Database& db);

// Runs inside the caller's transaction.
kivo::Result<void> apply_event_cache_changes(Database& db, const StoreCipher& cipher, const EventCacheChanges& changes);

// Every room record (small: bounds, token, receipts).
kivo::Result<std::map<std::string, json>> load_event_cache_rooms(Database& db, const StoreCipher& cipher);

// Up to `limit` chain events with seq < before, newest first.
kivo::Result<std::vector<ChainEventRow>> load_chain_before(Database& db, const StoreCipher& cipher,
                                                           const std::string& room_id, std::int64_t before,
                                                           std::size_t limit);
// The newest `limit` chain events of the room whose row key (the keyed hash of its id) is given,
// oldest first.
kivo::Result<std::vector<json>> load_newest_chain(Database& db, const StoreCipher& cipher, const Bytes& room_key,
                                                  std::size_t limit);
// How many of the newest events read so far of the room at this index (newest first) are needed;
// none while older ones are needed too.
using ChainReach = std::function<std::optional<std::size_t>(std::size_t room, std::span<const json> newest_first)>;
// The same for many rooms (room key, limit) at once, in their order; opened on several threads.
// With `enough`, each room is read newest first in growing batches, no further once it names a
// count, and only that many are kept.
kivo::Result<std::vector<std::vector<json>>> load_newest_chains(Database& db, const StoreCipher& cipher,
                                                                const std::vector<std::pair<Bytes, std::size_t>>& rooms,
                                                                const ChainReach& enough = {});
// Of the event ids asked per room, those the room's chain holds.
kivo::Result<std::map<std::string, std::set<std::string, std::less<>>>> chain_holds(
    Database& db, const StoreCipher& cipher, const std::map<std::string, std::vector<std::string>>& asked);
// Relation events pointing at any of `targets`.
kivo::Result<std::vector<json>> load_relations(Database& db, const StoreCipher& cipher, const std::string& room_id,
                                               const std::vector<std::string>& targets);
// One event by id: from the chain, else from the events fetched by id.
kivo::Result<std::optional<json>> load_event(Database& db, const StoreCipher& cipher, const std::string& room_id,
                                             const std::string& event_id);

}  // namespace mx::store
