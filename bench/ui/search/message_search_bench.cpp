// Search as you type through the panel over an index of 1,000,000 messages (or --messages=N):
// from the keystroke that changes the query to the first page of hits drawn by a ListView of the
// panel's hits model, without the 160 ms debounce (that wait is the same for every query and is
// reported apart); then the time of each further page down to the tenth. p50 and p95 over a fixed
// mix of one-word, prefix, two-word, phrase and filtered queries, each typed letter by letter
// (max_ms_qN: the slowest keystroke of the Nth query of the mix; max_ms_keyN: the slowest Nth
// keystroke of any query).
//
// --order=crawled writes the same corpus in the order the history crawler does (see write_batches).
//
//   QT_QPA_PLATFORM=offscreen message_search_bench [--messages=1000000] [--order=time|crawled]
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "search/index.h"
#include "search/writer.h"
#include "session/services.h"
#include "support/qt_wait.h"
#include "ui/search/message_search.h"

Q_IMPORT_QML_PLUGIN(Kivo_UiPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_SearchPlugin)

namespace {

namespace ks = kivo::search;
namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1'640'995'200'000;
constexpr int kRooms = 50;

std::vector<std::string> make_vocabulary(std::mt19937_64& rng) {
    const std::vector<std::string> syl = {"ка", "ро", "ми", "то", "на", "ве", "сло", "при", "ду", "ле",
                                          "го", "ры", "жи", "ща", "бе", "зо", "пу",  "ть",  "мо", "ны"};
    std::vector<std::string> words;
    for (int i = 0; i < 20000; ++i) {
        std::string w;
        for (int s = 0, n = 2 + static_cast<int>(rng() % 3); s < n; ++s) w += syl[rng() % syl.size()];
        words.push_back(w);
    }
    return words;
}

// The order messages reach the index. `time`: oldest first, as live sync writes them. `crawled`:
// as the history crawler fills a new session's index (src/indexing/crawler.cpp): rooms by latest
// activity, each first handing on the page its timeline already holds, then back-fill rounds that
// raise each room's page quota (3, then four times that, and so on) in pages of 100 going back in
// time, each page oldest first; the newest 1% arrive live, in batches of 10 spread over the crawl.
enum class WriteOrder { time, crawled };

struct Batch {
    std::vector<std::uint64_t> messages;  // indexes into the time-ordered corpus
    bool live = false;
};

std::string room_of(std::uint64_t n) { return "!r" + std::to_string(n / 100 % kRooms) + ":bench"; }

std::vector<Batch> write_batches(std::uint64_t messages, WriteOrder order) {
    std::vector<Batch> out;
    if (order == WriteOrder::time) {
        for (std::uint64_t n = 0; n < messages; n += 100) {
            Batch b;
            for (std::uint64_t i = n; i < std::min(n + 100, messages); ++i) b.messages.push_back(i);
            out.push_back(std::move(b));
        }
        return out;
    }
    const std::uint64_t live_from = messages - messages / 100;
    std::vector<std::vector<std::uint64_t>> history(kRooms);  // per room, oldest first
    for (std::uint64_t n = 0; n < live_from; ++n) history[n / 100 % kRooms].push_back(n);
    std::vector<int> rooms;
    for (int r = 0; r < kRooms; ++r)
        if (!history[static_cast<std::size_t>(r)].empty()) rooms.push_back(r);
    std::sort(rooms.begin(), rooms.end(), [&](int a, int b) {
        return history[static_cast<std::size_t>(a)].back() > history[static_cast<std::size_t>(b)].back();
    });
    std::vector<std::size_t> left(kRooms);  // per room, how many of its messages are not written yet
    for (int r = 0; r < kRooms; ++r) left[static_cast<std::size_t>(r)] = history[static_cast<std::size_t>(r)].size();
    auto take = [&](int r, std::size_t count) {
        auto& h = history[static_cast<std::size_t>(r)];
        auto& l = left[static_cast<std::size_t>(r)];
        const std::size_t from = l > count ? l - count : 0;
        Batch b;
        b.messages.assign(h.begin() + static_cast<std::ptrdiff_t>(from), h.begin() + static_cast<std::ptrdiff_t>(l));
        l = from;
        if (!b.messages.empty()) out.push_back(std::move(b));
    };
    for (int r : rooms) take(r, 20);  // what the sync timeline already holds
    std::vector<std::uint64_t> fetched(kRooms, 0);
    for (std::uint64_t quota = 3;; quota *= 4) {
        bool any = false;
        for (int r : rooms)
            for (; fetched[static_cast<std::size_t>(r)] < quota && left[static_cast<std::size_t>(r)] > 0;
                 ++fetched[static_cast<std::size_t>(r)]) {
                take(r, 100);
                any = true;
            }
        if (!any) break;
    }
    std::vector<Batch> live;
    for (std::uint64_t n = live_from; n < messages; n += 10) {
        Batch b{{}, true};
        for (std::uint64_t i = n; i < std::min(n + 10, messages); ++i) b.messages.push_back(i);
        live.push_back(std::move(b));
    }
    std::vector<Batch> merged;
    const std::size_t every = std::max<std::size_t>(out.size() / std::max<std::size_t>(live.size(), 1), 1);
    std::size_t next_live = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        merged.push_back(std::move(out[i]));
        if ((i + 1) % every == 0 && next_live < live.size()) merged.push_back(std::move(live[next_live++]));
    }
    for (; next_live < live.size(); ++next_live) merged.push_back(std::move(live[next_live]));
    return merged;
}

