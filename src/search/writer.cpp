#include "search/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <unordered_map>

#include "core/unicode.h"
#include "search/log.h"
#include "search/text.h"

namespace kivo::search {
namespace {

constexpr std::size_t kMaxWordsPerMessage = 6000;
// Distinct terms whose raised frequency may wait in memory before a crawled batch writes them all.
constexpr std::size_t kPendingTermsFlush = 200'000;

// The message upsert for `rows` rows at once. One statement per batch instead of one per message:
// every statement that fires the full-text triggers opens a savepoint, and the full-text table
// writes out what it holds in memory at each savepoint, so per-message statements would turn
// every message into a full-text segment of its own (and merge them again later).
std::string upsert_messages_sql(std::size_t rows) {
    std::string sql = "INSERT INTO message(event, room, sender, ts, kinds, digest, tokens, payload) VALUES ";
    for (std::size_t i = 0; i < rows; ++i) sql += i ? ", (?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?)";
    sql +=
        "\n                ON CONFLICT(event) DO UPDATE SET sender = excluded.sender, ts = excluded.ts, kinds = excluded.kinds,\n"
        "                    digest = excluded.digest, tokens = excluded.tokens, payload = excluded.payload";
    return sql;
}
// Rows per upsert statement, well inside SQLite's limit on bound values.
constexpr std::size_t kRowsPerUpsert = 256;
// Statements of up to this many rows (a crawled page, live batches) are compiled once per
// connection; compiling a page's statement anew took about 4% of a crawled batch's time.
constexpr std::size_t kCachedUpsertRows = 128;

// The statement's text for `rows` rows, built once and kept, so the connection's cache (keyed by
// the text's address) can hold it.
const char* cached_upsert_sql(std::size_t rows) {
    static const std::array<std::string, kCachedUpsertRows + 1> texts = [] {
        std::array<std::string, kCachedUpsertRows + 1> out;
        for (std::size_t i = 1; i <= kCachedUpsertRows; ++i) out[i] = upsert_messages_sql(i);
        return out;
    }();
    return texts[rows].c_str();
}

struct MessageRow {
    IndexId event;
    IndexId room;
    IndexId sender;
    std::int64_t ts;
    std::int64_t kinds;
    Digest digest;
    std::string tokens;
    std::vector<std::uint8_t> payload;
};

Result<void> upsert_messages(sql::Connection& conn, const std::vector<MessageRow>& rows) {
    for (std::size_t first = 0; first < rows.size(); first += kRowsPerUpsert) {
        const std::size_t count = std::min(kRowsPerUpsert, rows.size() - first);
        auto stmt = count <= kCachedUpsertRows ? conn.cached(cached_upsert_sql(count))
                                               : conn.prepare(upsert_messages_sql(count));
        if (!stmt) return fail(stmt.error());
        for (std::size_t i = 0; i < count; ++i) {
            const MessageRow& row = rows[first + i];
            const int at = static_cast<int>(i * 8);
            stmt->bind(at + 1, row.event)
                .bind(at + 2, row.room)
                .bind(at + 3, row.sender)
                .bind(at + 4, row.ts)
                .bind(at + 5, row.kinds)
                .bind(at + 6, row.digest)
                .bind(at + 7, std::string_view(row.tokens))
                .bind(at + 8, row.payload);
        }
        auto done = stmt->step();
        stmt->reset();
        if (!done) return fail(done.error());
    }
    return {};
}

bool has_link(std::string_view body) {
    const std::string lower = unicode::to_lower(body);
    return lower.find("https://") != std::string::npos || lower.find("http://") != std::string::npos ||
           lower.find("www.") != std::string::npos;
}

// What a batch changed in memory, so a rolled-back batch leaves the tables equal to the disk.
struct Undo {
    std::size_t terms_before = 0;
    std::vector<std::pair<std::size_t, std::int64_t>> raised;
    std::vector<std::pair<IndexId, std::optional<StoredSender>>> senders;
    std::uint64_t message_total = 0;

