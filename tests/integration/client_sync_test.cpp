/*
 * Runs the Matrix client against a test homeserver and checks that what the client shows agrees
 * with what the server holds. The ClientSync fixture starts the server, builds or signs in clients
 * on store folders inside a temporary directory, and wraps asynchronous calls in QCoro::waitFor so
 * that test bodies read top to bottom. Tests typically log in, start a sync service, change
 * something through raw server requests or the client, then poll with wait_until until the change
 * comes back through sync. ListModel replays room-list batches, and a second client on the same
 * folder stands in for a restart. The ClientTls tests start their own HTTPS server instead.
 */
#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "core/result_task.h"
#include "matrix/client/account.h"
#include "matrix/client/client.h"
#include "matrix/client/notification_settings.h"
#include "matrix/client/room_list_service.h"
#include "matrix/client/sync_service.h"
#include "matrix/core/error.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using kivo::test::TestHomeserver;
using mx::SyncServiceStateKind;

// Shared by registration, seeding and login(), so the accounts made on the server and the sign-ins
// made by the fixture have to use this same value.
constexpr const char* kPassword = "correct horse battery";

// Runs the event loop until `done` holds or the time is up.
using kivo::test::wait_until;

// The application's own filter: joined, invited or knocking rooms only.
bool visible(const mx::RoomInfo& info, const mx::RoomLookup&) {
    // Left rooms fail this test, and that is what lets the "leave" step below see a room vanish
    // from the list.
    return info.state == mx::RoomState::Joined || info.state == mx::RoomState::Invited ||
           info.state == mx::RoomState::Knocked;
}

// A consumer of room-list batches, as the application's list model applies them.
struct ListModel {
    // Kept for the model's whole life: drain() reads the batches from here and tests reach the
    // controller through it. It must stay declared before items, whose initial value is read from
    // it.
    mx::RoomListEntries entries;
    std::vector<mx::RoomListItem> items;
    // Latches: once an empty batch or a diff that does not fit has been seen, nothing sets it back
    // to true, so a test may check it once after many updates.
    bool valid = true;

    // The name entries here means the member, not the parameter, which has already been moved
    // from. The copy of the initial list is the base to which every later batch is applied.
    explicit ListModel(mx::RoomListEntries e) : entries(std::move(e)), items(entries.entries.initial) {}
    // Takes the batches that are ready without waiting for more. Batches are relative to the list
    // left by the preceding one, so they are applied in order and none is skipped. apply_diff
    // stands to the left of && so that it still runs after valid has become false.
    void drain() {
        while (auto batch = entries.entries.batches.try_next()) {
            if (batch->empty()) valid = false;  // a batch is never empty
            for (const auto& d : *batch) valid = mx::apply_diff(items, d) && valid;
        }
    }
    // Drains first, so a caller polling this method sees new batches on each call. The result is
    // keyed by room id and loses the list order; tests that care about order read items after a
    // drain.
    std::map<std::string, std::string> names() {
        drain();
        std::map<std::string, std::string> out;
        for (const auto& i : items) out[i.room->room_id()] = i.info->display_name.text;
        return out;
    }
};

class ClientSync : public ::testing::Test {
protected:
    // A plain server for each test. ThousandRooms replaces it with a seeded one from inside its
    // body.
    void SetUp() override { start_server({}); }

    // The fatal assertion leaves only this function. When that happens inside SetUp, GoogleTest
    // skips the test body; a call from a test body carries on after it.
    void start_server(QStringList args) {
        server_ = std::make_unique<TestHomeserver>(args);
        ASSERT_TRUE(server_->start()) << server_->error();
    }

    // Folders live under dir_, so they vanish with the fixture. The same name gives the same
    // folder, which is how a test reopens a store to act out a restart.
    std::filesystem::path store_folder(const std::string& name) const {
        return std::filesystem::path(dir_.path().toStdString()) / name;
    }

    // Every sign-in gets its own store folder, as the application does.
    std::shared_ptr<mx::Client> build_client(const std::string& folder = "store-1") {
        mx::ClientBuilder builder;
        builder.homeserver_url(server_->base_url())
            .sqlite_store(store_folder(folder), mx::SecretString("store passphrase"));
        // waitFor spins a nested event loop until the task ends, so timers, sockets and other
        // coroutines keep running during the call.
        auto client = QCoro::waitFor(builder.build());
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. Callers get null and must check it. The streamed error() is evaluated
        // only when the expectation fails, so it is not touched on success.
        EXPECT_TRUE(client) << client.error().display();
        return client ? *client : nullptr;
    }

    // Creates a new session on the server at each call and returns null if either the build or the
    // sign-in fails. To resume an earlier session, use build_client() on the same folder followed
    // by restore_session().
    std::shared_ptr<mx::Client> login(const std::string& user, const std::string& folder = "store-1") {
        auto client = build_client(folder);
        if (!client) return nullptr;
        auto session = QCoro::waitFor(client->login_password(user, mx::SecretString(kPassword), "Kivo test"));
        EXPECT_TRUE(session) << session.error().display();
        return session ? client : nullptr;
    }

    std::shared_ptr<mx::SyncService> start_sync(const std::shared_ptr<mx::Client>& client) {
        mx::SyncServiceOptions options;
        // Short delays, so that a test which goes offline is back within the time wait_until
        // allows. Tests about long waits build the service with their own options.
        options.offline_retry_first = std::chrono::milliseconds(100);
        options.offline_retry_max = std::chrono::milliseconds(400);
        auto sync = mx::SyncService::build(client, options);
        auto started = QCoro::waitFor(sync->start());
        EXPECT_TRUE(started) << started.error().display();
        return sync;
    }

