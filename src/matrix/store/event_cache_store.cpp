/*
 * Stores room events in SQLite as sealed JSON, with keyed hashes in place of room and event ids.
 * Each room has a chain ordered by seq, relations grouped by target event, extra events outside
 * the chain and one record of its own. apply_event_cache_changes() writes them all, and the load
 * functions read them back by hashing the ids they are given. Each value is sealed with its
 * table's label and the row's key columns as associated data, so a reader has to rebuild exactly
 * the bytes the writer used.
 */
#include "matrix/store/event_cache_store.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "matrix/core/json.h"
#include "matrix/store/sealed_values.h"
#include "matrix/store/store_error.h"

namespace mx::store {

namespace {

// These labels are part of the associated data of every stored row. Changing one makes the rows
// already sealed under it unreadable.
constexpr std::string_view kChain = "event_chain";
constexpr std::string_view kRelations = "event_relations";
constexpr std::string_view kExtra = "event_extra";
constexpr std::string_view kRooms = "event_rooms";

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Big-endian, most significant byte first: 258 becomes six zero bytes, then 1 and 2. The result
// goes into the associated data of chain rows, so the writer and all readers must share this form.
Bytes seq_bytes(std::int64_t seq) {
    Bytes out(8);
    auto u = static_cast<std::uint64_t>(seq);
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u & 0xff);
        u >>= 8;
    }
    return out;
}

// Text that does not parse is an error for the caller, not an event to skip.
kivo::Result<json> parse(const Bytes& b) {
    auto j = mx::parse_stored_json(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (!j) return store_fail("stored event is not JSON");
    return std::move(*j);
}

// Row keys are cached per call: hashing identifiers is a good part of the cost of a big sync.
constexpr std::size_t kChainRowsPerInsert = 16;

// The returned references stay valid while more ids are added, since an unordered_map does not
// move its elements when it grows. apply_event_cache_changes() keeps pointers to them.
struct Keys {
    const StoreCipher& cipher;
    std::unordered_map<std::string, Bytes> memo;
    const Bytes& of(const std::string& id) {
        auto [it, fresh] = memo.try_emplace(id);
        if (fresh) it->second = cipher.index_key(id);
        return it->second;
    }
};

}  // namespace

// Creates the tables in their first form, with the chain clustered by (room, seq). There is no IF
// NOT EXISTS, so running it on a database that has them fails.
kivo::Result<void> create_event_cache_tables(Database& db) {
    return db.exec(
        "CREATE TABLE event_chain (room BLOB NOT NULL, seq INTEGER NOT NULL, event BLOB NOT NULL, value BLOB NOT NULL,"
        " PRIMARY KEY (room, seq)) WITHOUT ROWID;"
        "CREATE UNIQUE INDEX event_chain_by_event ON event_chain(room, event);"
        "CREATE TABLE event_relations (room BLOB NOT NULL, target BLOB NOT NULL, event BLOB NOT NULL,"
        " value BLOB NOT NULL, PRIMARY KEY (room, target, event)) WITHOUT ROWID;"
        "CREATE TABLE event_extra (room BLOB NOT NULL, event BLOB NOT NULL, value BLOB NOT NULL,"
        " PRIMARY KEY (room, event)) WITHOUT ROWID;"
        "CREATE TABLE event_rooms (room BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;");
}

// Turns event_chain into a table with row numbers by copying, dropping and renaming. The indexes
// come last because the name event_chain_by_event is taken until the old table is dropped. The
// index on (room, seq) keeps the uniqueness that the old primary key gave.
kivo::Result<void> rebuild_event_chain(Database& db) {
    // In (room, seq) order, so the new table's row numbers follow each room's chain.
    return db.exec(
        "CREATE TABLE event_chain_rows (id INTEGER PRIMARY KEY, room BLOB NOT NULL, seq INTEGER NOT NULL,"
        " event BLOB NOT NULL, value BLOB NOT NULL);"
        "INSERT INTO event_chain_rows(room, seq, event, value)"
        " SELECT room, seq, event, value FROM event_chain ORDER BY room, seq;"
        "DROP TABLE event_chain;"
        "ALTER TABLE event_chain_rows RENAME TO event_chain;"
        "CREATE UNIQUE INDEX event_chain_by_seq ON event_chain(room, seq);"
        "CREATE UNIQUE INDEX event_chain_by_event ON event_chain(room, event);");
}

