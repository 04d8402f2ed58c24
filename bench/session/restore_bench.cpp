// A restored session with 1,000 rooms against tools/homeserver on loopback: how long until the room
// list is known from the store (restore_session up to the cached rooms), and until the first sync
// has answered (the whole restore, which ends when the sync service has started). Run it as
//   build/bench/session/session_restore_bench
// The setup (seeding, the first sign-in and its initial sync) is not measured.
#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <fstream>

#include "core/files.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/room_list_service.h"
#include "matrix/client/sync_service.h"
#include "session/login.h"
#include "session/restore.h"
#include "session/stored_session.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kRooms = 1000;

struct Setup {
    kivo::RuntimeOwner owner;
    TempDir dir;
    TempDir config;
    std::unique_ptr<kivo::test::TestHomeserver> server;
};

Setup& setup() {
    static Setup s;
    static bool ready = [] {
        Setup& out = s;
        qputenv("XDG_CONFIG_HOME", QByteArray(out.config.path().c_str()));
        qputenv("KIVO_KEYRING", "file");
        json seed = {{"users", json::array({{{"localpart", "alice"}, {"password", "pw"}},
                                            {{"localpart", "bob"}, {"password", "pw"}}})},
                     {"rooms", json::array()}};
        for (int i = 0; i < kRooms; ++i)
            seed["rooms"].push_back(
                {{"name", "Комната " + std::to_string(i)},
                 {"creator", i % 2 ? "alice" : "bob"},
                 {"members", json::array({i % 2 ? "bob" : "alice"})},
                 {"messages",
                  json::array({{{"sender", "bob"}, {"body", "m" + std::to_string(i)}, {"ago_ms", 1000000 - i}}})}});
        const auto seed_path = out.dir.path() / "seed.json";
        std::ofstream(seed_path) << seed.dump();
        out.server = std::make_unique<kivo::test::TestHomeserver>(
            QStringList{"--seed", QString::fromStdString(seed_path.string())});
        if (!out.server->start()) throw std::runtime_error(out.server->error());
        auto data = out.dir.path() / "data";
        auto handle = out.owner.handle();
        auto url = out.server->base_url_string();
        auto job = [=] { return kivo::session::login(handle, data, url, "alice", mx::SecretString("pw"), "", {}); };
        auto task = handle.spawn(std::move(job));
        auto session = QCoro::waitFor(std::move(task));
        if (!session) throw std::runtime_error(session.error().display());
        std::weak_ptr<mx::Client> client = (*session)->client;
        session->reset();
        while (!client.expired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return true;
    }();
    (void)ready;
    return s;
}

struct Timing {
    double cached_ms = 0;
    double synced_ms = 0;
    std::size_t cached_rooms = 0;
};

// The restore as the program does it, with a stop to count the cached room list on the way.
QCoro::Task<Timing> restore_once(kivo::Runtime handle, std::filesystem::path data) {
    Timing t;
    const auto start = Clock::now();
    auto bytes = kivo::read_file(kivo::session::session_path(data));
    auto decoded = kivo::session::decode_session_file(*bytes, kivo::session::platform_protect());
    auto stored = std::move(decoded->stored);
    const auto folder = kivo::session::store_path(data, stored.store);
    mx::ClientBuilder builder;
    builder.homeserver_url(QUrl(QString::fromStdString(stored.homeserver))).sqlite_store(folder, stored.passphrase);
    auto building = builder.build();
    auto client = *co_await std::move(building);
    auto restoring = client->restore_session(stored.session);
    (void)co_await std::move(restoring);
    // The session's encryption starts before its sync, as start_services does it.
    auto encrypting = kivo::session::start_encryption(client);
    auto encryption = co_await std::move(encrypting);
    auto sync = mx::SyncService::build(client);
    sync->room_list_service()->on_cache_loaded();
    auto entries = sync->room_list_service()->room_list("all_rooms")->entries_with_dynamic_adapters(1000);
    entries.controller->refresh();
    t.cached_rooms = entries.controller->items().size();
    t.cached_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto starting = sync->start();
    (void)co_await std::move(starting);
    t.synced_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto stopping = sync->stop();
    co_await std::move(stopping);
    auto closing = client->shutdown();
    co_await std::move(closing);
    if (encryption) *encryption = {};
    co_return t;
}

void BM_RestoreThousandRooms(benchmark::State& state) {
    auto& s = setup();
    Timing last;
    for (auto _ : state) {
        auto handle = s.owner.handle();
        auto data = s.dir.path() / "data";
        auto job = [handle, data] { return restore_once(handle, data); };
        auto task = handle.spawn(std::move(job));
        last = QCoro::waitFor(std::move(task));
        state.SetIterationTime(last.synced_ms / 1000.0);
    }
    state.counters["cached_ms"] = last.cached_ms;
    state.counters["synced_ms"] = last.synced_ms;
    state.counters["rooms"] = static_cast<double>(last.cached_rooms);
}
BENCHMARK(BM_RestoreThousandRooms)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