    // Either argument may be null. The sync loop is ended before the client under it is shut down.
    void stop(const std::shared_ptr<mx::SyncService>& sync, const std::shared_ptr<mx::Client>& client) {
        if (sync) (void)QCoro::waitFor(sync->stop());  // teardown; tests that care check stop() themselves
        if (client) QCoro::waitFor(client->shutdown());
    }

    // The rooms the server would show in a fresh sync: joined and invited, with their names.
    std::map<std::string, std::string> server_truth(const std::string& token) {
        // Without a since token the server answers with the complete current state, and timeout=0
        // keeps it from holding the request open when there is nothing new.
        auto answer = server_->request("GET", "/_matrix/client/v3/sync?timeout=0", nullptr, token);
        EXPECT_EQ(answer.status, 200);
        std::map<std::string, std::string> out;
        for (const char* kind : {"join", "invite"}) {
            // A section may be missing when the user has no room of that kind.
            if (!answer.body["rooms"].contains(kind)) continue;
            for (const auto& [id, room] : answer.body["rooms"][kind].items()) {
                std::string name;
                // Invited rooms carry only a stripped state, under a different key from joined
                // ones, and have no timeline to look through.
                const char* section = std::string(kind) == "join" ? "state" : "invite_state";
                for (const auto& ev : room[section]["events"])
                    if (ev["type"] == "m.room.name") name = ev["content"].value("name", "");
                // The state section describes the room before the timeline begins, so a rename
                // found in the timeline is newer and must overwrite the name read above. Reading
                // the two in the other order would bring back the old name.
                if (std::string(kind) == "join")
                    for (const auto& ev : room["timeline"]["events"])
                        if (ev["type"] == "m.room.name") name = ev["content"].value("name", "");
                // Stays empty for a room without a name event, which matches_server() takes to
                // mean that any shown name will do.
                out[id] = name;
            }
        }
        return out;
    }

    // Client list equals the server: same rooms, and every named room shows its name.
    bool matches_server(ListModel& model, const std::string& token) {
        // Costs one server request per call, and wait_until calls it repeatedly. The server is
        // asked first and the model drained second, so batches that arrive during the request
        // still count.
        auto truth = server_truth(token);
        auto shown = model.names();
        // Equal sizes plus a hit for each server id prove that both sides hold the same rooms.
        // With A and B on the server, a client showing A, B and C fails here, while one showing A
        // and C fails the lookup of B below.
        if (truth.size() != shown.size()) return false;
        for (const auto& [id, name] : truth) {
            auto it = shown.find(id);
            if (it == shown.end() || (!name.empty() && it->second != name)) return false;
        }
        return true;
    }

    // The private_chat preset makes the room invite-only, so other users must be listed in invite
    // or invited later before they can join. Returns an empty string if the answer has no room_id.
    std::string create_room(const std::string& token, const std::string& name, json invite = json::array()) {
        json body = {{"name", name}, {"preset", "private_chat"}, {"invite", invite}};
        auto answer = server_->request("POST", "/_matrix/client/v3/createRoom", body, token);
        EXPECT_EQ(answer.status, 200) << answer.raw.toStdString();
        return answer.body.value("room_id", "");
    }

    // Room ids contain characters such as '!' and ':', so the id is encoded to remain a single
    // path segment. The rest is appended as it stands and must begin with a slash.
    std::string room_path(const std::string& room_id, const std::string& rest) {
        return "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(room_id) + rest;
    }

    // Declared before server_ and therefore destroyed after it: the server object is gone before
    // the directory, which may hold its seed file, is removed.
    QTemporaryDir dir_;
    std::unique_ptr<TestHomeserver> server_;
};

TEST_F(ClientSync, WrongPasswordIsForbidden) {
    server_->register_user("alice", kPassword);
    auto client = build_client();
    ASSERT_TRUE(client);
    auto session = QCoro::waitFor(client->login_password("alice", mx::SecretString("wrong"), "Kivo test"));
    ASSERT_FALSE(session);
    // Null would mean that the error did not come from an HTTP answer, so the pointer is checked
    // before errcode is read.
    const mx::HttpFailure* f = mx::http_of(session.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->errcode, "M_FORBIDDEN");
    EXPECT_NE(session.error().display().find("M_FORBIDDEN"), std::string::npos);
}

