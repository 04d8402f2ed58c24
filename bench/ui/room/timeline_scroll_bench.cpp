// Scrolling a real window through 1,000 rows, as a person flicks through history: the list moves
// up a step every frame until it reaches the oldest row. A frame's time runs from the moment the
// window starts it (animations advanced, the step applied) to its swap, so it holds the polish
// (delegates made and laid out), the sync and the render; the wait for the next vsync is not in it.
// Needs a display: `Xvfb :97 &` then DISPLAY=:97 (QT_QPA_PLATFORM=offscreen also runs, unlike a
// person's window). Beside each frame's wall time the process's CPU time is taken (software GL
// rasterises on threads of its own), and the load average, since other work on the machine
// stretches the wall time alone.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ui/components/icon_provider.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/theme.h"
#include "ui/room/timeline_fixtures.h"  // tests/ui/room
#include "ui/room/timeline_model.h"

Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomPlugin)

using kivo::content::TimelineEntry;
using kivo::ui::room::TimelineModel;
using namespace timeline_fixtures;

namespace {

// Short and long messages of three people, a few minutes apart, so that groups and day dividers
// come and go as in a real room.
std::vector<TimelineEntry> rows(std::size_t n) {
    const char* senders[] = {"@anna:example.org", "@boris:example.org", "@vera:example.org"};
    std::vector<TimelineEntry> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string body = "сообщение номер " + std::to_string(i);
        if (i % 4 == 0)
            body +=
                ": длинное сообщение, которое переносится на несколько строк, чтобы пузырь был выше "
                "обычного и список раскладывал строки разной высоты";
        out.push_back(text("m" + std::to_string(i), senders[(i / 2) % 3], 1'700'000'000'000 + 200'000 * i, body));
    }
    return out;
}

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double load_average() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
    return v[std::min(at, v.size() - 1)];
}

void BM_ScrollThrough1000Rows(benchmark::State& state) {
    kivo::ui::Theme theme{nullptr};
    QQmlEngine engine;
    engine.addImportPath("qrc:/");
    engine.addImageProvider("kivo-icon", new kivo::ui::IconProvider);
    engine.addImageProvider("kivo-media", new kivo::ui::MediaImageProvider);
    TimelineModel model;
    model.reset(rows(1000));
    QQuickWindow window;
    window.resize(800, 900);
    QQmlComponent component(&engine, QUrl("qrc:/Kivo/Ui/Room/Timeline.qml"));
    std::unique_ptr<QQuickItem> list(qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{"timelineModel", QVariant::fromValue(&model)}})));
    if (!list) {
        state.SkipWithError(component.errorString().toStdString().c_str());
        return;
    }
    list->setParentItem(window.contentItem());
    list->setSize({800, 900});
    window.show();
    (void)window.grabWindow();  // the first frame is the opening's, not the scroll's

    constexpr double kStep = 40;  // px a frame: 2,400 px/s at 60 frames a second
    constexpr int kMaxFrames = 20'000;
    std::vector<double> frames;
    std::vector<double> cpu;
    frames.reserve(4096);
    cpu.reserve(4096);
    double cpu_at = 0;
    const double load_before = load_average();
    for (auto _ : state) {
        frames.clear();
        cpu.clear();
        bool done = false;
        QElapsedTimer frame;
        QElapsedTimer whole;
        whole.start();
        auto started = QObject::connect(
            &window, &QQuickWindow::afterAnimating, &window,
            [&] {
                frame.start();
                cpu_at = cpu_ms();
                const double top = list->property("originY").toDouble();
                const double y = list->property("contentY").toDouble();
                list->setProperty("contentY", std::max(top, y - kStep));
            },
            Qt::DirectConnection);
        auto swapped = QObject::connect(
            &window, &QQuickWindow::frameSwapped, &window,
            [&] {
                if (frame.isValid()) {
                    frames.push_back(static_cast<double>(frame.nsecsElapsed()) / 1e6);
                    cpu.push_back(cpu_ms() - cpu_at);
                }
                done = list->property("atYBeginning").toBool() || static_cast<int>(frames.size()) >= kMaxFrames;
                if (!done) window.requestUpdate();
            },
            Qt::DirectConnection);
        window.requestUpdate();
        while (!done && whole.elapsed() < 120'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QObject::disconnect(started);
        QObject::disconnect(swapped);
        if (!done) state.SkipWithError("the list did not reach its oldest row in 120 s");
        state.PauseTiming();
        list->setProperty("contentY",
                          list->property("originY").toDouble() + list->property("contentHeight").toDouble());
        (void)window.grabWindow();
        state.ResumeTiming();
    }
    state.counters["frames"] = static_cast<double>(frames.size());
    state.counters["p50_ms"] = percentile(frames, 0.50);
    state.counters["p95_ms"] = percentile(frames, 0.95);
    state.counters["max_ms"] = percentile(frames, 1.0);
    state.counters["cpu_p50_ms"] = percentile(cpu, 0.50);
    state.counters["cpu_p95_ms"] = percentile(cpu, 0.95);
    state.counters["load1"] = (load_before + load_average()) / 2;
}
BENCHMARK(BM_ScrollThrough1000Rows)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // One thread renders where the window lives, so a frame's signals come in order on it.
    if (qEnvironmentVariableIsEmpty("QSG_RENDER_LOOP")) qputenv("QSG_RENDER_LOOP", "basic");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
