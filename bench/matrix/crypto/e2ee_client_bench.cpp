// Encryption through our own client, against tools/homeserver on loopback:
// - a sync response bringing 10,000 encrypted events of one room, decrypted on the timeline path
//   (event cache, live timeline, items);
// - 1,000 messages queued, encrypted and sent by the send queue (room keys rotate every 100).
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <functional>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/send_queue.h"
#include "matrix/client/sync_service.h"
#include "matrix/client/timeline.h"
#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using kivo::test::encode_segment;
using kivo::test::TestHomeserver;

constexpr const char* kPassword = "correct horse battery";

// Turns the Qt event loop on the calling thread until done() holds, which lets the clients'
// coroutines advance while the benchmark waits. done() is tested before the deadline, so a
// condition that already holds returns true without a turn. The deadline is only looked at between
// turns, so a long handler can overrun it. done() runs once per turn and may have side effects, as
// the send benchmark's does.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 120000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::usleep(200);  // leaves the CPU to the homeserver
    }
    return true;
}

// The pointers stay null until login() fills them in the order client, driver, sync, so a login
// that stops halfway leaves a valid prefix that ~World can still shut down.
struct Peer {
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<mx::SyncService> sync;
    std::shared_ptr<mx::E2eeDriver> driver;
};

// One server, Alice and Bob in an encrypted room; built once for all benchmarks.
struct World {
    // The server and the store directory are declared before the peers, so they are destroyed
    // after them: the clients go while their server and files still exist.
    TestHomeserver server;
    QTemporaryDir dir;
    Peer alice, bob;
    std::string room;
    std::string plain_room;  // the same queue without encryption, for comparison
    std::vector<std::string> members;
    // Raised once per decryption round and never reset, so event IDs and sync tokens stay unique
    // across rounds and across repeated calls of the benchmark.
    int batch = 0;

    // Stays false if the constructor returns early or its final wait times out; the benchmarks
    // check it and skip with an error.
    bool ok = false;