// Each step changes the server and then waits until the client's list equals a fresh server
// answer, so a failure names the step that caused it. Some steps act as Bob, to cover changes that
// Alice did not make herself.
TEST_F(ClientSync, RoomListFollowsTheServer) {
    auto alice = server_->register_user("alice", kPassword);
    auto bob = server_->register_user("bob", kPassword);
    std::string general = create_room(alice.access_token, "General");

    auto client = login("alice");
    ASSERT_TRUE(client);
    auto sync = start_sync(client);
    EXPECT_EQ(sync->state().get().kind, SyncServiceStateKind::Running);
    auto list = sync->room_list_service()->room_list("all_rooms");
    ASSERT_TRUE(list);
    EXPECT_FALSE(sync->room_list_service()->room_list("other"));
    // A page of 1000 is far larger than the few rooms made here, so paging cannot hide one and be
    // mistaken for a sync failure.
    auto entries = list->entries_with_dynamic_adapters(1000);
    entries.controller->set_filter(visible);
    ListModel model(std::move(entries));
    const std::string token = alice.access_token;
    ASSERT_TRUE(wait_until([&] { return matches_server(model, token); })) << "initial";

    struct Step {
        std::string what;
        std::function<void()> act;
    };
    // Filled in by the "create" and "invite" steps and captured by reference, so later steps read
    // the ids when they run. The order of the list matters: "join" and "message" need bobs_room,
    // and "leave" needs second.
    std::string bobs_room, second;
    std::vector<Step> steps = {
        {"create", [&] { second = create_room(token, "Second"); }},
        {"invite", [&] { bobs_room = create_room(bob.access_token, "Bob's place", json::array({alice.user_id})); }},
        {"join", [&] { server_->request("POST", room_path(bobs_room, "/join"), json::object(), token); }},
        {"rename",
         [&] {
             server_->request("PUT", room_path(general, "/state/m.room.name/"), json{{"name", "General (renamed)"}},
                              token);
         }},
        {"message",
         [&] {
             // The last path segment is the client's transaction id. A repeated id under the same
             // token would count as a resend and add no new message.
             server_->request("PUT", room_path(bobs_room, "/send/m.room.message/t1"),
                              json{{"msgtype", "m.text"}, {"body", "hello"}}, bob.access_token);
         }},
        {"leave", [&] { server_->request("POST", room_path(second, "/leave"), json::object(), token); }},
    };
    for (const auto& step : steps) {
        step.act();
        ASSERT_TRUE(wait_until([&] { return matches_server(model, token); })) << step.what;
        // Checked apart from the match, because a list can end up with the right rooms even though
        // one of its batches was malformed.
        EXPECT_TRUE(model.valid) << step.what;
    }
    // Newest activity first: Bob's message moved his room to the top.
    model.drain();
    ASSERT_FALSE(model.items.empty());
    EXPECT_EQ(model.items.front().room->room_id(), bobs_room);
    EXPECT_EQ(model.names()[general], "General (renamed)");

    // A filter that reads other rooms: a joined room whose successor we joined is hidden.
    model.entries.controller->set_filter([](const mx::RoomInfo& info, const mx::RoomLookup& rooms) {
        if (info.state != mx::RoomState::Joined) return info.state == mx::RoomState::Invited;
        if (!info.successor) return true;
        auto next = rooms.info(*info.successor);
        // An unknown or unjoined successor keeps the old room visible, so the user does not lose
        // both. Here Alice creates "General v2" and is thereby joined to it, so "General"
        // disappears once the tombstone names it.
        return !next || next->state != mx::RoomState::Joined;
    });
    // Created first, because the tombstone has to carry its id. The outcome for the old room then
    // depends on the state of another room, which is the case this filter exercises.
    std::string successor = create_room(token, "General v2");
    server_->request("PUT", room_path(general, "/state/m.room.tombstone/"),
                     json{{"body", "moved"}, {"replacement_room", successor}}, token);
    ASSERT_TRUE(wait_until([&] {
        auto names = model.names();
        return names.count(successor) && !names.count(general);
    }));
    EXPECT_TRUE(model.valid);
    stop(sync, client);
}

TEST_F(ClientSync, RestoreShowsTheCachedListBeforeTheNetworkAndRecoversFromOffline) {
    auto alice = server_->register_user("alice", kPassword);
    std::string room = create_room(alice.access_token, "Kept");
    std::optional<mx::Session> saved;
    {
        // This block fills the store and then releases its client and service, so the same folder
        // can be opened again below as after a restart. The session is copied out, since restoring
        // needs it.
        auto client = login("alice");
        ASSERT_TRUE(client);
        auto sync = start_sync(client);
        saved = client->session();
        stop(sync, client);
    }
    ASSERT_TRUE(saved);

    // Every sync connection is dropped for a while: the cached list must show anyway.
    auto fail = server_->request(
        "POST", "/_test/fail",
        json{{"path_prefix", "/_matrix/client/v3/sync"}, {"count", 3}, {"drop_connection", true}});
    ASSERT_EQ(fail.status, 200) << fail.raw.toStdString();

    auto client = build_client();
    ASSERT_TRUE(client);
    auto restored = QCoro::waitFor(client->restore_session(*saved));
    ASSERT_TRUE(restored) << restored.error().display();
    auto sync = mx::SyncService::build(client,
                                       mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(30000),
                                                              .offline_retry_first = std::chrono::milliseconds(100),
                                                              .offline_retry_max = std::chrono::milliseconds(400)});
    // Read before start() is called, so the entry can only have come from the store.
    auto entries = sync->room_list_service()->room_list("all_rooms")->entries_with_dynamic_adapters(1000);
    ASSERT_EQ(entries.entries.initial.size(), 1u);
    EXPECT_EQ(entries.entries.initial[0].info->display_name.text, "Kept");

    // Subscribed before start(), because Offline may last only a fraction of a second. Polling the
    // current value could miss it, while the subscription hands over the states one by one.
    auto states = sync->state().subscribe();
    std::vector<SyncServiceStateKind> seen;
    auto started = QCoro::waitFor(sync->start());
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(wait_until([&] {
        while (auto s = states.try_next()) seen.push_back(s->kind);
        return !seen.empty() && seen.back() == SyncServiceStateKind::Running;
    })) << "last state "
        << static_cast<int>(sync->state().get().kind) << " "
        << (sync->state().get().error ? sync->state().get().error->display() : "");
    // Proves that the dropped connections were really met. Reaching Running alone would also
    // happen if the injected failure had not taken effect.
    EXPECT_NE(std::find(seen.begin(), seen.end(), SyncServiceStateKind::Offline), seen.end());
    EXPECT_TRUE(client->get_room(*mx::RoomId::parse(room)));
    stop(sync, client);
}

