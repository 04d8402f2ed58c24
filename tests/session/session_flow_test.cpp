// Sign-in, restore, the sync watcher and sign-out against tools/homeserver, with real stores and a
// real "session.json".
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>

#include <qcoro/qcorotask.h>

#include "core/files.h"
#include "core/result_task.h"
#include "core/view_task.h"
#include "matrix/client/client.h"
#include "matrix/client/sync_service.h"
#include "matrix/core/error.h"
#include "session/login.h"
#include "session/logout.h"
#include "session/own_account.h"
#include "session/restore.h"
#include "session/stores.h"
#include "session/sync_state.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"

using namespace kivo::session;
using kivo::test::TestHomeserver;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kPassword = "correct horse";

using kivo::test::wait_until;

// Names of the folders that count as stores, "store" itself or anything beginning with "store-",
// as a set so that tests compare them without caring about order. The folder must exist, since
// this iterator throws otherwise.
std::set<std::string> store_folders(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        if (e.is_directory() && (name == "store" || name.starts_with("store-"))) out.insert(name);
    }
    return out;
}

std::string file_text(const std::filesystem::path& p) {
    auto bytes = kivo::read_file(p);
    return bytes ? *bytes : std::string("<missing>");
}

// Sign-in and restore work on the same folder, so a restore finds what an earlier sign_in in the
// same test left there. Many tests sign in, call release, change files on disk and then restore.
class SessionFlow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.error();
        server_.register_user("alice", kPassword);
    }

    kivo::Runtime rt() const { return owner_.handle(); }

    template <class F>
    auto run(F fn) {
        auto task = rt().spawn(std::move(fn));
        return QCoro::waitFor(std::move(task));
    }

    // The name is sent with spaces around it, so each sign-in here also relies on login trimming
    // it; the first test checks that the user id is plain alice.
    kivo::Result<std::shared_ptr<ActiveSession>> sign_in(std::string password, SessionOptions options = {}) {
        auto dir = dir_.path();
        auto url = server_.base_url_string();
        auto handle = rt();
        return run([=] { return login(handle, dir, url, " alice ", mx::SecretString(password), "", options); });
    }

    // Reads the list in a job on the runtime, as the other client calls here do. The capture lives
    // in the lambda object and not in the coroutine frame, so that object has to last until the
    // coroutine ends.
    std::size_t count_rooms(std::shared_ptr<mx::Client> client) {
        return run([client]() -> QCoro::Task<std::size_t> { co_return client->rooms().size(); });
    }
    // Another device of alice's creates "Кухня"; the session has it from its sync.
    void create_a_room_seen_by(const std::shared_ptr<ActiveSession>& session) {
        // This login is another device with its own token, so the room reaches the session through
        // sync and not as the answer to its own request. The wait expects exactly one room, so the
        // account must have none before. Callers check for fatal failures, because an ASSERT
        // leaves just this function.
        auto token = server_.login("alice", kPassword);
        auto created = server_.request("POST", "/_matrix/client/v3/createRoom", {{"name", "Кухня"}},
                                       token.access_token);
        ASSERT_EQ(created.status, 200);
        ASSERT_TRUE(wait_until([&] { return count_rooms(session->client) == 1; }));
    }

    // Three results to tell apart: an error, a success with a session, and a success with a null
    // pointer when no login is saved.
    kivo::Result<std::shared_ptr<ActiveSession>> restore(SessionOptions options = {}) {
        auto dir = dir_.path();
        auto handle = rt();
        return run([=] { return restore_session(handle, dir, options); });
    }

    // Drops the session the way a closed main view does: its sync stops (the service, which its
    // running loop keeps alive, goes away) and its client is released.
    void release(std::shared_ptr<ActiveSession>& session) {
        // Weak pointers and the path are taken first, as nothing leads to them after the reset.
        // Another strong copy of the client in a test keeps it from expiring and makes the wait
        // fail, so such copies must be dropped before the call.
        std::weak_ptr<mx::Client> client = session->client;
        std::weak_ptr<mx::SyncService> sync = session->sync_service;
        const auto wal = session->store_folder / "state.sqlite3-wal";
        session.reset();
        ASSERT_TRUE(wait_until([&] { return client.expired() && sync.expired(); }))
            << "client held: " << !client.expired() << ", sync service held: " << !sync.expired();
        // The database closes on the store's own thread after that, and its last close removes the
        // WAL file: until then the folder is not the test's to touch.
        ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(wal); })) << wal;
    }

    // Asks the test server to spoil coming requests: path_prefix picks them, count says how many,
    // and the other fields say how, for example a 403 with an errcode or a dropped connection.
    void inject(const json& failure) {
        auto answer = server_.request("POST", "/_test/fail", failure);
        ASSERT_EQ(answer.status, 200) << answer.raw.toStdString();
    }

    // Starts the sync watcher as the main view does; the test keeps the receiving halves.
    struct Watcher {
        kivo::Channel<SyncStatus> status;
        kivo::Channel<kivo::Error> ended;
    };
    Watcher watch(const std::shared_ptr<ActiveSession>& s, std::chrono::milliseconds delay) {
        auto [status_tx, status_rx] = kivo::make_channel<SyncStatus>();
        auto [ended_tx, ended_rx] = kivo::make_channel<kivo::Error>();
        // The client goes in as a weak pointer, so the job's own captures do not keep it alive and
        // release can see it expire. The senders go with the job, the receivers to the test.
        auto job = [sync = s->sync_service, client = std::weak_ptr<mx::Client>(s->client), scope = s->scope,
                    status_tx = status_tx, ended_tx = ended_tx, delay] {
            return watch_sync_state(sync, client, scope, status_tx, ended_tx, SyncWatchOptions{delay});
        };
        rt().spawn_detached(std::move(job));
        return Watcher{std::move(status_rx), std::move(ended_rx)};
    }

    kivo::RuntimeOwner owner_;
    TestHomeserver server_;
    TempDir dir_;
};

}  // namespace

