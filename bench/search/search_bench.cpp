// Search index at scale: a generated corpus of mixed Russian and English chat messages is written
// through the real write path into a file-backed index, then a fixed mix of queries is timed.
//
//   search_bench --benchmark_filter=/20000/     (quick check, seconds)
//   search_bench --benchmark_filter=/100000/    (about two minutes)
//   search_bench --benchmark_filter=/1000000/   (many minutes: run it once, in the background)
//
// The same corpus is also written, in the same run and with the same batches and pragmas, into a
// plain unencrypted SQLite FTS5 table; every figure is printed beside that baseline as a ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/sqlite.h"
#include "core/utf8.h"
#include "search/index.h"
#include "search/search.h"
#include "search/writer.h"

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

// Words built from syllables, inflected like the language they imitate, drawn with a Zipf law.
class Corpus {
public:
    explicit Corpus(std::uint64_t seed) : rng_(seed) {
        const std::vector<std::string> ru_syl = {"ка", "ро", "ми", "то", "на", "ве", "сло", "при", "ду", "ле",
                                                 "го", "ры", "жи", "ща", "бе", "зо", "пу",  "ть",  "мо", "ны"};
        const std::vector<std::string> en_syl = {"ka", "ro", "mi", "to", "na", "ve", "str", "pri", "du", "le",
                                                 "go", "ry", "th", "sh", "be", "zo", "pu",  "ing", "mo", "ny"};
        make_stems(ru_syl, 20000, ru_stems_);
        make_stems(en_syl, 10000, en_stems_);
        ru_endings_ = {"", "а", "ы", "у", "ом", "ами", "ой", "ая", "ие", "ть", "ет", "ют", "ала", "или", "ого"};
        en_endings_ = {"", "s", "ed", "ing", "es", "y"};
        zipf_ru_ = make_zipf(ru_stems_.size());
        zipf_en_ = make_zipf(en_stems_.size());
        for (int i = 0; i < 300; ++i) senders_.push_back("@user" + std::to_string(i) + ":example.org");
        for (int i = 0; i < 60; ++i) rooms_.push_back("!room" + std::to_string(i) + ":example.org");
    }

    std::string word(bool russian) {
        if (russian) return ru_stems_[zipf_ru_(rng_)] + ru_endings_[rng_() % ru_endings_.size()];
        return en_stems_[zipf_en_(rng_)] + en_endings_[rng_() % en_endings_.size()];
    }
    // The word form of the stem of frequency rank `rank`, with an ending drawn by `rng`.
    std::string word_of_rank(bool russian, std::size_t rank, std::mt19937_64& rng) const {
        if (russian) return ru_stems_[rank % ru_stems_.size()] + ru_endings_[rng() % ru_endings_.size()];
        return en_stems_[rank % en_stems_.size()] + en_endings_[rng() % en_endings_.size()];
    }

    IndexEntry message(std::uint64_t n) {
        IndexEntry e;
        e.event_id = "$ev" + std::to_string(n) + ":example.org";
        const std::size_t s = rng_() % senders_.size();
        e.sender_id = senders_[s];
        e.sender_name = (s % 2 ? "Пользователь " : "User ") + std::to_string(s);
        e.ts = kStart + static_cast<std::int64_t>(n * (kSpan / 1'000'000));
        e.content = EntryContent::text;
        const bool russian = rng_() % 100 < 65;
        const int words = 3 + static_cast<int>(rng_() % 20);
        for (int i = 0; i < words; ++i) {
            if (i) e.body += (rng_() % 12 == 0) ? ", " : " ";
            e.body += word(rng_() % 100 < (russian ? 90 : 10));
        }
        if (rng_() % 10 == 0) e.body += " https://example.org/p/" + std::to_string(n);
        return e;
    }

    const std::string& room(std::uint64_t n) const { return rooms_[(n / kBatch) % rooms_.size()]; }
    std::mt19937_64& rng() { return rng_; }
    const std::vector<std::string>& ru_stems() const { return ru_stems_; }
    const std::vector<std::string>& en_stems() const { return en_stems_; }

private:
    void make_stems(const std::vector<std::string>& syl, std::size_t count, std::vector<std::string>& out) {
        std::map<std::string, bool> seen;
        while (out.size() < count) {
            std::string w;
            const int n = 2 + static_cast<int>(rng_() % 3);
            for (int i = 0; i < n; ++i) w += syl[rng_() % syl.size()];
            if (!seen[w]) {
                seen[w] = true;
                out.push_back(w);
            }
        }
    }
    static std::discrete_distribution<std::size_t> make_zipf(std::size_t n) {
        std::vector<double> weights(n);
        for (std::size_t i = 0; i < n; ++i) weights[i] = 1.0 / std::pow(static_cast<double>(i + 1), 1.05);
        return {weights.begin(), weights.end()};
    }

    std::mt19937_64 rng_;
    std::vector<std::string> ru_stems_, en_stems_, ru_endings_, en_endings_, senders_, rooms_;
    std::discrete_distribution<std::size_t> zipf_ru_, zipf_en_;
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
            "PRAGMA wal_autocheckpoint=16000;");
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
};

