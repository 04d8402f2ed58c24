// The main view over a restored session against tools/homeserver on loopback, in the real QML
// (offscreen), with 1,000 and 10,000 rooms: from the start of the restore (what the program does
// right after its window opens) to the main view built, to the first frame that shows room rows and
// to the first sync applied, with the CPU time of the process for each, its peak resident size and
// the resident bytes each room adds; then the time to apply one room-list change (a room moving to
// the top) to a list of 10,000 rows. Run one size per process, so the peak is that size's own:
//   QT_QPA_PLATFORM=offscreen build/bench/ui/main_view_bench --benchmark_filter=FirstRoomRowsDrawn/1000/
// Counters: main_view_ms, the restore handing over the cached rooms (the main view is built then);
// first_rows_ms, the first frame with room rows; first_sync_ms, the first sync applied; each from
// the restore's start, with its CPU time; window_to_rows_ms, the first rows from before the window
// and its QML are built, as the program starts (the saved login and the store key begin then).
// The seeding and the first sign-in (in a child process) are not measured.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>

#include "../session/startup_figures.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "session/login.h"
#include "session/restore.h"
#include "shell/prefs.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"
#include "ui/app/app_view.h"
#include "ui/components/icon_provider.h"
#include "ui/components/theme.h"

Q_IMPORT_QML_PLUGIN(Kivo_UiPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_AppPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_SignInPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_MainPlugin)

namespace {

using Clock = std::chrono::steady_clock;

kivo::RuntimeOwner& owner() {
    static kivo::RuntimeOwner o;
    return o;
}

using kivo::bench::account;

// The program's window over a data folder: preferences, theme, root view, Main.qml.
struct Program {
    explicit Program(const std::filesystem::path& data)
        : prefs(data, kivo::prefs::Prefs::load(data)), theme(&prefs), view(owner().handle(), data, &prefs) {
        theme.apply_theme(false);
        engine.addImageProvider("kivo-icon", new kivo::ui::IconProvider);
        engine.addImportPath("qrc:/");
        engine.setInitialProperties({{"view", QVariant::fromValue(&view)}});
        engine.load(QUrl("qrc:/Kivo/Ui/App/Main.qml"));
        window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        window->show();
    }
    ~Program() {
        for (auto* root : engine.rootObjects()) delete root;
    }
    kivo::prefs::PrefsStore prefs;
    kivo::ui::Theme theme;
    kivo::ui::AppView view;
    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;
};

double peak_rss_mb() { return kivo::bench::peak_bytes() / (1024.0 * 1024.0); }

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_RestoreToFirstRoomRowsDrawn(benchmark::State& state) {
    const int rooms = static_cast<int>(state.range(0));
    auto& acc = account(rooms);
    for (auto _ : state) {
        // Taken before the first restore only: later runs reuse what the allocator kept.
        static const double resident_before = kivo::bench::resident_bytes();
        // As the program starts: the saved login and the store key begin before the window is built.
        const auto launched = Clock::now();
        const auto begun = kivo::session::begin_restore(acc.dir.path() / "data");
        auto p = std::make_unique<Program>(acc.dir.path() / "data");
        bool drawn = false;
        bool rows = false;
        QObject::connect(p->window, &QQuickWindow::frameSwapped, [&] { drawn = rows; });
        double main_ms = 0, main_cpu_ms = 0, rows_ms = 0, rows_cpu_ms = 0, launch_rows_ms = 0;
        const double cpu_before = kivo::bench::cpu_ms();
        const auto start = Clock::now();
        p->view.start();
        for (;;) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            auto* main = p->view.main_view();
            if (main && main_ms == 0) {
                main_ms = ms_since(start);
                main_cpu_ms = kivo::bench::cpu_ms() - cpu_before;
            }
            if (!rows && main && main->visible_count() > 0) rows = true;
            if (drawn && rows_ms == 0) {
                rows_ms = ms_since(start);
                launch_rows_ms = ms_since(launched);
                rows_cpu_ms = kivo::bench::cpu_ms() - cpu_before;
                state.counters["rows"] = static_cast<double>(main->visible_count());
            }
            if (rows_ms > 0 && main->session()->watches->sync_running.get()) break;
        }
        const double synced_ms = ms_since(start);
        state.SetIterationTime(rows_ms / 1000.0);
        state.counters["main_view_ms"] = main_ms;
        state.counters["main_view_cpu_ms"] = main_cpu_ms;
        state.counters["first_rows_ms"] = rows_ms;
        state.counters["first_rows_cpu_ms"] = rows_cpu_ms;
        state.counters["window_to_rows_ms"] = launch_rows_ms;
        state.counters["first_sync_ms"] = synced_ms;
        state.counters["first_sync_cpu_ms"] = kivo::bench::cpu_ms() - cpu_before;
        state.counters["bytes_per_room"] = (kivo::bench::resident_bytes() - resident_before) / rooms;
        state.counters["peak_mb"] = peak_rss_mb();
        // The next run starts once this session is released, not while its teardown still runs.
        std::weak_ptr<mx::Client> client = p->view.main_view()->session()->client;
        p.reset();
        kivo::bench::wait_released(client, owner().handle());
    }
}
BENCHMARK(BM_RestoreToFirstRoomRowsDrawn)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

