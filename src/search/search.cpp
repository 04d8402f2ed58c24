#include "search/search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/unicode.h"
#include "core/utf8.h"
#include "search/log.h"
#include "search/text.h"

namespace kivo::search {
namespace {

constexpr std::size_t kSnippetLead = 60;
constexpr std::size_t kSnippetBack = 40;
constexpr std::size_t kSnippetLength = 220;
constexpr std::string_view kEllipsis = "…";

using Value = std::variant<std::int64_t, std::string, std::vector<std::uint8_t>>;

// Most frequent first; equal frequencies keep term-list order.
std::vector<TermEntry> ranked(const IndexState& state, std::vector<std::size_t> positions, std::size_t cap) {
    // A total order (positions are distinct), so sorting only the first `cap` gives the same list.
    const auto before = [&](std::size_t a, std::size_t b) {
        const auto fa = state.terms[a].frequency;
        const auto fb = state.terms[b].frequency;
        return fa != fb ? fa > fb : a < b;
    };
    if (positions.size() > cap) {
        std::partial_sort(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(cap), positions.end(),
                          before);
        positions.resize(cap);
    } else {
        std::sort(positions.begin(), positions.end(), before);
    }
    std::vector<TermEntry> out;
    out.reserve(positions.size());
    for (auto p : positions) out.push_back(state.terms[p]);
    return out;
}

// Positions of the words that begin with `prefix` and satisfy `pred`.
template <class Pred>
std::vector<std::size_t> with_prefix(const IndexState& state, std::string_view prefix, Pred pred) {
    std::vector<std::size_t> out;
    for (auto it = state.term_by_word.lower_bound(prefix);
         it != state.term_by_word.end() && it->first.starts_with(prefix); ++it)
        if (pred(it->first)) out.push_back(it->second);
    return out;
}

// Positions of the words that contain `needle`, in term-list order. One search over all words
// at once instead of one per word: most words are Cyrillic, whose lead bytes make a per-word
// first-byte scan stop at nearly every character.
std::vector<std::size_t> containing(const IndexState& state, std::string_view needle) {
    std::vector<std::size_t> out;
    if (needle.empty() || needle.find('\0') != std::string_view::npos) {
        for (std::size_t i = 0; i < state.terms.size(); ++i)
            if (state.terms[i].word.find(needle) != std::string::npos) out.push_back(i);
        return out;
    }
    TermWords& words = state.term_words;
    if (words.starts.size() > state.terms.size()) words.invalidate();
    for (std::size_t i = words.starts.size(); i < state.terms.size(); ++i) {
        words.starts.push_back(words.text.size());
        words.text += state.terms[i].word;
        words.text.push_back('\0');
    }
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    const auto end = words.text.cend();
    auto from = words.text.cbegin();
    while (from != end) {
        const auto hit = std::search(from, end, searcher);
        if (hit == end) break;
        const auto at = static_cast<std::size_t>(hit - words.text.cbegin());
        const auto term = static_cast<std::size_t>(std::upper_bound(words.starts.begin(), words.starts.end(), at) -
                                                   words.starts.begin() - 1);
        out.push_back(term);
        from = term + 1 < words.starts.size()
                   ? words.text.cbegin() + static_cast<std::ptrdiff_t>(words.starts[term + 1])
                   : end;
    }
    return out;
}

std::string fts_quoted(std::string_view token) { return "\"" + std::string(token) + "\""; }

std::int64_t clamp_i64(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

void bind_all(sql::Statement& stmt, const std::vector<Value>& values) {
    int index = 1;
    for (const auto& value : values) {
        if (auto* i = std::get_if<std::int64_t>(&value)) stmt.bind(index, *i);
        else if (auto* s = std::get_if<std::string>(&value)) stmt.bind(index, std::string_view(*s));
        else stmt.bind(index, std::span<const std::uint8_t>(std::get<std::vector<std::uint8_t>>(value)));
        ++index;
    }
}

std::vector<std::uint8_t> blob(const IndexId& id) { return {id.begin(), id.end()}; }

// Full-text matches alone (no row reads), counted up to `cap`.
Result<std::uint64_t> fts_match_count(sql::Connection& conn, const std::string& match, std::uint64_t cap) {
    auto stmt = conn.cached("SELECT count(*) FROM (SELECT 1 FROM message_fts WHERE message_fts MATCH ? LIMIT ?)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, std::string_view(match)).bind(2, clamp_i64(cap));
    auto row = stmt->step();
    if (!row) return fail(row.error());
    return *row ? static_cast<std::uint64_t>(std::max<std::int64_t>(stmt->column_int(0), 0)) : 0;
}

// The full-text match as a row's own token list (message.tokens, the text the full-text index
// holds) answers it: every word part has one of its tokens, every phrase's tokens stand in a row,
// and no excluded token is there.
class TokenTest {
public:
    void add_any(const std::vector<TermEntry>& group) {
        if (any_parts_ == 63) {
            usable_ = false;
            return;
        }
        const std::uint64_t bit = std::uint64_t{1} << any_parts_++;
        for (const auto& e : group) bits_[e.token] |= bit;
        all_ |= bit;
    }
    void add_phrase(std::vector<std::string> tokens) { phrases_.push_back(std::move(tokens)); }
    void add_excluded(const std::string& token) { bits_[token] |= kExcluded; }
    // Over 63 word parts the bits run out; the query then never uses this test.
    bool usable() const { return usable_; }

    bool passes(std::string_view tokens) const {
        std::uint64_t seen = 0;
        words_.clear();
        std::size_t at = 0;
        while (at < tokens.size()) {
            std::size_t end = tokens.find(' ', at);
            if (end == std::string_view::npos) end = tokens.size();
            if (end > at) {
                const auto word = tokens.substr(at, end - at);
                if (const auto it = bits_.find(word); it != bits_.end()) {
                    if (it->second & kExcluded) return false;
                    seen |= it->second;
                }
                if (!phrases_.empty()) words_.push_back(word);
            }
            at = end + 1;
        }
        if ((seen & all_) != all_) return false;
        for (const auto& phrase : phrases_) {
            if (phrase.empty() || words_.size() < phrase.size()) return false;
            bool found = false;
            for (std::size_t i = 0; !found && i + phrase.size() <= words_.size(); ++i)
                found = std::equal(phrase.begin(), phrase.end(), words_.begin() + static_cast<std::ptrdiff_t>(i));
            if (!found) return false;
        }
        return true;
    }

private:
    static constexpr std::uint64_t kExcluded = std::uint64_t{1} << 63;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> bits_;
    std::vector<std::vector<std::string>> phrases_;
    mutable std::vector<std::string_view> words_;
    std::uint64_t all_ = 0;
    std::size_t any_parts_ = 0;
    bool usable_ = true;
};

// Joins `ranges` (sorted, apart) across their smallest gaps until at most `most` are left; equal
// gaps join the older ones first.
void merge_ranges(std::vector<std::pair<std::int64_t, std::int64_t>>& ranges, std::size_t most) {
    if (ranges.size() <= most) return;
    std::vector<std::size_t> gaps(ranges.size() - 1);  // gap i lies between ranges i and i + 1
    for (std::size_t i = 0; i < gaps.size(); ++i) gaps[i] = i;
    const auto joined = static_cast<std::ptrdiff_t>(ranges.size() - std::max<std::size_t>(most, 1));
    std::nth_element(gaps.begin(), gaps.begin() + joined - 1, gaps.end(), [&](std::size_t a, std::size_t b) {
        const auto ga = ranges[a + 1].first - ranges[a].second;
        const auto gb = ranges[b + 1].first - ranges[b].second;
        return ga != gb ? ga < gb : a < b;
    });
    std::vector<bool> join(ranges.size() - 1, false);
    for (auto it = gaps.begin(); it != gaps.begin() + joined; ++it) join[*it] = true;
    std::size_t kept = 0;
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (join[i - 1]) ranges[kept].second = ranges[i].second;
        else ranges[++kept] = ranges[i];
    }
    ranges.resize(kept + 1);
}

// The first `wanted` ids of `walk_sql` (every condition but the match, newest first) whose rows
// the full-text `match` holds, or all of them when fewer. The time index is read in chunks, and
// the full-text index is asked only for its matches within each chunk's id ranges, so a frequent
// word costs the matches near the page instead of every match. Ids far from following time
// (history crawled backwards) spread a chunk over many ranges: past the tuning's most they are
// joined across their smallest gaps, and the chunk's own ids are picked from the wider probes'
// matches; a span probed once is not probed again.
// Joined spans read every entry of the match's words inside them, which only pays where
// collecting every match would read many more (`may_join`). Absent where a chunk would need
// joining without it, or once the spans probed would cover more than the tuning's share of the
// id space: the caller then collects every match at once.
// With `test`, a chunk that spreads over too many ranges is instead decided row by row from each
// row's own tokens, until `test_most` rows were read so.
Result<std::optional<std::vector<std::int64_t>>> walk_in_chunks(sql::Connection& conn, const std::string& walk_sql,
                                                                const std::vector<Value>& walk_values,
                                                                const std::string& match, std::uint64_t wanted,
                                                                bool may_join, const TokenTest* test,
                                                                std::uint64_t test_most, const QueryTuning& tuning) {
    using Found = std::optional<std::vector<std::int64_t>>;
    std::vector<std::int64_t> found;
    if (wanted == 0) return Found(std::move(found));
    WalkReport unused;
    WalkReport& report = tuning.walk_report ? *tuning.walk_report : unused;
    report = {};
    double span_budget = 0;
    {
        // Apart, each is one step down the table's tree; together they would read every row.
        auto stmt = conn.cached("SELECT (SELECT min(id) FROM message), (SELECT max(id) FROM message)");
        if (!stmt) return fail(stmt.error());
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (*row && !stmt->column_is_null(0))
            span_budget = tuning.walk_span_share * static_cast<double>(stmt->column_int(1) - stmt->column_int(0) + 1);
        stmt->reset();
    }
    auto walk = conn.prepare(walk_sql);
    if (!walk) return fail(walk.error());
    bind_all(*walk, walk_values);
    auto probe = conn.cached("SELECT rowid FROM message_fts WHERE message_fts MATCH ? AND rowid BETWEEN ? AND ?");
    if (!probe) return fail(probe.error());
    std::size_t chunk_rows = std::max<std::size_t>(tuning.walk_chunk_rows, 1);
    const std::size_t most_rows = chunk_rows * 64;
    std::vector<std::int64_t> chunk;
    std::vector<std::int64_t> sorted;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    // Every match the probes returned, and the id spans probed (low -> high, apart): a later
    // chunk's ids inside a span probed before need no probe of their own.
    std::unordered_set<std::int64_t> matched;
    std::map<std::int64_t, std::int64_t> probed;
    const auto covered = [&](std::int64_t id) {
        auto it = probed.upper_bound(id);
        return it != probed.begin() && id <= std::prev(it)->second;
    };
    const auto cover = [&](std::int64_t low, std::int64_t high) {
        auto it = probed.upper_bound(low);
        if (it != probed.begin() && std::prev(it)->second >= low - 1) {
            --it;
            low = it->first;
            high = std::max(high, it->second);
            it = probed.erase(it);
        }
        while (it != probed.end() && it->first <= high + 1) {
            high = std::max(high, it->second);
            it = probed.erase(it);
        }
        probed.emplace(low, high);
    };
    double spanned = 0;
    bool walked_all = false;
    while (!walked_all && found.size() < wanted) {
        chunk.clear();
        while (chunk.size() < chunk_rows) {
            auto row = walk->step();
            if (!row) return fail(row.error());
            if (!*row) {
                walked_all = true;
                break;
            }
            chunk.push_back(walk->column_int(0));
        }
        if (chunk.empty()) break;
        sorted.clear();
        for (const auto id : chunk)
            if (!covered(id)) sorted.push_back(id);
        std::sort(sorted.begin(), sorted.end());
        ranges.clear();
        for (const auto id : sorted) {
            if (ranges.empty() || id - ranges.back().second > tuning.walk_range_gap) ranges.emplace_back(id, id);
            else ranges.back().second = id;
        }
        if (ranges.size() > tuning.walk_chunk_ranges && test && report.token_rows + sorted.size() <= test_most) {
            // The chunk's rows are scattered over the ids: one row read each is cheaper than
            // probes whose spans would read every entry of the match's words between them.
            auto tokens = conn.cached("SELECT tokens FROM message WHERE id = ?");
            if (!tokens) return fail(tokens.error());
            for (const auto id : sorted) {
                tokens->bind(1, id);
                auto row = tokens->step();
                if (!row) return fail(row.error());
                if (*row && test->passes(tokens->column_text(0))) matched.insert(id);
                tokens->reset();
            }
            report.token_rows += sorted.size();
            ranges.clear();
        } else if (ranges.size() > tuning.walk_chunk_ranges) {
            if (!may_join) {
                report.fell_back = true;
                return Found{};
            }
            merge_ranges(ranges, tuning.walk_chunk_ranges);
            ++report.merged_chunks;
        }
        for (const auto& [low, high] : ranges) spanned += static_cast<double>(high - low + 1);
        if (spanned > span_budget) {
            report.fell_back = true;
            return Found{};
        }
        ++report.chunks;
        report.spanned = spanned;
        for (const auto& [low, high] : ranges) {
            probe->bind(1, std::string_view(match)).bind(2, low).bind(3, high);
            while (true) {
                auto row = probe->step();
                if (!row) return fail(row.error());
                if (!*row) break;
                matched.insert(probe->column_int(0));
            }
            probe->reset();
            cover(low, high);
        }
        for (const auto id : chunk) {
            if (!matched.contains(id)) continue;
            found.push_back(id);
            if (found.size() == wanted) break;
        }
        chunk_rows = std::min(chunk_rows * 2, most_rows);
    }
    return Found(std::move(found));
}

constexpr double kYearMs = 31536000000.0;

// The plain conditions of a query (everything but the full-text match), tested on one row.
struct RowFilter {
    std::optional<std::set<IndexId>> rooms;
    std::optional<std::set<IndexId>> senders;
    std::uint32_t kinds = 0;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> after;

    static std::optional<IndexId> id_of(std::span<const std::uint8_t> blob) {
        if (blob.size() != sizeof(IndexId)) return std::nullopt;
        IndexId id{};
        std::copy(blob.begin(), blob.end(), id.begin());
        return id;
    }
    // `row` holds ts, room, sender, kinds.
    bool passes(const sql::Statement& row) const {
        const std::int64_t ts = row.column_int(0);
        if (before && !(ts < *before)) return false;
        if (after && !(ts >= *after)) return false;
        if (kinds != 0 && (static_cast<std::uint32_t>(row.column_int(3)) & kinds) == 0) return false;
        if (rooms) {
            const auto id = id_of(row.column_blob(1));
            if (!id || !rooms->contains(*id)) return false;
        }
        if (senders) {
            const auto id = id_of(row.column_blob(2));
            if (!id || !senders->contains(*id)) return false;
        }
        return true;
    }
};

// The rows of a relevance page, best first, for a query with a full-text match; `filter` holds
// its other conditions. Every score is bm25 / (1 + age in years, at least 0) with bm25 <= 0 and a
// divisor of at least 1 + (now - newest) / year (1 when the newest lies ahead of now); so a match
// whose bm25 divided by that least divisor cannot beat the page's worst score is left without
// reading its row. Absent when the bound does not hold (a positive bm25).
// Every row that passes a query's filter, known before its matches are scored.
struct KnownRows {
    std::unordered_map<std::int64_t, std::int64_t> ts;  // id -> time, of the matches that pass
    std::string ids_sql;                                // the ids that pass, matched or not
    std::vector<Value> values;                          // its parameters
};

// `known`, when given, replaces `filter`: no row is read, and only its rows are scored.
Result<std::optional<std::vector<std::int64_t>>> bounded_relevance_ids(sql::Connection& conn, const std::string& match,
                                                                       std::int64_t now, std::uint64_t wanted,
                                                                       const RowFilter& filter,
                                                                       const KnownRows* known) {
    std::int64_t newest = 0;
    {
        auto stmt = conn.cached("SELECT max(ts) FROM message");
        if (!stmt) return fail(stmt.error());
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row || stmt->column_is_null(0))
            return std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{});
        newest = stmt->column_int(0);
    }
    const double least_divisor = 1.0 + static_cast<double>(std::max<std::int64_t>(now - newest, 0)) / kYearMs;

