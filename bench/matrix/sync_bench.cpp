// Processing of a large initial sync and of incremental syncs: parse-free (the JSON is built
// once), through room updates, snapshots, the sealed store transaction and the room list.
//
// Beside the wall time each case reports the CPU time of the calling (client) thread and of the
// whole process, and the machine's load average: wall minus the calling thread's CPU is what that
// thread waited for (the store's thread, its fsync, and other programs on a shared machine). The
// `shm` cases keep the store in /dev/shm, where an fsync costs nothing, to tell the disk apart.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <cstdio>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include "matrix/client/client.h"
#include "matrix/client/room_list_service.h"
#include "matrix/client/sync_service.h"
#include "matrix/core/json.h"
#include "measure.h"

namespace {

using json = nlohmann::ordered_json;

const std::string kMe = "@me:bench.org";

json event(const std::string& type, const std::string& sender, json content, std::int64_t ts,
           std::optional<std::string> state_key = std::nullopt) {
    static long n = 0;
    json e = {{"type", type},
              {"sender", sender},
              {"content", std::move(content)},
              {"origin_server_ts", ts},
              {"event_id", "$ev" + std::to_string(++n) + "abcdefghijklmnopqrstuvwxyz0123456"}};
    if (state_key) e["state_key"] = *state_key;
    return e;
}

json member(const std::string& user, std::int64_t ts) {
    return event("m.room.member", user, {{"membership", "join"}, {"displayname", user.substr(1, 6)}}, ts, user);
}

// `rooms` joined rooms with `per_room` timeline events each (state events included).
json initial_sync(int rooms, int per_room) {
    json join = json::object();
    for (int r = 0; r < rooms; ++r) {
        std::string id = "!room" + std::to_string(r) + ":bench.org";
        std::string other = "@user" + std::to_string(r % 97) + ":bench.org";
        json timeline = json::array();
        std::int64_t ts = 1'700'000'000'000 + r * 1000;
        timeline.push_back(event("m.room.create", other, {{"room_version", "10"}}, ts++, ""));
        timeline.push_back(member(other, ts++));
        timeline.push_back(member(kMe, ts++));
        timeline.push_back(event("m.room.name", other, {{"name", "Room number " + std::to_string(r)}}, ts++, ""));
        while (static_cast<int>(timeline.size()) < per_room)
            timeline.push_back(
                event("m.room.message", timeline.size() % 3 ? other : kMe,
                      {{"msgtype", "m.text"}, {"body", "message text " + std::to_string(timeline.size())}}, ts++));
        join[id] = {{"summary", {{"m.heroes", {other}}, {"m.joined_member_count", 2}, {"m.invited_member_count", 0}}},
                    {"state", {{"events", json::array()}}},
                    {"timeline", {{"events", std::move(timeline)}, {"limited", false}, {"prev_batch", "t1"}}},
                    {"unread_notifications", {{"notification_count", 1}, {"highlight_count", 0}}}};
    }
    return {{"next_batch", "s1_0"},
            {"rooms", {{"join", std::move(join)}}},
            {"device_one_time_keys_count", {{"signed_curve25519", 0}}}};
}

json incremental_sync(int batch, int rooms_touched, int per_room, int total_rooms) {
    json join = json::object();
    for (int k = 0; k < rooms_touched; ++k) {
        int r = (batch * rooms_touched + k) % total_rooms;
        std::string other = "@user" + std::to_string(r % 97) + ":bench.org";
        json timeline = json::array();
        for (int i = 0; i < per_room; ++i)
            timeline.push_back(event("m.room.message", other,
                                     {{"msgtype", "m.text"}, {"body", "new " + std::to_string(i)}},
                                     1'800'000'000'000 + batch * 100 + i));
        join["!room" + std::to_string(r) + ":bench.org"] = {{"timeline", {{"events", std::move(timeline)}}}};
    }
    return {{"next_batch", "s" + std::to_string(batch + 2) + "_0"}, {"rooms", {{"join", std::move(join)}}}};
}

std::shared_ptr<mx::Client> make_client(const QTemporaryDir& dir) {
    mx::ClientBuilder b;
    // Nothing listens there: the client starts offline, which is all processing needs.
    b.homeserver_url(QUrl("http://127.0.0.1:9"))
        .sqlite_store(std::filesystem::path(dir.path().toStdString()) / "store", mx::SecretString("bench passphrase"));
    auto client = QCoro::waitFor(b.build());
    if (!client) throw std::runtime_error(client.error().display());
    mx::Session s{*mx::UserId::parse(kMe), *mx::DeviceId::parse("BENCH"), mx::SecretString("token"), std::nullopt};
    auto restored = QCoro::waitFor((*client)->restore_session(s));
    if (!restored) throw std::runtime_error(restored.error().display());
    return *client;
}

// Under `valgrind --tool=callgrind --instr-atstart=no` only the measured calls are counted: the
// instruction count per call compares builds on a machine too loaded for wall times.
long measured_calls = 0;

// The response is handed over, as the sync loop hands over what it parsed.
QCoro::Task<kivo::Result<void>> measured(mx::Client& client, json response) {
    ++measured_calls;
    CALLGRIND_START_INSTRUMENTATION;
    auto r = co_await client.process_sync_response(std::move(response));
    CALLGRIND_STOP_INSTRUMENTATION;
    co_return r;
}

using kivo::bench::Clocks;

struct Spent {
    Clocks total;
    void add(const Clocks& from, const Clocks& to) {
        total.wall += to.wall - from.wall;
        total.thread += to.thread - from.thread;
        total.process += to.process - from.process;
    }
    void report(benchmark::State& state) const {
        const auto per_call_ms = [](double s) {
            return benchmark::Counter(s * 1000.0, benchmark::Counter::kAvgIterations);
        };
        state.counters["wall_ms"] = per_call_ms(total.wall);
        state.counters["thread_cpu_ms"] = per_call_ms(total.thread);
        state.counters["other_threads_cpu_ms"] = per_call_ms(total.process - total.thread);
        state.counters["thread_waits_ms"] = per_call_ms(total.wall - total.thread);
        double load[1] = {0};
        if (getloadavg(load, 1) == 1) state.counters["load_1m"] = load[0];
    }
};

// The store's folder: the system's temporary folder (a disk here), or memory for `shm`.
std::unique_ptr<QTemporaryDir> store_dir(bool shm) {
    if (shm) return std::make_unique<QTemporaryDir>("/dev/shm/kivo-sync-bench-XXXXXX");
    return std::make_unique<QTemporaryDir>();
}

QCoro::Task<kivo::Result<void>> timed(mx::Client& client, json response, Spent& spent) {
    const Clocks from = Clocks::now();
    auto r = co_await measured(client, std::move(response));
    spent.add(from, Clocks::now());
    co_return r;
}

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_InitialSync(benchmark::State& state) {
    const int rooms = static_cast<int>(state.range(0));
    const int per_room = static_cast<int>(state.range(1));
    const bool shm = state.range(2) == 1;
    const json response = initial_sync(rooms, per_room);
    Spent spent;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto dir = store_dir(shm);
            auto client = make_client(*dir);
            auto sync = mx::SyncService::build(client);  // its room list follows every change
            auto entries = sync->room_list_service()->room_list("all_rooms")->entries_with_dynamic_adapters(1000);
            json copy = response;
            state.ResumeTiming();
            auto r = QCoro::waitFor(timed(*client, std::move(copy), spent));
            state.PauseTiming();
            if (!r) state.SkipWithError(r.error().display().c_str());
            if (entries.controller->items().size() != static_cast<std::size_t>(std::min(rooms, 1000)))
                state.SkipWithError("room list incomplete");
            QCoro::waitFor(client->shutdown());
        }  // the client, its room list and the store's files go while the clock is stopped
        state.ResumeTiming();
    }
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(rooms) * per_room,
                                                        benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    spent.report(state);
}
BENCHMARK(BM_InitialSync)
    ->ArgNames({"rooms", "per_room", "shm"})
    ->Args({1000, 50, 0})
    ->Args({1000, 50, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The text of that initial sync parsed as the client parses what the server sends, beside the
// library's own parser (library:1).
void BM_ParseInitialSync(benchmark::State& state) {
    const std::string text = initial_sync(1000, 50).dump();
    const bool library = state.range(0) == 1;
    for (auto _ : state) {
        if (library) {
            benchmark::DoNotOptimize(json::parse(text));
        } else {
            auto parsed = mx::parse_json(text);
            if (!parsed) state.SkipWithError(parsed.error().display().c_str());
            benchmark::DoNotOptimize(parsed);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseInitialSync)->ArgName("library")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arguments: rooms in the account, rooms touched per sync, events per touched room. The account
// of 10,000 rooms starts with 10 events per room (50 would take gigabytes for the response alone).
void BM_IncrementalSync(benchmark::State& state) {
    const int rooms = static_cast<int>(state.range(0));
    const int touched = static_cast<int>(state.range(1));
    const int per_room = static_cast<int>(state.range(2));
    auto dir = store_dir(state.range(3) == 1);
    auto client = make_client(*dir);
    auto sync = mx::SyncService::build(client);
    auto entries = sync->room_list_service()->room_list("all_rooms")->entries_with_dynamic_adapters(1000);
    if (!QCoro::waitFor(client->process_sync_response(initial_sync(rooms, rooms > 1000 ? 10 : 50))))
        state.SkipWithError("initial sync");
    int batch = 0;
    // One sync before measuring: the first after the initial one pays for freeing its response
    // (the allocator gathers the freed pieces at its first large request).
    if (!QCoro::waitFor(client->process_sync_response(incremental_sync(batch++, touched, per_room, rooms))))
        state.SkipWithError("warm-up sync");
    json response;
    Spent spent;
    for (auto _ : state) {
        state.PauseTiming();
        response = incremental_sync(batch++, touched, per_room, rooms);  // the call frees what it is handed
        state.ResumeTiming();
        auto r = QCoro::waitFor(timed(*client, std::move(response), spent));
        if (!r) state.SkipWithError(r.error().display().c_str());
    }
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(touched) * per_room,
                                                        benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    spent.report(state);
    QCoro::waitFor(client->shutdown());
}
BENCHMARK(BM_IncrementalSync)
    ->ArgNames({"rooms", "touched", "per_room", "shm"})
    ->Args({1000, 10, 5, 0})
    ->Args({1000, 10, 5, 1})
    ->Args({1000, 100, 20, 0})
    ->Args({10000, 10, 5, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (RUNNING_ON_VALGRIND) std::fprintf(stderr, "measured calls: %ld\n", measured_calls);
    return 0;
}