TEST_F(SessionFlow, AFailedSignInTouchesNoEarlierLoginAndASuccessfulOneLeavesOneStore) {
    std::filesystem::create_directories(dir_.path() / "store-1" / "search");
    std::filesystem::create_directories(dir_.path() / "store");
    std::ofstream(dir_.path() / "store-1" / "search" / "index.sqlite") << "earlier index";
    std::ofstream(dir_.path() / "session.json") << "the earlier login";

    auto wrong = sign_in("wrong password");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(is_wrong_credentials(wrong.error())) << wrong.error().display();
    // The same two names also mean that the refused sign-in left no new folder of its own.
    EXPECT_EQ(store_folders(dir_.path()), (std::set<std::string>{"store", "store-1"}));
    EXPECT_EQ(file_text(dir_.path() / "store-1" / "search" / "index.sqlite"), "earlier index");
    EXPECT_EQ(file_text(dir_.path() / "session.json"), "the earlier login");

    // history_at_start begins as true, the opposite of the option, so the false checked below can
    // come only from the callback having read the session's value.
    std::atomic<int> launched{0};
    std::atomic<bool> history_at_start{true};
    SessionOptions options;
    options.index_history = false;  // the user switched history indexing off
    options.start_crawler = [&](CrawlerStart start) {
        history_at_start = start.watches->index_history.load();
        ++launched;
    };
    auto session = sign_in(kPassword, options);
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(*session);
    const std::string name = (*session)->store_folder.filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("store-[0-9]+"))) << name;
    // Success turns the rule around: the two earlier stores are gone and the new one stands alone.
    EXPECT_EQ(store_folders(dir_.path()), std::set<std::string>{name});
    EXPECT_EQ((*session)->user_id, server_.user_id("alice"));
    // The crawler starts once and already sees the user's choice.
    EXPECT_EQ(launched.load(), 1);
    EXPECT_FALSE(history_at_start.load());
    EXPECT_TRUE(std::filesystem::exists((*session)->store_folder / "search" / "key.bin"));
    EXPECT_NE((*session)->search_index, nullptr);

    // Decoding takes the platform protection that the file was written with. plain is false when
    // the content was protected, and the store name saved there is how a later restore finds its
    // folder.
    auto saved = decode_session_file(file_text(dir_.path() / "session.json"), platform_protect());
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_FALSE(saved->plain);
    EXPECT_EQ(saved->stored.store, name);
    EXPECT_EQ(saved->stored.homeserver, server_.base_url_string());
    EXPECT_FALSE(saved->stored.session.refresh_token);
    ASSERT_TRUE(saved->stored.passphrase);
    EXPECT_EQ(saved->stored.passphrase->size(), 64u);
    EXPECT_TRUE(wait_until([&] { return (*session)->watches->sync_running.get(); }));
    release(*session);
}

TEST_F(SessionFlow, RestoreShowsTheCachedRoomsWithoutTheNetworkThenSyncs) {
    auto session = sign_in(kPassword);
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_NO_FATAL_FAILURE(create_a_room_seen_by(*session));
    release(*session);

    // A login saved by hand as plain JSON is accepted and rewritten protected.
    auto saved = decode_session_file(file_text(dir_.path() / "session.json"), platform_protect());
    ASSERT_TRUE(saved);
    const std::string plain = kivo::session::write_stored_session(saved->stored).view().data();
    std::ofstream(dir_.path() / "session.json", std::ios::trunc) << plain;

    // The network is gone for the first requests: the server build, the first sync and its retry.
    inject({{"path_prefix", "/_matrix/client"}, {"count", 2}, {"drop_connection", true}});
    auto restored = restore();
    ASSERT_TRUE(restored) << restored.error().display();
    ASSERT_TRUE(*restored);
    EXPECT_EQ(count_rooms((*restored)->client), 1u);  // from the store, before any sync answered
    EXPECT_TRUE(wait_until([&] { return (*restored)->watches->sync_running.get(); }, 20000));

    const std::string rewritten = file_text(dir_.path() / "session.json");
    ASSERT_TRUE(rewritten.starts_with("KIVO-DPAPI1\n"));
    // The marker "KIVO-DPAPI1" and its newline take 11 + 1 = 12 bytes, and the rest of the file is
    // the protected part. With false as its second argument the function undoes the protection, so
    // the result must equal the JSON written above byte for byte.
    auto opened = platform_protect()(
        std::span(reinterpret_cast<const std::uint8_t*>(rewritten.data()) + 12, rewritten.size() - 12), false);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
    release(*restored);
}

