// Search index at scale: a generated corpus of mixed Russian and English chat messages, made of
// real words (see word_corpus.h), is written through the real write path into a file-backed
// index, then a fixed mix of queries drawn from what was indexed is timed.
//
//   search_bench --benchmark_filter=/20000/     (quick check, seconds)
//   search_bench --benchmark_filter=/100000/    (about two minutes)
//   search_bench --benchmark_filter=/1000000/   (many minutes: run it once, in the background)
//
// KIVO_SEARCH_BENCH_KEEP=DIR keeps the written stores in DIR and reuses them on the next run, so
// query timings can be repeated without writing the corpus again (the indexing figures are then
// those of no writing at all; delete DIR when done).
//
// The same corpus is also written, in the same run and with the same batches and pragmas, into a
// plain unencrypted SQLite FTS5 table; every figure is printed beside that baseline as a ratio.
//
// KIVO_SEARCH_BENCH_DUMP=N:DIR[:K] keeps, for bench/search/wal_pages.py, the log of the K batches
// (1 unless given) written after N messages: the log is checkpointed empty before them, the
// database before them is copied to DIR/before, the database and log after them (as the crawler
// writes them) to DIR/crawl, and the first batch written to a copy of DIR/before as a live batch
// to DIR/live.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/sqlite.h"
#include "core/utf8.h"
#include "search/index.h"
#include "search/search.h"
#include "search/writer.h"
#include "word_corpus.h"

namespace {

using namespace kivo::search;
namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1'640'995'200'000;  // 2022-01-01
constexpr std::int64_t kSpan = 3LL * 365 * 86'400'000;
constexpr std::size_t kBatch = 100;  // one crawler page

double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Restarts the peak above from the current resident size, so that each writer's phase has a peak
// of its own (both live in this one process).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// What the corpus holds, kept while it is written: how often each word form came, and some messages
// whole, so that queries are drawn from what was really indexed.
struct Seen {
    std::unordered_map<std::string, std::uint32_t> counts;
    std::vector<std::vector<std::string>> samples;  // the words of every 997th message
};

// Chat messages of real Russian and English words, drawn with a Zipf law.
class Corpus {
public:
    // `size` messages spread over the three years, so that date filters find messages at every size.
    Corpus(std::uint64_t seed, std::int64_t size) : words_(seed), step_(kSpan / std::max<std::int64_t>(size, 1)) {
        for (int i = 0; i < 300; ++i) senders_.push_back("@user" + std::to_string(i) + ":example.org");
        for (int i = 0; i < 60; ++i) rooms_.push_back("!room" + std::to_string(i) + ":example.org");
        // A page is one room's history, written by that room's members (3 to 27 of the 300 people),
        // as the crawler meets it; drawing every message's sender from all 300 scattered the sender
        // index over the whole table at every page.
        for (std::size_t r = 0; r < rooms_.size(); ++r) {
            std::vector<std::size_t> members;
            for (std::size_t k = 0; k < 3 + (r * 7) % 25; ++k) members.push_back((r * 13 + k * 17) % senders_.size());
            members_.push_back(std::move(members));
        }
    }

    IndexEntry message(std::uint64_t n, Seen* seen = nullptr) {
        auto& rng = words_.rng();
        IndexEntry e;
        e.event_id = "$ev" + std::to_string(n) + ":example.org";
        const auto& members = members_[(n / kBatch) % rooms_.size()];
        const std::size_t s = members[rng() % members.size()];
        e.sender_id = senders_[s];
        e.sender_name = (s % 2 ? "Пользователь " : "User ") + std::to_string(s);
        e.ts = kStart + static_cast<std::int64_t>(n) * step_;
        e.content = EntryContent::text;
        const bool russian = rng() % 100 < 65;
        const int count = 3 + static_cast<int>(rng() % 20);
        std::vector<std::string> words;
        for (int i = 0; i < count; ++i) {
            std::string w = words_.word(rng() % 100 < (russian ? 90 : 10));
            if (i) e.body += (rng() % 12 == 0) ? ", " : " ";
            e.body += w;
            if (seen) ++seen->counts[w];
            words.push_back(std::move(w));
        }
        if (rng() % 10 == 0) e.body += " https://example.org/p/" + std::to_string(n);
        if (seen && n % 997 == 0) seen->samples.push_back(std::move(words));
        return e;
    }

