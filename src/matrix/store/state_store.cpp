/*
 * Keeps a session's sync state in one SQLite file: key-value entries, account data, room records
 * and room state, with sealed values found by hashed keys. Opening checks the key material before
 * the cipher can create any, then brings the schema up to date. A batch of changes is written in
 * one transaction with the event cache's rows and the sync token, so the token on disk matches the
 * data beside it. Loading reads the room rows first, then hangs state and the newest chain events
 * on them by row key.
 */
#include "matrix/store/state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <unordered_map>

#include "matrix/core/json.h"
#include "matrix/store/sealed_values.h"
#include "matrix/store/send_queue_store.h"
#include "matrix/store/store_error.h"

namespace mx::store {

namespace fs = std::filesystem;

namespace {

// Passed to the cipher with each seal and its matching open, so both sides of a table must use the
// same name.
constexpr std::string_view kKv = "kv";
constexpr std::string_view kAccountData = "account_data";
constexpr std::string_view kRooms = "rooms";
constexpr std::string_view kRoomState = "room_state";

// One migration creates this table and the next drops it, so only migrations use the name.
constexpr std::string_view kRoomRecent = "room_recent";

using Migration = std::function<kivo::Result<void>(Database&, const StoreCipher&)>;

kivo::Result<void> move_recent_events_to_rows(Database& db, const StoreCipher& cipher);
kivo::Result<void> recent_events_from_the_chain(Database& db, const StoreCipher& cipher);

// migrations[i] moves the schema from version i to i + 1; each runs in its own transaction.
const std::vector<Migration>& migrations() {
    // The position is the schema version, so new steps go at the end and old ones keep their
    // place: a store at version 3 runs list[3], which drops room_recent, and goes on from there.
    // The list needs a step for each version below kSchemaVersion, because migrate indexes it that
    // far.
    static const std::vector<Migration> list = {
        [](Database& db, const StoreCipher&) {
            // WITHOUT ROWID keeps the rows in the primary key's own tree, so a lookup by hashed
            // key takes one search. With room first in the key of room_state, a room's state lies
            // together and can be deleted by room alone.
            return db.exec(
                "CREATE TABLE kv (key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
                "CREATE TABLE account_data (type BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
                "CREATE TABLE rooms (room BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
                "CREATE TABLE room_state (room BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
                " PRIMARY KEY (room, key)) WITHOUT ROWID;");
        },
        [](Database& db, const StoreCipher&) -> kivo::Result<void> {
            if (auto r = create_event_cache_tables(db); !r) return r;
            return create_send_queue_table(db);
        },
        // Recent events leave the room record for rows of their own, written only when new or changed.
        [](Database& db, const StoreCipher& cipher) -> kivo::Result<void> {
            if (auto r = db.exec("CREATE TABLE room_recent (room BLOB NOT NULL, seq INTEGER NOT NULL,"
                                 " value BLOB NOT NULL, PRIMARY KEY (room, seq)) WITHOUT ROWID;");
                !r)
                return r;
            // The table has to exist by now, since the move prepares an insert into it.
            return move_recent_events_to_rows(db, cipher);
        },
        // Recent events are the newest of the room's event-cache chain, not rows of their own.
        [](Database& db, const StoreCipher& cipher) -> kivo::Result<void> {
            if (auto r = recent_events_from_the_chain(db, cipher); !r) return r;
            // Dropped last, because the step before reads these rows to work out each room's
            // count.
            return db.exec("DROP TABLE room_recent;");
        },
        // The event-cache chain keeps its events in a table of row numbers, found through its
        // indexes: in a table keyed by room and position every interior page held whole events
        // too, so a few new events in a room dirtied a dozen pages. Sealed values stay as they are.
        [](Database& db, const StoreCipher&) { return rebuild_event_chain(db); },
    };
    return list;
}

// Joins a room key with an entry's key or sequence bytes, so that a sealed value is bound to both.
// The order matters: the room comes first in sealing and opening alike.
Bytes concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The NUL keeps the two parts apart: without it type "ab" with key "c" and type "a" with key "bc"
// would share one row. An empty state key still leaves the NUL at the end.
std::string state_id(std::string_view type, std::string_view state_key) {
    std::string s(type);
    s.push_back('\0');
    s.append(state_key);
    return s;
}

// Eight bytes, highest first, filled from the back: 258 gives six zero bytes, then 1 and 2. Recent
// rows are sealed with these bytes and must be opened with the same.
Bytes seq_bytes(std::int64_t seq) {
    Bytes out(8);
    auto u = static_cast<std::uint64_t>(seq);
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u & 0xff);
        u >>= 8;
    }
    return out;
}