// A server that takes the connection and never answers: the restore hands over the cached rooms
// without waiting for it (versions, key upload, first sync), and the session still ends at once.
TEST_F(SessionFlow, ARestoreWhileTheServerNeverAnswersHandsOverTheCachedRooms) {
    // The room exists before the sign-in, so the first sync brings it into the store and the test
    // can release the session without waiting for it.
    auto token = server_.login("alice", kPassword);
    auto created = server_.request("POST", "/_matrix/client/v3/createRoom", {{"name", "Кухня"}}, token.access_token);
    ASSERT_EQ(created.status, 200);
    auto session = sign_in(kPassword);
    ASSERT_TRUE(session) << session.error().display();
    release(*session);

    // It accepts connections and holds them without reading or answering, which looks to the
    // client like a server that hangs, not one that is gone. The handler runs while the test waits
    // in the event loop.
    QTcpServer silent;
    std::vector<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (auto* socket = silent.nextPendingConnection()) held.push_back(socket);
    });
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    auto saved = decode_session_file(file_text(dir_.path() / "session.json"), platform_protect());
    ASSERT_TRUE(saved);
    saved->stored.homeserver = "http://127.0.0.1:" + std::to_string(silent.serverPort());
    std::ofstream(dir_.path() / "session.json", std::ios::trunc) << write_stored_session(saved->stored).view();

    // Requests wait far longer than the test does: only a restore that asks nothing of the server
    // can end in time.
    SessionOptions patient;
    patient.request.timeout = std::chrono::minutes(10);
    // restore() would block until the job is finished, so a restore that waits for the server
    // would hold the test for minutes. A ViewTask stores the result when it comes, and wait_until
    // gives up after its limit. The outer optional is empty until then, hence the two dereferences
    // to reach the session pointer.
    std::optional<kivo::Result<std::shared_ptr<ActiveSession>>> restored;
    kivo::ViewTask restoring;
    restoring.start([&]() -> kivo::ViewCoroutine {
        auto job = [handle = rt(), dir = dir_.path(), patient] { return restore_session(handle, dir, patient); };
        auto task = rt().spawn(std::move(job));
        restored = co_await std::move(task);
    });
    ASSERT_TRUE(wait_until([&] { return restored.has_value(); })) << "the restore waited for the server";
    ASSERT_TRUE(*restored) << restored->error().display();
    ASSERT_TRUE(**restored);
    auto names = run([client = (**restored)->client]() -> QCoro::Task<std::vector<std::string>> {
        std::vector<std::string> out;
        for (const auto& room : client->rooms()) out.push_back(room->info()->name);
        co_return out;
    });
    EXPECT_EQ(names, std::vector<std::string>{"Кухня"});
    // A held connection shows that the session did turn to the silent server, so the names above
    // were not restored by merely staying offline. Sync cannot count as running, as nothing was
    // answered.
    ASSERT_TRUE(wait_until([&] { return !held.empty(); }));
    EXPECT_FALSE((**restored)->watches->sync_running.get());
    release(**restored);
}

// The store key is derived beside the rest of the restore, or from start-up on (begin_restore):
// a saved login with another key still fails at the store's open with the store's own text and
// leaves the store as it was, and the right one restores the cached rooms.
TEST_F(SessionFlow, ASavedLoginWithAnotherStoreKeyFailsAndTheRightOneStillOpens) {
    auto session = sign_in(kPassword);
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_NO_FATAL_FAILURE(create_a_room_seen_by(*session));
    const auto database = (*session)->store_folder / "state.sqlite3";
    release(*session);
    // Both versions of the file are prepared up front: the untouched text, and a plain JSON one
    // whose passphrase differs in its last character. "a" becomes "b" and anything else becomes
    // "a", so it is certain to differ and keeps its length.
    const std::string right = file_text(dir_.path() / "session.json");
    auto saved = decode_session_file(right, platform_protect());
    ASSERT_TRUE(saved);
    std::string other(saved->stored.passphrase->view());
    other.back() = other.back() == 'a' ? 'b' : 'a';
    saved->stored.passphrase = mx::SecretString(other);
    const std::string wrong(write_stored_session(saved->stored).view());

    for (const bool at_start_up : {false, true}) {
        SCOPED_TRACE(at_start_up ? "begun at start-up" : "restore alone");
        // Bytes of the database before the attempt; comparing them afterwards shows that a failed
        // open wrote nothing to that file. They are read anew in each round, since the successful
        // restore of the round before may have changed them.
        const std::string stored_before = file_text(database);
        std::ofstream(dir_.path() / "session.json", std::ios::trunc) << wrong;
        std::shared_ptr<BegunRestore> begun;
        if (at_start_up) begun = begin_restore(dir_.path());
        auto refused = restore();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "open store: wrong store passphrase");
        EXPECT_EQ(mx::kind_of(refused.error()), mx::ErrorKind::Store);
        EXPECT_EQ(file_text(database), stored_before);

        std::ofstream(dir_.path() / "session.json", std::ios::trunc) << right;
        // It gets nothing but the folder, so it has to be begun again after session.json has
        // changed.
        if (at_start_up) begun = begin_restore(dir_.path());
        auto restored = restore();
        ASSERT_TRUE(restored) << restored.error().display();
        ASSERT_TRUE(*restored);
        EXPECT_EQ(count_rooms((**restored).client), 1u);
        release(*restored);
    }
}