    const std::string& room(std::uint64_t n) const { return rooms_[(n / kBatch) % rooms_.size()]; }

private:
    kivo::bench::WordCorpus words_;
    std::int64_t step_;
    std::vector<std::string> senders_, rooms_;
    std::vector<std::vector<std::size_t>> members_;  // each room's people, by their place in senders_
};

// The first `n` characters (not bytes) of a word.
std::string first_chars(const std::string& word, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < word.size(); ++i) kivo::utf8::next(word, pos);
    return word.substr(0, pos);
}

// Bytes written by this process so far: `handed` to write calls (what SQLite writes, page cache
// included), and `storage`, what the kernel had to send on to the disk (a page rewritten while still
// dirty counts once; pages of files deleted before write-back are taken off).
struct Written {
    std::uint64_t handed = 0;
    std::uint64_t storage = 0;
    Written operator-(const Written& o) const { return {handed - o.handed, storage - o.storage}; }
    Written& operator+=(const Written& o) {
        handed += o.handed;
        storage += o.storage;
        return *this;
    }
};
Written bytes_written() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    std::uint64_t storage = 0, cancelled = 0;
    Written out;
    while (io >> key >> value) {
        if (key == "wchar:") out.handed = value;
        else if (key == "write_bytes:") storage = value;
        else if (key == "cancelled_write_bytes:") cancelled = value;
    }
    out.storage = storage > cancelled ? storage - cancelled : 0;
    return out;
}

std::uint64_t file_bytes(const fs::path& db) {
    std::uint64_t total = 0;
    for (const auto& f : {db, fs::path(db.native() + "-wal")}) {
        std::error_code ec;
        const auto n = fs::file_size(f, ec);
        if (!ec) total += n;
    }
    return total;
}

// The baseline: one plain FTS5 table holding the text, with the filter columns beside it.
class PlainTable {
public:
    explicit PlainTable(const fs::path& db) : path_(db) {
        conn_ = std::make_unique<kivo::sql::Connection>(*kivo::sql::Connection::open(db.string()));
        (void)conn_->exec(
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768; "
            "PRAGMA wal_autocheckpoint=32000;");
        (void)conn_->exec(
            "CREATE VIRTUAL TABLE plain USING fts5(body, room UNINDEXED, sender UNINDEXED, ts UNINDEXED)");
    }
    void write(const std::vector<IndexEntry>& page, const std::string& room) {
        (void)conn_->exec("BEGIN IMMEDIATE");
        auto stmt = conn_->cached("INSERT INTO plain(body, room, sender, ts) VALUES (?, ?, ?, ?)");
        for (const auto& e : page) {
            stmt->bind(1, std::string_view(e.body))
                .bind(2, std::string_view(room))
                .bind(3, std::string_view(e.sender_id))
                .bind(4, e.ts);
            (void)stmt->step();
            stmt->reset();
        }
        (void)conn_->exec("COMMIT");
    }
    // The same two statements a result page needs: a capped count, then the page.
    std::size_t query(const std::string& match, const std::string& extra, const std::vector<std::string>& values,
                      bool by_relevance) {
        const std::string where = " FROM plain WHERE plain MATCH ?" + extra;
        auto bind = [&](kivo::sql::Statement& st) {
            st.bind(1, std::string_view(match));
            for (std::size_t i = 0; i < values.size(); ++i)
                st.bind(static_cast<int>(i + 2), std::string_view(values[i]));
        };
        auto count = conn_->prepare("SELECT count(*) FROM (SELECT 1" + where + " LIMIT 1001)");
        if (!count) return 0;
        bind(*count);
        (void)count->step();
        auto page = conn_->prepare("SELECT body, ts" + where + " ORDER BY " + (by_relevance ? "rank" : "ts DESC") +
                                   " LIMIT 40");
        if (!page) return 0;
        bind(*page);
        std::size_t rows = 0;
        while (true) {
            auto row = page->step();
            if (!row || !*row) break;
            benchmark::DoNotOptimize(page->column_text(0));
            ++rows;
        }
        return rows;
    }
    const fs::path& path() const { return path_; }
    void shrink() { (void)conn_->exec("PRAGMA shrink_memory"); }

private:
    fs::path path_;
    std::unique_ptr<kivo::sql::Connection> conn_;
};

struct Built {
    fs::path folder;
    std::shared_ptr<SearchIndex> index;
    std::unique_ptr<PlainTable> plain;
    double seconds = 0, plain_seconds = 0;
    Written written, plain_written;
    double base_mb = 0, peak_mb = 0, plain_peak_mb = 0;  // resident memory: before, and peaks of each writer
    Seen seen;
};

