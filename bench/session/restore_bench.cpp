// A saved session restored with 1,000 and 10,000 rooms against tools/homeserver on loopback, through
// the program's own restore_session: how long until restore hands over the session (with how many
// cached rooms), and until the first sync is applied; the CPU time of the process for each; its peak
// resident size and the resident bytes each room adds. Each size runs three times. Run one size per
// process, so the peak is that size's own:
//   build/bench/session/session_restore_bench --benchmark_filter=/1000/
//   build/bench/session/session_restore_bench --benchmark_filter=/10000/
// The seeding and the first sign-in (in a child process) are not measured.
#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <fstream>
#include <map>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "session/restore.h"
#include "startup_figures.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"

namespace {

using Clock = std::chrono::steady_clock;

kivo::RuntimeOwner& owner() {
    static kivo::RuntimeOwner o;
    return o;
}

using kivo::bench::account;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_Restore(benchmark::State& state) {
    const int rooms = static_cast<int>(state.range(0));
    auto& acc = account(rooms);
    for (auto _ : state) {
        auto handle = owner().handle();
        // Taken before the first restore only: later runs reuse what the allocator kept.
        static const double resident_before = kivo::bench::resident_bytes();
        const double cpu_before = kivo::bench::cpu_ms();
        const auto start = Clock::now();
        auto job = [handle, data = acc.dir.path() / "data"] { return kivo::session::restore_session(handle, data); };
        auto task = handle.spawn(std::move(job));
        auto restored = QCoro::waitFor(std::move(task));
        if (!restored || !*restored) {
            state.SkipWithError("restore failed");
            return;
        }
        const double restore_ms = ms_since(start);
        const double restore_cpu_ms = kivo::bench::cpu_ms() - cpu_before;
        auto session = std::move(*restored);
        auto count = [client = session->client]() -> QCoro::Task<std::size_t> { co_return client->rooms().size(); };
        auto counting = handle.spawn(std::move(count));
        const auto known = QCoro::waitFor(std::move(counting));
        while (!session->watches->sync_running.get()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const double synced_ms = ms_since(start);
        const double synced_cpu_ms = kivo::bench::cpu_ms() - cpu_before;
        const double resident_after = kivo::bench::resident_bytes();
        state.SetIterationTime(synced_ms / 1000.0);
        state.counters["restore_ms"] = restore_ms;
        state.counters["restore_cpu_ms"] = restore_cpu_ms;
        state.counters["rooms_known"] = static_cast<double>(known);
        state.counters["first_sync_ms"] = synced_ms;
        state.counters["first_sync_cpu_ms"] = synced_cpu_ms;
        state.counters["bytes_per_room"] = (resident_after - resident_before) / rooms;
        state.counters["peak_mb"] = kivo::bench::peak_bytes() / (1024.0 * 1024.0);

        std::weak_ptr<mx::Client> client = session->client;
        session.reset();
        kivo::bench::wait_released(client, handle);
    }
}
BENCHMARK(BM_Restore)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (const int child = kivo::bench::sign_in_child(argc, argv); child >= 0) return child;
    static TempDir config;
    qputenv("XDG_CONFIG_HOME", QByteArray(config.path().c_str()));
    qputenv("KIVO_KEYRING", "file");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
