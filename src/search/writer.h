#pragma once
// The one write path into the search index: message entries of one room become documents that
// are written in one transaction under the index lock.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "search/index.h"

namespace kivo::search {

namespace kind {
inline constexpr std::uint32_t text = 1;
inline constexpr std::uint32_t image = 2;
inline constexpr std::uint32_t video = 4;
inline constexpr std::uint32_t file = 8;
inline constexpr std::uint32_t audio = 16;
inline constexpr std::uint32_t link = 32;
}  // namespace kind

// What the index needs of one timeline message; the backend fills it from its display record.
enum class EntryContent {
    text,  // text, notice or emote: `body` is the plain text of the rendered body
    image,
    sticker,
    video,
    file,
    audio,     // audio and voice
    location,  // `body` is the location message's body text
    live_location,
    poll,  // `body` is the poll's question
    redacted,
    undecryptable,
    unsupported,
};

struct IndexEntry {
    std::optional<std::string> event_id;  // absent for a local echo not sent yet
    std::string sender_id;
    std::string sender_name;
    std::int64_t ts = 0;
    EntryContent content = EntryContent::unsupported;
    std::string body;
    std::optional<std::string> caption;  // media only
    std::string file_name;               // media only
};

struct IndexDocument {
    std::string event_id;
    std::string room_id;
    std::string sender_id;
    std::string sender_name;
    std::string text;
    std::int64_t ts = 0;
    std::uint32_t kinds = 0;
};

struct IndexBatch {
    std::vector<IndexDocument> documents;
    std::vector<std::string> redacted;
    std::uint64_t undecrypted = 0;
};

struct IndexBatchSummary {
    std::optional<std::int64_t> oldest_ts;
    std::optional<std::int64_t> newest_ts;
    std::optional<std::string> oldest_event_id;
    std::uint64_t undecrypted = 0;
    std::uint64_t documents = 0;
    // Set when the batch had something to write and it did not reach the index (write failed
    // and was rolled back, or the index is closed). The crawler must not treat it as indexed.
    std::optional<Error> failure;
};

// Live batches write term frequencies with their messages; crawled pages, which come in long
// runs, let them gather in memory and write them together (at the latest when the index closes).
enum class WriteMode { live, crawl };

inline constexpr std::string_view kLiveLocationText = "Геопозиция в реальном времени";

std::string caption_with_file_name(const std::optional<std::string>& caption, const std::string& file_name);
IndexBatch build_index_batch(const std::vector<IndexEntry>& entries, const std::string& room_id);

// Writes one batch under the lock; `pairs` are (event id, origin time) of every entry with an id.
IndexBatchSummary index_messages(SearchIndex& index, IndexBatch batch,
                                 const std::vector<std::pair<std::string, std::int64_t>>& pairs,
                                 WriteMode mode = WriteMode::live);
// The transaction itself; the caller holds the lock and `state.conn` is open. On failure the
// database and `state` are as they were before the call. `merge`: one `merge_step` before the
// commit, in the same transaction (a failed merge is logged and leaves the batch alone).
Result<void> write_batch(SearchIndex& index, IndexState& state, const IndexBatch& batch,
                         WriteMode mode = WriteMode::live, bool merge = false);

// Levels and segments of the full-text index (each query word is looked up in every segment),
// read from the index's own structure record; absent when that record is not in a form known here.
struct FtsShape {
    std::size_t levels = 0;
    std::size_t segments = 0;
};
Result<std::optional<FtsShape>> fts_shape(sql::Connection& conn);
// After a batch: with more than `most_segments` segments, one bounded step (about `pages` pages
// written) of merging the segments of each level that holds kMergeFanIn or more into one.
inline constexpr std::size_t kMostSegments = 4;
inline constexpr int kMergeStepPages = 512;
inline constexpr int kMergeFanIn = 2;
Result<void> merge_step(sql::Connection& conn, std::size_t most_segments = kMostSegments, int pages = kMergeStepPages);

IndexBatchSummary index_batch(SearchIndex& index, const std::vector<IndexEntry>& entries, const std::string& room_id,
                              WriteMode mode = WriteMode::live);
// Entry points on the blocking pool. The live one does not report; the session raises the index
// revision after it returns, whether or not anything was written.
void index_live_batch_blocking(SearchIndex& index, const std::vector<IndexEntry>& entries, const std::string& room_id);
IndexBatchSummary index_crawl_batch_blocking(SearchIndex& index, const std::vector<IndexEntry>& entries,
                                             const std::string& room_id);

}  // namespace kivo::search