// The key material a sealed store keeps in `meta`: a 16-byte salt and the store key wrapped as
// nonce (12) + key (32) + tag (16).
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kWrappedKeyBytes = 12 + 32 + 16;

// Tells three outcomes apart: an error if the query fails, an empty optional if there is no such
// entry, else its bytes. A salt that is present but empty therefore counts as present and fails
// the later size check.
kivo::Result<std::optional<Bytes>> meta_value(Database& db, std::string_view key) {
    auto st = db.prepare("SELECT value FROM meta WHERE key = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, key);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Bytes>{};
    const auto blob = st->column_blob(0);
    return std::optional<Bytes>(Bytes(blob.begin(), blob.end()));
}

kivo::Result<bool> has_table(Database& db, std::string_view name) {
    auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, name);
    // The step's own answer is the result: a row means the table exists, no row means it does not.
    return st->step();
}

// A store that holds data but lost or damaged its key material is never taken for a new one:
// creating a fresh key would make every row unreadable for good. Reads only.
kivo::Result<void> check_key_material(Database& db, bool& fresh) {
    auto version = db.user_version();
    if (!version) return std::unexpected(version.error());
    auto meta = has_table(db, "meta");
    if (!meta) return std::unexpected(meta.error());
    // The first migration creates kv, so this table or a version above 0 shows that the store has
    // been set up before.
    auto data = has_table(db, "kv");
    if (!data) return std::unexpected(data.error());
    // New means no trace of a store at all: no meta, no kv and version 0. The caller then creates
    // everything in a single transaction.
    fresh = !*meta && !*data && *version == 0;
    if (!*meta) {
        if (*data || *version != 0) return store_fail("store key material is missing");
        return {};
    }
    auto cipher = meta_value(db, "cipher");
    if (!cipher) return std::unexpected(cipher.error());
    auto salt = meta_value(db, "salt");
    if (!salt) return std::unexpected(salt.error());
    auto wrapped = meta_value(db, "wrapped_key");
    if (!wrapped) return std::unexpected(wrapped.error());
    // A meta table without a cipher entry passes as new only if nothing else is there. A lone
    // salt, a lone wrapped key, a kv table or a version above 0 is enough to refuse.
    if (!*cipher) {
        if (*data || *version != 0 || *salt || *wrapped) return store_fail("store key material is missing");
        fresh = true;
        return {};
    }
    const std::string kind((*cipher)->begin(), (*cipher)->end());
    // This kind needs no salt or wrapped key, so the checks end here.
    if (kind == "plain") return {};
    if (!*salt || !*wrapped) return store_fail("store key material is missing");
    // Only the lengths are compared, so a wrapped key of 59 bytes instead of 60 is refused here,
    // while one of the right length is left for StoreCipher to open.
    if ((*salt)->size() != kSaltBytes || (*wrapped)->size() != kWrappedKeyBytes)
        return store_fail("store key material is damaged");
    return {};
}