    // Registers and logs in both users, then makes the rooms through plain HTTP requests with
    // their access tokens. The clients are not told about the rooms directly: their running syncs
    // bring them in while the last wait turns the event loop.
    World() {
        if (!server.start()) return;
        server.register_user("alice", kPassword);
        server.register_user("bob", kPassword);
        if (!login(alice, "alice") || !login(bob, "bob")) return;
        // Encryption is part of the initial state, so the room is encrypted from its creation and
        // no message can precede it.
        json body{{"preset", "private_chat"},
                  {"invite", {server.user_id("bob")}},
                  {"initial_state",
                   {{{"type", "m.room.encryption"},
                     {"state_key", ""},
                     {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
        auto created = server.request("POST", "/_matrix/client/v3/createRoom", body,
                                      std::string(alice.client->session()->access_token.view()));
        room = created.body.value("room_id", "");
        server.request("POST", "/_matrix/client/v3/join/" + encode_segment(room), json::object(),
                       std::string(bob.client->session()->access_token.view()));
        members = {server.user_id("alice"), server.user_id("bob")};
        auto plain = server.request("POST", "/_matrix/client/v3/createRoom", json{{"preset", "private_chat"}},
                                    std::string(alice.client->session()->access_token.view()));
        plain_room = plain.body.value("room_id", "");
        // Ready means that both drivers count two recipients for the encrypted room, so either
        // side knows the other as a member, and that Alice's client has the plain room the queue
        // benchmark needs.
        ok = wait_until([&] {
            return alice.driver->room_key_recipients(room).size() == 2 &&
                   bob.driver->room_key_recipients(room).size() == 2 &&
                   alice.client->get_room(*mx::RoomId::parse(plain_room));
        });
    }
    // Stops each sync before shutting down its client, so no sync loop is still using a client
    // that is closing. The null checks cover a set-up that failed partway.
    ~World() {
        for (auto* p : {&alice, &bob}) {
            if (p->sync) (void)QCoro::waitFor(p->sync->stop());
            if (p->client) QCoro::waitFor(p->client->shutdown());
        }
    }

    // Builds a client, logs in, starts the encryption driver and only then the sync, so the driver
    // is already there when the first sync response arrives. Each part is stored in the peer as
    // soon as it exists, and any failure returns false.
    bool login(Peer& p, const std::string& user) {
        mx::ClientBuilder builder;
        // The store path ends in the user name, so Alice and Bob keep separate stores under the
        // one temporary directory.
        builder.homeserver_url(server.base_url())
            .sqlite_store(std::filesystem::path(dir.path().toStdString()) / user, mx::SecretString("bench"));
        auto client = QCoro::waitFor(builder.build());
        if (!client) return false;
        p.client = *client;
        if (!QCoro::waitFor(p.client->login_password(user, mx::SecretString(kPassword), "bench"))) return false;
        auto driver = QCoro::waitFor(mx::E2eeDriver::start(p.client));
        if (!driver) return false;
        p.driver = *driver;
        p.sync = mx::SyncService::build(p.client,
                                        mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(500)});
        return QCoro::waitFor(p.sync->start()).has_value();
    }
};

std::unique_ptr<World> g_world;  // made on first use, gone before the application object

// A World whose set-up failed is kept as well, so later benchmarks see ok as false and skip at
// once instead of going through the set-up again.
World& world() {
    if (!g_world) g_world = std::make_unique<World>();
    return *g_world;
}

// Bob's sync is paused and a response with `n` new encrypted events is handed to his client:
// the event cache stores them (encrypted), his open live timeline decrypts and shows them.
void BM_DecryptInitialSyncThroughTimeline(benchmark::State& state) {
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("homeserver setup failed");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh session each round, its key at Bob through the server; the events are new.
        w.alice.driver->machine().discard_room_key(w.room);
        // Goes through the driver so that the new room key is also sent out to the members. The
        // encrypted content is never posted to the room; it serves as the probe below.
        auto shared = QCoro::waitFor(w.alice.driver->encrypt_room_event(
            w.room, w.members, w.alice.driver->room_settings(w.room), "m.room.message", json{{"body", "start"}}));
        if (!shared) {
            state.SkipWithError("key share failed");
            return;
        }
        const std::string round = std::to_string(++w.batch);
        // Wraps the returned content as an event by hand. Once Bob's machine can decrypt it, the
        // key of this round has reached him.
        json probe{{"type", "m.room.encrypted"},
                   {"sender", w.server.user_id("alice")},
                   {"event_id", "$probe" + round},
                   {"origin_server_ts", 1},
                   {"content", *shared}};
        // In the first round the sync is still running from login; later rounds need the start
        // because the previous one stopped it below. Without a running sync Bob could not receive
        // the key.
        if (!QCoro::waitFor(w.bob.sync->start()) ||
            !wait_until([&] { return w.bob.driver->machine().decrypt_room_event(w.room, probe).has_value(); })) {
            state.SkipWithError("key did not reach Bob");
            return;
        }
        // From here Bob's client gets only the response built below, so no real sync response can
        // mix into the measured work.
        if (!QCoro::waitFor(w.bob.sync->stop())) {
            state.SkipWithError("sync did not stop");
            return;
        }
        json events = json::array();
        for (int i = 0; i < n; ++i) {
            // Encrypts directly on the machine with the session shared above, so these events need
            // no requests to the server.
            auto c = w.alice.driver->machine().encrypt_room_event(
                w.room, "m.room.message", json{{"msgtype", "m.text"}, {"body", "message " + std::to_string(i)}});
            // IDs combine round and index, so the sixth event of round 2 is $bench2_5, and the
            // timestamps rise by one millisecond to keep the events in order.
            events.push_back(json{{"type", "m.room.encrypted"},
                                  {"sender", w.server.user_id("alice")},
                                  {"event_id", "$bench" + round + "_" + std::to_string(i)},
                                  {"origin_server_ts", 1700000000000 + i},
                                  {"content", *c}});
        }
        // Set by path: one deeply nested initializer keeps clang-tidy's use-after-move check busy for minutes.
        json response{{"next_batch", "bench" + round}};
        response["rooms"]["join"][w.room]["timeline"] = json{{"events", std::move(events)}, {"limited", false}};
        // The timeline is opened before the response is applied, so the events reach it live, as
        // they would an open room.
        auto room = w.bob.client->get_room(*mx::RoomId::parse(w.room));
        auto timeline = QCoro::waitFor(mx::TimelineBuilder(room).build());
        if (!timeline) {
            state.SkipWithError("timeline failed");
            return;
        }
        // With n = 10000 the first round waits for $bench1_9999, the final event of the response.
        const std::string last = "$bench" + round + "_" + std::to_string(n - 1);
        state.ResumeTiming();

        auto applied = QCoro::waitFor(w.bob.client->process_sync_response(response));
        // The last event counts as shown only once its item exists and yields a readable message,
        // not while it is still encrypted. The wait polls, so its short pauses are part of the
        // measured time.
        bool shown = applied && wait_until([&] {
                         auto item = (*timeline)->item_by_event_id(last);
                         return item && item->event()->message();
                     });

        state.PauseTiming();
        if (!shown) {
            state.SkipWithError("events not shown decrypted");
            return;
        }
        // The timeline is dropped while timing is paused, so its teardown is not counted and the
        // next round builds its own. Timing is then resumed because the next iteration begins by
        // pausing it.
        timeline->reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
// Three fixed iterations, since each one prepares 10,000 events outside the timing. Wall time is
// used because the work is waited for through the event loop, and this thread's CPU time would
// leave out work done elsewhere.
BENCHMARK(BM_DecryptInitialSyncThroughTimeline)
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Alice queues `n` messages; the queue encrypts each right before sending it.
void BM_EncryptAndSendThroughQueue(benchmark::State& state) {
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("homeserver setup failed");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    // The second argument picks the room: 1 takes the encrypted one and 0 the plain one, so the
    // difference between the two runs is the cost of encryption.
    auto queue = w.alice.client->send_queue().for_room(state.range(1) ? w.room : w.plain_room);
    for (auto _ : state) {
        // Subscribes before the first send, so no SentEvent can be missed, and anew in each
        // iteration, so the count starts from zero.
        auto sub = queue->subscribe();
        int sent = 0;
        for (int i = 0; i < n; ++i)
            if (!QCoro::waitFor(queue->send("m.room.message",
                                            json{{"msgtype", "m.text"}, {"body", "queued " + std::to_string(i)}}))) {
                state.SkipWithError("queueing failed");
                return;
            }
        // Takes all waiting updates on each turn and adds up the sent ones. A send error also ends
        // the wait, so a failure does not cost the full timeout; the check of sent below tells the
        // two apart. An error after 999 of 1000 messages gives done = true but sent = 999, and the
        // benchmark is skipped with an error.
        bool done = wait_until([&] {
            while (auto u = sub.updates.try_next()) {
                if (u->kind == mx::RoomSendQueueUpdate::Kind::SentEvent) ++sent;
                if (u->kind == mx::RoomSendQueueUpdate::Kind::SendError) return true;
            }
            return sent == n;
        });
        if (!done || sent != n) {
            state.SkipWithError("not every message was sent");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}
// Args: messages, encrypted room (1) or plain room (0).
BENCHMARK(BM_EncryptAndSendThroughQueue)
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Created first because wait_until and the clients' coroutines depend on the Qt event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Has to happen while app still exists: ~World waits on coroutines, which need the event loop.
    // Left to static destruction, it would run after main has returned and app is gone.
    g_world.reset();
    return 0;
}