    std::vector<std::pair<double, std::int64_t>> matches;  // (bm25, rowid)
    {
        // Scoring is most of the cost, so the rows that fail the filter are not scored. Leaving
        // them out keeps the others in the same order below.
        auto stmt = known ? conn.prepare("SELECT rowid, CASE WHEN rowid IN (" + known->ids_sql +
                                         ") THEN bm25(message_fts) END FROM message_fts WHERE message_fts MATCH ?")
                          : conn.cached("SELECT rowid, bm25(message_fts) FROM message_fts WHERE message_fts MATCH ?");
        if (!stmt) return fail(stmt.error());
        if (known) bind_all(*stmt, known->values);
        stmt->bind(known ? static_cast<int>(known->values.size()) + 1 : 1, std::string_view(match));
        while (true) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            if (stmt->column_is_null(1)) continue;
            const double bm25 = stmt->column_double(1);
            if (bm25 > 0) return std::optional<std::vector<std::int64_t>>{};
            const std::int64_t id = stmt->column_int(0);
            if (known && !known->ts.contains(id)) continue;
            matches.emplace_back(bm25, id);
        }
    }
    // Taken best first from a heap: usually only the first few hundred of many thousands are
    // reached, so sorting them all would cost more than the reads it saves.
    const auto heap_order = std::greater<>();
    std::make_heap(matches.begin(), matches.end(), heap_order);

