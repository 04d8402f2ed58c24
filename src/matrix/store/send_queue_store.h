#pragma once
// The send queue's table in state.sqlite3: one FIFO per room, ordered by a plain sequence
// number; each entry sealed (its transaction id, kind, content and failure state). Store thread
// only.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/store/store_cipher.h"

namespace mx::store {

using json = nlohmann::ordered_json;

struct QueueRow {
    std::string room_id;
    std::int64_t seq = 0;
    json entry;  // null removes the row
};

kivo::Result<void> create_send_queue_table(Database& db);
// Writes and removals in one transaction.
kivo::Result<void> apply_queue_rows(Database& db, const StoreCipher& cipher, const std::vector<QueueRow>& rows);
// Every queued entry of every room, by room and then sequence.
kivo::Result<std::vector<QueueRow>> load_queue(Database& db, const StoreCipher& cipher);

}  // namespace mx::store
