/*
 * Measures one client in one room on the thread that runs the Qt event loop, with QCoro::waitFor
 * turning the client's coroutines into blocking calls. The usual path is a stub server, a client
 * pointed at its port, a room filled through synthetic sync responses, and then the timed loop.
 * The benches of the send path start from an empty client, and their requests reach the stub,
 * which runs on its own threads and shares an atomic counter with the waiting loop. Each bench
 * shuts its client down before the temporary folder and the stub go out of scope.
 */
#include <chrono>
// Timelines and the send queue over a sealed store: opening a room with 10,000 cached events
// (time to the first page of items), back-paginating 1,000 events from the cache, and sending
// 1,000 messages through the queue to a loopback stub server that accepts them at once (and,
// for comparison, 100 without a store and plain PUTs without the queue); one echo's changes in a
// loaded timeline.
// Without it, small answers wait for the delayed ACK (~40 ms each).
#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/send_queue.h"
#include "matrix/client/timeline.h"

namespace {

using json = nlohmann::ordered_json;

const std::string kMe = "@me:bench.org";
// Filling, opening and sending all use this one id, so a timeline opened by it finds the events
// that the sync responses stored.
const std::string kRoom = "!room:bench.org";

// The kernel's high-water mark for the whole process, in KiB on Linux: 204800 becomes 200 MiB. It
// never falls, so a bench run after a larger one in the same process reports at least the larger
// peak; filter to a single bench to compare memory.
double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A homeserver reduced to the two endpoints these benches need. The constructor returns once the
// server is running, so a client can be built on `port` straight away.
struct Stub {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Atomic because the server's threads raise it while the bench thread polls it. It counts over
    // the stub's whole life, so a reader has to compare against a value taken earlier.
    std::atomic<int> sent{0};
    Stub() {
        server.Get("/_matrix/client/versions", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"versions":["v1.11"]})", "application/json");
        });
        // The one capture is the last path segment, the transaction id, and it becomes the event
        // id: a PUT ending in /send/m.room.message/t7 is answered with "$t7". Distinct transaction
        // ids therefore give distinct event ids.
        server.Put(R"(/_matrix/client/v3/rooms/[^/]+/send/[^/]+/([^/]+))", [this](const httplib::Request& req,
                                                                                  httplib::Response& res) {
            // Counted before the answer is written, so the count can reach its target while the
            // client has yet to read the last response.
            ++sent;
            res.set_content(json{{"event_id", "$" + std::string(req.matches[1])}}.dump(), "application/json");
        });
        server.set_tcp_nodelay(true);  // as a real homeserver's front end: no 40 ms delayed-ack stall
        // Bound here, on the constructing thread, so that the port picked by the system is known
        // before any client needs it.
        port = server.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until the server is stopped, hence a thread of its own. The
        // handlers are registered before it starts, and the wait below means the destructor's
        // stop() meets a running server.
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::yield();
    }
    ~Stub() {
        // stop() makes the listening call return; joining first would wait forever, and destroying
        // a thread that is still joinable ends the program.
        server.stop();
        thread.join();
    }
};

// With `store` false the folder is not used and the builder gets no store. Otherwise the store's
// files live in `dir`, which the callers declare before the client so that it is removed after it.
// A failed build or restore throws.
std::shared_ptr<mx::Client> make_client(const QTemporaryDir& dir, int port, bool store = true) {
    mx::ClientBuilder b;
    b.homeserver_url(QUrl(QString("http://127.0.0.1:%1").arg(port)));
    if (store)
        b.sqlite_store(std::filesystem::path(dir.path().toStdString()) / "store", mx::SecretString("bench passphrase"));
    auto client = QCoro::waitFor(b.build());
    if (!client) throw std::runtime_error(client.error().display());
    // The session is made up rather than obtained by logging in, since the stub has no login
    // endpoint. Its user is kMe, which makes events from that sender the account's own.
    mx::Session s{*mx::UserId::parse(kMe), *mx::DeviceId::parse("BENCH"), mx::SecretString("token"), std::nullopt};
    auto restored = QCoro::waitFor((*client)->restore_session(s));
    if (!restored) throw std::runtime_error(restored.error().display());
    return *client;
}