    auto ts_stmt = conn.cached("SELECT ts, room, sender, kinds FROM message WHERE id = ?");
    if (!ts_stmt) return fail(ts_stmt.error());
    // The best `wanted` exact scores so far, worst on top.
    std::vector<std::pair<double, std::int64_t>> best;
    const auto worse = [](const auto& a, const auto& b) { return a.first < b.first; };
    for (auto end = matches.end(); end != matches.begin(); --end) {
        std::pop_heap(matches.begin(), end, heap_order);
        const auto [bm25, id] = *(end - 1);
        if (wanted == 0) break;
        if (best.size() == wanted && bm25 / least_divisor > best.front().first) break;
        std::int64_t ts = 0;
        if (known) {
            ts = known->ts.at(id);
        } else {
            ts_stmt->bind(1, id);
            auto row = ts_stmt->step();
            if (!row) return fail(row.error());
            const bool passes = *row && filter.passes(*ts_stmt);
            if (passes) ts = ts_stmt->column_int(0);
            ts_stmt->reset();
            if (!passes) continue;
        }
        // A sender's clock ahead of ours makes a message no newer than now.
        const double score = bm25 / (1.0 + static_cast<double>(std::max<std::int64_t>(now - ts, 0)) / kYearMs);
        if (best.size() < wanted) {
            best.emplace_back(score, id);
            std::push_heap(best.begin(), best.end(), worse);
        } else if (score < best.front().first) {
            std::pop_heap(best.begin(), best.end(), worse);
            best.back() = {score, id};
            std::push_heap(best.begin(), best.end(), worse);
        }
    }
    std::sort_heap(best.begin(), best.end(), worse);
    std::vector<std::int64_t> ids;
    ids.reserve(best.size());
    for (const auto& [score, id] : best) ids.push_back(id);
    return std::optional<std::vector<std::int64_t>>(std::move(ids));
}

}  // namespace

