/*
 * Keeps unsent entries in a table keyed by a hash of the room and a sequence number, each value
 * sealed to that pair. Writes take a batch in one transaction, where a null entry deletes its row.
 * Loading opens each row and rebuilds the order by real room id, which only the sealed value
 * holds.
 */
#include "matrix/store/send_queue_store.h"

#include <algorithm>

#include "matrix/core/json.h"
#include "matrix/store/store_error.h"

namespace mx::store {

namespace {

constexpr std::string_view kQueue = "send_queue";

// Appends the sequence number to the room key as eight bytes, highest first: 258 adds six zero
// bytes, then 1 and 2. Sealing and opening must build the same bytes.
Bytes row_key(const Bytes& room, std::int64_t seq) {
    Bytes out(room);
    auto u = static_cast<std::uint64_t>(seq);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((u >> (8 * i)) & 0xff));
    return out;
}

}  // namespace

kivo::Result<void> create_send_queue_table(Database& db) {
    return db.exec(
        "CREATE TABLE send_queue (room BLOB NOT NULL, seq INTEGER NOT NULL, value BLOB NOT NULL,"
        " PRIMARY KEY (room, seq)) WITHOUT ROWID;");
}

kivo::Result<void> apply_queue_rows(Database& db, const StoreCipher& cipher, const std::vector<QueueRow>& rows) {
    if (rows.empty()) return {};
    // Declared before the statements, so on an early return they are finalized first and the
    // rollback follows.
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    auto put = db.prepare("INSERT OR REPLACE INTO send_queue(room, seq, value) VALUES (?1, ?2, ?3)");
    auto del = db.prepare("DELETE FROM send_queue WHERE room = ?1 AND seq = ?2");
    if (!put) return std::unexpected(put.error());
    if (!del) return std::unexpected(del.error());
    for (const auto& row : rows) {
        Bytes rk = cipher.index_key(row.room_id);
        if (row.entry.is_null()) {
            del->bind(1, rk).bind(2, row.seq);
            if (auto r = del->exec(); !r) return r;
            continue;
        }
        // The room column holds only a hash, so the id has to travel inside the sealed value.
        json wrapped = {{"room_id", row.room_id}, {"entry", row.entry}};
        std::string text = dump_compact(wrapped);
        put->bind(1, rk).bind(2, row.seq).bind(3, cipher.seal(kQueue, row_key(rk, row.seq), as_bytes(text)));
        if (auto r = put->exec(); !r) return r;
    }
    return tx->commit();
}

kivo::Result<std::vector<QueueRow>> load_queue(Database& db, const StoreCipher& cipher) {
    std::vector<QueueRow> out;
    auto st = db.prepare("SELECT room, seq, value FROM send_queue ORDER BY room, seq");
    if (!st) return std::unexpected(st.error());
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        Bytes rk = to_bytes(st->column_blob(0));
        std::int64_t seq = st->column_int(1);
        auto plain = cipher.open(kQueue, row_key(rk, seq), st->column_blob(2));
        if (!plain) return std::unexpected(plain.error());
        auto j = json::parse(plain->begin(), plain->end(), nullptr, false);
        if (j.is_discarded() || !j.is_object()) return store_fail("stored queue entry is not JSON");
        auto id = j.find("room_id");
        auto entry = j.find("entry");
        // An object lacking either field is skipped, while a value that does not open or parse
        // fails the whole load.
        if (id == j.end() || !id->is_string() || entry == j.end()) continue;
        out.push_back({id->get<std::string>(), seq, std::move(*entry)});
    }
    // The query ordered rooms by their hash, so they are sorted again by id.
    std::stable_sort(out.begin(), out.end(), [](const QueueRow& a, const QueueRow& b) {
        return a.room_id != b.room_id ? a.room_id < b.room_id : a.seq < b.seq;
    });
    return out;
}

}  // namespace mx::store