TEST_F(SessionFlow, WithoutASavedLoginRestoreRemovesEveryStoreAndGivesNoSession) {
    std::filesystem::create_directories(dir_.path() / "store-7");
    // No session.json exists, so no saved login leads to store-7: it is removed, and the answer is
    // a success with a null session.
    auto restored = restore();
    ASSERT_TRUE(restored);
    EXPECT_FALSE(*restored);
    EXPECT_TRUE(store_folders(dir_.path()).empty());

    // A damaged login is an error and deletes nothing.
    std::filesystem::create_directories(dir_.path() / "store-8");
    // JSON that breaks off after its first key. An unreadable login must not be taken for a
    // missing one, or the cleanup seen above would delete store-8.
    std::ofstream(dir_.path() / "session.json") << "{\"homeserver\":";
    auto damaged = restore();
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().display().starts_with("session.json повреждён: ")) << damaged.error().display();
    EXPECT_EQ(store_folders(dir_.path()), std::set<std::string>{"store-8"});
}

// A saved login whose store is gone is not resumed on a new, empty one (which would make a new
// encryption identity under the old device id): the person is told to sign in again.
TEST_F(SessionFlow, ASavedLoginWhoseStoreIsGoneIsNotResumed) {
    // First with the whole folder gone, then with only the database file gone; in the second case
    // the folder is there, so looking for the folder alone would not notice the loss.
    for (const bool whole_folder : {true, false}) {
        auto session = sign_in(kPassword);
        ASSERT_TRUE(session) << session.error().display();
        const auto folder = (*session)->store_folder;
        release(*session);
        // The stores close on their own threads after the client is gone; the last connection of
        // each removes its write-ahead log, so none left means nothing writes into the folder.
        ASSERT_TRUE(wait_until([&] {
            // Files vanish while the walk goes on, so the error_code forms are used. An error ends
            // the loop and gives false, and wait_until then tries again instead of taking a broken
            // walk for one that found no log.
            std::error_code ec;
            for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().string().ends_with("-wal")) return false;
            return !ec;
        }));
        const std::string saved = file_text(dir_.path() / "session.json");
        if (whole_folder) std::filesystem::remove_all(folder);
        else std::filesystem::remove(folder / "state.sqlite3");

        auto restored = restore();
        ASSERT_FALSE(restored) << whole_folder;
        EXPECT_TRUE(restored.error().display().starts_with("хранилище этого входа пропало"))
            << restored.error().display();
        EXPECT_TRUE(restored.error().display().ends_with("Войдите снова: программа войдёт как новое устройство"));
        // No new database may appear at the old place, and the saved login stays as it was; the
        // next round replaces it with a new sign-in.
        EXPECT_FALSE(std::filesystem::exists(folder / "state.sqlite3")) << whole_folder;
        EXPECT_EQ(file_text(dir_.path() / "session.json"), saved);
    }
}

TEST_F(SessionFlow, SignOutEndsEveryTaskOfTheSessionIncludingAWaitingRestart) {
    // The first sync fails, so the watcher schedules a restart.
    inject({{"path_prefix", "/_matrix/client/v3/sync"}, {"count", 1}, {"status", 403}, {"errcode", "M_FORBIDDEN"}});
    auto session = sign_in(kPassword);
    ASSERT_TRUE(session) << session.error().display();
    auto watcher = watch(*session, std::chrono::seconds(3));
    auto scope = (*session)->scope;
    // The two forwarders, the watcher and the waiting restart.
    ASSERT_TRUE(wait_until([&] { return scope->running() == 4; })) << scope->running();
    // Read before the sign-out, which deletes session.json; the token is needed at the end to ask
    // the server whether it is still valid.
    const std::string old_token = std::string(
        decode_session_file(file_text(dir_.path() / "session.json"), platform_protect())
            ->stored.session.access_token.view());

    auto out = run([s = *session] { return logout(s); });
    ASSERT_TRUE(out) << out.error().display();
    // The limit of 1000 ms is below the 3 s delay, so the count reaching zero means the waiting
    // restart was cancelled and did not just run out.
    EXPECT_TRUE(wait_until([&] { return scope->running() == 0; }, 1000)) << "still running: " << scope->running();
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "session.json"));
    EXPECT_TRUE(store_folders(dir_.path()).empty()) << "the keys and the search index go with the session";
    // 3500 ms goes past the 3 s delay. A restart that had survived would have started sync by now,
    // and the state would no longer be Terminated.
    QThread::msleep(3500);
    EXPECT_EQ((*session)->sync_service->state().get().kind, mx::SyncServiceStateKind::Terminated);
    EXPECT_EQ(server_.request("GET", "/_matrix/client/v3/account/whoami", nullptr, old_token).status, 401);
    release(*session);
}

