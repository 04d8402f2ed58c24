// Search index at scale: a generated corpus of mixed Russian and English chat messages is written
// through the real write path into a file-backed index, then a fixed mix of queries is timed.
//
//   search_bench --benchmark_filter=/20000/     (quick check, seconds)
//   search_bench --benchmark_filter=/100000/    (about two minutes)
//   search_bench --benchmark_filter=/1000000/   (about half an hour: run it once, in the background)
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

// Words built from syllables, inflected like the language they imitate, drawn with a Zipf law.
class Corpus {
public:
    explicit Corpus(std::uint64_t seed) : rng_(seed) {
        const std::vector<std::string> ru_syl = {"ка", "ро", "ми", "то", "на", "ве", "сло", "при", "ду", "ле",
                                                 "го", "ры", "жи", "ща", "бе", "зо", "пу", "ть", "мо", "ны"};
        const std::vector<std::string> en_syl = {"ka", "ro", "mi", "to", "na", "ve", "str", "pri", "du", "le",
                                                 "go", "ry", "th", "sh", "be", "zo", "pu", "ing", "mo", "ny"};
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

struct Built {
    fs::path folder;
    std::shared_ptr<SearchIndex> index;
    double seconds = 0;
};

kivo::Result<std::vector<std::uint8_t>> plain_protect(std::span<const std::uint8_t> data, bool) {
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

Built& built(std::int64_t size) {
    static std::map<std::int64_t, Built> cache;
    auto& b = cache[size];
    if (b.index) return b;
    b.folder = fs::temp_directory_path() / ("kivo-search-bench-" + std::to_string(::getpid()) + "-" + std::to_string(size));
    fs::remove_all(b.folder);
    b.index = *open_search_index(b.folder, {plain_protect});
    Corpus corpus(42);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<IndexEntry> page;
    for (std::int64_t n = 0; n < size; ++n) {
        page.push_back(corpus.message(static_cast<std::uint64_t>(n)));
        if (page.size() == kBatch || n + 1 == size) {
            index_crawl_batch_blocking(*b.index, page, corpus.room(static_cast<std::uint64_t>(n)));
            page.clear();
        }
    }
    b.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::atexit([] {
        for (auto& [_, v] : cache) {
            v.index.reset();
            std::error_code ec;
            fs::remove_all(v.folder, ec);
        }
    });
    return b;
}

void BM_Index(benchmark::State& state) {
    const auto size = state.range(0);
    for (auto _ : state) {
        auto& b = built(size);
        state.SetIterationTime(b.seconds);
    }
    auto& b = built(size);
    const auto disk = index_disk_size_blocking(*b.index);
    state.counters["msgs_per_s"] = static_cast<double>(size) / b.seconds;
    state.counters["messages"] = static_cast<double>(disk.message_total);
    state.counters["terms"] = static_cast<double>(b.index->with_state([](IndexState& s) { return s.terms.size(); }));
    state.counters["disk_MB"] = static_cast<double>(disk.bytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

// A fixed mix of what people type: common and rare words, prefixes, phrases, exclusions,
// sender and date filters, wrong-layout and misspelt words, relevance order.
struct Timed {
    std::string kind;
    SearchRequest request;
};

std::vector<Timed> query_mix(Corpus& corpus) {
    std::vector<std::pair<std::string, std::string>> texts;
    auto& rng = corpus.rng();
    const auto& ru = corpus.ru_stems();
    const auto& en = corpus.en_stems();
    for (int i = 0; i < 40; ++i) {
        texts.emplace_back("frequent", ru[rng() % 50]);
        texts.emplace_back("rare", ru[1000 + rng() % 10000]);
        texts.emplace_back("english", en[rng() % 200] + "s");
        texts.emplace_back("prefix", ru[rng() % 300].substr(0, 4) + "*");
        texts.emplace_back("phrase", "\"" + corpus.word(true) + " " + corpus.word(true) + "\"");
        texts.emplace_back("two_words", ru[rng() % 100] + " " + en[rng() % 100]);
        texts.emplace_back("exclusion", ru[rng() % 100] + " -" + ru[rng() % 100]);
        texts.emplace_back("sender", "from:user1" + std::to_string(rng() % 10) + " " + ru[rng() % 500]);
        texts.emplace_back("dates", "after:2023-06-01 before:2024-01-01 " + en[rng() % 500]);
        std::string typo = ru[rng() % 2000];
        if (typo.size() > 4) typo[typo.size() - 2] = typo[typo.size() - 2] == '\xb0' ? '\xb1' : '\xb0';
        texts.emplace_back("typo", typo);
    }
    std::vector<Timed> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SearchRequest r;
        r.query = parse_search_query(texts[i].second);
        r.limit = 40;
        r.by_relevance = i % 3 == 0;
        out.push_back({texts[i].first, std::move(r)});
    }
    return out;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void BM_Query(benchmark::State& state) {
    auto& b = built(state.range(0));
    Corpus corpus(7);
    const auto mix = query_mix(corpus);
    std::vector<double> ms;
    std::map<std::string, std::vector<double>> by_kind;
    std::size_t hits = 0;
    for (auto _ : state) {
        for (const auto& q : mix) {
            const auto t0 = std::chrono::steady_clock::now();
            auto page = search(*b.index, q.request);
            const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            ms.push_back(elapsed);
            by_kind[q.kind].push_back(elapsed);
            hits += page.hits.size();
            benchmark::DoNotOptimize(page);
        }
    }
    state.counters["queries"] = static_cast<double>(ms.size());
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ms.size());
    for (const auto& [kind, v] : by_kind) {
        state.counters["p50_ms_" + kind] = percentile(v, 0.5);
        state.counters["p99_ms_" + kind] = percentile(v, 0.99);
    }
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

BENCHMARK(BM_Index)->Arg(20'000)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Query)->Arg(20'000)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