// Deletions run before insertions, so a room that is cleared and filled in the same call ends up
// with just the new rows. It begins no transaction itself: unless the caller holds one, rows
// written before an error stay.
kivo::Result<void> apply_event_cache_changes(Database& db, const StoreCipher& cipher, const EventCacheChanges& c) {
    if (c.empty()) return {};
    Keys keys{cipher, {}};
    auto del_chain = db.cached("DELETE FROM event_chain WHERE room = ?1");
    // An event already in the room's chain is skipped by the unique index (room, event).
    auto put_chain = db.cached("INSERT OR IGNORE INTO event_chain(room, seq, event, value) VALUES (?1, ?2, ?3, ?4)");
    // A large sync's rows go several to a statement, each skipped on its own.
    std::optional<Statement> put_chain_rows;
    // Smaller changes never fill a 16-row statement, so it is not prepared for them.
    if (c.chain.size() >= kChainRowsPerInsert) {
        static const std::string sql = rows_insert_text(
            "INSERT OR IGNORE INTO event_chain(room, seq, event, value) VALUES ", "(?, ?, ?, ?)", kChainRowsPerInsert);
        auto st = db.cached(sql.c_str());  // the text lasts: the cache keys it by address
        if (!st) return std::unexpected(st.error());
        put_chain_rows.emplace(std::move(*st));
    }
    // Unlike a chain row, a relation, extra event or room record that is written again replaces
    // the stored one.
    auto put_rel = db.cached(
        "INSERT OR REPLACE INTO event_relations(room, target, event, value) VALUES (?1, ?2, ?3, ?4)");
    auto put_extra = db.cached("INSERT OR REPLACE INTO event_extra(room, event, value) VALUES (?1, ?2, ?3)");
    auto put_room = db.cached("INSERT OR REPLACE INTO event_rooms(room, value) VALUES (?1, ?2)");
    auto del_rel = db.cached("DELETE FROM event_relations WHERE room = ?1");
    auto del_extra = db.cached("DELETE FROM event_extra WHERE room = ?1");
    auto del_room = db.cached("DELETE FROM event_rooms WHERE room = ?1");
    // All of these are checked before the first write, so a statement that fails to prepare leaves
    // the tables untouched.
    for (auto* st : {&del_chain, &put_chain, &put_rel, &put_extra, &put_room, &del_rel, &del_extra, &del_room})
        if (!*st) return std::unexpected(st->error());

    // Forgetting a room removes its rows from all four tables.
    for (const auto& room : c.forgotten_rooms) {
        const Bytes& rk = keys.of(room);
        for (auto* st : {&del_chain, &del_rel, &del_extra, &del_room}) {
            (*st)->bind(1, rk);
            if (auto r = (*st)->exec(); !r) return r;
        }
    }
    // Clearing removes only the chain. The room's relations, extra events and record stay.
    for (const auto& room : c.cleared_chains) {
        del_chain->bind(1, keys.of(room));
        if (auto r = del_chain->exec(); !r) return r;
    }
    // Sealed on other threads while earlier rows are written (in order); the room keys are made
    // before, so the sealing threads and the writes only read them. A sync's rows come room by
    // room: a row takes the key of the row before it when both are of one room.
    std::vector<const Bytes*> room_key(c.chain.size());
    // For rows of rooms A, A, B this asks the memo twice. The result has one pointer per row, in
    // the order of c.chain.
    for (std::size_t i = 0; i < c.chain.size(); ++i)
        room_key[i] = i > 0 && c.chain[i].room_id == c.chain[i - 1].room_id ? room_key[i - 1]
                                                                            : &keys.of(c.chain[i].room_id);
    // The callback finds a row's index from its address, so it must be given the elements of
    // c.chain themselves, never copies. From here on rows are reached through order.
    const auto order = write_order(c.chain, [&](const auto& row) -> const Bytes& {
        return *room_key[static_cast<std::size_t>(&row - c.chain.data())];
    });
    struct SealedEvent {
        Bytes key, value;
    };
    auto chain_written = seal_then_write<SealedEvent>(
        c.chain.size(),
        [&](std::size_t i) {
            // i counts in write order, and order[i] is the row's place in c.chain.
            const auto& row = c.chain[order[i]];
            // The associated data holds the room key and the seq, so a value opens only at the
            // position it was written for.
            return SealedEvent{
                cipher.index_key(row.event_id),
                cipher.seal(kChain, concat(*room_key[order[i]], seq_bytes(row.seq)), dump_compact(*row.event))};
        },
        [&](std::size_t begin, std::span<const SealedEvent> sealed) -> kivo::Result<void> {
            // The keys and the sealed slice outlive each statement's run (exec resets it).
            auto bind_row = [&](Statement& st, int first, std::size_t i) {
                // Row i of this slice is begin + i in write order: with begin 32 and i 3, the room
                // and seq come from order[35], but the hash and value from sealed[3].
                st.bind_unowned(first, *room_key[order[begin + i]])
                    .bind(first + 1, c.chain[order[begin + i]].seq)
                    .bind_unowned(first + 2, sealed[i].key)
                    .bind_unowned(first + 3, sealed[i].value);
            };
            std::size_t i = 0;
            // A slice of 40 rows takes two statements of 16 and leaves 8 for the loop below.
            // Without the large statement all rows go there.
            for (; put_chain_rows && i + kChainRowsPerInsert <= sealed.size(); i += kChainRowsPerInsert) {
                // Each row fills four parameters: row 0 takes 1 to 4, row 15 takes 61 to 64.
                for (std::size_t k = 0; k < kChainRowsPerInsert; ++k)
                    bind_row(*put_chain_rows, static_cast<int>(4 * k + 1), i + k);
                if (auto r = put_chain_rows->exec(); !r) return r;
            }
            for (; i < sealed.size(); ++i) {
                bind_row(*put_chain, 1, i);
                if (auto r = put_chain->exec(); !r) return r;
            }
            return {};
        });
    if (!chain_written) return chain_written;
    for (const auto& row : c.relations) {
        const Bytes& rk = keys.of(row.room_id);
        Bytes tk = cipher.index_key(row.target_event_id);
        Bytes ek = cipher.index_key(row.event_id);
        // The associated data is the whole primary key in column order, and load_relations() joins
        // the same three parts.
        put_rel->bind(1, rk).bind(2, tk).bind(3, ek).bind(
            4, cipher.seal(kRelations, concat(concat(rk, tk), ek), dump_compact(*row.event)));
        if (auto r = put_rel->exec(); !r) return r;
    }
    // load_event() looks here for events it does not find in the chain.
    for (const auto& row : c.extra) {
        const Bytes& rk = keys.of(row.room_id);
        Bytes ek = cipher.index_key(row.event_id);
        put_extra->bind(1, rk).bind(2, ek).bind(3, cipher.seal(kExtra, concat(rk, ek), dump_compact(*row.event)));
        if (auto r = put_extra->exec(); !r) return r;
    }
    for (const auto& [room, record] : c.room_records) {
        const Bytes& rk = keys.of(room);
        // The room id is passed along with the record because the row has only its hash, and
        // load_event_cache_rooms() needs the name back.
        put_room->bind(1, rk).bind(2, cipher.seal(kRooms, rk, dump_room_record(room, record)));
        if (auto r = put_room->exec(); !r) return r;
    }
    return {};
}

