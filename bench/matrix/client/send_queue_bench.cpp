// A large attachment through the send queue, against tools/homeserver on loopback: a 500 MB file
// (plain room, and encrypted room) uploads while another user sends a message every 100 ms.
// Reported: the peak memory the upload added (VmHWM over the RSS before), the sync latency of
// those messages (sent by the other user until our event cache has them) and the longest stall
// of our client thread's event loop.
#include <httplib.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/event_cache.h"
#include "matrix/client/send_queue.h"
#include "matrix/client/sync_service.h"
#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using kivo::test::encode_segment;
using kivo::test::TestHomeserver;

// Measures what a large upload through the send queue does to memory, to the arrival of other
// messages and to the event loop. World prepares the server, two users, a plain and an encrypted
// room and the file, once for both runs. During the upload a second thread sends numbered messages
// as the other user, a cache listener matches them by body to their send times, and a timer on the
// main thread records delays. The thread must be joined and the listener dropped before the locals
// they refer to go away.
constexpr const char* kPassword = "correct horse battery";
// 524,288,000 bytes; the server's upload limit of 600 MiB below has to stay above it.
constexpr std::size_t kFileBytes = 500u << 20;

// Keeps this thread's event loop running while it waits, since the client's work is done there.
// done is called again and again and may have effects, such as taking updates off a queue. Returns
// false once the time is up.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 600000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::usleep(200);
    }
    return true;
}

// kB from /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The key is given without its colon: "VmHWM:  614400 kB" is read from after the colon and
    // gives 614400.
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// Lets VmHWM start again from the current RSS.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Members are destroyed in reverse order, so the client goes before the directory with its store
// and before the server.
struct World {
    TestHomeserver server{{"--max-upload-mib", "600"}};
    QTemporaryDir dir;
    std::shared_ptr<mx::Client> alice;
    std::shared_ptr<mx::SyncService> sync;
    std::shared_ptr<mx::E2eeDriver> driver;
    std::string bob_token;
    std::string plain_room, encrypted_room;
    std::filesystem::path file;
    bool ok = false;