std::vector<TermEntry> word_variants(const IndexState& state, std::string_view word) {
    const auto exact = state.term_by_word.find(word);
    if (utf8::char_count(word) < 2) {
        if (exact == state.term_by_word.end()) return {};
        return {state.terms[exact->second]};
    }
    const std::string stem = stem_word(word);
    auto out = ranked(state,
                      with_prefix(state, stem, [&](const std::string& w) { return is_stem_variant(w, word, stem); }),
                      kMaxCandidates);
    if (exact != state.term_by_word.end()) out.insert(out.begin(), state.terms[exact->second]);
    return out;
}

std::vector<TermEntry> term_candidates(const IndexState& state, const QueryWord& w) {
    const std::size_t n = utf8::char_count(w.word);
    if (n < 2) return word_variants(state, w.word);
    if (!w.prefix) {
        auto variants = word_variants(state, w.word);
        if (!variants.empty()) return variants;
    }
    auto prefixed = ranked(state, with_prefix(state, w.word, [](const std::string&) { return true; }), kMaxCandidates);
    if (n == 2 || !prefixed.empty()) return prefixed;
    return ranked(state, containing(state, w.word), kMaxCandidates);
}

std::optional<std::pair<std::vector<TermEntry>, std::string>> layout_fallback(const IndexState& state,
                                                                              const QueryWord& w) {
    if (auto retyped = retype_keyboard_layout(unicode::to_lower(w.raw))) {
        auto folded = tokenize_text(*retyped, 1);
        if (!folded.empty()) {
            const std::string& r = folded.front().word;
            auto candidates = term_candidates(state, QueryWord{r, r, false});
            if (!candidates.empty()) return std::pair{std::move(candidates), r};
        }
    }
    const std::u32string chars = utf8::decode(w.word);
    if (chars.size() > 3) {
        const std::size_t bound = chars.size() <= 7 ? 1 : 2;
        std::string first;
        utf8::append(first, chars.front());
        auto candidates = ranked(state,
                                 with_prefix(state, first,
                                             [&](const std::string& e) {
                                                 // Lengths further apart than the bound cannot be within it.
                                                 const std::size_t n = utf8::char_count(e);
                                                 const std::size_t gap = n > chars.size() ? n - chars.size()
                                                                                          : chars.size() - n;
                                                 return gap <= bound && is_typo_variant(e, chars, bound);
                                             }),
                                 kMaxTypoCandidates);
        if (!candidates.empty()) {
            std::string shown = candidates.front().word;
            return std::pair{std::move(candidates), std::move(shown)};
        }
    }
    return std::nullopt;
}