kivo::Result<std::vector<std::uint8_t>> plain_protect(std::span<const std::uint8_t> data, bool) {
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

// Only the writes are timed; generating the corpus is not.
template <class Write>
void write_corpus(std::int64_t size, double& seconds, Written& written, Write write, Seen* seen = nullptr) {
    Corpus corpus(42, size);
    std::vector<IndexEntry> page;
    const Written w0 = bytes_written();
    for (std::int64_t n = 0; n < size; ++n) {
        page.push_back(corpus.message(static_cast<std::uint64_t>(n), seen));
        if (page.size() == kBatch || n + 1 == size) {
            const auto t0 = std::chrono::steady_clock::now();
            write(page, corpus.room(static_cast<std::uint64_t>(n)));
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            page.clear();
        }
    }
    written = bytes_written() - w0;
}

void copy_index(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const char* name : {"index.sqlite", "index.sqlite-wal", "key.bin"})
        if (fs::exists(from / name)) fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing);
}

// See KIVO_SEARCH_BENCH_DUMP above.
struct Dump {
    std::int64_t at = 0;
    std::int64_t batches = 1;
    fs::path dir;

    static std::optional<Dump> from_env() {
        const char* d = std::getenv("KIVO_SEARCH_BENCH_DUMP");
        const char* colon = d ? std::strchr(d, ':') : nullptr;
        if (!colon) return std::nullopt;
        Dump out{std::strtoll(d, nullptr, 10), 1, colon + 1};
        if (const char* more = std::strrchr(colon + 1, ':')) {
            out.batches = std::max(1LL, std::strtoll(more + 1, nullptr, 10));
            out.dir = std::string(colon + 1, more);
        }
        return out;
    }