// Builds the index once; later runs open the same files.
std::shared_ptr<ks::SearchIndex> bench_index(std::uint64_t messages, WriteOrder order) {
    const char* base = std::getenv("KIVO_BENCH_DIR");
    const fs::path folder = fs::path(base ? base : "/tmp") /
                            ((order == WriteOrder::crawled ? "kivo-search-panel-crawled-" : "kivo-search-panel-") +
                             std::to_string(messages));
    const bool fresh = !fs::exists(folder / "index.sqlite");
    fs::create_directories(folder);
    ks::Key32 key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
    auto index = std::make_shared<ks::SearchIndex>(folder / "index.sqlite", key);
    index->open_or_reset();
    if (!fresh) return index;
    std::mt19937_64 rng(42);
    const auto words = make_vocabulary(rng);
    // The same corpus in either order: each message is drawn in time order, then written.
    std::vector<ks::IndexEntry> corpus;
    corpus.reserve(messages);
    for (std::uint64_t n = 0; n < messages; ++n) {
        ks::IndexEntry e;
        e.event_id = "$e" + std::to_string(n);
        e.sender_id = "@u" + std::to_string(n % 300) + ":bench";
        e.sender_name = "Участник " + std::to_string(n % 300);
        e.ts = kStart + static_cast<std::int64_t>(n) * 60'000;
        e.content = ks::EntryContent::text;
        for (int w = 0, count = 3 + static_cast<int>(rng() % 14); w < count; ++w) {
            // Skewed: low ranks are common words.
            const double u = std::uniform_real_distribution<double>(0, 1)(rng);
            const auto rank = static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(words.size()));
            e.body += (w ? " " : "") + words[std::min(rank, words.size() - 1)];
        }
        corpus.push_back(std::move(e));
    }
    for (const auto& batch : write_batches(messages, order)) {
        std::vector<ks::IndexEntry> page;
        for (const auto n : batch.messages) page.push_back(corpus[n]);
        // Every batch holds one room's messages, save the live ones, which come room by room too.
        std::map<std::string, std::vector<ks::IndexEntry>> by_room;
        for (auto& e : page) by_room[room_of(static_cast<std::uint64_t>((e.ts - kStart) / 60'000))].push_back(e);
        for (const auto& [room, entries] : by_room) {
            if (batch.live) ks::index_live_batch_blocking(*index, entries, room);
            else (void)ks::index_crawl_batch_blocking(*index, entries, room);
        }
    }
    (void)index->flush_frequencies();
    return index;
}

// How many id ranges (ids closer than the search's range gap) the first chunks of the newest-first
// time walk spread over: chunks of 256, 512 and 1024 rows, as the search reads them.
std::vector<std::size_t> first_chunk_ranges(ks::SearchIndex& index) {
    return index.with_state([](ks::IndexState& state) {
        std::vector<std::size_t> out;
        auto stmt = state.conn->prepare("SELECT id FROM message INDEXED BY message_ts ORDER BY ts DESC, id DESC");
        if (!stmt) return out;
        for (std::size_t rows : {256, 512, 1024}) {
            std::vector<std::int64_t> ids;
            while (ids.size() < rows) {
                auto row = stmt->step();
                if (!row || !*row) break;
                ids.push_back(stmt->column_int(0));
            }
            std::sort(ids.begin(), ids.end());
            std::size_t ranges = 0;
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (i == 0 || ids[i] - ids[i - 1] > 256) ++ranges;
            out.push_back(ranges);
        }
        return out;
    });
}

struct Fixture {
    kivo::RuntimeOwner runtime;
    std::shared_ptr<ks::SearchIndex> index;
    std::shared_ptr<kivo::session::StatusWatches> status = kivo::session::create_status_watches(true);
    std::unique_ptr<kivo::ui::search::MessageSearch> panel;
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    QQuickItem* list = nullptr;
    QQuickItem* rows = nullptr;  // the list's content item, parent of the delegates

    Fixture(std::uint64_t messages, WriteOrder order) : index(bench_index(messages, order)) {
        kivo::ui::search::MessageSearchOptions options;
        options.debounce = std::chrono::milliseconds(0);
        panel = std::make_unique<kivo::ui::search::MessageSearch>(runtime.handle(), index, status, std::nullopt,
                                                                  options);
        std::vector<std::pair<std::string, std::string>> rooms;
        for (int r = 0; r < kRooms; ++r) rooms.emplace_back("!r" + std::to_string(r) + ":bench", "Комната");
        panel->set_known_rooms(std::move(rooms));
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            import QtQuick.Window
            import Kivo.Ui
            Window {
                id: root
                property var hits
                width: 320; height: 800; visible: true
                ListView {
                    objectName: "list"; anchors.fill: parent; model: root.hits
                    delegate: HighlightedSnippet {
                        required property var model
                        width: 300; pieces: model.pieces; plainText: model.plainText; maxLines: 3
                    }
                }
            })",
                          {});
        window.reset(qobject_cast<QQuickWindow*>(
            component.createWithInitialProperties({{"hits", QVariant::fromValue(panel->hits_model())}})));
        if (!window) {
            std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
            std::abort();
        }
        list = window->findChild<QQuickItem*>("list");
        rows = list ? list->property("contentItem").value<QQuickItem*>() : nullptr;
        if (!rows) {
            std::fprintf(stderr, "the list of hits is missing\n");
            std::abort();
        }
    }
    // The list has drawn its rows for the current hits.
    bool drawn() const {
        const int want = std::min(panel->hit_count(), 8);
        return !panel->loading() && list->property("count").toInt() == panel->hit_count() &&
               (want == 0 || rows->childItems().size() >= want);
    }
};

