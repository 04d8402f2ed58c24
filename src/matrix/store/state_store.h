#pragma once
// state.sqlite3: rooms, room state, global account data, the sync token and filter id. Every
// value is sealed; rows are found by keyed hashes of their identifiers. Used only on the store
// thread (see StoreExecutor).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/store/event_cache_store.h"
#include "matrix/store/store_cipher.h"
#include "matrix/store/wal_checkpointer.h"

namespace mx::store {

using json = nlohmann::ordered_json;

struct StateEventRow {
    std::string room_id;
    std::string type;
    std::string state_key;
    SharedEvent event;  // null removes the row; shared with the room's state that holds it
};

// A room's stored row: the client's record of it, and how many of the newest events of the
// room's event-cache chain are its recent events (each event is stored once, in the chain).
struct RoomRow {
    json record;
    std::size_t recent_events = 0;
};

// Everything one unit of work (one sync response, one local operation) changes. Applied in one
// transaction, so a sync token is never stored ahead of the data it covers.
struct StateChanges {
    std::optional<std::string> sync_token;
    std::optional<std::string> filter_id;
    std::map<std::string, json> account_data;  // type -> whole event; null removes
    std::map<std::string, RoomRow> rooms;      // room id -> row (replaced whole)
    std::vector<StateEventRow> state;
    std::vector<std::string> forgotten_rooms;  // removed with their state
    EventCacheChanges events;                  // the event cache's part of the same unit of work

    bool empty() const {
        return !sync_token && !filter_id && account_data.empty() && rooms.empty() && state.empty() &&
               forgotten_rooms.empty() && events.empty();
    }
};

struct LoadedRoom {
    std::string room_id;
    json record;
    std::vector<json> state;        // state events in no particular order
    std::vector<json> recent;       // recent events as the chain holds them (not redacted), oldest first
    std::size_t recent_window = 0;  // the stored window's length; `recent` may be its newest part only
};

// How many of a room's newest recent events (given newest first) a restore needs; none while it
// needs older ones too. The window's older events then stay in the chain. Called on the store
// thread, with the loaded account data and the room's record.
using RecentReach = std::function<std::optional<std::size_t>(const std::map<std::string, json>& account_data,
                                                             const json& record, std::span<const json> newest_first)>;

struct LoadedState {
    std::optional<std::string> sync_token;
    std::optional<std::string> filter_id;
    std::map<std::string, json> account_data;
    std::vector<LoadedRoom> rooms;
};

struct SessionIdentity {
    std::string user_id;
    std::string device_id;
};

class StateStore {
public:
    static constexpr int kSchemaVersion = 5;
    static constexpr const char* kFileName = "state.sqlite3";

    // Opens or creates <folder>/state.sqlite3, sealed with `passphrase`. The folder is created 0700,
    // the files 0600. Without a passphrase it fails and creates nothing: an unsealed store is made
    // only by tests (tests/matrix/unsealed_store.h).
    static kivo::Result<std::unique_ptr<StateStore>> open(const std::filesystem::path& folder,
                                                          std::optional<std::string_view> passphrase);

    // The store belongs to one user and device; the first call records them, later calls check.
    kivo::Result<void> bind_session(const SessionIdentity& who);

    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    kivo::Result<void> apply(const StateChanges& changes);
    // Without `reach`, every room's whole recent window is read.
    kivo::Result<LoadedState> load(const RecentReach& reach = {});
    // Drops the sync token, filter id and all rooms (the account itself is kept).
    kivo::Result<void> clear_sync_state();

    bool sealed() const { return cipher_.sealed(); }
    // For the event cache, send queue and crypto tables, which live in this database (store thread only).
    Database& database() { return db_; }
    const StoreCipher& cipher() const { return cipher_; }

private:
    friend struct UnsealedStateStoreForTests;
    static kivo::Result<std::unique_ptr<StateStore>> open_store(const std::filesystem::path& folder,
                                                                std::optional<std::string_view> passphrase);
    StateStore(Database db, StoreCipher cipher) : db_(std::move(db)), cipher_(std::move(cipher)) {}
    // Each step in its own transaction, or all inside the caller's (a store being created).
    static kivo::Result<void> migrate(Database& db, const StoreCipher& cipher, bool own_transactions);
    kivo::Result<void> kv_put(std::string_view key, std::string_view value);
    kivo::Result<std::optional<std::string>> kv_get(std::string_view key);

    Database db_;
    StoreCipher cipher_;
    // Declared after db_: stops (and closes its own connection) before db_ closes.
    std::unique_ptr<WalCheckpointer> checkpointer_;
};

// Creates the folder (0700) when missing and tightens the permissions of an existing one.
kivo::Result<void> ensure_private_folder(const std::filesystem::path& folder);
// Sets 0600 on the database file and its WAL companions that exist.
void restrict_database_files(const std::filesystem::path& db_file);

}  // namespace mx::store