    void restore(IndexState& state) {
        for (auto it = raised.rbegin(); it != raised.rend(); ++it) {
            if (it->first < terms_before) state.terms[it->first].frequency -= it->second;
            auto pending = state.pending_frequency.find(it->first);
            if (pending != state.pending_frequency.end()) {
                pending->second -= it->second;
                if (pending->second == 0) state.pending_frequency.erase(pending);
            }
        }
        for (std::size_t i = terms_before; i < state.terms.size(); ++i) {
            state.term_lookup.erase(state.terms[i].word);
            state.term_by_word.erase(state.terms[i].word);
        }
        state.terms.resize(terms_before);
        state.term_words.invalidate();
        for (auto it = senders.rbegin(); it != senders.rend(); ++it) {
            if (it->second) state.senders[it->first] = *it->second;
            else state.senders.erase(it->first);
        }
        state.message_total = message_total;
    }
};

Result<void> write_steps(SearchIndex& index, IndexState& state, const IndexBatch& batch, WriteMode mode, Undo& undo,
                         bool& wrote_frequencies) {
    sql::Connection& conn = *state.conn;
    std::unordered_map<std::size_t, std::int64_t> counts;
    std::vector<MessageRow> rows;
    // Events of this batch not yet in the table (written together at the end): their digest.
    std::map<IndexId, Digest> in_batch;
    for (const auto& doc : batch.documents) {
        const IndexId event = index.index_id(doc.event_id);
        const Digest digest = index.digest(doc.text, doc.sender_name, doc.kinds);
        bool existed = false;
        if (auto earlier = in_batch.find(event); earlier != in_batch.end()) {
            if (earlier->second == digest) continue;
            existed = true;
        } else {
            auto stmt = conn.cached("SELECT digest FROM message WHERE event = ?");
            if (!stmt) return fail(stmt.error());
            stmt->bind(1, event);
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (*row) {
                existed = true;
                const auto stored = stmt->column_blob(0);
                if (stmt->column_type(0) == SQLITE_BLOB && stored.size() == digest.size() &&
                    std::memcmp(stored.data(), digest.data(), digest.size()) == 0)
                    continue;
            }
        }
        std::string tokens;
        for (const auto& word : tokenize_text(doc.text, kMaxWordsPerMessage)) {
            std::size_t position;
            if (auto it = state.term_lookup.find(word.word); it != state.term_lookup.end()) {
                position = it->second;
            } else {
                // Its row is written once the batch's count is known (below).
                position = state.terms.size();
                state.terms.push_back({word.word, index.word_token(word.word), 0});
                const auto added = state.term_by_word.emplace(word.word, position).first;
                state.term_lookup.emplace(added->first, position);
            }
            ++counts[position];
            if (!tokens.empty()) tokens.push_back(' ');
            tokens += state.terms[position].token;
        }

        const IndexId sender = index.index_id(doc.sender_id);
        auto known = state.senders.find(sender);
        if (known == state.senders.end() || known->second.name != doc.sender_name) {
            const StoredSender record{doc.sender_id, doc.sender_name};
            auto sealed = index.encrypt_record(as_bytes(to_json(record)));
            if (!sealed) return fail(sealed.error());
            auto stmt = conn.cached("INSERT OR REPLACE INTO sender(id, payload) VALUES (?, ?)");
            if (!stmt) return fail(stmt.error());
            stmt->bind(1, sender).bind(2, *sealed);
            if (auto r = stmt->step(); !r) return fail(r.error());
            undo.senders.emplace_back(
                sender, known == state.senders.end() ? std::nullopt : std::optional<StoredSender>(known->second));
            state.senders[sender] = record;
        }

        const StoredMessage message{doc.room_id, doc.event_id, doc.sender_id, doc.sender_name, doc.text};
        auto payload = index.encrypt_record(as_bytes(to_json(message)));
        if (!payload) return fail(payload.error());
        rows.push_back({event, index.index_id(doc.room_id), sender, doc.ts, static_cast<std::int64_t>(doc.kinds),
                        digest, std::move(tokens), std::move(*payload)});
        in_batch[event] = digest;
        if (!existed) ++state.message_total;
    }
    if (auto r = upsert_messages(conn, rows); !r) return r;

    for (const auto& event_id : batch.redacted) {
        auto stmt = conn.cached("DELETE FROM message WHERE event = ?");
        if (!stmt) return fail(stmt.error());
        const IndexId event = index.index_id(event_id);
        stmt->bind(1, event);
        if (auto r = stmt->step(); !r) return fail(r.error());
        const auto removed = static_cast<std::uint64_t>(std::max<std::int64_t>(conn.changes(), 0));
        state.message_total -= std::min(state.message_total, removed);
    }

    // New words go in with this batch's count, so their rows need no update afterwards; in token
    // order, so the term table is walked front to back. A row with this token exists only when
    // its word no longer decrypted at open: the word is written anew and its count is added.
    std::vector<std::size_t> added;
    for (std::size_t position = undo.terms_before; position < state.terms.size(); ++position) added.push_back(position);
    std::sort(added.begin(), added.end(),
              [&](std::size_t a, std::size_t b) { return state.terms[a].token < state.terms[b].token; });
    for (const std::size_t position : added) {
        TermEntry& term = state.terms[position];
        auto sealed = index.encrypt_record(as_bytes(term.word));
        if (!sealed) return fail(sealed.error());
        auto stmt = conn.cached(
            "INSERT INTO term(token, word, frequency) VALUES (?, ?, ?) "
            "ON CONFLICT(token) DO UPDATE SET word = excluded.word, frequency = frequency + excluded.frequency "
            "RETURNING frequency");
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, std::string_view(term.token)).bind(2, *sealed).bind(3, counts.at(position));
        auto row = stmt->step();
        if (!row) return fail(row.error());
        term.frequency = *row ? stmt->column_int(0) : counts.at(position);
        stmt->reset();
    }
    for (const auto& [position, count] : counts) {
        if (position >= undo.terms_before) continue;
        state.terms[position].frequency += count;
        state.pending_frequency[position] += count;
        undo.raised.emplace_back(position, count);
    }
    if (mode == WriteMode::live || state.pending_frequency.size() >= kPendingTermsFlush) {
        if (auto r = write_frequencies(conn, state); !r) return r;
        wrote_frequencies = true;
    }
    return {};
}

}  // namespace