// The restart's wait ends on the cancel; it must not start sync while the sign-out is still under way
// (here its request to the server is held), when the client is not yet shut down.
TEST_F(SessionFlow, ARestartWaitingItsDelayDoesNotStartSyncOnceSignOutBegan) {
    inject({{"path_prefix", "/_matrix/client/v3/sync"}, {"count", 1}, {"status", 403}, {"errcode", "M_FORBIDDEN"}});
    auto session = sign_in(kPassword);
    ASSERT_TRUE(session) << session.error().display();
    auto watcher = watch(*session, std::chrono::seconds(3));
    auto scope = (*session)->scope;
    ASSERT_TRUE(wait_until([&] { return scope->running() == 4; })) << scope->running();
    // Recording starts after the failed first sync, so a request in the list can come only from a
    // restart.
    ASSERT_EQ(server_.request("POST", "/_test/record", {{"path_prefix", "/_matrix/client/v3/sync"}}).status, 200);
    // The logout request is held for 1.5 s. The restart's wait ends at the cancel, so a sync
    // started by mistake would have that time to send its request and be recorded.
    ASSERT_EQ(
        server_.request("POST", "/_test/delay", {{"path_prefix", "/_matrix/client/v3/logout"}, {"ms", 1500}}).status,
        200);

    auto out = run([s = *session] { return logout(s); });
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(server_.request("GET", "/_test/recorded").body["requests"].size(), 0u);
    EXPECT_TRUE(wait_until([&] { return scope->running() == 0; }, 1000)) << "still running: " << scope->running();
    release(*session);
}

TEST_F(SessionFlow, AFailedSyncIsRestartedAfterTheDelay) {
    inject({{"path_prefix", "/_matrix/client/v3/sync"}, {"count", 1}, {"status", 403}, {"errcode", "M_FORBIDDEN"}});
    auto session = sign_in(kPassword);
    ASSERT_TRUE(session) << session.error().display();
    // The sign-in itself succeeded: login is back after the first sync has been tried, and its
    // failure shows in the service's state and not as a sign-in error.
    EXPECT_EQ((*session)->sync_service->state().get().kind, mx::SyncServiceStateKind::Error);
    std::vector<SyncStatus> seen;
    auto watcher = watch(*session, std::chrono::milliseconds(300));
    kivo::ViewTask drain;
    // Collects the statuses as they come while wait_until serves the event loop. The coroutine
    // writes to seen by reference, so it is cancelled before the test ends.
    drain.start([&]() -> kivo::ViewCoroutine {
        while (auto s = co_await watcher.status.next()) seen.push_back(*s);
    });
    ASSERT_TRUE(wait_until([&] { return !seen.empty() && seen.back() == SyncStatus::Running; }));
    // The error happened before the watcher was started, so this also shows that it reports the
    // state it finds and not only later changes.
    EXPECT_EQ(seen.front(), SyncStatus::Error);
    drain.cancel();
    release(*session);
}

TEST_F(SessionFlow, ATokenTheServerDroppedEndsTheSessionInsteadOfRestartingForever) {
    auto session = sign_in(kPassword);
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(wait_until([&] { return (*session)->watches->sync_running.get(); }));
    auto watcher = watch(*session, std::chrono::milliseconds(200));
    std::optional<kivo::Error> ended;
    kivo::ViewTask drain;
    drain.start([&]() -> kivo::ViewCoroutine { ended = co_await watcher.ended.next(); });

    // The server drops the token by user and device, so the id comes from the client itself;
    // another device of alice must keep a working token to wake the sync.
    const std::string device = run(
        [client = (*session)->client]() -> QCoro::Task<std::string> { co_return client->device_id()->str(); });
    auto answer = server_.request("POST", "/_test/invalidate_token",
                                  {{"user_id", server_.user_id("alice")}, {"device_id", device}});
    ASSERT_EQ(answer.status, 200) << answer.raw.toStdString();
    // Wake the long-poll so the next request meets the dead token.
    auto other = server_.login("alice", kPassword);
    server_.request("POST", "/_matrix/client/v3/createRoom", {{"name", "wake"}}, other.access_token);

    ASSERT_TRUE(wait_until([&] { return ended.has_value(); }, 20000));
    EXPECT_TRUE(is_dead_token(*ended)) << ended->display();
    // 600 ms covers three delays of 200 ms. msleep runs no event loop, so processEvents then
    // delivers what was queued for this thread meanwhile.
    QThread::msleep(600);
    QCoreApplication::processEvents();
    // No restart was scheduled: only the finished watcher's slot is free again.
    EXPECT_EQ((*session)->scope->running(), 2);
    release(*session);
}

// A soft logout leaves the session to the person (they may sign in again on the same device): the
// watcher goes on and schedules restarts; only a hard one ends the session.
TEST_F(SessionFlow, OnlyAHardUnknownTokenEndsTheSession) {
    for (const bool soft : {true, false}) {
        SCOPED_TRACE(soft ? "soft" : "hard");
        auto session = sign_in(kPassword);
        ASSERT_TRUE(session) << session.error().display();
        ASSERT_TRUE(wait_until([&] { return (*session)->watches->sync_running.get(); }));
        auto watcher = watch(*session, std::chrono::milliseconds(200));
        std::optional<kivo::Error> ended;
        std::vector<SyncStatus> seen;
        kivo::ViewTask drain_ended;
        drain_ended.start([&]() -> kivo::ViewCoroutine { ended = co_await watcher.ended.next(); });
        kivo::ViewTask drain_status;
        drain_status.start([&]() -> kivo::ViewCoroutine {
            while (auto s = co_await watcher.status.next()) seen.push_back(*s);
        });

        const std::string device = run(
            [client = (*session)->client]() -> QCoro::Task<std::string> { co_return client->device_id()->str(); });
        auto answer = server_.request(
            "POST", "/_test/invalidate_token",
            {{"user_id", server_.user_id("alice")}, {"device_id", device}, {"soft_logout", soft}});
        ASSERT_EQ(answer.status, 200) << answer.raw.toStdString();
        auto other = server_.login("alice", kPassword);
        server_.request("POST", "/_matrix/client/v3/createRoom", {{"name", "wake"}}, other.access_token);

        if (soft) {
            // The failed sync was started again (and failed again: the token is still refused).
            ASSERT_TRUE(wait_until([&] { return std::ranges::count(seen, SyncStatus::Error) >= 2; }, 20000));
            // Several restart delays later the session still stands and the watcher still runs.
            QThread::msleep(1000);
            QCoreApplication::processEvents();
            EXPECT_FALSE(ended.has_value()) << ended->display();
            // Two forwarders and the watcher make three; a restart that happens to be waiting adds
            // a fourth, so the exact number is not fixed.
            EXPECT_GE((*session)->scope->running(), 3);
        } else {
            ASSERT_TRUE(wait_until([&] { return ended.has_value(); }, 20000));
            EXPECT_TRUE(is_dead_token(*ended)) << ended->display();
        }
        // Both coroutines refer to variables of this round, so they are stopped before those go
        // out of scope.
        drain_ended.cancel();
        drain_status.cancel();
        release(*session);
    }
}