    // Each failed step returns early and leaves ok false; the members not reached stay null, which
    // the destructor allows for.
    World() {
        if (!server.start()) return;
        server.register_user("alice", kPassword);
        bob_token = server.register_user("bob", kPassword).access_token;
        mx::ClientBuilder builder;
        builder.homeserver_url(server.base_url())
            .sqlite_store(std::filesystem::path(dir.path().toStdString()) / "alice", mx::SecretString("bench"));
        auto client = QCoro::waitFor(builder.build());
        if (!client) return;
        alice = *client;
        if (!QCoro::waitFor(alice->login_password("alice", mx::SecretString(kPassword), "bench"))) return;
        // Started before the sync service, so the driver is in place when the first answers
        // arrive.
        auto started = QCoro::waitFor(mx::E2eeDriver::start(alice));
        if (!started) return;
        driver = *started;
        sync = mx::SyncService::build(alice,
                                      mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(30000)});
        if (!QCoro::waitFor(sync->start())) return;
        // The rooms are created by direct requests with this token, not through the client, so the
        // client learns of them by syncing.
        const std::string token(alice->session()->access_token.view());
        json encrypted{{"preset", "private_chat"},
                       {"invite", {server.user_id("bob")}},
                       {"initial_state",
                        {{{"type", "m.room.encryption"},
                          {"state_key", ""},
                          {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
        encrypted_room = server.request("POST", "/_matrix/client/v3/createRoom", encrypted, token)
                             .body.value("room_id", "");
        json plain{{"preset", "private_chat"}, {"invite", {server.user_id("bob")}}};
        plain_room = server.request("POST", "/_matrix/client/v3/createRoom", plain, token).body.value("room_id", "");
        // The rooms are open to invited users alone, and the other user has to be a member before
        // it can send messages there.
        for (const auto& room : {plain_room, encrypted_room})
            server.request("POST", "/_matrix/client/v3/join/" + encode_segment(room), json::object(), bob_token);
        file = std::filesystem::path(dir.path().toStdString()) / "film.bin";
        {
            std::ofstream out(file, std::ios::binary);
            std::string chunk(1u << 20, '\0');
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
            // Writes the 1 MiB chunk 500 times. The file size has to be a multiple of the chunk,
            // or the division would drop the rest.
            for (std::size_t i = 0; i < kFileBytes / chunk.size(); ++i) out << chunk;
        }
        // Waits until sync has delivered both rooms, the encryption setting and both members as
        // key recipients. Starting earlier could measure an upload to a room not yet known to be
        // encrypted.
        ok = wait_until([&] {
            auto e = alice->get_room(*mx::RoomId::parse(encrypted_room));
            auto p = alice->get_room(*mx::RoomId::parse(plain_room));
            return e && p && e->info()->is_encrypted() && driver->room_key_recipients(encrypted_room).size() == 2;
        });
    }
    // Sync is stopped before the client it works on is shut down.
    ~World() {
        if (sync) (void)QCoro::waitFor(sync->stop());
        if (alice) QCoro::waitFor(alice->shutdown());
    }
};

// Held by pointer so that main can destroy it at a chosen moment; a function static would outlive
// the application object.
std::unique_ptr<World> g_world;

// Built on first use. A World whose setup failed is kept as well, so the second run is skipped
// without another attempt.
World& world() {
    if (!g_world) g_world = std::make_unique<World>();
    return *g_world;
}

// Args: encrypted room (1) or plain room (0).
void BM_UploadLargeAttachmentWhileSyncing(benchmark::State& state) {
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("homeserver setup failed");
        return;
    }
    const std::string room = state.range(0) ? w.encrypted_room : w.plain_room;
    auto queue = w.alice->send_queue().for_room(room);
    for (auto _ : state) {
        // Guards sent_at and latencies_ms: the sending thread writes the first while the listener
        // reads it.
        std::mutex mutex;
        std::map<std::string, Clock::time_point> sent_at;
        std::vector<double> latencies_ms;
        auto listener = w.alice->event_cache().listen(room, [&](const mx::RoomCacheUpdate& u) {
            // Taken before the lock, so waiting for the mutex does not count as latency.
            const auto now = Clock::now();
            std::lock_guard lock(mutex);
            for (const auto& [seq, ev] : u.appended) {
                const json* content = ev ? mx::get_object(*ev, "content") : nullptr;
                auto body = content ? mx::get_string(*content, "body") : std::nullopt;
                // Events with no readable body, or with one that was not sent as a ping, such as
                // the attachment itself, are passed over.
                if (auto it = body ? sent_at.find(*body) : sent_at.end(); it != sent_at.end())
                    latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
            }
        });
        // The client thread's event loop: how late a 10 ms timer fires.
        double worst_stall_ms = 0;
        auto last_tick = Clock::now();
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            // The timer's own interval is taken off: a tick 35 ms after the previous one counts as
            // a stall of 25 ms.
            worst_stall_ms = std::max(worst_stall_ms,
                                      std::chrono::duration<double, std::milli>(now - last_tick).count() - 10);
            last_tick = now;
        });
        std::atomic<bool> stop{false};
        std::thread pinger([&] {
            httplib::Client http(w.server.base_url_string());
            http.set_bearer_token_auth(w.bob_token);
            for (int i = 0; !stop; ++i) {
                const std::string body = "ping " + std::to_string(state.range(0)) + "-" + std::to_string(i);
                {
                    // The time is stored before the request, because sync may deliver the message
                    // before Put returns. The lock ends with this block, so the listener is not
                    // held up during the request.
                    std::lock_guard lock(mutex);
                    sent_at[body] = Clock::now();
                }
                // Sent as plain text even to the encrypted room, so the listener can read the body
                // there without decrypting. The transaction id holds the run's argument and a
                // counter, since the server would treat a reused id as a repeat.
                http.Put("/_matrix/client/v3/rooms/" + encode_segment(room) + "/send/m.room.message/p" +
                             std::to_string(state.range(0)) + "_" + std::to_string(i),
                         json{{"msgtype", "m.text"}, {"body", body}}.dump(), "application/json");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });

        const long rss_before = status_kb("VmRSS");
        reset_peak();
        // Subscribed before the attachment is queued, so that its completion cannot be missed.
        auto sub = queue->subscribe();
        const auto start = Clock::now();
        ticker.start(10);
        auto handle = QCoro::waitFor(
            queue->send_attachment(json{{"msgtype", "m.file"}, {"body", "film.bin"}},
                                   mx::AttachmentUpload{w.file.string(), "video/mp4", {}, {}}));
        // The pings do not pass through this queue, so a SentEvent here belongs to the attachment.
        bool sent = handle && wait_until([&] {
                        while (auto u = sub.updates.try_next()) {
                            if (u->kind == mx::RoomSendQueueUpdate::Kind::SentEvent) return true;
                            if (u->kind == mx::RoomSendQueueUpdate::Kind::SendError) return false;
                        }
                        return false;
                    });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ticker.stop();
        const long peak = status_kb("VmHWM");
        // After the join sent_at no longer grows, which gives the wait below a fixed target. It
        // also has to precede the early return, since destroying a joinable thread ends the
        // process.
        stop = true;
        pinger.join();
        // Gives late messages up to five seconds and accepts two missing: with 100 sent, 98 are
        // enough. The percentiles then cover those that arrived.
        wait_until(
            [&] {
                std::lock_guard lock(mutex);
                return latencies_ms.size() + 2 >= sent_at.size();
            },
            5000);
        listener.reset();
        if (!sent) {
            state.SkipWithError("the attachment was not sent");
            return;
        }
        std::lock_guard lock(mutex);
        std::sort(latencies_ms.begin(), latencies_ms.end());
        // Rounds the rank down: with 200 samples, 0.95 * 199 = 189.05 picks index 189. No samples
        // give 0.
        auto at = [&](double q) {
            return latencies_ms.empty() ? 0.0 : latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))];
        };
        state.SetIterationTime(seconds);
        state.counters["upload_MB_s"] = static_cast<double>(kFileBytes) / (1 << 20) / seconds;
        state.counters["peak_added_MB"] = static_cast<double>(peak - rss_before) / 1024.0;
        state.counters["sync_p50_ms"] = at(0.5);
        state.counters["sync_p95_ms"] = at(0.95);
        state.counters["sync_max_ms"] = at(1.0);
        state.counters["messages"] = static_cast<double>(latencies_ms.size());
        state.counters["loop_stall_max_ms"] = worst_stall_ms;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
// One round per room kind, as each uploads the whole file. Manual time leaves out the wait for
// late messages.
BENCHMARK(BM_UploadLargeAttachmentWhileSyncing)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The destructor waits on coroutines, which needs the event loop, so this must happen while
    // app still exists.
    g_world.reset();
    return 0;
}