std::string caption_with_file_name(const std::optional<std::string>& caption, const std::string& file_name) {
    if (caption && !caption->empty() && *caption != file_name) return *caption + " · " + file_name;
    return file_name;
}

IndexBatch build_index_batch(const std::vector<IndexEntry>& entries, const std::string& room_id) {
    IndexBatch batch;
    for (const auto& entry : entries) {
        if (!entry.event_id) continue;
        std::string text;
        std::uint32_t kinds = 0;
        switch (entry.content) {
            case EntryContent::text:
                text = entry.body;
                kinds = has_link(entry.body) ? (kind::text | kind::link) : kind::text;
                break;
            case EntryContent::image: kinds = kind::image; break;
            case EntryContent::video: kinds = kind::video; break;
            case EntryContent::file: kinds = kind::file; break;
            case EntryContent::audio: kinds = kind::audio; break;
            case EntryContent::location:
            case EntryContent::poll:
                text = entry.body;
                kinds = kind::text;
                break;
            case EntryContent::live_location:
                text = std::string(kLiveLocationText);
                kinds = kind::text;
                break;
            case EntryContent::redacted: batch.redacted.push_back(*entry.event_id); continue;
            case EntryContent::undecryptable: ++batch.undecrypted; continue;
            case EntryContent::sticker:
            case EntryContent::unsupported: continue;
        }
        if (kinds & (kind::image | kind::video | kind::file | kind::audio))
            text = caption_with_file_name(entry.caption, entry.file_name);
        batch.documents.push_back(
            {*entry.event_id, room_id, entry.sender_id, entry.sender_name, std::move(text), entry.ts, kinds});
    }
    return batch;
}

// A failed merge is logged and undone alone; the batch is committed all the same.
void merge_within(sql::Connection& conn) {
    if (auto r = conn.exec("SAVEPOINT merge"); !r) {
        index_log()->warn("поиск: слияние индекса не удалось: {}", r.error().display());
        return;
    }
    if (auto r = merge_step(conn); !r) {
        index_log()->warn("поиск: слияние индекса не удалось: {}", r.error().display());
        (void)conn.exec("ROLLBACK TO merge");
    }
    (void)conn.exec("RELEASE merge");
}

Result<void> write_batch(SearchIndex& index, IndexState& state, const IndexBatch& batch, WriteMode mode, bool merge) {
    sql::Connection& conn = *state.conn;
    if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return r;
    Undo undo;
    undo.terms_before = state.terms.size();
    undo.message_total = state.message_total;
    bool wrote_frequencies = false;
    auto result = write_steps(index, state, batch, mode, undo, wrote_frequencies);
    if (result && merge) merge_within(conn);
    if (result) result = conn.exec("COMMIT");
    if (!result) {
        if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
        undo.restore(state);
        return result;
    }
    if (wrote_frequencies) state.pending_frequency.clear();
    return result;
}

