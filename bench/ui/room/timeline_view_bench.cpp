// The timeline drawn offscreen: the first bubbles of a room with 10,000 rows (model reset, the list's
// delegates, one full frame), and the memory those rows take with the view over them.
#include <benchmark/benchmark.h>

#include <QtQml/qqmlextensionplugin.h>

#include <memory>
#include <string>

#include "offscreen_main.h"
#include "offscreen_view.h"
#include "ui/room/timeline_fixtures.h"  // tests/ui/room
#include "ui/room/timeline_model.h"

Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomPlugin)

using kivo::content::ListSplice;
using kivo::content::TimelineEntry;
using kivo::ui::room::TimelineModel;
using namespace timeline_fixtures;

namespace {

std::vector<TimelineEntry> rows(std::size_t n) {
    std::vector<TimelineEntry> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(text("m" + std::to_string(i), i % 3 == 0 ? "@boris:example.org" : "@anna:example.org",
                           1'700'000'000'000 + 30'000 * i, "сообщение номер " + std::to_string(i)));
    }
    return out;
}

// The model outlives the view drawn over it.
struct View {
    TimelineModel model;
    kivo::bench::OffscreenView screen{{800, 900}};

    View() {
        screen.load(QUrl("qrc:/Kivo/Ui/Room/Timeline.qml"), {{"timelineModel", QVariant::fromValue(&model)}});
        screen.frame();
    }
};

// First: memory the process freed earlier would be reused and hide what the rows take.
void BM_MemoryOf10000Rows(benchmark::State& state) {
    for (auto _ : state) {
        View view;
        const double idle = kivo::bench::rss_mib();
        view.model.reset(rows(10'000));
        view.screen.frame();
        state.counters["rows_MiB"] = kivo::bench::rss_mib() - idle;
    }
}
BENCHMARK(BM_MemoryOf10000Rows)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FirstBubblesOf10000Rows(benchmark::State& state) {
    const auto list = rows(10'000);
    for (auto _ : state) {
        state.PauseTiming();
        auto view = std::make_unique<View>();
        auto copy = list;
        state.ResumeTiming();
        view->model.reset(std::move(copy));
        view->screen.frame();  // polish, delegates of the viewport, one frame
        state.PauseTiming();
        view.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstBubblesOf10000Rows)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) { return kivo::bench::run_offscreen(argc, argv); }