// The room with `total` events in its cached chain, fed as sync responses of 500 events.
void fill_room(const std::shared_ptr<mx::Client>& client, int total) {
    // `n` runs on across the batches and keeps event ids and timestamps unique: a total of 1200
    // gives batches of 500, 500 and 200. A total of 0 sends no sync at all.
    int n = 0;
    for (int batch = 0; n < total; ++batch) {
        json events = json::array();
        for (int i = 0; i < 500 && n < total; ++i, ++n) {
            // Every third event, from n = 0, is our own. The events lie one minute apart, so
            // 10,000 of them span almost seven days.
            json e = {{"type", "m.room.message"},
                      {"sender", n % 3 ? "@other:bench.org" : kMe},
                      {"event_id", "$ev" + std::to_string(n) + "abcdefghijklmnopqrstuvwxyz012345"},
                      {"origin_server_ts", 1'700'000'000'000 + n * 60'000},
                      {"content", {{"msgtype", "m.text"}, {"body", "message text number " + std::to_string(n)}}}};
            events.push_back(std::move(e));
        }
        // In a sync response `limited` says that events are missing before this batch. Just the
        // first batch says so; the later ones follow on directly and extend the same chain.
        json room = {{"timeline", {{"events", std::move(events)}, {"limited", batch == 0}, {"prev_batch", "t0"}}}};
        // Both senders' memberships come with the first batch, so they are known together with the
        // first messages.
        if (batch == 0)
            room["state"]["events"] = json::array({{{"type", "m.room.member"},
                                                    {"sender", kMe},
                                                    {"state_key", kMe},
                                                    {"event_id", "$m1"},
                                                    {"origin_server_ts", 1},
                                                    {"content", {{"membership", "join"}}}},
                                                   {{"type", "m.room.member"},
                                                    {"sender", "@other:bench.org"},
                                                    {"state_key", "@other:bench.org"},
                                                    {"event_id", "$m2"},
                                                    {"origin_server_ts", 1},
                                                    {"content", {{"membership", "join"}, {"displayname", "Other"}}}}});
        json response = {{"next_batch", "s" + std::to_string(batch + 1)}, {"rooms", {{"join", {{kRoom, room}}}}}};
        auto r = QCoro::waitFor(client->process_sync_response(response));
        if (!r) throw std::runtime_error(r.error().display());
    }
}

// The room's timeline paged back until it holds `rows` items (or the room's start); null, with
// the bench skipped, when it does not open.
std::shared_ptr<mx::Timeline> timeline_of_rows(const std::shared_ptr<mx::Client>& client, int rows,
                                               benchmark::State& state) {
    auto room = client->get_room(*mx::RoomId::parse(kRoom));
    auto t = QCoro::waitFor(mx::TimelineBuilder(room).build());
    if (!t) {
        state.SkipWithError(t.error().display().c_str());
        return nullptr;
    }
    // The count is of timeline items, not of events. A failed page ends the loop without skipping
    // the bench, so the result may hold fewer than `rows`; the callers report the real size as
    // `items`.
    while (static_cast<int>((*t)->items().size()) < rows) {
        auto page = QCoro::waitFor((*t)->paginate_backwards(500));
        if (!page || page->hit_start) break;
    }
    return *t;
}

// Each iteration builds a new timeline over the same client, the one that filled the room, so this
// is opening a room in a running client and not after a restart. The timeline is destroyed inside
// the loop body, so that cost is in the measured time too.
void BM_OpenTimeline(benchmark::State& state) {
    Stub stub;
    QTemporaryDir dir;
    auto client = make_client(dir, stub.port);
    fill_room(client, static_cast<int>(state.range(0)));
    auto room = client->get_room(*mx::RoomId::parse(kRoom));
    std::size_t items = 0;
    for (auto _ : state) {
        auto t = QCoro::waitFor(mx::TimelineBuilder(room).build());
        if (!t) state.SkipWithError(t.error().display().c_str());
        items = (*t)->items().size();
    }
    state.counters["items"] = static_cast<double>(items);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    // Done while the stub and the folder still exist: locals are destroyed in reverse order, the
    // client first.
    QCoro::waitFor(client->shutdown());
}
BENCHMARK(BM_OpenTimeline)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BackPaginateFromCache(benchmark::State& state) {
    Stub stub;
    QTemporaryDir dir;
    auto client = make_client(dir, stub.port);
    fill_room(client, 10000);
    auto room = client->get_room(*mx::RoomId::parse(kRoom));
    const int page = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // A timeline remembers how far back it has paged, so each iteration needs a new one to
        // load the same stretch again. Building it is kept off the clock.
        state.PauseTiming();
        auto t = QCoro::waitFor(mx::TimelineBuilder(room).build());
        if (!t) state.SkipWithError(t.error().display().c_str());
        state.ResumeTiming();
        // `loaded` adds up what was asked for, not what came back: pages of 50 make 20 calls.
        // Choose a page size that divides 1000, because 300 would make 4 calls for 1200 events
        // while the rate below still assumes 1000.
        for (int loaded = 0; loaded < 1000; loaded += page) {
            auto r = QCoro::waitFor((*t)->paginate_backwards(static_cast<std::uint16_t>(page)));
            if (!r) state.SkipWithError(r.error().display().c_str());
        }
    }
    // The library multiplies this by the iterations and divides by the elapsed time: 20 ms an
    // iteration reads as 50,000 events per second.
    state.counters["events_per_s"] = benchmark::Counter(1000, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    QCoro::waitFor(client->shutdown());
}
BENCHMARK(BM_BackPaginateFromCache)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// One new message from sync while a timeline holds `rows` events and the room has 1,000 members:
// what following the room costs per message as the window grows. With the second argument 1 the
// message is our own, back while its sent echo still waits in the queue, which then lets go of it.
void BM_OneNewMessageFromSync(benchmark::State& state) {
    const bool own = state.range(1) != 0;
    Stub stub;
    QTemporaryDir dir;
    auto client = make_client(dir, stub.port);
    const int rows = static_cast<int>(state.range(0));
    fill_room(client, rows);
    json members = json::array();
    for (int i = 0; i < 1000; ++i) {
        const std::string user = "@member" + std::to_string(i) + ":bench.org";
        members.push_back({{"type", "m.room.member"},
                           {"sender", user},
                           {"state_key", user},
                           {"event_id", "$member" + std::to_string(i)},
                           {"origin_server_ts", 2},
                           {"content", {{"membership", "join"}, {"displayname", "Member " + std::to_string(i)}}}});
    }
    // State without a timeline: the members are added without lengthening the chain of messages.
    json with_members = {{"next_batch", "m1"}, {"rooms", {{"join", {{kRoom, {{"state", {{"events", members}}}}}}}}}};
    if (auto r = QCoro::waitFor(client->process_sync_response(with_members)); !r) {
        state.SkipWithError(r.error().display().c_str());
        return;
    }
    auto t = timeline_of_rows(client, rows, state);
    if (!t) return;
    int n = 0;
    double sync_us = 0, go_us = 0;
    for (auto _ : state) {
        // Event and transaction ids derive from `n`, so no iteration repeats an event the room
        // already has.
        const std::string id = "$new" + std::to_string(n) + "abcdefghijklmnopqrstuvwxyz012345";
        const std::string txn = "txn" + std::to_string(n);
        json event = {{"type", "m.room.message"},
                      {"sender", own ? kMe : "@member7:bench.org"},
                      {"event_id", id},
                      {"origin_server_ts", 1'800'000'000'000 + n * 1000},
                      {"content", {{"msgtype", "m.text"}, {"body", "new message " + std::to_string(n)}}}};
        if (own) {
            state.PauseTiming();
            // The echo is put in the state it has after the server accepted it: Sent, with the
            // event id that the sync below delivers, and created 200 ms before the event's
            // timestamp.
            mx::LocalEcho echo;
            echo.transaction_id = txn;
            echo.event_type = "m.room.message";
            echo.content = event["content"];
            echo.created_ts = 1'800'000'000'000 + n * 1000 - 200;
            echo.state.kind = mx::EventSendState::Kind::Sent;
            echo.state.event_id = id;
            t->set_local_echoes({echo});
            // A homeserver returns the transaction id in `unsigned` to the device that sent the
            // event, which ties the event to its echo.
            event["unsigned"] = {{"transaction_id", txn}};
            state.ResumeTiming();
        }
        json response = {{"next_batch", "n" + std::to_string(++n)},
                         {"rooms", {{"join", {{kRoom, {{"timeline", {{"events", json::array({event})}}}}}}}}}};
        // t0 to t1 is the sync carrying the message, t1 to t2 the removal of the echo. For someone
        // else's message the second span holds no work, so go_us is close to zero.
        auto t0 = std::chrono::steady_clock::now();
        auto r = QCoro::waitFor(client->process_sync_response(response));
        auto t1 = std::chrono::steady_clock::now();
        if (!r) state.SkipWithError(r.error().display().c_str());
        if (own) t->set_local_echoes({});
        auto t2 = std::chrono::steady_clock::now();
        sync_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
        go_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
        // Runs what the sync left queued on the Qt event loop before the next message. It counts
        // in the iteration's real time but in neither of the two sums.
        QCoreApplication::processEvents();
    }
    state.counters["items"] = static_cast<double>(t->items().size());
    // `n` was raised once per iteration, so these are means per message.
    state.counters["sync_us"] = sync_us / n;
    state.counters["go_us"] = go_us / n;
    QCoro::waitFor(client->shutdown());
}
// The iterations are fixed because each one adds a message: 200 of them take a window of 500 to
// about 700, where a free count would let it drift much further.
BENCHMARK(BM_OneNewMessageFromSync)
    ->Args({500, 0})
    ->Args({5000, 0})
    ->Args({500, 1})
    ->Args({5000, 1})
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The echoes' changes while a timeline holds `rows` events, five an iteration: a message appears
// waiting and is sent, a second one appears, fails and is cancelled.
void BM_LocalEchoChanges(benchmark::State& state) {
    Stub stub;
    QTemporaryDir dir;
    auto client = make_client(dir, stub.port);
    const int rows = static_cast<int>(state.range(0));
    fill_room(client, rows);
    auto t = timeline_of_rows(client, rows, state);
    if (!t) return;
    int n = 0;
    for (auto _ : state) {
        mx::LocalEcho echo;
        echo.transaction_id = "txn" + std::to_string(++n);
        echo.event_type = "m.room.message";
        echo.content = {{"msgtype", "m.text"}, {"body", "echo " + std::to_string(n)}};
        echo.created_ts = 1'800'000'000'000 + n * 1000;
        // `sent` keeps the transaction id of `echo`, and `failed` that of `failing`, so each pair
        // is one message changing state and not two messages.
        mx::LocalEcho sent = echo;
        sent.state.kind = mx::EventSendState::Kind::Sent;
        sent.state.event_id = "$sent" + std::to_string(n) + "abcdefghijklmnopqrstuvwxyz012345";
        mx::LocalEcho failing = echo;
        failing.transaction_id = "fail" + std::to_string(n);
        mx::LocalEcho failed = failing;
        failed.state.kind = mx::EventSendState::Kind::SendingFailed;
        failed.state.error = mx::make_error(mx::ErrorKind::Network, "down");
        failed.state.is_recoverable = true;
        const auto start = std::chrono::steady_clock::now();
        // set_local_echoes takes the full list of echoes, so a change is expressed by passing the
        // next list; dropping `failed` from the last one is the cancelling. Building the five
        // lists falls within the measured time.
        for (const auto& echoes : {std::vector{echo}, std::vector{sent}, std::vector{sent, failing},
                                   std::vector{sent, failed}, std::vector{sent}})
            t->set_local_echoes(echoes);
        // The reported time covers all five changes together; divide by five for one. Preparing
        // the echoes above and the sync below stay out of it.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // The sent one back from sync, as it comes after a send (not measured here).
        json back = {{"type", "m.room.message"},         {"sender", kMe},
                     {"event_id", *sent.state.event_id}, {"origin_server_ts", sent.created_ts + 50},
                     {"content", sent.content},          {"unsigned", {{"transaction_id", sent.transaction_id}}}};
        json response = {{"next_batch", "e" + std::to_string(n)},
                         {"rooms", {{"join", {{kRoom, {{"timeline", {{"events", json::array({back})}}}}}}}}}};
        if (auto r = QCoro::waitFor(client->process_sync_response(response)); !r)
            state.SkipWithError(r.error().display().c_str());
        // The real event has arrived by now, so the list is emptied and the next iteration starts
        // without echoes.
        t->set_local_echoes({});
        QCoreApplication::processEvents();
    }
    state.counters["items"] = static_cast<double>(t->items().size());
    QCoro::waitFor(client->shutdown());
}
// Manual time relies on SetIterationTime being called in each iteration. The 100 iterations each
// leave one more message in the room, which matters most for the small window of 150.
BENCHMARK(BM_LocalEchoChanges)->Arg(150)->Arg(5000)->Iterations(100)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_SendQueue(benchmark::State& state) {
    Stub stub;
    QTemporaryDir dir;
    auto client = make_client(dir, stub.port, state.range(1) != 0);
    auto queue = client->send_queue().for_room(kRoom);
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // The stub's count carries over between iterations: with 1000 messages the second one
        // starts at 1000 and waits for 2000.
        int start = stub.sent.load();
        for (int i = 0; i < n; ++i) {
            auto h = QCoro::waitFor(
                queue->send("m.room.message", json{{"msgtype", "m.text"}, {"body", "bench " + std::to_string(i)}}));
            if (!h) state.SkipWithError(h.error().display().c_str());
        }
        // Both conditions are needed: the count shows that the requests reached the stub,
        // has_unsent that the queue has dealt with the answers.
        while (stub.sent.load() < start + n || queue->has_unsent()) {
            // The client works on this thread's event loop, so sending would stall without this
            // call. The short sleep keeps the wait from taking a whole core away from the stub's
            // threads.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(100);
        }
    }
    state.counters["messages_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    QCoro::waitFor(client->shutdown());
}
// The run without a store sends fewer messages, so compare the two by messages_per_s and not by
// time per iteration.
BENCHMARK(BM_SendQueue)->Args({1000, 1})->Args({100, 0})->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The baseline for the queue: one PUT /send round trip to the same stub, without the queue.
void BM_PlainPut(benchmark::State& state) {
    Stub stub;
    QTemporaryDir dir;
    auto client = make_client(dir, stub.port, false);
    // Raised before each request so that every PUT has a new transaction id; a homeserver treats a
    // repeated one as a retry of the same message.
    int i = 0;
    for (auto _ : state) {
        // Each request is awaited before the next starts, so an iteration is one full round trip
        // with nothing overlapping.
        auto r = QCoro::waitFor(client->http().send_json(mx::http::Request::put(
            mx::http::Endpoint::client_v3({"rooms", kRoom, "send", "m.room.message", "t" + std::to_string(++i)}),
            json{{"body", "x"}})));
        if (!r) state.SkipWithError(r.error().display().c_str());
    }
    QCoro::waitFor(client->shutdown());
}
BENCHMARK(BM_PlainPut)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The application object has to exist before the benches run, since their blocking waits and
    // processEvents calls need a Qt event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