TEST_F(ClientSync, LogoutAndRevokedTokens) {
    auto alice = server_->register_user("alice", kPassword);
    {
        auto client = login("alice");
        ASSERT_TRUE(client);
        // Copied into a string of its own, because logging out ends the session that the view
        // points into and the token is still needed afterwards.
        std::string token(client->session()->access_token.view());
        auto out = QCoro::waitFor(client->logout());
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(client->session_state().get(), mx::SessionState::LoggedOut);
        // Shows that the server has forgotten the token too, not only that the client has changed
        // its local state.
        EXPECT_EQ(server_->request("GET", "/_matrix/client/v3/account/whoami", nullptr, token).status, 401);
    }
    // A token the server revokes ends the session and the sync loop.
    auto client = login("alice", "store-2");
    ASSERT_TRUE(client);
    auto sync = start_sync(client);
    auto revoke = server_->request("POST", "/_test/invalidate_token",
                                   json{{"user_id", alice.user_id}, {"device_id", client->device_id()->str()}});
    ASSERT_EQ(revoke.status, 200) << revoke.raw.toStdString();
    // Sent with the token from registration, because the client's own token has just been revoked.
    // The new room gives the server a reason to answer the waiting sync request.
    create_room(alice.access_token, "wake the long-poll");
    // The service must end in Error and not in Offline: a revoked token does not come back by
    // retrying.
    ASSERT_TRUE(wait_until([&] { return sync->state().get().kind == SyncServiceStateKind::Error; }));
    EXPECT_EQ(client->session_state().get(), mx::SessionState::LoggedOut);
    stop(sync, client);
}

TEST_F(ClientSync, AccountDataProfileStateAndNotificationModes) {
    auto alice = server_->register_user("alice", kPassword);
    std::string room_id = create_room(alice.access_token, "Settings");
    auto client = login("alice");
    ASSERT_TRUE(client);
    auto sync = start_sync(client);
    auto room = client->get_room(*mx::RoomId::parse(room_id));
    ASSERT_TRUE(room);
    auto& account = client->account();

    // Account data: "not found" is an answer, not an error; member order survives the trip.
    auto missing = QCoro::waitFor(account.fetch_account_data("org.example.folders"));
    ASSERT_TRUE(missing) << missing.error().display();
    // Two layers: the outer result says that the request worked, and the inner optional is empty
    // because no such data exists.
    EXPECT_FALSE(*missing);
    json folders = {{"z", 1}, {"a", {{"y", true}, {"b", "x"}}}};
    ASSERT_TRUE(QCoro::waitFor(account.set_account_data("org.example.folders", folders)));
    auto fetched = QCoro::waitFor(account.fetch_account_data("org.example.folders"));
    ASSERT_TRUE(fetched && *fetched);
    // Comparing the text also compares member order. The value was written with "z" before "a" and
    // "y" before "b", so a sorting JSON type anywhere on the way would change the dump.
    EXPECT_EQ((*fetched)->dump(), folders.dump());
    // Unlike the fetch, this reads what the client already holds, which follows once sync has
    // delivered the change.
    ASSERT_TRUE(wait_until([&] { return account.account_data("org.example.folders") == folders; }));

    // Room account data and the flags the list shows.
    EXPECT_FALSE(*QCoro::waitFor(room->fetch_account_data("m.marked_unread")));
    ASSERT_TRUE(QCoro::waitFor(room->set_unread_flag(true)));
    ASSERT_TRUE(QCoro::waitFor(room->set_tag("m.favourite", mx::TagInfo{0.25})));
    // The setters return when their requests are done, but the room info changes with a later
    // sync, so the flags are polled.
    ASSERT_TRUE(wait_until([&] { return room->info()->is_marked_unread && room->info()->is_favourite; }));
    ASSERT_TRUE(QCoro::waitFor(room->remove_tag("m.favourite")));
    ASSERT_TRUE(wait_until([&] { return !room->info()->is_favourite; }));

    // Profile.
    ASSERT_TRUE(QCoro::waitFor(account.set_display_name(std::string("Alice A."))));
    auto name = QCoro::waitFor(account.display_name());
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "Alice A.");

    // Room state read and write.
    auto absent = QCoro::waitFor(room->fetch_state_content("im.ponies.room_emotes", "pack"));
    ASSERT_TRUE(absent) << absent.error().display();
    EXPECT_FALSE(*absent);
    ASSERT_TRUE(
        QCoro::waitFor(room->send_state_raw("im.ponies.room_emotes", "pack", json{{"images", json::object()}})));
    auto present = QCoro::waitFor(room->fetch_state_content("im.ponies.room_emotes", "pack"));
    ASSERT_TRUE(present && *present);
    auto full = QCoro::waitFor(room->fetch_full_state());
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->is_array());
    ASSERT_TRUE(QCoro::waitFor(room->set_name("Renamed")));
    ASSERT_TRUE(wait_until([&] { return room->display_name() == "Renamed"; }));

    // Notification modes round-trip through the server's push rules and come back by sync.
    auto& settings = client->notification_settings();
    // Each mode differs from the one before it, and no mode is set at the start, so a value left
    // from the previous round cannot satisfy the wait.
    for (auto mode : {mx::RoomNotificationMode::Mute, mx::RoomNotificationMode::MentionsAndKeywordsOnly,
                      mx::RoomNotificationMode::AllMessages}) {
        auto set = QCoro::waitFor(settings.set_room_notification_mode(room_id, mode));
        ASSERT_TRUE(set) << set.error().display();
        ASSERT_TRUE(wait_until([&] { return room->info()->user_defined_notification_mode == mode; }))
            << static_cast<int>(mode);
        EXPECT_EQ(settings.get_user_defined_room_notification_mode(room_id), mode);
    }
    ASSERT_TRUE(QCoro::waitFor(settings.delete_user_defined_room_rules(room_id)));
    // With the rules gone the optional is empty, which is distinct from an explicit AllMessages,
    // the last mode set above.
    ASSERT_TRUE(wait_until([&] { return !room->info()->user_defined_notification_mode; }));

    // The raw request reaches endpoints the typed calls do not cover.
    auto whoami = QCoro::waitFor(
        client->send_raw(mx::http::Method::Get, mx::http::Endpoint::client_v3({"account", "whoami"})));
    ASSERT_TRUE(whoami);
    EXPECT_EQ((*whoami)["user_id"], alice.user_id);
    stop(sync, client);
}