    // Writes the page; `so_far` messages were written before it.
    void write(SearchIndex& index, const fs::path& folder, const std::vector<IndexEntry>& page, const std::string& room,
               std::int64_t so_far) const {
        if (so_far == at) {
            index.with_state([](IndexState& s) { (void)s.conn->exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
            copy_index(folder, dir / "before");
            copy_index(dir / "before", dir / "live-work");
            {
                auto live = *open_search_index(dir / "live-work", {plain_protect});
                (void)index_batch(*live, page, room, WriteMode::live);
                copy_index(dir / "live-work", dir / "live");
            }
            fs::remove_all(dir / "live-work");
        }
        index_crawl_batch_blocking(index, page, room);
        if (so_far + static_cast<std::int64_t>(page.size()) == at + batches * static_cast<std::int64_t>(kBatch)) {
            copy_index(folder, dir / "crawl");
            std::fprintf(stderr, "dumped %lld batches to %s\n", static_cast<long long>(batches), dir.c_str());
        }
    }
};

Built& built(std::int64_t size) {
    static std::map<std::int64_t, Built> cache;
    auto& b = cache[size];
    if (b.index) return b;
    const char* keep = std::getenv("KIVO_SEARCH_BENCH_KEEP");
    b.folder = keep ? fs::path(keep) / std::to_string(size)
                    : fs::temp_directory_path() /
                          ("kivo-search-bench-" + std::to_string(::getpid()) + "-" + std::to_string(size));
    const fs::path complete = b.folder / "complete";
    if (keep && fs::exists(complete)) {
        // Only what the queries need: the stores as written, and what the corpus holds.
        b.plain = std::make_unique<PlainTable>(b.folder / "plain.sqlite");
        b.index = *open_search_index(b.folder / "search", {plain_protect});
        double unused = 0;
        Written none;
        write_corpus(
            size, unused, none, [](const std::vector<IndexEntry>&, const std::string&) {}, &b.seen);
        b.seconds = b.plain_seconds = 1;
        return b;
    }
    fs::remove_all(b.folder);
    reset_peak_rss();
    b.base_mb = peak_rss_mb();
    b.plain = std::make_unique<PlainTable>((fs::create_directories(b.folder), b.folder / "plain.sqlite"));
    write_corpus(
        size, b.plain_seconds, b.plain_written,
        [&](const std::vector<IndexEntry>& page, const std::string& room) { b.plain->write(page, room); }, &b.seen);
    b.plain_peak_mb = peak_rss_mb();
    b.plain->shrink();  // its page cache is not part of the index's peak memory
    reset_peak_rss();
    b.index = *open_search_index(b.folder / "search", {plain_protect});
    const auto dump = Dump::from_env();
    std::int64_t so_far = 0;
    write_corpus(size, b.seconds, b.written, [&](const std::vector<IndexEntry>& page, const std::string& room) {
        if (dump) dump->write(*b.index, b.folder / "search", page, room, so_far);
        else index_crawl_batch_blocking(*b.index, page, room);
        so_far += static_cast<std::int64_t>(page.size());
    });
    // What still waits in memory is part of the work.
    const Written w0 = bytes_written();
    const auto t0 = std::chrono::steady_clock::now();
    (void)b.index->flush_frequencies();
    b.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    b.written += bytes_written() - w0;
    b.peak_mb = peak_rss_mb();
    if (keep) {
        std::ofstream mark(complete);  // the stores are whole: later runs reuse them
        return b;
    }
    std::atexit([] {
        for (auto& [_, v] : cache) {
            v.index.reset();
            v.plain.reset();
            std::error_code ec;
            fs::remove_all(v.folder, ec);
        }
    });
    return b;
}

void add_written(benchmark::State& state, const Written& ours, const Written& plain) {
    const double mb = 1024.0 * 1024.0;
    const auto ratio = [](std::uint64_t a, std::uint64_t b) {
        return static_cast<double>(a) / static_cast<double>(std::max<std::uint64_t>(b, 1));
    };
    state.counters["written_MB"] = static_cast<double>(ours.handed) / mb;
    state.counters["plain_written_MB"] = static_cast<double>(plain.handed) / mb;
    state.counters["written_ratio"] = ratio(ours.handed, plain.handed);
    state.counters["disk_written_MB"] = static_cast<double>(ours.storage) / mb;
    state.counters["plain_disk_written_MB"] = static_cast<double>(plain.storage) / mb;
    state.counters["disk_written_ratio"] = ratio(ours.storage, plain.storage);
}

// What writing ten crawled pages per transaction would give (not what the crawler does): the same
// corpus, each run of ten pages merged into one batch.
void BM_IndexTenPagesPerTransaction(benchmark::State& state) {
    const auto size = state.range(0);
    const fs::path folder = fs::temp_directory_path() /
                            ("kivo-search-bench-" + std::to_string(::getpid()) + "-merged-" + std::to_string(size));
    fs::remove_all(folder);
    double seconds = 0;
    Written written;
    double peak_mb = 0;
    reset_peak_rss();
    // What this process already holds (the shared index of the other cases among it).
    const double base_mb = peak_rss_mb();
    {
        auto index = *open_search_index(folder, {plain_protect});
        IndexBatch merged;
        std::size_t pages = 0;
        auto flush = [&] {
            index_messages(*index, std::move(merged), {}, WriteMode::crawl);
            merged = {};
            pages = 0;
        };
        write_corpus(size, seconds, written, [&](const std::vector<IndexEntry>& page, const std::string& room) {
            auto batch = build_index_batch(page, room);
            for (auto& doc : batch.documents) merged.documents.push_back(std::move(doc));
            if (++pages == 10) flush();
        });
        const Written w0 = bytes_written();
        const auto t0 = std::chrono::steady_clock::now();
        if (pages > 0) flush();
        (void)index->flush_frequencies();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        written += bytes_written() - w0;
        peak_mb = peak_rss_mb();
    }
    for (auto _ : state) state.SetIterationTime(seconds);
    auto& b = built(size);
    state.counters["msgs_per_s"] = static_cast<double>(size) / seconds;
    state.counters["speed_ratio"] = b.plain_seconds / seconds;
    add_written(state, written, b.plain_written);
    state.counters["peak_rss_MB"] = peak_mb;
    state.counters["base_rss_MB"] = base_mb;
    std::error_code ec;
    fs::remove_all(folder, ec);
}

void BM_Index(benchmark::State& state) {
    const auto size = state.range(0);
    for (auto _ : state) {
        auto& b = built(size);
        state.SetIterationTime(b.seconds);
    }
    auto& b = built(size);
    const auto disk = index_disk_size_blocking(*b.index);
    const double plain_bytes = static_cast<double>(file_bytes(b.plain->path()));
    const double mb = 1024.0 * 1024.0;
    state.counters["msgs_per_s"] = static_cast<double>(size) / b.seconds;
    state.counters["plain_msgs_per_s"] = static_cast<double>(size) / b.plain_seconds;
    state.counters["speed_ratio"] = b.plain_seconds / b.seconds;
    add_written(state, b.written, b.plain_written);
    state.counters["messages"] = static_cast<double>(disk.message_total);
    state.counters["terms"] = static_cast<double>(b.index->with_state([](IndexState& s) { return s.terms.size(); }));
    state.counters["disk_MB"] = static_cast<double>(disk.bytes) / mb;
    state.counters["plain_disk_MB"] = plain_bytes / mb;
    state.counters["bytes_per_msg"] = static_cast<double>(disk.bytes) / static_cast<double>(size);
    state.counters["plain_bytes_per_msg"] = plain_bytes / static_cast<double>(size);
    // Process-wide peaks while each one wrote (the generator and the other's closed-down connection
    // included), and the resident size before either began.
    state.counters["peak_rss_MB"] = b.peak_mb;
    state.counters["plain_peak_rss_MB"] = b.plain_peak_mb;
    state.counters["base_rss_MB"] = b.base_mb;
}

// A fixed mix of what people type, drawn from the corpus's own vocabulary: common and rare words,
// prefixes of three or more letters, phrases, exclusions, sender and date filters, wrong-layout
// and misspelt words, relevance order. Each has the plain table's nearest equivalent.
struct Timed {
    std::string kind;
    SearchRequest request;
    std::string plain_match;
    std::string plain_extra;
    std::vector<std::string> plain_values;
};

// Word forms of one language, the most frequent first.
std::vector<std::string> by_count(const Seen& seen, bool russian) {
    std::vector<std::pair<std::uint32_t, std::string>> v;
    for (const auto& [w, n] : seen.counts)
        if ((static_cast<unsigned char>(w.front()) >= 0x80) == russian) v.emplace_back(n, w);
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> out;
    for (auto& [_, w] : v) out.push_back(std::move(w));
    return out;
}

// The word with one whole character replaced by another letter of its alphabet (never the first one,
// which people rarely get wrong), so that it is no word of the corpus.
std::string misspelt(const std::string& word, const Seen& seen, std::mt19937_64& rng) {
    std::u32string chars = kivo::utf8::decode(word);
    const bool russian = chars.front() >= 0x80;
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::u32string t = chars;
        const std::size_t at = 1 + rng() % (t.size() - 1);
        const char32_t first = russian ? U'а' : U'a';
        const char32_t letter = first + static_cast<char32_t>(rng() % (russian ? 32 : 26));
        if (letter == t[at]) continue;
        t[at] = letter;
        std::string out = kivo::utf8::encode(t);
        if (!seen.counts.contains(out)) return out;
    }
    return word + (russian ? "ъ" : "q");
}

std::vector<Timed> query_mix(const Seen& seen) {
    std::mt19937_64 rng(7);
    const std::vector<std::string> ru = by_count(seen, true), en = by_count(seen, false);
    std::vector<std::string> rare_ru, long_ru;
    for (const auto& [w, n] : seen.counts)
        if (n <= 3 && static_cast<unsigned char>(w.front()) >= 0x80) rare_ru.push_back(w);
    std::sort(rare_ru.begin(), rare_ru.end());
    for (std::size_t i = 0; i < std::min<std::size_t>(ru.size(), 2000); ++i)
        if (kivo::utf8::char_count(ru[i]) >= 5) long_ru.push_back(ru[i]);
    std::vector<std::pair<std::string, std::string>> pairs;  // adjacent words of an indexed message
    for (const auto& words : seen.samples)
        for (std::size_t i = 0; i + 1 < words.size(); ++i) pairs.emplace_back(words[i], words[i + 1]);
    const auto pick = [&](const std::vector<std::string>& v, std::size_t top) -> std::string {
        return v[rng() % std::max<std::size_t>(std::min(top, v.size()), 1)];
    };
    auto quoted = [](const std::string& w) { return "\"" + w + "\""; };
    std::vector<Timed> out;
    auto add = [&](std::string kind, std::string text, std::string match, std::string extra = {},
                   std::vector<std::string> values = {}) {
        SearchRequest r;
        r.query = parse_search_query(text);
        r.limit = 40;
        r.by_relevance = out.size() % 3 == 0;
        out.push_back({std::move(kind), std::move(r), std::move(match), std::move(extra), std::move(values)});
    };
    for (int i = 0; i < 40; ++i) {
        const std::string frequent = pick(ru, 50);
        add("frequent", frequent, quoted(frequent));
        const std::string rare = rare_ru.empty() ? pick(ru, ru.size()) : rare_ru[rng() % rare_ru.size()];
        add("rare", rare, quoted(rare));
        const std::string english = pick(en, 200);
        add("english", english, quoted(english));
        const std::string prefix = first_chars(pick(long_ru, 300), 3 + rng() % 2);
        add("prefix", prefix + "*", quoted(prefix) + "*");
        if (!pairs.empty()) {
            const auto& [a, b] = pairs[rng() % pairs.size()];
            add("phrase", "\"" + a + " " + b + "\"", quoted(a + " " + b));
        }
        const std::string ru_word = pick(ru, 100), en_word = pick(en, 100);
        add("two_words", ru_word + " " + en_word, quoted(ru_word) + " " + quoted(en_word));
        const std::string kept = pick(ru, 100), dropped = pick(ru, 100);
        add("exclusion", kept + " -" + dropped, quoted(kept) + " NOT " + quoted(dropped));
        const std::string user = "user1" + std::to_string(rng() % 10);
        const std::string from_word = pick(ru, 500);
        add("sender", "from:" + user + " " + from_word, quoted(from_word), " AND sender LIKE ?", {"%" + user + "%"});
        const std::string dated = pick(en, 500);
        add("dates", "after:2023-06-01 before:2024-01-01 " + dated, quoted(dated),
            " AND ts >= 1685577600000 AND ts < 1704067200000");
        const std::string typo = misspelt(pick(long_ru, 2000), seen, rng);
        add("typo", typo, quoted(typo));
    }
    return out;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

template <class F>
double timed_ms(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Query(benchmark::State& state) {
    auto& b = built(state.range(0));
    const auto mix = query_mix(b.seen);
    std::vector<double> ms, plain_ms;
    std::map<std::string, std::vector<double>> by_kind, plain_by_kind;
    std::size_t hits = 0, plain_hits = 0;
    std::map<std::string, std::set<std::size_t>> empty;  // per kind, the queries that found nothing
    reset_peak_rss();
    for (auto _ : state) {
        for (std::size_t i = 0; i < mix.size(); ++i) {
            const auto& q = mix[i];
            empty[q.kind];
            const double elapsed = timed_ms([&] {
                auto page = search(*b.index, q.request);
                hits += page.hits.size();
                if (page.hits.empty()) empty[q.kind].insert(i);
                benchmark::DoNotOptimize(page);
            });
            ms.push_back(elapsed);
            by_kind[q.kind + (q.request.by_relevance ? "_rel" : "")].push_back(elapsed);
            const double plain = timed_ms([&] {
                plain_hits += b.plain->query(q.plain_match, q.plain_extra, q.plain_values, q.request.by_relevance);
            });
            plain_ms.push_back(plain);
            plain_by_kind[q.kind + (q.request.by_relevance ? "_rel" : "")].push_back(plain);
        }
    }
    state.counters["queries"] = static_cast<double>(ms.size());
    for (const auto& [name, q] : {std::pair{"p50", 0.50}, std::pair{"p95", 0.95}, std::pair{"p99", 0.99}}) {
        const double ours = percentile(ms, q), plain = percentile(plain_ms, q);
        state.counters[std::string(name) + "_ms"] = ours;
        state.counters[std::string("plain_") + name + "_ms"] = plain;
        state.counters[std::string(name) + "_ratio"] = ours / std::max(plain, 1e-6);
    }
    state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ms.size());
    state.counters["plain_hits_per_query"] = static_cast<double>(plain_hits) / static_cast<double>(ms.size());
    for (const auto& [kind, none] : empty) state.counters["no_hits_" + kind] = static_cast<double>(none.size());
    for (const auto& [kind, v] : by_kind) {
        state.counters["p50_ms_" + kind] = percentile(v, 0.5);
        state.counters["p95_ms_" + kind] = percentile(v, 0.95);
        state.counters["max_ms_" + kind] = percentile(v, 1.0);
        state.counters["plain_p95_ms_" + kind] = percentile(plain_by_kind[kind], 0.95);
    }
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

BENCHMARK(BM_Index)->Arg(20'000)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);
BENCHMARK(BM_Query)->Arg(20'000)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexTenPagesPerTransaction)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (auto missing = kivo::bench::missing_word_lists()) {
        std::fprintf(stderr, "%s\n", missing->c_str());
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