// Returns each room's record under its real id, which it takes from the opened value.
kivo::Result<std::map<std::string, json>> load_event_cache_rooms(Database& db, const StoreCipher& cipher) {
    std::map<std::string, json> out;
    auto st = db.prepare("SELECT room, value FROM event_rooms");
    if (!st) return std::unexpected(st.error());
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto plain = cipher.open(kRooms, st->column_blob(0), st->column_blob(1));
        if (!plain) return std::unexpected(plain.error());
        auto wrapped = parse(*plain);
        if (!wrapped) return std::unexpected(wrapped.error());
        auto id = wrapped->find("room_id");
        auto rec = wrapped->find("record");
        // A record that opens and parses but lacks a usable id or body is passed over, while a
        // failure to open or parse ends the load.
        if (id == wrapped->end() || !id->is_string() || rec == wrapped->end()) continue;
        out[id->get<std::string>()] = std::move(*rec);
    }
    return out;
}

// Reads one page of a room's chain, newest first, from strictly below `before`. Passing the
// smallest seq of one page therefore gives the next without a repeat. No rows is an empty list,
// not an error.
kivo::Result<std::vector<ChainEventRow>> load_chain_before(Database& db, const StoreCipher& cipher,
                                                           const std::string& room_id, std::int64_t before,
                                                           std::size_t limit) {
    std::vector<ChainEventRow> out;
    Bytes rk = cipher.index_key(room_id);
    auto st = db.prepare("SELECT seq, value FROM event_chain WHERE room = ?1 AND seq < ?2 ORDER BY seq DESC LIMIT ?3");
    if (!st) return std::unexpected(st.error());
    st->bind(1, rk).bind(2, before).bind(3, static_cast<std::int64_t>(limit));
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        std::int64_t seq = st->column_int(0);
        // The seq just read is part of the associated data, so it has to be selected along with
        // the value.
        auto plain = cipher.open(kChain, concat(rk, seq_bytes(seq)), st->column_blob(1));
        if (!plain) return std::unexpected(plain.error());
        auto event = parse(*plain);
        if (!event) return std::unexpected(event.error());
        ChainEventRow r;
        r.room_id = room_id;
        r.seq = seq;
        // An event without a string id is still returned, with event_id left as it was
        // constructed.
        if (auto id = event->find("event_id"); id != event->end() && id->is_string())
            r.event_id = id->get<std::string>();
        r.event = std::move(*event);
        out.push_back(std::move(r));
    }
    return out;
}