// A saved login naming a store outside the data folder is refused before anything is opened or
// removed there.
TEST_F(SessionFlow, ASavedLoginWhoseStoreNameLeavesTheDataFolderTouchesNothing) {
    TempDir root;
    const auto data = root.path() / "data";
    std::filesystem::create_directories(data / "store-x");
    std::filesystem::create_directories(root.path() / "y");
    std::ofstream(root.path() / "y" / "notes.txt") << "not ours";
    auto session = sign_in(kPassword);
    ASSERT_TRUE(session) << session.error().display();
    release(*session);
    auto saved = decode_session_file(file_text(dir_.path() / "session.json"), platform_protect());
    ASSERT_TRUE(saved);
    // The name begins with "store-", so a check of the prefix alone would let it pass. From data
    // it goes into store-x, up twice and into y: data/store-x/../../y is root/y. store-x was
    // created above, so the path really leads there.
    saved->stored.store = "store-x/../../y";
    std::ofstream(data / "session.json") << kivo::session::write_stored_session(saved->stored).view();

    auto handle = rt();
    auto restored = run([=] { return restore_session(handle, data, {}); });
    ASSERT_FALSE(restored);
    EXPECT_TRUE(restored.error().display().starts_with("session.json повреждён: ")) << restored.error().display();
    std::set<std::string> outside;
    for (const auto& e : std::filesystem::directory_iterator(root.path() / "y"))
        outside.insert(e.path().filename().string());
    EXPECT_EQ(outside, std::set<std::string>{"notes.txt"});
    EXPECT_EQ(file_text(root.path() / "y" / "notes.txt"), "not ours");
    // The refused login counts as damaged and not as missing, so the store beside it and
    // session.json itself are kept.
    EXPECT_EQ(store_folders(data), std::set<std::string>{"store-x"});
    EXPECT_TRUE(std::filesystem::exists(data / "session.json"));
}

// Any request may meet the dropped token first (here the device list, as the encryption's key
// queries do); the sync loop must still learn why it stopped.
TEST_F(SessionFlow, ATokenDroppedSeenFirstByAnotherRequestStillEndsTheSession) {
    auto session = sign_in(kPassword);
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(wait_until([&] { return (*session)->watches->sync_running.get(); }));
    auto watcher = watch(*session, std::chrono::milliseconds(200));
    std::optional<kivo::Error> ended;
    kivo::ViewTask drain;
    drain.start([&]() -> kivo::ViewCoroutine { ended = co_await watcher.ended.next(); });

    const std::string device = run(
        [client = (*session)->client]() -> QCoro::Task<std::string> { co_return client->device_id()->str(); });
    auto answer = server_.request("POST", "/_test/invalidate_token",
                                  {{"user_id", server_.user_id("alice")}, {"device_id", device}});
    ASSERT_EQ(answer.status, 200) << answer.raw.toStdString();
    // The device list fails on the dead token. No other device creates a room here, so the sync
    // gets no event to wake it, unlike in the tests above.
    auto devices = run([client = (*session)->client] { return client->devices(); });
    ASSERT_FALSE(devices);

    ASSERT_TRUE(wait_until([&] { return ended.has_value(); }, 20000));
    EXPECT_TRUE(is_dead_token(*ended)) << ended->display();
    release(*session);
}

TEST_F(SessionFlow, SignOutDeletesTheStoreFolderAfterTheSessionStopped) {
    auto session = sign_in(kPassword);
    ASSERT_TRUE(session) << session.error().display();
    const auto folder = (*session)->store_folder;
    ASSERT_TRUE(std::filesystem::exists(folder / "search"));
    // Another store beside it (an earlier sign-in's) is not this sign-out's to delete.
    std::filesystem::create_directories(dir_.path() / "store-1");
    // store-1 is made after the sign-in, because a successful sign-in removes other stores and it
    // would be gone by now.
    auto out = run([s = *session] { return logout(s); });
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_FALSE(out->server_error.has_value());
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "store-1"));
    EXPECT_EQ((*session)->sync_service->state().get().kind, mx::SyncServiceStateKind::Terminated);
    release(*session);
}