// stop() or shutdown() arriving while the very first response is being processed: the caller
// gets control back only once that response is applied whole (stop) or dropped whole (shutdown),
// and what the client shows then is exactly what a restart finds in the store.
TEST_F(ClientSync, StopOrShutdownDuringTheFirstSyncLeavesNoHalfAppliedState) {
    enum class Interrupt { StopSync, ShutdownClient };
    struct Case {
        const char* name;
        Interrupt interrupt;
        bool applied;  // the interrupted response ends up applied (else dropped)
    };
    const std::vector<Case> cases = {
        {"stop waits for the response", Interrupt::StopSync, true},
        {"shutdown drops it whole", Interrupt::ShutdownClient, false},
    };
    auto alice = server_->register_user("alice", kPassword);
    std::string room_id = create_room(alice.access_token, "First");
    auto room = *mx::RoomId::parse(room_id);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case, so the second case also begins with no sync token and its response is
        // again a first sync.
        std::string folder = std::string("interrupt-") + (c.applied ? "stop" : "shutdown");
        auto client = login("alice", folder);
        ASSERT_TRUE(client);
        auto session = *client->session();
        auto sync = mx::SyncService::build(client);

        struct Seen {
            bool done = false;
            std::optional<std::string> token;
            bool has_room = false;
        };
        Seen seen;
        // Holds the running task so that it survives the handler that starts it. It also serves as
        // the flag that the interruption has already been launched.
        std::optional<QCoro::Task<void>> interrupting;
        // Named rather than written in place, because a coroutine lambda reads its captures
        // through the lambda object, which must outlive each suspension.
        auto interrupt = [&]() -> QCoro::Task<void> {
            if (c.interrupt == Interrupt::StopSync) co_await sync->stop();
            else co_await client->shutdown();
            // Taken as soon as control returns to the caller, so anything applied later would show
            // up as a difference from the store.
            seen = Seen{true, client->sync_token(), client->get_room(room) != nullptr};
        };
        // The encryption hook runs first in processing: the interruption lands mid-response.
        client->set_crypto_handler([&](const mx::SyncCryptoInput&) -> QCoro::Task<kivo::Result<void>> {
            // QCoro tasks start eagerly, so this call already runs stop() or shutdown() up to its
            // first suspension. It is not awaited here: stop() waits for this very response to be
            // processed, so each would wait for the other. The check keeps later responses from
            // starting a second interruption.
            if (!interrupting) interrupting.emplace(interrupt());
            // Holds the response in mid-processing, so that the interruption has something
            // unfinished to deal with.
            co_await QCoro::sleepFor(std::chrono::milliseconds(50));
            co_return kivo::Result<void>{};
        });
        auto started = QCoro::waitFor(sync->start());
        // Guards the dereference below, and fails if the handler was never called.
        ASSERT_TRUE(interrupting);
        QCoro::waitFor(std::move(*interrupting));
        ASSERT_TRUE(seen.done);
        EXPECT_EQ(seen.token.has_value(), c.applied);
        EXPECT_EQ(seen.has_room, c.applied);
        // Only the stop case makes a promise about the result of start(). With shutdown the
        // response is dropped, and that result is left unchecked.
        if (c.interrupt == Interrupt::StopSync) {
            EXPECT_TRUE(started) << started.error().display();
            EXPECT_EQ(sync->state().get().kind, SyncServiceStateKind::Terminated);
        }
        // In the shutdown case this is a second shutdown() on the same client, so the call has to
        // bear being repeated.
        stop(nullptr, client);

        auto again = build_client(folder);
        ASSERT_TRUE(again);
        auto restored = QCoro::waitFor(again->restore_session(session));
        ASSERT_TRUE(restored) << restored.error().display();
        // Compares whole optionals, so the shutdown case passes with both empty and the stop case
        // needs the same token on both sides.
        EXPECT_EQ(again->sync_token(), seen.token);
        EXPECT_EQ(again->get_room(room) != nullptr, seen.has_room);
        stop(nullptr, again);
    }
}