kivo::Result<json> parse(const Bytes& b) {
    auto j = mx::parse_stored_json(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (!j) return store_fail("stored value is not JSON");
    return std::move(*j);
}

// Each stored room row, opened and parsed, handed to fn(key, wrapped), which returns Result<void>.
template <class F>
kivo::Result<void> each_stored_room(Database& db, const StoreCipher& cipher, F&& fn) {
    // Calls fn while the select is still running, and stops at the first error, its own or fn's.
    // The migrations, which rewrite these rows, collect them through stored_rooms first so that no
    // row is replaced under the cursor.
    auto rooms = db.prepare("SELECT room, value FROM rooms");
    if (!rooms) return std::unexpected(rooms.error());
    for (;;) {
        auto row = rooms->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // The key serves to open the value and is then moved on to fn, which may keep it after the
        // row is gone.
        Bytes k = rooms->column_bytes(0);
        auto plain = cipher.open(kRooms, k, rooms->column_blob(1));
        if (!plain) return std::unexpected(plain.error());
        auto wrapped = parse(*plain);
        if (!wrapped) return std::unexpected(wrapped.error());
        if (auto r = fn(std::move(k), std::move(*wrapped)); !r) return r;
    }
    return {};
}

// A room row taken apart. The key it was stored under is kept so that a migration can write the
// changed record back to the same row.
struct StoredRoom {
    Bytes key;
    std::string room_id;
    json record;
};

// The rooms rows with a string id and a record, for migrations; load() reports the others.
kivo::Result<std::vector<StoredRoom>> stored_rooms(Database& db, const StoreCipher& cipher) {
    std::vector<StoredRoom> rooms;
    auto read = each_stored_room(db, cipher, [&rooms](Bytes k, json wrapped) -> kivo::Result<void> {
        // For a value that is not an object, end() stands in for "not found", so the next check
        // covers both cases. A row skipped here stays in the table unchanged.
        auto id = wrapped.is_object() ? wrapped.find("room_id") : wrapped.end();
        if (id == wrapped.end() || !id->is_string()) return {};
        auto record = wrapped.find("record");
        if (record == wrapped.end()) return {};
        rooms.push_back({std::move(k), id->get<std::string>(), std::move(*record)});
        return {};
    });
    if (!read) return std::unexpected(read.error());
    return rooms;
}

// Takes the recent array out of each room record and stores its events as rows numbered from 0:
// three events become seq 0, 1 and 2, in array order. The new records are all worked out in memory
// before the first write, and the migration's transaction covers the writes.
kivo::Result<void> move_recent_events_to_rows(Database& db, const StoreCipher& cipher) {
    struct Moved {
        Bytes key;
        std::string room_id;
        json record;
        json recent;
    };
    auto rooms = stored_rooms(db, cipher);
    if (!rooms) return std::unexpected(rooms.error());
    std::vector<Moved> moved;
    for (auto& room : *rooms) {
        if (!room.record.is_object()) continue;
        auto recent = room.record.find("recent");
        // A room without recent events needs no change, so its row is not written again.
        if (recent == room.record.end()) continue;
        // Moved out before the erase, which ends the element the iterator points at.
        json events = std::move(*recent);
        room.record.erase("recent");
        moved.push_back({std::move(room.key), std::move(room.room_id), std::move(room.record), std::move(events)});
    }
    auto put_room = db.prepare("INSERT OR REPLACE INTO rooms(room, value) VALUES (?1, ?2)");
    auto put_recent = db.prepare("INSERT OR REPLACE INTO room_recent(room, seq, value) VALUES (?1, ?2, ?3)");
    if (!put_room) return std::unexpected(put_room.error());
    if (!put_recent) return std::unexpected(put_recent.error());
    for (const auto& m : moved) {
        std::int64_t seq = 0;
        // A recent value that is not an array gives no rows, yet it is still gone from the record
        // written below.
        if (m.recent.is_array())
            for (const auto& e : m.recent) {
                put_recent->bind(1, m.key).bind(2, seq).bind(
                    3, cipher.seal(kRoomRecent, concat(m.key, seq_bytes(seq)), dump_compact(e)));
                if (auto r = put_recent->exec(); !r) return r;
                ++seq;
            }
        put_room->bind(1, m.key).bind(2,
                                      cipher.seal(kRooms, m.key, dump_room_record(m.room_id, m.record, std::nullopt)));
        if (auto r = put_room->exec(); !r) return r;
    }
    return {};
}

// The recent rows were copies of the chain's newest events, written by the same syncs: the room
// row keeps their count. Where the chain does not end with them (a store from before the event
// cache), the recent events are the part it does end with, and what is missing counts as a gap.
kivo::Result<void> recent_events_from_the_chain(Database& db, const StoreCipher& cipher) {
    auto rooms = stored_rooms(db, cipher);
    if (!rooms) return std::unexpected(rooms.error());
    // Read in ascending order, as load_newest_chain returns its events, so the two lists can be
    // compared from their ends.
    auto recent = db.prepare("SELECT seq, value FROM room_recent WHERE room = ?1 ORDER BY seq");
    auto put_room = db.prepare("INSERT OR REPLACE INTO rooms(room, value) VALUES (?1, ?2)");
    if (!recent) return std::unexpected(recent.error());
    if (!put_room) return std::unexpected(put_room.error());
    auto event_id = [](const json& e) { return mx::get_string(e, "event_id").value_or(""); };
    for (auto& room : *rooms) {
        std::vector<std::string> ids;
        recent->bind(1, room.key);
        for (;;) {
            auto row = recent->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto plain = cipher.open(kRoomRecent, concat(room.key, seq_bytes(recent->column_int(0))),
                                     recent->column_blob(1));
            if (!plain) return std::unexpected(plain.error());
            auto event = parse(*plain);
            if (!event) return std::unexpected(event.error());
            ids.push_back(event_id(*event));
        }
        // Ends this room's read and clears the binding, so the statement can be bound to the next
        // room.
        recent->reset();
        // No more chain events are asked for than there were recent rows, as further ones could
        // not match anything.
        auto chain = load_newest_chain(db, cipher, room.key, ids.size());
        if (!chain) return std::unexpected(chain.error());
        // Counts matches from the newest end. With recent ids A, B, C and a chain ending X, B, C,
        // the last two agree and X differs from A, so matched is 2. An event without an id ends
        // the count, since two missing ids would otherwise compare as equal.
        std::size_t matched = 0;
        while (matched < ids.size() && matched < chain->size() && !ids[ids.size() - 1 - matched].empty() &&
               ids[ids.size() - 1 - matched] == event_id((*chain)[chain->size() - 1 - matched]))
            ++matched;
        // Two matches out of three mean an older event is missing, so the room is marked. A room
        // with no recent rows has zero of zero and is not marked.
        if (matched < ids.size() && room.record.is_object()) room.record["recent_gappy"] = true;
        put_room->bind(1, room.key)
            .bind(2, cipher.seal(kRooms, room.key, dump_room_record(room.room_id, room.record, matched)));
        if (auto r = put_room->exec(); !r) return r;
    }
    return {};
}

}  // namespace

