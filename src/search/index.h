#pragma once
// The open search index of one session: its subkeys, and the lock-guarded SQLite connection with
// the in-memory term list, word map, sender map and message count.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"
#include "search/crypto.h"
#include "search/records.h"

namespace kivo::search {

using IndexId = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 12>;

inline constexpr std::int64_t kSchemaVersion = 2;
inline constexpr std::string_view kKeyFileName = "key.bin";
inline constexpr std::string_view kDatabaseFileName = "index.sqlite";

struct TermEntry {
    std::string word;   // decrypted, folded
    std::string token;  // its word_token
    std::int64_t frequency = 0;
    bool operator==(const TermEntry&) const = default;
};

// Every term's word in one buffer, each followed by a NUL, for fast substring scans. It follows
// appends to the term list by itself; anything else that changes the list must invalidate it.
struct TermWords {
    std::string text;
    std::vector<std::size_t> starts;  // where terms[i] begins in `text`
    void invalidate() {
        text.clear();
        starts.clear();
    }
};

struct IndexState {
    std::vector<TermEntry> terms;
    mutable TermWords term_words;           // derived from `terms`; used only under the index lock
    std::unique_ptr<sql::Connection> conn;  // absent while closed
    // Ordered, so words that begin alike (prefixes, stems) are one range of the map.
    std::map<std::string, std::size_t, std::less<>> term_by_word;
    // The same positions hashed, for the writer's word-by-word lookups; the keys view the keys of
    // `term_by_word`, so an entry is removed here before it is removed there.
    std::unordered_map<std::string_view, std::size_t> term_lookup;
    std::map<IndexId, StoredSender> senders;
    std::uint64_t message_total = 0;
    // Frequency raises already in `terms` but not yet on disk (term position -> amount). Crawled
    // pages leave them here so that each page does not rewrite hundreds of scattered term pages;
    // they reach the disk with a later batch or when the index closes.
    std::unordered_map<std::size_t, std::int64_t> pending_frequency;

    void clear();  // closes the connection and empties everything
};

// Writes `state.pending_frequency` to the term table inside the caller's transaction; the caller
// empties it after the commit.
Result<void> write_frequencies(sql::Connection& conn, IndexState& state);

// Protect (true) or unprotect (false) a buffer with the platform's data protection.
using ProtectFn = std::function<Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t>, bool)>;

struct IndexOpenOptions {
    // Defaults to the platform's data protection when the program is built with it.
    ProtectFn protect;
};

// Reads "key.bin" in `folder`. A missing, foreign or damaged key is replaced by a new one (and the
// old index files are deleted); a key that cannot be read because the file or the key store is
// unavailable is an error, and the index is left alone.
Result<Key32> load_index_key(const std::filesystem::path& folder, const ProtectFn& protect);

class SearchIndex {
public:
    // `path` absent: an in-memory database (tests and benchmarks).
    SearchIndex(std::optional<std::filesystem::path> path, const Key32& index_key);
    ~SearchIndex();
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    const std::optional<std::filesystem::path>& path() const { return path_; }

    IndexId index_id(std::string_view text) const;
    std::string word_token(std::string_view word) const;
    // Keyed change digest of an indexed message (text, sender name, kinds).
    Digest digest(std::string_view text, std::string_view sender_name, std::uint32_t kinds) const;
    Result<std::vector<std::uint8_t>> encrypt_record(std::span<const std::uint8_t> plaintext) const;
    Result<std::vector<std::uint8_t>> decrypt_record(std::span<const std::uint8_t> record) const;

    // Opens the database unless it is open; a broken or foreign one is deleted and made anew.
    void open_or_reset();
    // Closes, deletes and reopens an empty database in one step under the lock, so a write waits
    // for the new database instead of finding none, and two resets cannot interleave.
    // `while_locked` runs under the lock once the index is empty.
    void reset(const std::function<void()>& while_locked = {});
    // One open attempt; the caller holds the lock.
    Result<void> open_database(IndexState& state);
    void remove_index_files() const;

    static Result<std::int64_t> message_count(sql::Connection& conn);

    // Runs `f(state)` under the index lock.
    template <class F>
    decltype(auto) with_state(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_);
    }

    // Whether the database is open. An index busy with another caller counts as open.
    bool is_open() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        return !lock.owns_lock() || state_.conn != nullptr;
    }

    // Writes the frequency raises kept in memory in a transaction of their own.
    Result<void> flush_frequencies();

    // Crawl rows of the history crawler.
    void save_crawl_state(std::string_view room_id, const CrawlState& state);
    std::map<std::string, CrawlState> load_crawl_states(std::span<const std::string> room_ids);

private:
    void open_locked();

    std::optional<std::filesystem::path> path_;
    Key32 content_key_{};
    KeyedHasher token_hasher_;
    KeyedHasher id_hasher_;
    KeyedHasher digest_hasher_;
    std::mutex mutex_;
    IndexState state_;
};

// Builds the session's index from the key in `folder` and opens "index.sqlite" there. Fails only
// when the key cannot be read (key store unavailable); the index files are then kept.
Result<std::shared_ptr<SearchIndex>> open_search_index(const std::filesystem::path& folder,
                                                       IndexOpenOptions options = {});

// The settings dialog's rebuild: closes, deletes and reopens an empty index with the same key.
// The caller then bumps the session's index generation and revision.
void reset_index_blocking(SearchIndex& index);

struct IndexDiskSize {
    std::uint64_t message_total = 0;
    std::uint64_t bytes = 0;
};
IndexDiskSize index_disk_size_blocking(SearchIndex& index);

}  // namespace kivo::search