TEST_F(SessionFlow, ALogoutTheServerRefusedIsReportedAndTheDeviceIsStillCleared) {
    auto session = sign_in(kPassword);
    ASSERT_TRUE(session) << session.error().display();
    const auto folder = (*session)->store_folder;
    // The refusal is for one logout request. logout still succeeds as a call: what the server said
    // is in server_error, and the local login and store are deleted regardless, so a refusal
    // cannot leave the keys behind.
    inject({{"path_prefix", "/_matrix/client/v3/logout"}, {"count", 1}, {"status", 403}, {"errcode", "M_FORBIDDEN"}});
    auto out = run([s = *session] { return logout(s); });
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_TRUE(out->server_error.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "session.json"));
    EXPECT_FALSE(std::filesystem::exists(folder));
    release(*session);
}

TEST(StoreFolders, OnlyAStoreFolderInsideTheDataDirectoryIsDeleted) {
    TempDir dir;
    namespace fs = std::filesystem;
    const fs::path data = dir.path() / "data";
    const fs::path outside = dir.path() / "store-9";
    for (const auto& p : {data / "store-1" / "search", data / "notes", outside}) fs::create_directories(p);
    // A link with a valid store name inside the data folder that leads to a folder outside it.
    // Following it would delete what is in store-9.
    fs::create_directory_symlink(outside, data / "store-2");
    // gone asks that the folder no longer exists after the call; kept is a path that must still
    // exist, left empty when there is nothing to check.
    struct Case {
        fs::path folder;
        bool gone;
        fs::path kept;
    };
    // A folder that is left alone is not an error: each case expects success. store-9 has a
    // fitting name but lies beside data, notes lies inside but has another name, and the empty
    // path must not be taken for data itself.
    const std::vector<Case> cases = {
        {"", false, data},
        {data / "notes", false, data / "notes"},
        {outside, false, outside},
        {data / "store-2", false, outside},
        {data / "store-1", true, {}},
        {data / "store-7", true, {}},  // already gone: nothing to do
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        auto done = kivo::session::delete_store_folder(data, c.folder);
        ASSERT_TRUE(done) << done.error().display();
        if (c.gone) {
            EXPECT_FALSE(fs::exists(c.folder));
        }
        if (!c.kept.empty()) {
            EXPECT_TRUE(fs::exists(c.kept));
        }
    }
}

TEST_F(SessionFlow, ASavedLoginThatCannotBeDeletedIsReported) {
    auto session = sign_in(kPassword);
    ASSERT_TRUE(session) << session.error().display();
    // A directory that is not empty takes the file's place, so removing it as a single file fails
    // without the test having to change permissions.
    std::filesystem::remove(dir_.path() / "session.json");
    std::filesystem::create_directories(dir_.path() / "session.json" / "in-the-way");
    auto out = run([s = *session] { return logout(s); });
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().display().starts_with("session.json не удалился: ")) << out.error().display();
    release(*session);
}

TEST_F(SessionFlow, OwnProfileIsReadAndTheNameChanged) {
    auto session = sign_in(kPassword);
    ASSERT_TRUE(session) << session.error().display();
    auto client = (*session)->client;
    auto profile = run([client] { return load_own_profile(client); });
    EXPECT_NE(profile.display_name, std::optional<std::string>("Алиса"));
    EXPECT_FALSE(profile.avatar_url.has_value());
    auto set = run([client] { return set_display_name(client, std::string("Алиса")); });
    ASSERT_TRUE(set) << set.error().display();
    profile = run([client] { return load_own_profile(client); });
    EXPECT_EQ(profile.display_name, std::optional<std::string>("Алиса"));
    // A strong copy of the client; left alone it would keep release waiting for it to expire.
    client.reset();
    release(*session);
}