// Lazy loading leaves most members out of the sync; members() fetches the full list once, in
// user-id order, with names (ambiguous ones marked), levels and the creator.
TEST_F(ClientSync, MembersAreCompleteAfterLazyLoading) {
    auto alice = server_->register_user("alice", kPassword);
    std::string room_id = create_room(alice.access_token, "Crowd");
    struct Joiner {
        std::string localpart;
        std::string display_name;
    };
    // More members than the five heroes a lazy-loading sync names.
    const std::vector<Joiner> joiners = {{"bob", "Sam"},   {"carol", "Sam"},   {"dave", "Dave"},
                                         {"erin", "Erin"}, {"frank", "Frank"}, {"grace", "Grace"}};
    // The display name is set before the join, so that the membership event carries it. The
    // invitation must come before the join as well, because the room is invite-only.
    for (const auto& j : joiners) {
        auto user = server_->register_user(j.localpart, kPassword);
        ASSERT_EQ(
            server_
                ->request("PUT",
                          "/_matrix/client/v3/profile/" + kivo::test::encode_segment(user.user_id) + "/displayname",
                          json{{"displayname", j.display_name}}, user.access_token)
                .status,
            200);
        ASSERT_EQ(
            server_->request("POST", room_path(room_id, "/invite"), json{{"user_id", user.user_id}}, alice.access_token)
                .status,
            200);
        ASSERT_EQ(server_
                      ->request("POST", "/_matrix/client/v3/join/" + kivo::test::encode_segment(room_id),
                                json::object(), user.access_token)
                      .status,
                  200);
    }
    // Push the joins out of the first sync's timeline.
    for (int i = 0; i < 25; ++i)
        server_->request("PUT", room_path(room_id, "/send/m.room.message/t" + std::to_string(i)),
                         json{{"msgtype", "m.text"}, {"body", "filler"}}, alice.access_token);

    auto client = login("alice");
    ASSERT_TRUE(client);
    auto sync = start_sync(client);
    auto room = client->get_room(*mx::RoomId::parse(room_id));
    ASSERT_TRUE(room);
    auto members = QCoro::waitFor(room->members(mx::MembershipFilter::Joined));
    ASSERT_TRUE(members) << members.error().display();
    std::vector<std::string> ids;
    for (const auto& m : *members) ids.push_back(m.user_id);
    // Cuts at the first colon, since a server name may contain a port: "@alice:host:8008" gives
    // ":host:8008".
    const std::string hs = ":" + alice.user_id.substr(alice.user_id.find(':') + 1);
    EXPECT_EQ(ids, (std::vector<std::string>{"@alice" + hs, "@bob" + hs, "@carol" + hs, "@dave" + hs, "@erin" + hs,
                                             "@frank" + hs, "@grace" + hs}));
    // Alice and the six joiners. Fatal, because the checks below index into the list: 0 is alice,
    // 1 bob, 2 carol and 3 dave.
    ASSERT_EQ(members->size(), 7u);
    EXPECT_TRUE((*members)[0].is_creator);
    EXPECT_EQ((*members)[0].power_level, 100);
    EXPECT_EQ((*members)[1].display_name, "Sam");
    // Bob and carol both call themselves "Sam", so both must be marked, not only the second one
    // found.
    EXPECT_TRUE((*members)[1].display_name_ambiguous);
    EXPECT_TRUE((*members)[2].display_name_ambiguous);
    EXPECT_FALSE((*members)[3].display_name_ambiguous);
    EXPECT_EQ((*members)[3].power_level, 0);
    auto own = QCoro::waitFor(room->own_member());
    // The message tells the two failures apart: "absent" when the request worked but found no
    // member, otherwise the error text.
    ASSERT_TRUE(own && *own) << (own ? "absent" : own.error().display());
    EXPECT_EQ((*own)->user_id, alice.user_id);
    stop(sync, client);

    // The fetched members were saved: a restored client knows them without the network.
    auto saved = client->session();
    // Opens the default folder, the same one login() used above. No sync is started on this
    // client, so the members can only come from the store.
    auto again = build_client();
    ASSERT_TRUE(again);
    ASSERT_TRUE(QCoro::waitFor(again->restore_session(*saved)));
    auto cached_room = again->get_room(*mx::RoomId::parse(room_id));
    ASSERT_TRUE(cached_room);
    EXPECT_EQ(cached_room->data().state.at("m.room.member").size(), 7u);
    stop(nullptr, again);
}