std::string fts_or_group(const std::vector<TermEntry>& candidates) {
    std::string out = "(";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i) out += " OR ";
        out += fts_quoted(candidates[i].token);
    }
    return out + ")";
}

std::optional<std::string> phrase_word_token(const IndexState& state, std::string_view word) {
    const auto it = state.term_by_word.find(word);
    if (it == state.term_by_word.end()) return std::nullopt;
    return state.terms[it->second].token;
}

bool sender_matches(const std::vector<std::string>& folded_operands, const StoredSender& sender) {
    const std::string haystack = join_folded_words(sender.name + " " + sender.id, 64);
    return std::any_of(folded_operands.begin(), folded_operands.end(),
                       [&](const std::string& op) { return haystack.find(op) != std::string::npos; });
}

bool room_name_matches(const std::vector<std::string>& operands, std::string_view room_name) {
    const std::string name = unicode::to_lower(room_name);
    return std::any_of(operands.begin(), operands.end(),
                       [&](const std::string& op) { return name.find(unicode::to_lower(op)) != std::string::npos; });
}

std::vector<SnippetPart> build_snippet(std::string_view text, const std::set<std::string>& highlight_words) {
    // Lines joined with single spaces; a final line feed adds no empty line.
    std::string source;
    source.reserve(text.size());
    std::size_t line_start = 0;
    bool first_line = true;
    while (line_start < text.size()) {
        const std::size_t nl = text.find('\n', line_start);
        std::string_view line = text.substr(line_start,
                                            nl == std::string_view::npos ? std::string_view::npos : nl - line_start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!first_line) source.push_back(' ');
        source.append(line);
        first_line = false;
        if (nl == std::string_view::npos) break;
        line_start = nl + 1;
    }

    std::vector<std::pair<std::size_t, std::size_t>> matches;
    if (!highlight_words.empty())
        for (const auto& token : tokenize_text(source, 6000))
            if (highlight_words.contains(token.word)) matches.emplace_back(token.start, token.end);

    // Byte offset of every character start, plus the end.
    std::vector<std::size_t> offsets;
    offsets.reserve(source.size() + 1);
    for (std::size_t i = 0; i < source.size(); ++i)
        if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) offsets.push_back(i);
    offsets.push_back(source.size());
    auto char_index = [&](std::size_t byte) {
        return static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), byte) - offsets.begin());
    };
    const std::size_t total_chars = offsets.size() - 1;

    std::size_t start = 0;
    if (!matches.empty()) {
        const std::size_t p = matches.front().first;
        const std::size_t p_char = char_index(p);
        if (p_char > kSnippetLead) {
            start = offsets[p_char - kSnippetBack];
            const std::size_t space = source.find(' ', start);
            if (space != std::string::npos && space < p) start = space + 1;
        }
    }
    const std::size_t end_char = std::min(char_index(start) + kSnippetLength, total_chars);
    const std::size_t end = offsets[end_char];

    std::vector<SnippetPart> parts;
    if (start > 0) parts.push_back({std::string(kEllipsis), false});
    std::size_t cursor = start;
    for (const auto& [m_start, m_end] : matches) {
        if (m_start < cursor || m_end > end) continue;
        if (m_start > cursor) parts.push_back({source.substr(cursor, m_start - cursor), false});
        parts.push_back({source.substr(m_start, m_end - m_start), true});
        cursor = m_end;
    }
    if (end > cursor) parts.push_back({source.substr(cursor, end - cursor), false});
    if (end < source.size()) parts.push_back({std::string(kEllipsis), false});
    return parts;
}