// Loads the newest events of several rooms in rounds: each round reads a batch per pending room,
// opens them all together, then drops the rooms that are done. The result has one list per
// requested room, at the same index, oldest event first.
kivo::Result<std::vector<std::vector<json>>> load_newest_chains(Database& db, const StoreCipher& cipher,
                                                                const std::vector<std::pair<Bytes, std::size_t>>& rooms,
                                                                const ChainReach& enough) {
    std::vector<std::vector<json>> out(rooms.size());  // newest first until the end
    // The smallest seq read so far in each room. The next round goes on strictly below it.
    std::vector<std::int64_t> below(rooms.size(), INT64_MAX);
    std::vector<std::size_t> pending;
    // A room with a limit of 0 is never read but keeps its empty list in the result.
    for (std::size_t r = 0; r < rooms.size(); ++r)
        if (rooms[r].second > 0) pending.push_back(r);
    auto st = db.cached("SELECT seq, value FROM event_chain WHERE room = ?1 AND seq < ?2 ORDER BY seq DESC LIMIT ?3");
    if (!st) return std::unexpected(st.error());
    // Most rooms are read down to their last own event or receipt within a few events; the
    // batches grow so that a room read far back costs few rounds.
    std::size_t batch = enough ? 4 : SIZE_MAX;
    // Each round either finishes a room or adds a full batch to it, so the loop ends.
    while (!pending.empty()) {
        // Read on this thread (newest first), then opened and parsed on several.
        std::vector<SealedValue> values;
        std::vector<std::size_t> room_of;
        std::vector<std::size_t> asked(rooms.size());
        for (std::size_t r : pending) {
            const auto& [room_key, limit] = rooms[r];
            // Cannot go below zero, as rooms that reached their limit have left pending. A limit
            // of 10 asks for 4 events first and then for the remaining 6.
            asked[r] = std::min(batch, limit - out[r].size());
            // The count is capped because a size above INT64_MAX would turn negative in the cast,
            // and SQLite takes a negative LIMIT as no limit.
            st->bind(1, room_key)
                .bind(2, below[r])
                .bind(3, static_cast<std::int64_t>(std::min<std::size_t>(asked[r], INT64_MAX)));
            for (;;) {
                auto row = st->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                below[r] = st->column_int(0);
                // below[r] was set to this row's own seq just above, which is what the value was
                // sealed with.
                values.push_back({concat(room_key, seq_bytes(below[r])), st->column_bytes(1)});
                // Runs parallel to values, so the opened events can be handed back to their rooms.
                room_of.push_back(r);
            }
            // The statement is shared by all rooms and has to be reset before the next one binds
            // its key.
            st->reset();
        }
        // A single event that cannot be opened or parsed fails the load for all rooms.
        auto events = open_values(cipher, kChain, values, "stored event is not JSON");
        if (!events) return std::unexpected(events.error());
        std::vector<std::size_t> got(rooms.size());
        // Rows were gathered newest first in each room, and appending them in that order keeps
        // each list so across rounds.
        for (std::size_t i = 0; i < events->size(); ++i) {
            out[room_of[i]].push_back(std::move((*events)[i]));
            ++got[room_of[i]];
        }
        // A room is done when `enough` names a count, when it returned fewer rows than asked, so
        // its chain has ended, or when its limit is reached. If 20 events are loaded and 7 are
        // needed, the newest 7 stay.
        std::erase_if(pending, [&](std::size_t r) {
            if (enough)
                if (auto needed = enough(r, out[r])) {
                    if (*needed < out[r].size()) out[r].resize(*needed);
                    return true;
                }
            return got[r] < asked[r] || out[r].size() >= rooms[r].second;
        });
        // Grows 4, 16, 64 and stops at SIZE_MAX instead of wrapping round. Without `enough` it
        // starts there, so one round reads each room up to its limit.
        batch = batch > SIZE_MAX / 4 ? SIZE_MAX : batch * 4;
    }
    // Only now, because the trimming above relies on the newest events being in front.
    for (auto& room : out) std::reverse(room.begin(), room.end());
    return out;
}