// One fixture for both benchmarks, gone before the application object: its window and engine
// must not outlive QGuiApplication.
std::unique_ptr<Fixture> fixture;
WriteOrder write_order = WriteOrder::time;
Fixture& shared_fixture(std::uint64_t messages) {
    if (!fixture) fixture = std::make_unique<Fixture>(messages, write_order);
    return *fixture;
}

// A wait that runs out is no measurement: the run stops with an error instead of a figure.
bool wait_drawn(benchmark::State& state, Fixture& f) {
    if (kivo::test::wait_until([&] { return f.drawn(); }, 30000)) return true;
    state.SkipWithError("the list never showed the hits");
    return false;
}

const std::vector<std::string>& queries() {
    static const std::vector<std::string> q = {"каро",      "мито",          "ве*",
                                               "каро мито", "\"каро мито\"", "нату from:участник"};
    return q;
}

void BM_KeystrokeToFirstPage(benchmark::State& state, std::uint64_t messages) {
    Fixture& f = shared_fixture(messages);
    std::vector<double> ms;
    std::vector<double> slowest(queries().size(), 0.0);  // per query, its slowest keystroke
    std::map<std::size_t, double> by_key;                // per characters typed, the slowest keystroke
    for (auto _ : state) {
        for (std::size_t q = 0; q < queries().size(); ++q) {
            const auto& query = queries()[q];
            f.panel->set_query(std::string());
            std::string typed;
            std::size_t keys = 0;
            for (std::size_t i = 0; i < query.size();) {
                std::size_t len = 1;
                const auto c = static_cast<unsigned char>(query[i]);
                if (c >= 0xC0) len = c >= 0xE0 ? 3 : 2;
                typed += query.substr(i, len);
                i += len;
                ++keys;
                if (typed.size() < 4) continue;  // fewer than two letters searches nothing
                QElapsedTimer t;
                t.start();
                f.panel->set_query(typed);
                if (!wait_drawn(state, f)) return;
                ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
                slowest[q] = std::max(slowest[q], ms.back());
                by_key[keys] = std::max(by_key[keys], ms.back());
            }
        }
    }
    for (std::size_t q = 0; q < slowest.size(); ++q) state.counters["max_ms_q" + std::to_string(q + 1)] = slowest[q];
    for (const auto& [keys, most] : by_key) state.counters["max_ms_key" + std::to_string(keys)] = most;
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["debounce_ms"] = 160;
    const auto ranges = first_chunk_ranges(*f.index);
    for (std::size_t i = 0; i < ranges.size(); ++i)
        state.counters["ranges_chunk" + std::to_string(i + 1)] = static_cast<double>(ranges[i]);
}

void BM_PagesToTheTenth(benchmark::State& state, std::uint64_t messages) {
    Fixture& f = shared_fixture(messages);
    std::vector<double> ms;
    for (auto _ : state) {
        f.panel->set_query(std::string("каро"));
        if (!wait_drawn(state, f)) return;
        for (int page = 2; page <= 10 && f.panel->has_more(); ++page) {
            QElapsedTimer t;
            t.start();
            f.panel->load_more();
            if (!wait_drawn(state, f)) return;
            ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        }
        f.panel->set_query(std::string());
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::uint64_t messages = 1'000'000;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--messages=", 0) == 0) messages = std::stoull(arg.substr(11));
        else if (arg == "--order=crawled") write_order = WriteOrder::crawled;
        else if (arg == "--order=time") write_order = WriteOrder::time;
        else rest.push_back(argv[i]);
    }
    int rest_argc = static_cast<int>(rest.size());
    QGuiApplication app(rest_argc, rest.data());
    benchmark::RegisterBenchmark("KeystrokeToFirstPage", BM_KeystrokeToFirstPage, messages)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PagesToTheTenth", BM_PagesToTheTenth, messages)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&rest_argc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    fixture.reset();
    return 0;
}