Result<std::optional<FtsShape>> fts_shape(sql::Connection& conn) {
    // The structure record: a 4-byte cookie, an optional 4-byte version mark, then the number of
    // levels and the number of segments as varints.
    auto stmt = conn.cached("SELECT block FROM message_fts_data WHERE id = 10");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    std::optional<FtsShape> shape;
    if (*row) {
        const auto data = stmt->column_blob(0);
        std::size_t at = 4;
        constexpr std::array<std::uint8_t, 4> kVersion2 = {0xFF, 0x00, 0x00, 0x01};
        if (data.size() >= at + 4 && std::equal(kVersion2.begin(), kVersion2.end(), data.begin() + 4)) at += 4;
        auto varint = [&]() -> std::optional<std::size_t> {
            std::size_t value = 0;
            for (int i = 0; i < 5 && at < data.size(); ++i) {
                const std::uint8_t byte = data[at++];
                value = (value << 7) | (byte & 0x7F);
                if ((byte & 0x80) == 0) return value;
            }
            return std::nullopt;
        };
        const auto levels = varint();
        const auto segments = varint();
        if (levels && segments) shape = FtsShape{*levels, *segments};
    }
    stmt->reset();
    return shape;
}

Result<void> merge_step(sql::Connection& conn, std::size_t most_segments, int pages) {
    auto shape = fts_shape(conn);
    if (!shape) return fail(shape.error());
    if (!*shape || (*shape)->segments <= most_segments) return {};
    // Levels holding two segments or more are merged. A negative amount (merging across levels,
    // as "optimize" does) is not used: each such step adds a level that is never taken away, and
    // a structure of 2000 levels no longer opens.
    {
        auto stmt = conn.cached("SELECT v FROM message_fts_config WHERE k = 'usermerge'");
        if (!stmt) return fail(stmt.error());
        auto row = stmt->step();
        if (!row) return fail(row.error());
        const bool set = *row && stmt->column_int(0) == kMergeFanIn;
        stmt->reset();
        if (!set) {
            auto put = conn.cached("INSERT INTO message_fts(message_fts, rank) VALUES ('usermerge', ?)");
            if (!put) return fail(put.error());
            put->bind(1, static_cast<std::int64_t>(kMergeFanIn));
            if (auto r = put->exec(); !r) return r;
        }
    }
    auto stmt = conn.cached("INSERT INTO message_fts(message_fts, rank) VALUES ('merge', ?)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, static_cast<std::int64_t>(std::max(pages, 1)));
    return stmt->exec();
}

IndexBatchSummary index_messages(SearchIndex& index, IndexBatch batch,
                                 const std::vector<std::pair<std::string, std::int64_t>>& pairs, WriteMode mode) {
    IndexBatchSummary summary;
    for (const auto& [event_id, ts] : pairs) {
        if (!summary.oldest_ts || ts < *summary.oldest_ts) {
            summary.oldest_ts = ts;
            summary.oldest_event_id = event_id;
        }
        if (!summary.newest_ts || ts > *summary.newest_ts) summary.newest_ts = ts;
    }
    summary.undecrypted = batch.undecrypted;
    summary.documents = batch.documents.size();
    if (batch.documents.empty() && batch.redacted.empty()) return summary;
    index.with_state([&](IndexState& state) {
        if (!state.conn) {
            summary.failure = Error("нет базы");
            return;
        }
        // Each batch adds a segment, and every query word is looked up in every segment: the
        // batch's transaction merges them too.
        if (auto r = write_batch(index, state, batch, mode, true); !r) {
            index_log()->warn("поиск: запись в индекс не удалась: {}", r.error().display());
            summary.failure = std::move(r.error());
        }
    });
    return summary;
}

IndexBatchSummary index_batch(SearchIndex& index, const std::vector<IndexEntry>& entries, const std::string& room_id,
                              WriteMode mode) {
    std::vector<std::pair<std::string, std::int64_t>> pairs;
    for (const auto& entry : entries)
        if (entry.event_id) pairs.emplace_back(*entry.event_id, entry.ts);
    return index_messages(index, build_index_batch(entries, room_id), pairs, mode);
}

void index_live_batch_blocking(SearchIndex& index, const std::vector<IndexEntry>& entries, const std::string& room_id) {
    (void)index_batch(index, entries, room_id);
}

IndexBatchSummary index_crawl_batch_blocking(SearchIndex& index, const std::vector<IndexEntry>& entries,
                                             const std::string& room_id) {
    return index_batch(index, entries, room_id, WriteMode::crawl);
}

}  // namespace kivo::search
