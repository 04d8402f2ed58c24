#pragma once
// Query execution and ranking: query words are expanded over the in-memory term list into the
// keyed tokens of indexed words, then one FTS5 statement with plain filters finds the rows.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "search/index.h"
#include "search/query.h"
#include "search/records.h"

namespace kivo::search {

struct SearchRequest {
    SearchQuery query;
    std::optional<std::vector<std::string>> room_ids;  // absent: every room
    std::uint64_t limit = 40;
    std::uint64_t offset = 0;
    std::uint32_t kinds = 0;  // 0: every kind
    bool by_relevance = false;
};

struct SnippetPart {
    std::string text;
    bool highlight = false;
    bool operator==(const SnippetPart&) const = default;
};

struct SearchHit {
    StoredMessage stored_message;
    std::vector<SnippetPart> snippet;
    std::int64_t ts = 0;
    std::uint32_t kinds = 0;
};

struct SearchPage {
    std::optional<std::uint64_t> next_offset;
    std::vector<SearchHit> hits;
    std::optional<std::string> correction;
    std::uint64_t total = 0;
    bool total_capped = false;
};

inline constexpr std::size_t kMaxCandidates = 96;
inline constexpr std::size_t kMaxTypoCandidates = 8;
inline constexpr std::uint64_t kTotalCap = 1000;

std::vector<TermEntry> term_candidates(const IndexState& state, const QueryWord& word);
std::vector<TermEntry> word_variants(const IndexState& state, std::string_view word);
// Candidates and the word shown as the correction.
std::optional<std::pair<std::vector<TermEntry>, std::string>> layout_fallback(const IndexState& state,
                                                                              const QueryWord& word);
std::string fts_or_group(const std::vector<TermEntry>& candidates);
std::optional<std::string> phrase_word_token(const IndexState& state, std::string_view word);
bool sender_matches(const std::vector<std::string>& folded_operands, const StoredSender& sender);
// `operands` as typed (room_filters); both sides are lower-cased here.
bool room_name_matches(const std::vector<std::string>& operands, std::string_view room_name);
std::vector<SnippetPart> build_snippet(std::string_view text, const std::set<std::string>& highlight_words);

// Sender filters over more rows than this never walk the sender index.
inline constexpr std::uint64_t kSenderWalkMost = 50'000;
inline constexpr std::uint64_t kSenderWalkRatio = 16;

enum class SenderWalk { by_counts, never, always };

// How a chunked time walk went: the chunks probed, those whose ranges were joined, the ids their
// probes spanned, and whether it gave up for the caller's plan.
struct WalkReport {
    std::size_t chunks = 0;
    std::size_t merged_chunks = 0;
    double spanned = 0;
    bool fell_back = false;
    // Rows of scattered chunks decided from their own tokens.
    std::uint64_t token_rows = 0;
};

// How a query is executed; never what it returns.
struct QueryTuning {
    // Newest-first pages walk the time index instead of sorting the matches once the full-text
    // part matches more rows than this.
    std::uint64_t time_walk_above = 2000;
    // Relevance pages score every match from the full-text index alone and read the row (time
    // and filter columns) only of the matches that can still reach the page.
    bool bounded_relevance = true;
    // Whether a sender filter lists the senders' messages from their index instead of testing
    // every match's (or, without words, every newer message's) sender.
    SenderWalk sender_walk = SenderWalk::by_counts;
    // A time walk takes the time index in chunks of rows (the first of this many, each next one
    // twice as many, up to 64 times) and asks the full-text index for the matches within each
    // chunk's id ranges, instead of collecting every match first.
    std::size_t walk_chunk_rows = 256;
    // Ids of one chunk closer than this are probed in one range.
    std::int64_t walk_range_gap = 256;
    // A chunk is probed in at most this many id ranges: ids far from following time (history
    // crawled backwards) are joined across their smallest gaps; 0 never walks in chunks.
    std::size_t walk_chunk_ranges = 8;
    // Ranges are joined only for a match whose words have more entries than this (summed within
    // a word's variants, the least over words joined by AND); a match of fewer is collected at
    // once as cheaply as the wider probes would read it.
    std::int64_t walk_join_above = 50'000;
    // Once the id spans probed (summed over the chunks) would pass this share of the id space, the
    // walk gives up and every match is collected instead, as costly as those probes would be.
    double walk_span_share = 0.5;
    // When given, told how the last chunked walk went.
    WalkReport* walk_report = nullptr;
    // A chunk whose ids spread over more than `walk_chunk_ranges` ranges is decided from each of
    // its rows' own token list instead of by probes, when the walk expects to reach its page
    // within this many rows (from the words' frequencies); 0 never does.
    std::uint64_t walk_token_rows = 16384;
    // At most this many rows are read so; later chunks are probed, joined or collected as above.
    std::uint64_t walk_token_most = 32768;
    // One row read costs about what reading this many full-text entries does: a match of fewer
    // entries than the rows expected times this is cheaper collected.
    std::uint64_t walk_token_ratio = 16;
};

// The whole query on the locked state. `now_ms` overrides the clock of the relevance order.
Result<SearchPage> run_query(const SearchIndex& index, IndexState& state, const SearchRequest& request,
                             std::optional<std::int64_t> now_ms = std::nullopt, const QueryTuning& tuning = {});
// Never fails: a closed index or a failed query gives the empty page (the failure is logged).
SearchPage search(SearchIndex& index, const SearchRequest& request);
SearchPage search_blocking(SearchRequest request, std::shared_ptr<SearchIndex> index);

}  // namespace kivo::search