// An Offline service waiting out a long back-off retries as soon as the network is reported back.
TEST_F(ClientSync, OfflineRetriesAtOnceWhenTheNetworkIsReachableAgain) {
    auto alice = server_->register_user("alice", kPassword);
    auto client = login("alice");
    ASSERT_TRUE(client);
    mx::SyncServiceOptions options;
    // A full minute, while the wait for Running below allows ten seconds, so the ordinary retry
    // cannot make the test pass.
    options.offline_retry_first = std::chrono::milliseconds(60000);
    options.offline_retry_max = std::chrono::milliseconds(60000);
    auto sync = mx::SyncService::build(client, options);
    auto started = QCoro::waitFor(sync->start());
    ASSERT_TRUE(started) << started.error().display();
    auto fail = server_->request(
        "POST", "/_test/fail",
        json{{"path_prefix", "/_matrix/client/v3/sync"}, {"count", 1}, {"drop_connection", true}});
    ASSERT_EQ(fail.status, 200) << fail.raw.toStdString();
    // Activity ends the sync request that is already open, and the next one meets the injected
    // failure. With a count of 1 the request after that succeeds.
    create_room(alice.access_token, "wake the long-poll");
    ASSERT_TRUE(wait_until([&] { return sync->state().get().kind == SyncServiceStateKind::Offline; }));
    // Gives pending events a turn, so that the sync loop can settle into its back-off before it is
    // told that the network is back.
    QCoreApplication::processEvents();
    sync->on_network_reachable();
    EXPECT_TRUE(wait_until([&] { return sync->state().get().kind == SyncServiceStateKind::Running; }, 10000));
    stop(sync, client);
}

// The test homeserver failing: server errors at the first sync are retried like later ones, rate
// limits are waited out, and stop() ends a long rate-limit wait at once.
TEST_F(ClientSync, ServerErrorsAndRateLimitsAreWaitedOutAndStopCutsTheWait) {
    auto alice = server_->register_user("alice", kPassword);
    auto client = login("alice");
    ASSERT_TRUE(client);
    // Takes the rule by value because it adds the path prefix. Only sync requests are affected, so
    // the room creations used to wake the client still go through.
    auto inject = [&](json rule) {
        rule["path_prefix"] = "/_matrix/client/v3/sync";
        auto answer = server_->request("POST", "/_test/fail", rule);
        ASSERT_EQ(answer.status, 200) << answer.raw.toStdString();
    };
    // In place before start(), so the first two sync requests fail and start() has to get past
    // them to report success.
    inject({{"count", 2}, {"status", 500}});
    mx::SyncServiceOptions options;
    options.server_error_retry = std::chrono::milliseconds(50);
    auto sync = mx::SyncService::build(client, options);
    auto started = QCoro::waitFor(sync->start());
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(sync->state().get().kind, SyncServiceStateKind::Running);

    inject({{"count", 2}, {"status", 429}, {"errcode", "M_LIMIT_EXCEEDED"}, {"retry_after_ms", 50}});
    std::string first = create_room(alice.access_token, "After the limit");
    ASSERT_TRUE(wait_until([&] { return client->get_room(*mx::RoomId::parse(first)) != nullptr; }));
    // A second room shows that the loop kept going after the limit, and did not merely deliver one
    // last response.
    std::string second = create_room(alice.access_token, "Still going");
    ASSERT_TRUE(wait_until([&] { return client->get_room(*mx::RoomId::parse(second)) != nullptr; }));
    EXPECT_EQ(sync->state().get().kind, SyncServiceStateKind::Running);

    // The next request is told to wait a minute.
    inject({{"count", 1}, {"status", 429}, {"errcode", "M_LIMIT_EXCEEDED"}, {"retry_after_ms", 60000}});
    create_room(alice.access_token, "Wakes the long-poll");
    // The condition never holds, so this simply runs the event loop for half a second, long enough
    // for the client to receive the 429 and begin its wait.
    wait_until([] { return false; }, 500);
    auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(QCoro::waitFor(sync->stop()));
    // The bound lies well above normal delays and well below the 60 seconds asked for by the
    // server, so it can only be met if stop() cuts the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    EXPECT_EQ(sync->state().get().kind, SyncServiceStateKind::Terminated);
    // The client did meet the 429: the rule is used up.
    EXPECT_EQ(server_->request("GET", "/_matrix/client/v3/sync?timeout=0", nullptr, alice.access_token).status, 200);
    QCoro::waitFor(client->shutdown());
}

// A server name is resolved through https://<name>/.well-known/matrix/client, with certificate checks.
TEST(ClientTls, ServerNameIsDiscoveredThroughWellKnownOverHttps) {
    const std::string fixtures = std::string(KIVO_TEST_FIXTURES) + "/tls/";
    TestHomeserver server(
        {"--tls", QString::fromStdString(fixtures + "server.pem"), QString::fromStdString(fixtures + "server.key")});
    ASSERT_TRUE(server.start()) << server.error();
    // The port is known only once the server has started, so the names in the cases are put
    // together at run time.
    const std::string port = std::to_string(server.base_url().port());
    mx::http::RequestConfig trusting;
    trusting.extra_ca_certificates = QSslCertificate::fromPath(QString::fromStdString(fixtures + "ca.pem"));

    struct Case {
        std::string server_name;
        bool trust_test_ca;
        bool ok;
    };
    // The first two cases reach the same server by host name and by address, so the test
    // certificate has to be valid for both.
    const std::vector<Case> cases = {
        {"localhost:" + port, true, true},
        {"127.0.0.1:" + port, true, true},
        {"localhost:" + port, false, false},  // an untrusted certificate is never accepted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_name + (c.trust_test_ca ? " trusted" : " untrusted"));
        mx::ClientBuilder builder;
        builder.server_name_or_homeserver_url(c.server_name)
            .request_config(c.trust_test_ca ? trusting : mx::http::RequestConfig{});
        auto client = QCoro::waitFor(builder.build());
        ASSERT_EQ(client.has_value(), c.ok) << (client ? "" : client.error().display());
        if (!c.ok) {
            // A refused certificate counts as a network error, since no HTTP answer was ever
            // received.
            EXPECT_EQ(mx::kind_of(client.error()), mx::ErrorKind::Network) << client.error().display();
            continue;
        }
        // The base URL comes from the answer (the server reports its own https URL).
        EXPECT_EQ((*client)->homeserver().toString().toStdString(), server.base_url_string());
        EXPECT_TRUE((*client)->server_info().known());
    }
}

