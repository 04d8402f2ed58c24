// A message with 5,000 reactions (2,850 distinct keys, as a flood of one member gives) in the drawn
// timeline: how long a keystroke in a field of the same window takes to reach the screen, how long
// one more reaction takes, and what memory the message holds while shown and after it scrolled
// away. Aims: a keystroke within 50 ms; memory back within 50 MB.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>
#include <string>

#include "offscreen_main.h"
#include "offscreen_view.h"
#include "ui/room/timeline_fixtures.h"  // tests/ui/room
#include "ui/room/timeline_model.h"

Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomPlugin)

using kivo::content::ReactionGroup;
using kivo::content::SharedString;
using namespace timeline_fixtures;

namespace {

constexpr std::uint64_t kStart = 1'700'000'000'000;

// 5,000 reactions over 2,850 keys: most keys once, some by two people.
std::vector<ReactionGroup> flood(int extra = 0) {
    std::vector<ReactionGroup> groups;
    int given = 0;
    for (int k = 0; k < 2850 + extra; ++k) {
        ReactionGroup g;
        g.key = SharedString("к" + std::to_string(k));
        const int people = k < 2150 ? 2 : 1;
        for (int p = 0; p < people; ++p) g.senders.push_back(SharedString("@u" + std::to_string(given++) + ":x.org"));
        g.count = g.senders.size();
        groups.push_back(std::move(g));
    }
    return groups;
}

TimelineEntry flooded(int extra = 0) {
    auto e = text("flood", "@boris:example.org", kStart, "реакции на меня");
    auto m = *std::get<TimelineEntry::Message>(e.kind).entry;
    m.reactions = flood(extra);
    return TimelineEntry{e.id, TimelineEntry::Message(std::move(m))};
}

std::vector<TimelineEntry> after(int from, int n) {
    std::vector<TimelineEntry> out;
    for (int i = from; i < from + n; ++i)
        out.push_back(text("m" + std::to_string(i), "@anna:example.org", kStart + 1000 * (i + 1),
                           "сообщение " + std::to_string(i)));
    return out;
}

struct View {
    TimelineModel model;
    kivo::bench::OffscreenView screen{{1000, 800}};
    std::unique_ptr<QQuickItem> field;

    View() {
        screen.load(QUrl("qrc:/Kivo/Ui/Room/Timeline.qml"), {{"timelineModel", QVariant::fromValue(&model)}});
        QQmlComponent component(&screen.engine);
        component.setData("import QtQuick\nTextInput { width: 300; height: 24; focus: true }", {});
        field.reset(qobject_cast<QQuickItem*>(component.create()));
        field->setParentItem(screen.window.contentItem());
        field->forceActiveFocus();
        screen.frame();
    }
    void show_flood() {
        std::vector<TimelineEntry> rows{flooded()};
        auto rest = after(0, 10);
        rows.insert(rows.end(), rest.begin(), rest.end());
        model.reset(std::move(rows));
        screen.frame();
    }
};

void BM_KeystrokeBesideAFloodedMessage(benchmark::State& state) {
    View view;
    view.show_flood();
    for (auto _ : state) {
        QTest::keyClick(&view.screen.window, Qt::Key_A);
        view.screen.frame();  // the echo is on the screen
    }
}
BENCHMARK(BM_KeystrokeBesideAFloodedMessage)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_OneMoreReactionOnAFloodedMessage(benchmark::State& state) {
    View view;
    view.show_flood();
    int extra = 0;
    for (auto _ : state) {
        std::vector<ListSplice<TimelineEntry>> batch{{ListSplice<TimelineEntry>::Splice{{flooded(++extra)}, 0, 1}}};
        (void)view.model.apply_batch(batch);
        view.screen.frame();
    }
}
BENCHMARK(BM_OneMoreReactionOnAFloodedMessage)->Unit(benchmark::kMillisecond)->Iterations(20);

// Run first (--benchmark_filter), so memory the process freed before does not hide it.
void BM_MemoryOfAFloodedMessage(benchmark::State& state) {
    for (auto _ : state) {
        View view;
        view.model.reset(after(0, 10));
        view.screen.frame();
        const double idle = kivo::bench::rss_mib();
        view.show_flood();
        const double shown = kivo::bench::rss_mib();
        // Later messages push it out of the list's cache, as a person reading on sees it go.
        (void)view.model.apply_batch({{ListSplice<TimelineEntry>::Splice{after(10, 390), 11, 11}}});
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            view.screen.frame();
        }
        state.counters["shown_MiB"] = shown - idle;
        state.counters["away_MiB"] = kivo::bench::rss_mib() - idle;
    }
}
BENCHMARK(BM_MemoryOfAFloodedMessage)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return kivo::bench::run_offscreen(argc, argv); }