// An existing folder is no error for create_directories, so the mode is set on every call. With
// replace the folder ends up with owner access only, whatever bits it had before.
kivo::Result<void> ensure_private_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return store_fail("create store folder: " + ec.message());
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return store_fail("store folder permissions: " + ec.message());
    return {};
}

// The suffix is added to the file name itself, so "db" becomes "db-wal" and not a path below it.
// Files that do not exist yet are skipped, which is why open_store calls this again once SQLite
// has been at work.
void restrict_database_files(const fs::path& db_file) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path p = db_file;
        p += suffix;
        std::error_code ec;
        if (fs::exists(p, ec))
            fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    }
}

kivo::Result<std::unique_ptr<StateStore>> StateStore::open(const fs::path& folder,
                                                           std::optional<std::string_view> passphrase) {
    // Checked before anything touches the disk, so a call without a passphrase creates neither
    // folder nor file.
    if (!passphrase) return store_fail("store passphrase required");
    return open_store(folder, passphrase);
}

kivo::Result<std::unique_ptr<StateStore>> StateStore::open_store(const fs::path& folder,
                                                                 std::optional<std::string_view> passphrase) {
    if (auto r = ensure_private_folder(folder); !r) return std::unexpected(r.error());
    fs::path file = folder / kFileName;
    // Create the file ourselves so it is private from the first byte; SQLite gives its WAL and
    // shared-memory files the permissions of the database file.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_NOFOLLOW makes the open fail if the name is a symbolic link. Without O_TRUNC an existing
    // store keeps its content.
    if (fd < 0) return store_fail("create state store file");
    ::close(fd);
    // The mode given to open applies only to a file it creates; one that was already there gets
    // its permissions here.
    restrict_database_files(file);

    auto db = Database::open(file.string(),
                             {.busy_timeout_ms = 5000, .make_error = store_error, .gather_log_writes = true});
    if (!db) return std::unexpected(db.error());
    bool fresh = false;
    if (auto r = check_key_material(*db, fresh); !r) return std::unexpected(r.error());
    // Set before a transaction begins, because SQLite cannot switch to WAL inside one and ignores
    // foreign_keys there.
    for (std::string_view pragma :
         {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
        if (auto r = db->exec(pragma); !r) return std::unexpected(r.error());
    }
    auto version = db->user_version();
    if (!version) return std::unexpected(version.error());
    // Older versions are migrated below and an equal one is used as it is, but there is no step
    // that leads back from a higher one.
    if (*version > kSchemaVersion) return store_fail("state store was written by a newer version");

    // A new store is created in one transaction: a crash part-way leaves an empty file, never a
    // key without tables or tables without a key.
    std::optional<Transaction> creating;
    if (fresh) {
        auto tx = Transaction::begin(*db);
        if (!tx) return std::unexpected(tx.error());
        // Held in the outer optional so that it outlives this block: a return on error further
        // down destroys it uncommitted and rolls everything back.
        creating.emplace(std::move(*tx));
    }
    // Must follow the begin above, so that a new store's key is written inside that transaction.
    auto cipher = StoreCipher::open_or_create(*db, passphrase);
    if (!cipher) return std::unexpected(cipher.error());
    // For a new store the outer transaction is already open and SQLite does not nest them, so
    // migrate is told not to begin its own.
    if (auto r = migrate(*db, *cipher, !fresh); !r) return std::unexpected(r.error());
    if (creating)
        if (auto r = creating->commit(); !r) return std::unexpected(r.error());
    // The transaction points at the local Database, so it is let go before that is moved into the
    // store.
    creating.reset();
    std::unique_ptr<StateStore> store(new StateStore(std::move(*db), std::move(*cipher)));
    // By now the WAL and shared-memory files may exist, which the first call could not cover.
    restrict_database_files(file);
    // Given the store's own Database, because the local one has been moved from.
    store->checkpointer_ = WalCheckpointer::attach(store->db_, file.string());
    return store;
}

StateStore::~StateStore() = default;

// Runs one step per version from the stored one up to kSchemaVersion. With its own transactions
// each step is committed separately: if the second of three fails, the first stays and the next
// open carries on from there. Without them the caller's transaction covers all steps.
kivo::Result<void> StateStore::migrate(Database& db, const StoreCipher& cipher, bool own_transactions) {
    auto version = db.user_version();
    if (!version) return std::unexpected(version.error());
    for (int v = *version; v < kSchemaVersion; ++v) {
        std::optional<Transaction> tx;
        if (own_transactions) {
            auto begun = Transaction::begin(db);
            if (!begun) return std::unexpected(begun.error());
            tx.emplace(std::move(*begun));
        }
        if (auto r = migrations()[static_cast<std::size_t>(v)](db, cipher); !r)
            return std::unexpected(r.error().context("migrate state store to version " + std::to_string(v + 1)));
        // The version is part of the database file and rolls back with the step's tables, so it
        // cannot run ahead of them.
        if (auto r = db.set_user_version(v + 1); !r) return r;
        if (tx)
            if (auto r = tx->commit(); !r) return r;
    }
    return {};
}

// Begins no transaction, so bind_session and apply can call it inside theirs; called alone, the
// write commits by itself. The name is stored only as a hash, and the value is sealed to that
// hash.
kivo::Result<void> StateStore::kv_put(std::string_view key, std::string_view value) {
    Bytes k = cipher_.index_key(key);
    auto st = db_.cached("INSERT OR REPLACE INTO kv(key, value) VALUES (?1, ?2)");
    if (!st) return std::unexpected(st.error());
    st->bind(1, k).bind(2, cipher_.seal(kKv, k, as_bytes(value)));
    return st->exec();
}

kivo::Result<std::optional<std::string>> StateStore::kv_get(std::string_view key) {
    Bytes k = cipher_.index_key(key);
    auto st = db_.prepare("SELECT value FROM kv WHERE key = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, k);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // An absent key gives an empty optional, which differs from a stored empty string;
    // bind_session relies on this to notice a store not yet bound.
    if (!*row) return std::optional<std::string>{};
    auto plain = cipher_.open(kKv, k, st->column_blob(0));
    if (!plain) return std::unexpected(plain.error());
    return std::optional<std::string>(std::string(plain->begin(), plain->end()));
}

kivo::Result<void> StateStore::bind_session(const SessionIdentity& who) {
    auto user = kv_get("session.user_id");
    if (!user) return std::unexpected(user.error());
    auto device = kv_get("session.device_id");
    if (!device) return std::unexpected(device.error());
    if (*user || *device) {
        // If either value is stored, both must match. A stored user without a device is refused as
        // well, since an empty optional is unequal to any string.
        if (*user != who.user_id || *device != who.device_id) return store_fail("store belongs to another session");
        return {};
    }
    // Both ids are written or neither, so a crash between the two cannot leave half a pair that
    // later calls would refuse.
    auto tx = Transaction::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = kv_put("session.user_id", who.user_id); !r) return r;
    if (auto r = kv_put("session.device_id", who.device_id); !r) return r;
    return tx->commit();
}

kivo::Result<void> StateStore::apply(const StateChanges& changes) {
    if (changes.empty()) return {};
    // Everything below is one unit: a return before the commit at the end rolls back all rows
    // written so far.
    auto tx = Transaction::begin(db_);
    if (!tx) return std::unexpected(tx.error());

    auto put_ad = db_.cached("INSERT OR REPLACE INTO account_data(type, value) VALUES (?1, ?2)");
    auto del_ad = db_.cached("DELETE FROM account_data WHERE type = ?1");
    auto put_room = db_.cached("INSERT OR REPLACE INTO rooms(room, value) VALUES (?1, ?2)");
    auto del_room = db_.cached("DELETE FROM rooms WHERE room = ?1");
    auto del_room_state = db_.cached("DELETE FROM room_state WHERE room = ?1");
    auto put_state = db_.cached("INSERT OR REPLACE INTO room_state(room, key, value) VALUES (?1, ?2, ?3)");
    auto del_state = db_.cached("DELETE FROM room_state WHERE room = ?1 AND key = ?2");
    for (auto* st : {&put_ad, &del_ad, &put_room, &del_room, &del_room_state, &put_state, &del_state})
        if (!*st) return std::unexpected(st->error());
    std::unordered_map<std::string, Bytes> room_keys;
    // Hashes each room id once per batch, however many rows name it. References into an
    // unordered_map survive later inserts, so a returned key can be held or bound while others are
    // added.
    auto room_key = [&](const std::string& room_id) -> const Bytes& {
        auto [it, fresh] = room_keys.try_emplace(room_id);
        if (fresh) it->second = cipher_.index_key(room_id);
        return it->second;
    };

    for (const auto& [type, event] : changes.account_data) {
        Bytes k = cipher_.index_key(type);
        // A null event stands for removal; deleting a type that is not stored changes nothing.
        if (event.is_null()) {
            del_ad->bind(1, k);
            if (auto r = del_ad->exec(); !r) return r;
        } else {
            put_ad->bind(1, k).bind(2, cipher_.seal(kAccountData, k, dump_compact(event)));
            if (auto r = put_ad->exec(); !r) return r;
        }
    }
    // Done before the room and state rows, so a room both forgotten and written in one batch ends
    // up with just its new rows.
    for (const auto& room_id : changes.forgotten_rooms) {
        const Bytes& k = room_key(room_id);
        for (auto* st : {&del_room, &del_room_state}) {
            (*st)->bind(1, k);
            if (auto r = (*st)->exec(); !r) return r;
        }
    }
    for (const auto& [room_id, row] : changes.rooms) {
        const Bytes& k = room_key(room_id);
        // The recent events themselves are not in this row: it keeps their count, and load takes
        // that many from the chain.
        put_room->bind(1, k).bind(2, cipher_.seal(kRooms, k, dump_room_record(room_id, row.record, row.recent_events)));
        if (auto r = put_room->exec(); !r) return r;
    }
    // State rows are sealed on other threads for a large sync. The room keys are all made
    // before, so the threads only read them.
    for (const auto& row : changes.state) room_key(row.room_id);
    // One slot per state row, sized before the threads start, so each writes only at its own
    // index.
    std::vector<Bytes> state_keys(changes.state.size()), state_values(changes.state.size());
    for_each_parallel(changes.state.size(), [&](std::size_t i) {
        const auto& row = changes.state[i];
        state_keys[i] = cipher_.index_key(state_id(row.type, row.state_key));
        // A removal needs only its key, so its value slot stays empty.
        if (!row.event->is_null())
            state_values[i] = cipher_.seal(kRoomState, concat(room_keys.at(row.room_id), state_keys[i]),
                                           dump_compact(*row.event));
    });
    // Runs of rows to set go several to a statement, as the event chain's rows do; a removal
    // ends a run, so every row still takes effect in its order.
    constexpr std::size_t kStateRowsPerInsert = 16;
    std::optional<Statement> put_states;
    // Fewer rows than this can never fill a run, so the statement for many rows is not prepared.
    if (changes.state.size() >= kStateRowsPerInsert) {
        static const std::string sql = rows_insert_text("INSERT OR REPLACE INTO room_state(room, key, value) VALUES ",
                                                        "(?, ?, ?)", kStateRowsPerInsert);
        auto st = db_.cached(sql.c_str());  // the text lasts: the cache keys it by address
        if (!st) return std::unexpected(st.error());
        put_states.emplace(std::move(*st));
    }
    for (std::size_t i = 0; i < changes.state.size();) {
        const auto& row = changes.state[i];
        if (row.event->is_null()) {
            del_state->bind(1, room_key(row.room_id)).bind(2, state_keys[i]);
            if (auto r = del_state->exec(); !r) return r;
            ++i;
            continue;
        }
        // Measures the run of rows to set from here, up to 16. Forty such rows go as 16, 16 and
        // then 8 single inserts; with a removal at index 20 the order is 16, 4 singles, the
        // removal, 16, then 3 singles.
        std::size_t run = 0;
        while (run < kStateRowsPerInsert && i + run < changes.state.size() && !changes.state[i + run].event->is_null())
            ++run;
        // Keys and values stay put until each run ends (exec resets the statement).
        if (put_states && run == kStateRowsPerInsert) {
            // Parameters count from 1 with three to a row, so the row at k = 2 fills 7, 8 and 9.
            for (std::size_t k = 0; k < run; ++k)
                put_states->bind_unowned(static_cast<int>(3 * k + 1), room_key(changes.state[i + k].room_id))
                    .bind_unowned(static_cast<int>(3 * k + 2), state_keys[i + k])
                    .bind_unowned(static_cast<int>(3 * k + 3), state_values[i + k]);
            if (auto r = put_states->exec(); !r) return r;
        } else {
            for (std::size_t k = 0; k < run; ++k) {
                put_state->bind_unowned(1, room_key(changes.state[i + k].room_id))
                    .bind_unowned(2, state_keys[i + k])
                    .bind_unowned(3, state_values[i + k]);
                if (auto r = put_state->exec(); !r) return r;
            }
        }
        // At least 1, because the row at i was found not to be a removal, so the loop moves on.
        i += run;
    }
    if (changes.filter_id)
        if (auto r = kv_put("sync.filter_id", *changes.filter_id); !r) return r;
    if (auto r = apply_event_cache_changes(db_, cipher_, changes.events); !r) return r;
    // Committed with the rows it covers: after a crash the store has both or neither, and a sync
    // resumes from a token that fits its data. Without a new token the stored one stays.
    if (changes.sync_token)
        if (auto r = kv_put("sync.token", *changes.sync_token); !r) return r;
    return tx->commit();
}

kivo::Result<LoadedState> StateStore::load(const RecentReach& reach) {
    LoadedState out;
    auto token = kv_get("sync.token");
    if (!token) return std::unexpected(token.error());
    out.sync_token = *token;
    auto filter = kv_get("sync.filter_id");
    if (!filter) return std::unexpected(filter.error());
    out.filter_id = *filter;

    auto ad = db_.prepare("SELECT type, value FROM account_data");
    if (!ad) return std::unexpected(ad.error());
    for (;;) {
        auto row = ad->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto plain = cipher_.open(kAccountData, ad->column_blob(0), ad->column_blob(1));
        if (!plain) return std::unexpected(plain.error());
        auto event = parse(*plain);
        if (!event) return std::unexpected(event.error());
        auto type = event->is_object() ? event->find("type") : event->end();
        // The type column is only a hash, so the name comes from the event itself. An event
        // without a usable type has nothing to be filed under and is skipped.
        if (type == event->end() || !type->is_string() || type->get_ref<const std::string&>().empty()) continue;
        // Copied before the event is moved, since type points into it.
        std::string key = type->get<std::string>();
        out.account_data[key] = std::move(*event);
    }

    // Leads from a room's row key to its index in out.rooms, so state rows, which carry only the
    // key, find their room.
    std::map<Bytes, std::size_t> by_key;
    std::vector<std::pair<Bytes, std::size_t>> recent_counts;  // key and count, in the order of out.rooms
    auto read = each_stored_room(db_, cipher_, [&](Bytes k, json wrapped) -> kivo::Result<void> {
        if (!wrapped.is_object()) return store_fail("stored room is not an object");
        auto id = wrapped.find("room_id");
        auto record = wrapped.find("record");
        if (id == wrapped.end() || !id->is_string() || record == wrapped.end())
            return store_fail("stored room is incomplete");
        LoadedRoom room;
        room.room_id = id->get<std::string>();
        room.record = std::move(*record);
        auto recent = wrapped.find("recent");
        // A missing count, or one that is not an unsigned number, gives a window of 0.
        const std::size_t count = recent != wrapped.end() && recent->is_number_unsigned() ? recent->get<std::size_t>()
                                                                                          : 0;
        // Taken before the push, so the size is the index this room is about to get. The key is
        // copied here because it is moved into recent_counts below.
        by_key[k] = out.rooms.size();
        room.recent_window = count;
        recent_counts.emplace_back(std::move(k), count);
        out.rooms.push_back(std::move(room));
        return {};
    });
    if (!read) return std::unexpected(read.error());

    // Rows are read on this thread, opened and parsed on several: a start reads thousands.
    auto state = db_.prepare("SELECT room, key, value FROM room_state");
    if (!state) return std::unexpected(state.error());
    std::vector<SealedValue> state_values;
    // Runs parallel to state_values: entry i is the index of the room that value i belongs to.
    std::vector<std::size_t> state_room;
    for (;;) {
        auto row = state->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        Bytes rk = state->column_bytes(0);
        auto it = by_key.find(rk);
        if (it == by_key.end()) continue;  // state of a room without a record: left over, ignored
        // Bound to room key and then state key, the same bytes apply sealed it with.
        state_values.push_back({concat(rk, state->column_blob(1)), state->column_bytes(2)});
        state_room.push_back(it->second);
    }
    auto events = open_values(cipher_, kRoomState, state_values, "stored value is not JSON");
    if (!events) return std::unexpected(events.error());
    for (std::size_t i = 0; i < events->size(); ++i) out.rooms[state_room[i]].state.push_back(std::move((*events)[i]));

    // Left empty when the caller gave no reach, and then the stored counts alone set how much is
    // read.
    ChainReach enough;
    if (reach)
        enough = [&](std::size_t r, std::span<const json> newest_first) {
            // The index r follows recent_counts and so out.rooms as well. Account data and records
            // are passed by reference, so they have to be loaded before this point.
            return reach(out.account_data, out.rooms[r].record, newest_first);
        };
    auto recent = load_newest_chains(db_, cipher_, recent_counts, enough);
    if (!recent) return std::unexpected(recent.error());
    // The result has one list per room in the order asked, which matches out.rooms.
    for (std::size_t i = 0; i < out.rooms.size(); ++i) out.rooms[i].recent = std::move((*recent)[i]);
    return out;
}

// Removes what a sync brings again, while the session ids in kv and the send queue stay. Rows and
// token go in one transaction: a token left behind without its rooms would make the next sync send
// only changes to rooms no longer stored.
kivo::Result<void> StateStore::clear_sync_state() {
    auto tx = Transaction::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = db_.exec("DELETE FROM rooms; DELETE FROM room_state; DELETE FROM account_data;"
                          "DELETE FROM event_chain; DELETE FROM event_relations; DELETE FROM event_extra;"
                          "DELETE FROM event_rooms;");
        !r)
        return r;
    for (std::string_view key : {"sync.token", "sync.filter_id"}) {
        auto st = db_.prepare("DELETE FROM kv WHERE key = ?1");
        if (!st) return std::unexpected(st.error());
        st->bind(1, cipher_.index_key(key));
        if (auto r = st->exec(); !r) return r;
    }
    return tx->commit();
}

}  // namespace mx::store