Result<SearchPage> run_query(const SearchIndex& index, IndexState& state, const SearchRequest& request,
                             std::optional<std::int64_t> now_ms, const QueryTuning& tuning) {
    if (!state.conn) return fail("нет базы");
    const SearchQuery& q = request.query;
    if (!q.refused_operators.empty()) return SearchPage{};
    std::vector<std::string> match_parts;
    std::set<std::string> highlight_words;
    std::vector<std::string> corrections;

    // About how many full-text entries the match reads at most: each part's words summed, the
    // least of the parts (they are joined by AND). It chooses a plan, never the rows.
    std::int64_t match_entries = std::numeric_limits<std::int64_t>::max();
    // About which share of all messages the match holds, its parts taken as independent.
    double match_share = 1;
    const auto entries_of = [&](const std::vector<TermEntry>& group) {
        std::int64_t sum = 0;
        for (const auto& e : group) sum += std::max<std::int64_t>(e.frequency, 0);
        match_entries = std::min(match_entries, sum);
        match_share *= state.message_total == 0
                           ? 0.0
                           : std::min(1.0, static_cast<double>(sum) / static_cast<double>(state.message_total));
    };
    TokenTest token_test;
    for (const auto& w : q.words) {
        auto group = term_candidates(state, w);
        if (group.empty()) {
            auto fallback = layout_fallback(state, w);
            if (!fallback) return SearchPage{};
            corrections.push_back(std::move(fallback->second));
            group = std::move(fallback->first);
        }
        for (const auto& e : group) highlight_words.insert(e.word);
        entries_of(group);
        token_test.add_any(group);
        match_parts.push_back(fts_or_group(group));
    }
    for (const auto& phrase : q.phrases) {
        std::vector<std::string> tokens;
        for (const auto& word : phrase) {
            auto token = phrase_word_token(state, word);
            if (!token) break;
            tokens.push_back(std::move(*token));
        }
        if (tokens.size() == phrase.size()) {
            highlight_words.insert(phrase.begin(), phrase.end());
            for (const auto& word : phrase) entries_of({state.terms[state.term_by_word.find(word)->second]});
            token_test.add_phrase(tokens);
            std::string part = "\"";
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                if (i) part += " ";
                part += tokens[i];
            }
            match_parts.push_back(part + "\"");
            continue;
        }
        const auto typed = q.layout_words.find(phrase);
        if (typed == q.layout_words.end()) return SearchPage{};
        auto fallback = layout_fallback(state, QueryWord{typed->second, typed->second, false});
        if (!fallback) return SearchPage{};
        corrections.push_back(std::move(fallback->second));
        for (const auto& e : fallback->first) highlight_words.insert(e.word);
        entries_of(fallback->first);
        token_test.add_any(fallback->first);
        match_parts.push_back(fts_or_group(fallback->first));
    }
    std::string match;
    for (std::size_t i = 0; i < match_parts.size(); ++i) {
        if (i) match += " AND ";
        match += match_parts[i];
    }

    std::vector<std::string> conditions;
    std::vector<Value> values;
    RowFilter filter;
    std::vector<Value> sender_ids;
    std::string sender_list;
    std::size_t sender_condition = 0;
    if (!match.empty()) {
        conditions.push_back("message_fts MATCH ?");
        values.emplace_back(match);
    }
    if (request.room_ids) {
        if (request.room_ids->empty()) return SearchPage{};
        std::string cond = "m.room IN (";
        for (std::size_t i = 0; i < request.room_ids->size(); ++i) {
            cond += i ? ",?" : "?";
            const IndexId room = index.index_id((*request.room_ids)[i]);
            values.emplace_back(blob(room));
            if (!filter.rooms) filter.rooms.emplace();
            filter.rooms->insert(room);
        }
        conditions.push_back(cond + ")");
    }
    if (!q.sender_filters.empty()) {
        std::vector<std::string> folded;
        for (const auto& op : q.sender_filters) folded.push_back(join_folded_words(op, kMaxQueryWords));
        std::string list;
        for (const auto& [id, sender] : state.senders) {
            if (!sender_matches(folded, sender)) continue;
            list += list.empty() ? "?" : ",?";
            values.emplace_back(blob(id));
            sender_ids.emplace_back(blob(id));
            if (!filter.senders) filter.senders.emplace();
            filter.senders->insert(id);
        }
        if (list.empty()) return SearchPage{};
        sender_list = "(" + list + ")";
        sender_condition = conditions.size();
        // The unary plus keeps the planner off the sender index: whether to walk it is decided below.
        conditions.push_back("+m.sender IN " + sender_list);
    }
    if (request.kinds != 0) {
        conditions.push_back("m.kinds & ? != 0");
        filter.kinds = request.kinds;
        values.emplace_back(static_cast<std::int64_t>(request.kinds));
    }
    if (q.before) {
        conditions.push_back("m.ts < ?");
        filter.before = q.before;
        values.emplace_back(*q.before);
    }
    if (q.after) {
        conditions.push_back("m.ts >= ?");
        filter.after = q.after;
        values.emplace_back(*q.after);
    }
    for (const auto& item : q.excluded) {
        std::string expr;
        std::vector<std::string> tokens;
        for (const auto& word : item)
            for (auto& e : word_variants(state, word)) {
                if (!expr.empty()) expr += " OR ";
                expr += fts_quoted(e.token);
                tokens.push_back(std::move(e.token));
            }
        if (expr.empty()) continue;
        if (!match.empty()) {
            // Inside the full-text expression the exclusion costs one pass over both lists
            // instead of a set of every excluded row per statement.
            match = "(" + match + ") NOT (" + expr + ")";
            values.front() = match;
            for (const auto& token : tokens) token_test.add_excluded(token);
            continue;
        }
        conditions.push_back("m.id NOT IN (SELECT rowid FROM message_fts WHERE message_fts MATCH ?)");
        values.emplace_back(std::move(expr));
    }
    if (conditions.empty()) return SearchPage{};

    auto joined = [](const std::vector<std::string>& parts) {
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) out += " AND ";
            out += parts[i];
        }
        return out;
    };
    const std::string source = match.empty() ? "message m" : "message_fts JOIN message m ON m.id = message_fts.rowid";
    const std::string tail = " FROM " + source + " WHERE " + joined(conditions);
    std::string order = "m.ts DESC, m.id DESC";
    const std::int64_t relevance_now = now_ms.value_or(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    if (!match.empty() && request.by_relevance)
        order = "bm25(message_fts) / (1.0 + max(0, " + std::to_string(relevance_now) + " - m.ts) / 31536000000.0)";

    SearchPage page;
    // The full-text matches alone are counted once; when the match is the only condition that
    // count is the total, and it also chooses the plan of a newest-first page below.
    std::optional<std::uint64_t> matched;
    const bool match_only = !match.empty() && conditions.size() == 1;
    const bool one_room = request.room_ids && request.room_ids->size() == 1;
    // A time range or one room that the count below can walk on the time index.
    const bool narrowed = q.before || q.after || one_room;
    const bool may_walk_senders = filter.senders && tuning.sender_walk != SenderWalk::never;
    if (!match.empty() &&
        (!request.by_relevance || (request.offset == 0 && (match_only || narrowed)) || may_walk_senders)) {
        std::uint64_t cap = std::max(tuning.time_walk_above, kTotalCap);
        if (may_walk_senders) cap = std::max(cap, kSenderWalkMost / kSenderWalkRatio);
        auto counted = fts_match_count(*state.conn, match, cap + 1);
        if (!counted) return fail(counted.error());
        matched = *counted;
    }
    const std::uint64_t wanted = request.limit > std::numeric_limits<std::uint64_t>::max() - request.offset
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : request.offset + request.limit;

    // A sender filter tested on the matches reads the row of every match, and without a match
    // the time index walks past the other senders' rows. The sender index instead lists only the
    // chosen senders' messages, from its own pages. Walked when the counts make it the cheaper:
    // about kSenderWalkRatio of its entries cost what one row read does.
    bool by_sender = false;
    if (may_walk_senders) {
        std::uint64_t budget = kSenderWalkMost;
        if (tuning.sender_walk == SenderWalk::by_counts) {
            if (!match.empty()) {
                budget = std::min(*matched * kSenderWalkRatio, kSenderWalkMost);
            } else {
                // The time walk reads about wanted * total / rows rows before its page is full.
                const double total = static_cast<double>(state.message_total);
                const double rows = std::sqrt(static_cast<double>(kSenderWalkRatio) *
                                              static_cast<double>(std::min<std::uint64_t>(wanted, kTotalCap)) * total);
                budget = std::min(static_cast<std::uint64_t>(rows), kSenderWalkMost);
            }
        }
        auto stmt = state.conn->prepare(
            "SELECT count(*) FROM (SELECT 1 FROM message INDEXED BY message_sender_ts "
            "WHERE sender IN " +
            sender_list + " LIMIT ?)");
        if (!stmt) return fail(stmt.error());
        bind_all(*stmt, sender_ids);
        stmt->bind(static_cast<int>(sender_ids.size()) + 1, clamp_i64(budget + 1));
        auto row = stmt->step();
        if (!row) return fail(row.error());
        const auto rows = *row ? static_cast<std::uint64_t>(std::max<std::int64_t>(stmt->column_int(0), 0)) : 0;
        by_sender = tuning.sender_walk == SenderWalk::always || rows <= budget;
    }
    std::string sender_tail;
    if (by_sender) {
        std::vector<std::string> walked = conditions;
        if (!match.empty()) walked.front() = "m.id IN (SELECT rowid FROM message_fts WHERE message_fts MATCH ?)";
        walked[sender_condition] = "m.sender IN " + sender_list;
        sender_tail = " FROM message m INDEXED BY message_sender_ts WHERE " + joined(walked);
    }
    // Every row that passes, newest first, in one walk: the total, a newest-first page and the
    // candidates of a relevance page all come from it, so the match set is built once.
    std::vector<std::pair<std::int64_t, std::int64_t>> sender_rows;  // (id, ts)
    if (by_sender) {
        auto stmt = state.conn->prepare("SELECT m.id, m.ts" + sender_tail + " ORDER BY m.ts DESC, m.id DESC");
        if (!stmt) return fail(stmt.error());
        bind_all(*stmt, values);
        while (true) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            sender_rows.emplace_back(stmt->column_int(0), stmt->column_int(1));
        }
    }
    // Many matches, newest first or counted within a time range or one room: the time index is
    // walked (in that range or room) instead of reading the row of every match.
    const bool walk_time = !by_sender && matched && *matched > tuning.time_walk_above &&
                           (!request.by_relevance || narrowed);
    const char* time_index = one_room ? "message_room_ts" : "message_ts";
    Result<std::optional<std::vector<std::int64_t>>> newest = std::optional<std::vector<std::int64_t>>{};
    bool walked_in_chunks = false;  // tried, whether or not it fell back
    auto walk_newest = [&](std::uint64_t rows) {
        walked_in_chunks = true;
        if (tuning.walk_chunk_ranges == 0) return Result<std::optional<std::vector<std::int64_t>>>(std::nullopt);
        const std::vector<std::string> rest(conditions.begin() + 1, conditions.end());
        const std::string walk_sql = std::string("SELECT m.id FROM message m INDEXED BY ") + time_index +
                                     (rest.empty() ? "" : " WHERE " + joined(rest)) + " ORDER BY m.ts DESC, m.id DESC";
        const std::vector<Value> rest_values(values.begin() + 1, values.end());
        // A match that many rows near the top hold is found sooner by reading those rows' tokens
        // than by asking the full-text index about id ranges the newest rows are scattered over,
        // or by collecting its many entries.
        const double expected_rows = match_share > 0 ? static_cast<double>(rows) / match_share : 0;
        const bool test = token_test.usable() && match_share > 0 &&
                          expected_rows <= static_cast<double>(tuning.walk_token_rows) &&
                          expected_rows * static_cast<double>(tuning.walk_token_ratio) <=
                              static_cast<double>(match_entries);
        return walk_in_chunks(*state.conn, walk_sql, rest_values, match, rows, match_entries > tuning.walk_join_above,
                              test ? &token_test : nullptr, tuning.walk_token_most, tuning);
    };
    const bool count_by_walk = request.offset == 0 && !match_only && walk_time && narrowed;
    if (count_by_walk) newest = walk_newest(kTotalCap + 1);
    if (!newest) return fail(newest.error());
    if (request.offset == 0 && match_only) {
        page.total = std::min(*matched, kTotalCap);
        page.total_capped = *matched > kTotalCap;
    } else if (request.offset == 0 && by_sender) {
        page.total = std::min<std::uint64_t>(sender_rows.size(), kTotalCap);
        page.total_capped = sender_rows.size() > kTotalCap;
    } else if (count_by_walk && *newest) {
        // One walk counts and, newest first, also gives the first page's rows.
        page.total = std::min<std::uint64_t>((*newest)->size(), kTotalCap);
        page.total_capped = (*newest)->size() > kTotalCap;
    } else if (request.offset == 0) {
        // Many matches narrowed by a time range or to one room: the time index walks only that
        // range or room and tests membership in the match set, where joining the matches would
        // read the row of every match outside it. Both count the same rows.
        std::string count_tail = tail;
        if (walk_time && narrowed) {
            std::vector<std::string> walked = conditions;
            walked.front() = "m.id IN (SELECT rowid FROM message_fts WHERE message_fts MATCH ?)";
            count_tail = std::string(" FROM message m INDEXED BY ") + time_index + " WHERE " + joined(walked);
        }
        auto stmt = state.conn->prepare("SELECT count(*) FROM (SELECT 1" + count_tail + " LIMIT " +
                                        std::to_string(kTotalCap + 1) + ")");
        if (!stmt) return fail(stmt.error());
        bind_all(*stmt, values);
        auto row = stmt->step();
        if (!row) return fail(row.error());
        const auto count = *row ? static_cast<std::uint64_t>(std::max<std::int64_t>(stmt->column_int(0), 0)) : 0;
        page.total = std::min(count, kTotalCap);
        page.total_capped = count > kTotalCap;
    }

    // Newest first over many matches: sorting every match would read each one's row from the big
    // message table. Walking the time index instead and testing membership in the match set reads
    // only the rows up to the page end. Both forms give the same rows in the same total order.
    std::string page_sql = "SELECT m.ts, m.kinds, m.payload" + tail + " ORDER BY " + order + " LIMIT ? OFFSET ?";
    std::optional<std::vector<std::int64_t>> ranked_ids;
    if (walk_time && !request.by_relevance) {
        if (!walked_in_chunks) {
            newest = walk_newest(wanted);
            if (!newest) return fail(newest.error());
        }
        if (*newest) {
            ranked_ids = std::move(**newest);
            if (ranked_ids->size() > wanted) ranked_ids->resize(static_cast<std::size_t>(wanted));
        }
    }
    if (walk_time && !request.by_relevance && !ranked_ids) {
        conditions.front() = "m.id IN (SELECT rowid FROM message_fts WHERE message_fts MATCH ?)";
        page_sql = std::string("SELECT m.ts, m.kinds, m.payload FROM message m INDEXED BY ") + time_index + " WHERE " +
                   joined(conditions) + " ORDER BY m.ts DESC, m.id DESC LIMIT ? OFFSET ?";
    }
    std::uint64_t read = 0;
    // One row of the page: ts, kinds, payload.
    auto take_row = [&](const sql::Statement& row) {
        ++read;
        auto plain = index.decrypt_record(row.column_blob(2));
        if (!plain) return;
        auto message = read_stored_message(
            std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        if (!message) return;
        SearchHit hit;
        hit.snippet = build_snippet(message->text, highlight_words);
        hit.stored_message = std::move(*message);
        hit.ts = row.column_int(0);
        hit.kinds = static_cast<std::uint32_t>(row.column_int(1));
        page.hits.push_back(std::move(hit));
    };
    if (by_sender && (match.empty() || !request.by_relevance)) {
        ranked_ids.emplace();
        const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, sender_rows.size()));
        for (std::size_t i = 0; i < end; ++i) ranked_ids->push_back(sender_rows[i].first);
    }
    // Exclusions are part of the match whenever there is one, so the filter holds every other condition.
    if (!match.empty() && request.by_relevance && tuning.bounded_relevance) {
        if (wanted > 0) {
            // Walking the sender index gives every row that passes the filter, with its time.
            std::optional<KnownRows> known;
            if (by_sender) {
                known.emplace();
                known->ts.insert(sender_rows.begin(), sender_rows.end());
                // The same filter without the match, which the scoring statement is itself.
                std::vector<std::string> filtered(conditions.begin() + 1, conditions.end());
                filtered[sender_condition - 1] = "m.sender IN " + sender_list;
                known->ids_sql = "SELECT m.id FROM message m INDEXED BY message_sender_ts WHERE " + joined(filtered);
                known->values.assign(values.begin() + 1, values.end());
            }
            auto ids = bounded_relevance_ids(*state.conn, match, relevance_now, wanted, filter,
                                             known ? &*known : nullptr);
            if (!ids) return fail(ids.error());
            ranked_ids = std::move(*ids);
        }
    }
    if (ranked_ids) {
        auto stmt = state.conn->cached("SELECT ts, kinds, payload FROM message WHERE id = ?");
        if (!stmt) return fail(stmt.error());
        for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(request.offset, ranked_ids->size()));
             i < ranked_ids->size(); ++i) {
            stmt->bind(1, (*ranked_ids)[i]);
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (*row) take_row(*stmt);
            stmt->reset();
        }
    } else {
        auto stmt = state.conn->prepare(page_sql);
        if (!stmt) return fail(stmt.error());
        values.emplace_back(clamp_i64(request.limit));
        values.emplace_back(clamp_i64(request.offset));
        bind_all(*stmt, values);
        while (true) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            take_row(*stmt);
        }
    }
    if (read == request.limit) page.next_offset = request.offset + read;
    if (!corrections.empty() && !page.hits.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < corrections.size(); ++i) {
            if (i) joined += ", ";
            joined += corrections[i];
        }
        page.correction = std::move(joined);
    }
    return page;
}

SearchPage search(SearchIndex& index, const SearchRequest& request) {
    return index.with_state([&](IndexState& state) {
        if (!state.conn) return SearchPage{};
        auto page = run_query(index, state, request);
        if (!page) {
            index_log()->warn("поиск: запрос не выполнен: {}", page.error().display());
            return SearchPage{};
        }
        return std::move(*page);
    });
}

SearchPage search_blocking(SearchRequest request, std::shared_ptr<SearchIndex> index) {
    if (!index) return {};
    return search(*index, request);
}

}  // namespace kivo::search
