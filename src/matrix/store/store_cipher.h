#pragma once
// Sealing of stored values. The store key is random, wrapped by a key derived from the store
// passphrase; values are bound to their table and row so a value copied elsewhere fails to open,
// and identifier columns hold keyed hashes instead of the identifiers themselves.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <vector>

#include "core/crypto.h"
#include "core/sqlite.h"

namespace mx::store {

using Bytes = std::vector<std::uint8_t>;
// The store's names for the shared SQLite layer.
using Database = kivo::sql::Connection;
using kivo::sql::Statement;
using kivo::sql::Transaction;

class StoreCipher {
public:
    // Plain mode (tests only): values stored as given, identifiers as their bytes.
    static StoreCipher plain();

    // Reads the store's meta table, or initialises it when the database is new. A sealed store
    // needs its passphrase; a wrong one fails with "wrong store passphrase" and changes nothing.
    static kivo::Result<StoreCipher> open_or_create(Database& db, std::optional<std::string_view> passphrase);

    StoreCipher(StoreCipher&&) noexcept;
    StoreCipher& operator=(StoreCipher&&) noexcept;
    StoreCipher(const StoreCipher&) = delete;
    StoreCipher& operator=(const StoreCipher&) = delete;
    ~StoreCipher();

    bool sealed() const { return sealed_; }

    Bytes seal(std::string_view table, std::span<const std::uint8_t> row_key,
               std::span<const std::uint8_t> plain) const;
    Bytes seal(std::string_view table, std::span<const std::uint8_t> row_key, std::string_view plain) const {
        return seal(table, row_key, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    }
    kivo::Result<Bytes> open(std::string_view table, std::span<const std::uint8_t> row_key,
                             std::span<const std::uint8_t> sealed) const;
    // Lookup key for an identifier.
    Bytes index_key(std::string_view id) const;

    static constexpr int kPbkdf2Iterations = 100000;

private:
    StoreCipher() = default;
    void wipe();

    bool sealed_ = false;
    // The value key lives only here and in the contexts it keys: setting up a context for each
    // small value was a third of opening it.
    std::unique_ptr<kivo::crypto::SealingKey> values_;
    std::array<std::uint8_t, 32> index_key_{};
    // Keyed once: hashing an identifier then costs a new start under the kept key, not a key setup.
    std::unique_ptr<kivo::crypto::HmacSha256> index_mac_;
};

// Runs fn(i) for every i below n: on this thread alone for a few items, spread over a few
// threads for many (the rows of a large sync, each sealed on its own). Returns once every call
// is done; the first exception thrown is rethrown here.
void for_each_parallel(std::size_t n, const std::function<void(std::size_t)>& fn);
// Rows sealed ahead of writing at most this many at a time.
constexpr std::size_t kSealSlice = 4096;

// Rows 0..n-1 sealed by seal(i) (any thread; returns what write needs) and written by
// write(begin, sealed) on this thread, a slice of rows from `begin` at a time, in order. While
// this thread writes one slice, others seal the next, so a large sync pays for the slower of the
// two, not for both. The sealed rows stay put until write returns. The first failed write is
// returned; the first exception of a seal is rethrown. Nothing is left running.
template <class Sealed, class Seal, class Write>
kivo::Result<void> seal_then_write(std::size_t n, const Seal& seal, const Write& write) {
    auto seal_slice = [&](std::size_t begin, std::vector<Sealed>& out) {
        out.assign(std::min(kSealSlice, n - begin), Sealed{});
        for_each_parallel(out.size(), [&](std::size_t i) { out[i] = seal(begin + i); });
    };
    std::vector<Sealed> current, next;
    if (n > 0) seal_slice(0, current);
    for (std::size_t begin = 0; begin < n; begin += kSealSlice) {
        const std::size_t following = begin + kSealSlice;
        std::future<void> sealing;
        if (following < n) {
            try {
                sealing = std::async(std::launch::async, [&] { seal_slice(following, next); });
            } catch (const std::system_error&) {
                // No thread to be had: sealed after this slice is written.
            }
        }
        const bool ahead = sealing.valid();
        kivo::Result<void> written = write(begin, std::span<const Sealed>(current));
        if (ahead) sealing.get();  // waited for even when a write failed: it fills `next`
        if (!written) return written;
        if (following < n && !ahead) seal_slice(following, next);
        current.swap(next);
    }
    return {};
}

// The order to write rows in: by room key, the rows of one room in their own order (so which of
// two rows with one key wins is unchanged). Keyed by room, a table then fills page after page
// instead of splitting pages all over for a large sync.
template <class Row, class RoomKey>
std::vector<std::size_t> write_order(const std::vector<Row>& rows, RoomKey room_key) {
    std::vector<const Bytes*> keys;
    keys.reserve(rows.size());
    for (const auto& row : rows) keys.push_back(&room_key(row));
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Rows of one room mostly share one key object: those need no comparison of bytes.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] != keys[b] && *keys[a] < *keys[b]; });
    return order;
}

// The text of an insert of `rows` rows at once: `head` (ending in "VALUES "), then `row`
// ("(?, ?, ?)") that many times. Each run of a statement opens and closes a cursor on the table
// and on each index, which for a sync's small rows costs as much as their inserts; SQLite inserts
// the rows of one statement in order, each under the statement's rule.
inline std::string rows_insert_text(std::string_view head, std::string_view row, std::size_t rows) {
    std::string s(head);
    for (std::size_t k = 0; k < rows; ++k) (s += k ? ", " : "") += row;
    return s;
}

using kivo::crypto::as_bytes;

inline Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

}  // namespace mx::store