// One change to a list of N rows (10,000; 1,000 is the room list's page): the oldest room gets a
// new message and moves to the top.
// Measured: the check, the edit, the filter and order, the row move and the list's relayout.
void BM_ApplyOneChange(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto& acc = account(1000);
    Program p(acc.dir.path() / "data");
    p.view.start();
    while (!p.view.main_view() || p.view.main_view()->visible_count() == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    auto* main = p.view.main_view();
    using Splice = kivo::content::ListSplice<kivo::content::RoomEntry>;
    std::vector<kivo::content::RoomEntry> rooms;
    for (std::size_t i = 0; i < n; ++i) {
        kivo::content::RoomEntry r;
        r.room_id = "!bench" + std::to_string(i) + ":x";
        r.name = kivo::content::SharedString("Комната " + std::to_string(i));
        r.preview = kivo::content::SharedString(std::string("bob: сообщение"));
        r.last_activity = 1'000'000'000 - static_cast<std::uint64_t>(i);
        r.unread_notifications = i % 3;
        rooms.push_back(r);
    }
    main->apply_room_list_updates({Splice{Splice::Reset{rooms}}});
    QCoreApplication::processEvents();
    std::uint64_t now = 2'000'000'000;
    std::size_t index = n - 1;
    double apply_us = 0, events_us = 0;
    for (auto _ : state) {
        auto entry = main->all_rooms()[index];
        entry.last_activity = ++now;
        ++entry.unread_notifications;
        kivo::backend::RoomListUpdate batch{Splice{Splice::Splice{{entry}, index, index + 1}}};
        const auto start = Clock::now();
        main->apply_room_list_updates(batch);
        const auto applied = Clock::now();
        QCoreApplication::processEvents();
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        apply_us += std::chrono::duration<double, std::micro>(applied - start).count();
        events_us += std::chrono::duration<double, std::micro>(end - applied).count();
        index = index == 0 ? n - 1 : index - 1;
    }
    state.counters["rows"] = static_cast<double>(main->visible_count());
    state.counters["apply_us"] = apply_us / static_cast<double>(state.iterations());
    state.counters["redraw_us"] = events_us / static_cast<double>(state.iterations());
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ApplyOneChange)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (const int child = kivo::bench::sign_in_child(argc, argv); child >= 0) return child;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static TempDir config;
    qputenv("XDG_CONFIG_HOME", QByteArray(config.path().c_str()));
    qputenv("KIVO_KEYRING", "file");
    QGuiApplication app(argc, argv);
    kivo::ui::Theme::load_fonts();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