// Tells which of the asked events are in each room's chain, by index lookup and without opening
// any value. Events kept only as extra do not count.
kivo::Result<std::map<std::string, std::set<std::string, std::less<>>>> chain_holds(
    Database& db, const StoreCipher& cipher, const std::map<std::string, std::vector<std::string>>& asked) {
    std::map<std::string, std::set<std::string, std::less<>>> out;
    auto st = db.cached("SELECT 1 FROM event_chain WHERE room = ?1 AND event = ?2");
    if (!st) return std::unexpected(st.error());
    for (const auto& [room_id, ids] : asked) {
        const Bytes rk = cipher.index_key(room_id);
        for (const auto& id : ids) {
            st->bind(1, rk).bind(2, cipher.index_key(id));
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            // A room with no match gets no entry at all, so callers must not expect every asked
            // room in the map.
            if (*row) out[room_id].insert(id);
            st->reset();
        }
    }
    return out;
}

// The one-room case of load_newest_chains(), for a room key that is already hashed. Events come
// back oldest first.
kivo::Result<std::vector<json>> load_newest_chain(Database& db, const StoreCipher& cipher, const Bytes& room_key,
                                                  std::size_t limit) {
    auto chains = load_newest_chains(db, cipher, {{room_key, limit}});
    if (!chains) return std::unexpected(chains.error());
    // One room was asked for, so there is exactly one list, possibly empty.
    return std::move(chains->front());
}

// Collects the events related to each target, in the order of targets. The query sets no order
// within a target, and a target listed twice gives its events twice.
kivo::Result<std::vector<json>> load_relations(Database& db, const StoreCipher& cipher, const std::string& room_id,
                                               const std::vector<std::string>& targets) {
    std::vector<json> out;
    Bytes rk = cipher.index_key(room_id);
    auto st = db.prepare("SELECT event, value FROM event_relations WHERE room = ?1 AND target = ?2");
    if (!st) return std::unexpected(st.error());
    for (const auto& t : targets) {
        Bytes tk = cipher.index_key(t);
        st->bind(1, rk).bind(2, tk);
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            // The event's hash is taken from the row, as its real id is not known before the value
            // is opened.
            auto plain = cipher.open(kRelations, concat(concat(rk, tk), to_bytes(st->column_blob(0))),
                                     st->column_blob(1));
            if (!plain) return std::unexpected(plain.error());
            auto event = parse(*plain);
            if (!event) return std::unexpected(event.error());
            out.push_back(std::move(*event));
        }
        st->reset();
    }
    return out;
}

// Looks in the room's chain first and among the extra events second, so the chain's copy wins when
// both have one. A chain row that cannot be opened is an error and does not lead on to the second
// lookup.
kivo::Result<std::optional<json>> load_event(Database& db, const StoreCipher& cipher, const std::string& room_id,
                                             const std::string& event_id) {
    Bytes rk = cipher.index_key(room_id);
    Bytes ek = cipher.index_key(event_id);
    auto chain = db.prepare("SELECT seq, value FROM event_chain WHERE room = ?1 AND event = ?2");
    if (!chain) return std::unexpected(chain.error());
    chain->bind(1, rk).bind(2, ek);
    auto row = chain->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
        // The seq is selected only to rebuild the associated data.
        auto plain = cipher.open(kChain, concat(rk, seq_bytes(chain->column_int(0))), chain->column_blob(1));
        if (!plain) return std::unexpected(plain.error());
        auto event = parse(*plain);
        if (!event) return std::unexpected(event.error());
        return std::optional<json>(std::move(*event));
    }
    auto extra = db.prepare("SELECT value FROM event_extra WHERE room = ?1 AND event = ?2");
    if (!extra) return std::unexpected(extra.error());
    extra->bind(1, rk).bind(2, ek);
    row = extra->step();
    if (!row) return std::unexpected(row.error());
    // In neither table: an empty optional, which callers can tell from an error.
    if (!*row) return std::optional<json>{};
    // Extra events have no seq, so the room and event hashes alone make up the associated data, as
    // when they were written.
    auto plain = cipher.open(kExtra, concat(rk, ek), extra->column_blob(0));
    if (!plain) return std::unexpected(plain.error());
    auto event = parse(*plain);
    if (!event) return std::unexpected(event.error());
    return std::optional<json>(std::move(*event));
}

}  // namespace mx::store