TEST(ClientTls, CertificatesAreCheckedAndATestCaCanBeAdded) {
    const std::string fixtures = std::string(KIVO_TEST_FIXTURES) + "/tls/";
    TestHomeserver server(
        {"--tls", QString::fromStdString(fixtures + "server.pem"), QString::fromStdString(fixtures + "server.key")});
    ASSERT_TRUE(server.start()) << server.error();
    ASSERT_EQ(server.base_url().scheme(), "https");

    auto build = [&](mx::http::RequestConfig config) {
        mx::ClientBuilder builder;
        builder.homeserver_url(server.base_url()).request_config(std::move(config));
        return QCoro::waitFor(builder.build());
    };
    // An empty configuration adds no extra authority, so the test certificate must be refused and
    // the build must fail.
    auto untrusted = build({});
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(mx::kind_of(untrusted.error()), mx::ErrorKind::Network) << untrusted.error().display();

    mx::http::RequestConfig trusting;
    trusting.extra_ca_certificates = QSslCertificate::fromPath(QString::fromStdString(fixtures + "ca.pem"));
    // fromPath returns an empty list when the file cannot be found, so this catches a missing
    // fixture before it looks like a TLS failure.
    ASSERT_EQ(trusting.extra_ca_certificates.size(), 1);
    auto trusted = build(trusting);
    ASSERT_TRUE(trusted) << trusted.error().display();
    EXPECT_TRUE((*trusted)->server_info().known());
}

TEST_F(ClientSync, ThousandRooms) {
    // Seeded so the test does not spend its time creating rooms one request at a time.
    json seed = {{"users", json::array({{{"localpart", "alice"}, {"password", kPassword}},
                                        {{"localpart", "bob"}, {"password", kPassword}}})},
                 {"rooms", json::array()}};
    // Alice is in every room: she creates the odd ones and is a member of the even ones. Ages fall
    // as i grows, from 1000000 ms for room 0 to 999001 ms for room 999, so "Room 999" holds the
    // newest message and should head the list.
    for (int i = 0; i < 1000; ++i)
        seed["rooms"].push_back(
            {{"name", "Room " + std::to_string(i)},
             {"creator", i % 2 ? "alice" : "bob"},
             {"members", json::array({i % 2 ? "bob" : "alice"})},
             {"messages",
              json::array({{{"sender", "bob"}, {"body", "m" + std::to_string(i)}, {"ago_ms", 1000000 - i}}})}});
    std::string seed_path = (std::filesystem::path(dir_.path().toStdString()) / "seed.json").string();
    std::ofstream(seed_path) << seed.dump();
    // Destroys the first server before the next is built. Assigning directly in start_server()
    // would construct the new one while the old one still existed.
    server_.reset();
    start_server({"--seed", QString::fromStdString(seed_path)});

    auto client = login("alice");
    ASSERT_TRUE(client);
    // Starts after login, so the measured time covers the sync and the filling of the list, but
    // not the sign-in.
    auto started_at = std::chrono::steady_clock::now();
    auto sync = start_sync(client);
    auto entries = sync->room_list_service()->room_list("all_rooms")->entries_with_dynamic_adapters(1000);
    entries.controller->set_filter(visible);
    ListModel model(std::move(entries));
    ASSERT_TRUE(wait_until([&] { return model.names().size() == 1000; }, 60000)) << model.names().size();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
    // Stored in the test report for comparison between runs. No limit is enforced beyond the
    // 60-second wait above.
    RecordProperty("initial_sync_ms", static_cast<int>(elapsed.count()));
    std::set<std::string> names;
    for (const auto& [id, name] : model.names()) names.insert(name);
    EXPECT_EQ(names.size(), 1000u);
    EXPECT_TRUE(names.count("Room 0") && names.count("Room 999"));
    // Newest message first.
    EXPECT_EQ(model.items.front().info->display_name.text, "Room 999");

    // Pages: the list holds page size x pages entries, the newest ones.
    auto paged_entries = sync->room_list_service()->room_list("all_rooms")->entries_with_dynamic_adapters(10);
    // Copied out first, because paged_entries is moved into the model on the next line.
    auto controller = paged_entries.controller;
    ListModel paged(std::move(paged_entries));
    EXPECT_EQ(paged.names().size(), 10u);
    controller->add_one_page();
    EXPECT_EQ(paged.names().size(), 20u);
    // Index 0 is "Room 999", so index 19, the last entry of the second page, is 999 - 19 = 980.
    EXPECT_EQ(paged.items[19].info->display_name.text, "Room 980");
    controller->reset_to_one_page();
    EXPECT_EQ(paged.names().size(), 10u);
    EXPECT_TRUE(paged.valid);
    // The total counts the rooms known to the list, not the ten entries left on the page.
    EXPECT_EQ(sync->room_list_service()->room_list("all_rooms")->loading_state().get(),
              (mx::RoomListLoadingState{true, 1000}));
    stop(sync, client);
}

}  // namespace