kivo::Result<std::vector<std::uint8_t>> plain_protect(std::span<const std::uint8_t> data, bool) {
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

// Only the writes are timed; generating the corpus is not.
template <class Write>
void write_corpus(std::int64_t size, double& seconds, Written& written, Write write) {
    Corpus corpus(42);
    std::vector<IndexEntry> page;
    const Written w0 = bytes_written();
    for (std::int64_t n = 0; n < size; ++n) {
        page.push_back(corpus.message(static_cast<std::uint64_t>(n)));
        if (page.size() == kBatch || n + 1 == size) {
            const auto t0 = std::chrono::steady_clock::now();
            write(page, corpus.room(static_cast<std::uint64_t>(n)));
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            page.clear();
        }
    }
    written = bytes_written() - w0;
}

Built& built(std::int64_t size) {
    static std::map<std::int64_t, Built> cache;
    auto& b = cache[size];
    if (b.index) return b;
    b.folder = fs::temp_directory_path() /
               ("kivo-search-bench-" + std::to_string(::getpid()) + "-" + std::to_string(size));
    fs::remove_all(b.folder);
    reset_peak_rss();
    b.base_mb = peak_rss_mb();
    b.plain = std::make_unique<PlainTable>((fs::create_directories(b.folder), b.folder / "plain.sqlite"));
    write_corpus(size, b.plain_seconds, b.plain_written,
                 [&](const std::vector<IndexEntry>& page, const std::string& room) { b.plain->write(page, room); });
    b.plain_peak_mb = peak_rss_mb();
    b.plain->shrink();  // its page cache is not part of the index's peak memory
    reset_peak_rss();
    b.index = *open_search_index(b.folder / "search", {plain_protect});
    write_corpus(size, b.seconds, b.written, [&](const std::vector<IndexEntry>& page, const std::string& room) {
        index_crawl_batch_blocking(*b.index, page, room);
    });
    // What still waits in memory is part of the work.
    const Written w0 = bytes_written();
    const auto t0 = std::chrono::steady_clock::now();
    (void)b.index->flush_frequencies();
    b.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    b.written += bytes_written() - w0;
    b.peak_mb = peak_rss_mb();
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

std::vector<Timed> query_mix() {
    const Corpus corpus(42);  // the vocabulary the index was built from
    std::mt19937_64 rng(7);
    const auto& ru = corpus.ru_stems();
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
        const std::string frequent = corpus.word_of_rank(true, rng() % 50, rng);
        add("frequent", frequent, quoted(frequent));
        const std::string rare = corpus.word_of_rank(true, 1000 + rng() % 10000, rng);
        add("rare", rare, quoted(rare));
        const std::string english = corpus.word_of_rank(false, rng() % 200, rng);
        add("english", english, quoted(english));
        const std::string prefix = first_chars(ru[rng() % 300], 3 + rng() % 2);
        add("prefix", prefix + "*", quoted(prefix) + "*");
        const std::string a = corpus.word_of_rank(true, rng() % 100, rng),
                          b = corpus.word_of_rank(true, rng() % 100, rng);
        add("phrase", "\"" + a + " " + b + "\"", quoted(a + " " + b));
        const std::string ru_word = corpus.word_of_rank(true, rng() % 100, rng),
                          en_word = corpus.word_of_rank(false, rng() % 100, rng);
        add("two_words", ru_word + " " + en_word, quoted(ru_word) + " " + quoted(en_word));
        const std::string kept = corpus.word_of_rank(true, rng() % 100, rng),
                          dropped = corpus.word_of_rank(true, rng() % 100, rng);
        add("exclusion", kept + " -" + dropped, quoted(kept) + " NOT " + quoted(dropped));
        const std::string user = "user1" + std::to_string(rng() % 10);
        const std::string from_word = corpus.word_of_rank(true, rng() % 500, rng);
        add("sender", "from:" + user + " " + from_word, quoted(from_word), " AND sender LIKE ?", {"%" + user + "%"});
        const std::string dated = corpus.word_of_rank(false, rng() % 500, rng);
        add("dates", "after:2023-06-01 before:2024-01-01 " + dated, quoted(dated),
            " AND ts >= 1685577600000 AND ts < 1704067200000");
        std::string typo = corpus.word_of_rank(true, rng() % 2000, rng);
        if (typo.size() > 4) typo[typo.size() - 2] = typo[typo.size() - 2] == '\xb0' ? '\xb1' : '\xb0';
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
    const auto mix = query_mix();
    std::vector<double> ms, plain_ms;
    std::map<std::string, std::vector<double>> by_kind, plain_by_kind;
    std::size_t hits = 0, plain_hits = 0;
    reset_peak_rss();
    for (auto _ : state) {
        for (const auto& q : mix) {
            const double elapsed = timed_ms([&] {
                auto page = search(*b.index, q.request);
                hits += page.hits.size();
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

BENCHMARK_MAIN();