TEST(LoginTypes, WhatEachServerOffers) {
    kivo::RuntimeOwner owner;
    TestHomeserver plain;
    ASSERT_TRUE(plain.start()) << plain.error();
    const std::string fixtures = std::string(KIVO_TEST_FIXTURES) + "/tls/";
    // The TLS server uses a certificate from the test fixtures. The system does not know its CA,
    // so the request settings below carry it; the plain server needs none.
    TestHomeserver tls(
        {"--tls", QString::fromStdString(fixtures + "server.pem"), QString::fromStdString(fixtures + "server.key")});
    ASSERT_TRUE(tls.start()) << tls.error();
    mx::http::RequestConfig trusting;
    trusting.extra_ca_certificates = QSslCertificate::fromPath(QString::fromStdString(fixtures + "ca.pem"));
    trusting.timeout = std::chrono::seconds(5);

    struct Case {
        std::string name;
        std::string server;
        bool ok;
    };
    // The first server is tried as a URL once the spaces are cut. The second has no scheme, so it
    // is looked up over https at the TLS server's port, which is where the extra CA is needed. Of
    // the failing ones, the first has nothing to connect to and the second does answer, but not as
    // a homeserver.
    const std::vector<Case> cases = {
        {"homeserver URL with spaces", "  " + plain.base_url_string() + " ", true},
        {"server name found through .well-known", "localhost:" + std::to_string(tls.base_url().port()), true},
        {"nothing listening", "http://127.0.0.1:1", false},
        {"not a Matrix server", plain.base_url_string() + "/not-matrix", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = [server = c.server, trusting] { return fetch_login_types(server, trusting); };
        auto task = owner.handle().spawn(std::move(job));
        auto types = QCoro::waitFor(std::move(task));
        ASSERT_EQ(types.has_value(), c.ok) << (types ? "" : types.error().display());
        if (c.ok) {
            EXPECT_EQ(*types, (LoginTypes{.password = true, .sso = false}));
        }
    }
}

TEST(SignInErrors, OnlyTheSignInRequestsOwnRefusalIsAWrongPassword) {
    auto http = [](int status, std::string errcode, std::string error) {
        mx::HttpFailure f;
        f.status = status;
        f.errcode = std::move(errcode);
        f.error = std::move(error);
        return mx::http_error(std::move(f));
    };
    struct Case {
        const char* name;
        kivo::Error error;
        bool wrong_credentials;
    };
    // Three things must come together: an HTTP failure, the code M_FORBIDDEN and the label
    // "login". The first case has them all. The next two have just the words in their text, the
    // fourth carries the label of another request, and the last two have other codes.
    const std::vector<Case> cases = {
        {"login refused", http(403, "M_FORBIDDEN", "Invalid password").context("login"), true},
        {"403 inside another text", kivo::Error("proxy said 403 somewhere").context("сервер не найден"), false},
        {"invalid password words", kivo::Error("Invalid password").context("login"), false},
        {"403 of another request", http(403, "M_FORBIDDEN", "no").context("upload sync filter"), false},
        {"login, other code", http(403, "M_USER_DEACTIVATED", "gone").context("login"), false},
        {"login rate limited", http(429, "M_LIMIT_EXCEEDED", "slow down").context("login"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_wrong_credentials(c.error), c.wrong_credentials);
    }
}

// What a failed sign-in shows says what happened in words; the library's labels ("homeserver",
// "login") and its English causes stay in the log. The failure keeps its kind for callers.
TEST(SignInErrors, AServerThatCannotBeReachedIsSaidInWords) {
    kivo::RuntimeOwner owner;
    TestHomeserver plain;
    ASSERT_TRUE(plain.start()) << plain.error();
    plain.register_user("alice", kPassword);
    const std::string fixtures = std::string(KIVO_TEST_FIXTURES) + "/tls/";
    TestHomeserver tls(
        {"--tls", QString::fromStdString(fixtures + "server.pem"), QString::fromStdString(fixtures + "server.key")});
    ASSERT_TRUE(tls.start()) << tls.error();
    // Answers slower than the client waits: every attempt at /versions times out.
    ASSERT_EQ(plain
                  .request("POST", "/_test/delay",
                           json{{"path_prefix", "/_matrix/client/versions"}, {"count", 10}, {"ms", 1500}})
                  .status,
              200);

    struct Case {
        std::string name;
        std::string server;
        std::string shown;
        mx::ErrorKind kind;
    };
    // Names under .invalid are reserved and do not resolve. The TLS server is set up as in the
    // login types test, but no CA is passed in, so the handshake fails here. The plain server
    // appears twice: its /versions answers late, while the address with a path is not a homeserver
    // at all.
    const std::vector<Case> cases = {
        {"refused connection", "http://127.0.0.1:1", "сервер не найден: нет соединения с сервером",
         mx::ErrorKind::Network},
        {"unknown host", "https://no-such-host.invalid", "сервер не найден: такого адреса нет", mx::ErrorKind::Network},
        {"timeout", plain.base_url_string(), "сервер не найден: сервер не ответил вовремя", mx::ErrorKind::Timeout},
        {"TLS failure (untrusted certificate)", tls.base_url_string(),
         "сервер не найден: не удалось установить защищённое соединение", mx::ErrorKind::Network},
        {"not a Matrix server", plain.base_url_string() + "/not-matrix",
         "сервер не найден: по этому адресу нет сервера Matrix", mx::ErrorKind::Http},
    };
    // Each sign-in gets its own folder, because a login clears the other stores in its folder and
    // these run at the same time. They are held by pointer, so a growing vector does not move the
    // TempDir objects.
    std::vector<std::unique_ptr<TempDir>> dirs;
    using SignIn = kivo::Result<std::shared_ptr<ActiveSession>>;
    std::vector<QCoro::Task<SignIn>> running;
    for (const auto& c : cases) {
        dirs.push_back(std::make_unique<TempDir>());
        auto handle = owner.handle();
        mx::http::RequestConfig request;
        request.timeout = std::chrono::milliseconds(300);
        SessionOptions options;
        options.request = request;
        auto job = [handle, dir = dirs.back()->path(), server = c.server, options] {
            return login(handle, dir, server, "alice", mx::SecretString(kPassword), "", options);
        };
        // All at once: the retried ones wait out their back-off side by side.
        running.push_back(owner.handle().spawn(std::move(job)));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto result = QCoro::waitFor(std::move(running[i]));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.shown);
        // The text has been replaced by words, yet the kind underneath is still there, and none of
        // these may pass for a wrong password.
        EXPECT_EQ(mx::kind_of(result.error()), std::optional(c.kind));
        EXPECT_FALSE(is_wrong_credentials(result.error()));
        // No store folder may be left from a sign-in that got no further than looking for the
        // server.
        EXPECT_TRUE(store_folders(dirs[i]->path()).empty());
    }
}
