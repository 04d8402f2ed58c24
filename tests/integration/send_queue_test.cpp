// Two of our clients through tools/homeserver: sends survive a server that drops connections
// and a client process killed with messages queued; each message arrives once and in order.
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/media.h"
#include "matrix/client/send_queue.h"
#include "matrix/client/sync_service.h"
#include "matrix/client/timeline.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using kivo::test::TestHomeserver;

// Used both to register the users and to log them in, so every login in these tests depends on the
// same value.
constexpr const char* kPassword = "correct horse battery";

using kivo::test::wait_until;

// Gives each test its own server, its own temporary folder and a room made by alice that bob has
// already joined. Clients that pass through start() are stopped and shut down after the test.
class SendQueueIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<TestHomeserver>();
        ASSERT_TRUE(server_->start()) << server_->error();
        alice_ = server_->register_user("alice", kPassword);
        bob_ = server_->register_user("bob", kPassword);
        // Bob has to be registered before this call because his id goes into the invite, and the
        // invite has to exist before the join below: the private_chat preset makes the room
        // invite-only.
        auto created = server_->request("POST", "/_matrix/client/v3/createRoom",
                                        json{{"name", "Chat"}, {"preset", "private_chat"}, {"invite", {bob_.user_id}}},
                                        alice_.access_token);
        ASSERT_EQ(created.status, 200);
        room_ = created.body.value("room_id", "");
        ASSERT_EQ(server_
                      ->request("POST", "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(room_) + "/join",
                                json::object(), bob_.access_token)
                      .status,
                  200);
    }
    void TearDown() override {
        // The sync loops stop first, so none is still working on a client while that client shuts
        // down.
        for (auto& s : syncs_) (void)QCoro::waitFor(s->stop());
        for (auto& c : clients_) QCoro::waitFor(c->shutdown());
    }

    // The same name gives the same path within one test. The kill test relies on this: the child
    // process and the client built after it both open the "alice" store.
    std::filesystem::path folder(const std::string& name) {
        return std::filesystem::path(dir_.path().toStdString()) / name;
    }

    std::shared_ptr<mx::Client> start(std::shared_ptr<mx::Client> client) {
        // Set before the sync starts, so the first failing send already uses the short waits:
        // three of 50 ms, 150 ms in total.
        client->send_queue().options().retry_delays = {std::chrono::milliseconds(50), std::chrono::milliseconds(50),
                                                       std::chrono::milliseconds(50)};
        mx::SyncServiceOptions options;
        // Short long-polls: a queue stopped by failures waits for the next sync response.
        options.long_poll_timeout = std::chrono::milliseconds(1000);
        // Waits of 100 to 300 ms between offline retries let the clients recover from a simulated
        // outage well within a test's waiting time.
        options.offline_retry_first = std::chrono::milliseconds(100);
        options.offline_retry_max = std::chrono::milliseconds(300);
        auto sync = mx::SyncService::build(client, options);
        auto started = QCoro::waitFor(sync->start());
        EXPECT_TRUE(started) << started.error().display();
        // Registering both objects here is what lets TearDown find them, and it keeps the client
        // alive when the test drops its own pointer.
        clients_.push_back(client);
        syncs_.push_back(sync);
        return client;
    }
    std::shared_ptr<mx::Client> login(const std::string& user) {
        mx::ClientBuilder builder;
        builder.homeserver_url(server_->base_url()).sqlite_store(folder(user), mx::SecretString("pass"));
        auto client = QCoro::waitFor(builder.build());
        EXPECT_TRUE(client) << client.error().display();
        auto session = QCoro::waitFor((*client)->login_password(user, mx::SecretString(kPassword), "Kivo test"));
        EXPECT_TRUE(session) << session.error().display();
        return start(*client);
    }
    std::shared_ptr<mx::Timeline> timeline(const std::shared_ptr<mx::Client>& client) {
        std::shared_ptr<mx::Room> room;
        // A fresh client knows the room only after a sync has delivered it, hence the wait. The
        // assignment inside the condition keeps the room that ended the wait.
        EXPECT_TRUE(wait_until([&] { return (room = client->get_room(*mx::RoomId::parse(room_))) != nullptr; }));
        auto t = QCoro::waitFor(mx::TimelineBuilder(room).build());
        EXPECT_TRUE(t) << t.error().display();
        return t ? *t : nullptr;
    }
    // Bodies of the room's messages as the server holds them, oldest first.
    std::vector<std::string> server_bodies() {
        // Reads as bob, from the oldest event on. The room's creation and membership events come
        // back too and are filtered out by type below.
        auto answer = server_->request(
            "GET", "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(room_) + "/messages?dir=f&limit=1000",
            nullptr, bob_.access_token);
        std::vector<std::string> out;
        for (const auto& ev : answer.body["chunk"])
            if (ev.value("type", "") == "m.room.message") out.push_back(ev["content"].value("body", ""));
        return out;
    }
    // Leaves out local echoes, so a body listed here has come back from the server. A message
    // received twice is listed twice.
    static std::vector<std::string> shown_bodies(const std::shared_ptr<mx::Timeline>& t) {
        std::vector<std::string> out;
        for (const auto& item : t->items())
            if (const mx::EventItem* e = item->event(); e && !e->is_local)
                if (const mx::MessageContent* m = e->message()) out.push_back(m->body);
        return out;
    }

    // Declared first and so destroyed last: the folder outlasts the server and the clients whose
    // stores lie in it.
    QTemporaryDir dir_;
    std::unique_ptr<TestHomeserver> server_;
    kivo::test::RegisteredUser alice_, bob_;
    std::string room_;
    std::vector<std::shared_ptr<mx::Client>> clients_;
    std::vector<std::shared_ptr<mx::SyncService>> syncs_;
};

TEST_F(SendQueueIntegration, DroppedConnectionsMidSendThenEveryMessageOnceInOrder) {
    auto alice = login("alice");
    auto bob = login("bob");
    // Both timelines are built before the outage, since timeline() needs a working sync to find
    // the room.
    auto mine = timeline(alice);
    auto theirs = timeline(bob);
    // The server drops every connection for a while: sends and syncs of both clients fail.
    auto fail = server_->request("POST", "/_test/fail",
                                 json{{"path_prefix", "/_matrix/client/"}, {"count", 12}, {"drop_connection", true}});
    ASSERT_EQ(fail.status, 200) << fail.raw.toStdString();
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        expected.push_back("message " + std::to_string(i));
        // Success here means the message was queued, not delivered, so it is expected even while
        // connections are being dropped.
        auto sent = QCoro::waitFor(
            mine->send("m.room.message", json{{"msgtype", "m.text"}, {"body", expected.back()}}));
        ASSERT_TRUE(sent) << sent.error().display();
    }
    // The echoes show at once, in order.
    std::vector<std::string> echoes;
    for (const auto& item : mine->items())
        if (const mx::EventItem* e = item->event(); e && e->is_local) echoes.push_back(e->message()->body);
    EXPECT_EQ(echoes, expected);
    // Compares the whole list, so a lost, doubled or swapped message keeps the wait from
    // succeeding.
    ASSERT_TRUE(wait_until([&] { return shown_bodies(theirs) == expected; }))
        << "bob sees " << shown_bodies(theirs).size() << [&] {
               // Runs only when the assertion fails: lists the state number and error of each echo
               // still in alice's queue.
               std::string out;
               for (const auto& e : alice->send_queue().for_room(room_)->local_echoes())
                   out += " " + std::to_string(static_cast<int>(e.state.kind)) +
                          (e.state.error ? e.state.error->display() : "");
               return out;
           }();
    ASSERT_TRUE(wait_until([&] { return shown_bodies(mine) == expected; }));
    EXPECT_EQ(server_bodies(), expected);
    // Every echo gave way to its remote event.
    for (const auto& item : mine->items()) {
        if (const mx::EventItem* e = item->event()) {
            EXPECT_FALSE(e->is_local);
        }
    }
}

TEST_F(SendQueueIntegration, KilledWithMessagesQueuedThenRestartedSendsEachOnce) {
    // Logging in directly on the server yields one device and token for both the child and the
    // later client. Matrix recognises a repeated transaction id only within the same device, so a
    // second device could double the message in flight.
    auto session = server_->login("alice", kPassword);
    // The first send is held up long enough for the kill to find it in flight.
    std::string prefix = "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(room_) + "/send";
    // The prefix covers only sends into this room, so restoring the session is not slowed, and the
    // count of 1 leaves later sends undelayed.
    ASSERT_EQ(
        server_->request("POST", "/_test/delay", json{{"path_prefix", prefix}, {"count", 1}, {"ms", 1500}}).status,
        200);
    QProcess child;
    child.setProgram(QString(KIVO_BINARY_DIR) + "/tests/integration/mx_send_queue_child");
    child.setArguments({server_->base_url().toString(), QString::fromStdString(folder("alice").string()),
                        QString::fromStdString(session.user_id), QString::fromStdString(session.device_id),
                        QString::fromStdString(session.access_token), QString::fromStdString(room_), "5"});
    child.start();
    ASSERT_TRUE(child.waitForStarted(10000));
    // Also ends when the child exits early. The line read next is then not "queued", and the
    // failure shows the child's error output.
    ASSERT_TRUE(wait_until([&] { return child.canReadLine() || child.state() != QProcess::Running; }));
    ASSERT_EQ(child.readLine().trimmed().toStdString(), "queued") << child.readAllStandardError().toStdString();
    // Time for the first request to leave the child, yet far below its 1500 ms delay.
    QThread::msleep(300);
    child.kill();  // SIGKILL
    // The child must be gone before its store is opened again below.
    ASSERT_TRUE(child.waitForFinished(10000));

    mx::ClientBuilder builder;
    // Folder and passphrase must match those the child used, or its queued messages would not be
    // found.
    builder.homeserver_url(server_->base_url()).sqlite_store(folder("alice"), mx::SecretString("pass"));
    auto client = QCoro::waitFor(builder.build());
    ASSERT_TRUE(client) << client.error().display();
    mx::Session restored{*mx::UserId::parse(session.user_id), *mx::DeviceId::parse(session.device_id),
                         mx::SecretString(session.access_token), std::nullopt};
    ASSERT_TRUE(QCoro::waitFor((*client)->restore_session(std::move(restored))));
    // No message is sent from here on: whatever arrives comes from the stored queue.
    start(*client);
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) expected.push_back("queued " + std::to_string(i));
    // Accepts more than five so that a double ends the wait and is then reported by the comparison
    // below.
    ASSERT_TRUE(wait_until([&] { return server_bodies().size() >= 5; }));
    // Let the held-up request of the killed process reach the server too: a double would show now.
    QThread::msleep(1600);
    EXPECT_EQ(server_bodies(), expected);
}

TEST_F(SendQueueIntegration, AttachmentUploadedThenSentAndDownloadedByTheOtherSide) {
    auto alice = login("alice");
    auto bob = login("bob");
    auto mine = timeline(alice);
    auto theirs = timeline(bob);
    auto path = folder("photo.png");
    std::string bytes(5000, '\0');
    // The cast keeps the low eight bits: 19 gives 247, 20 gives 260 and so 4. All 256 byte values
    // occur, zero included, so damage from text handling would show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
    {
        // The enclosing block closes the stream, so the file is complete before it is attached.
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    mx::AttachmentConfig config;
    config.info = json{{"w", 40}, {"h", 30}, {"size", bytes.size()}};
    config.caption = "a caption";
    auto handle = QCoro::waitFor(mine->send_attachment(path.string(), "image/png", config));
    ASSERT_TRUE(handle) << handle.error().display();
    // The echo shows the local file until the upload is done.
    auto echo = mine->item_by_transaction_id(handle->transaction_id());
    ASSERT_TRUE(echo && echo->event()->message());
    EXPECT_EQ(echo->event()->message()->msgtype, "m.image");

    // Points into an item of bob's timeline without owning it, so it is read before the next
    // waitFor lets the event loop run again.
    const mx::MessageContent* seen = nullptr;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& item : theirs->items())
            if (const mx::EventItem* e = item->event(); e && e->message() && e->message()->msgtype == "m.image") {
                seen = e->message();
                return true;
            }
        return false;
    }));
    // With a caption given, the body carries the caption and the file's name moves to its own
    // field.
    EXPECT_EQ(seen->body, "a caption");
    EXPECT_EQ(seen->filename, std::optional<std::string>("photo.png"));
    ASSERT_TRUE(seen->source && seen->source->is_string());
    auto uri = mx::MxcUri::parse(seen->source->get<std::string>());
    ASSERT_TRUE(uri);
    auto down = QCoro::waitFor(bob->media().get_media_content(mx::MediaRequest{*uri, std::nullopt}));
    ASSERT_TRUE(down) << down.error().display();
    EXPECT_EQ(down->toStdString(), bytes);

    // A file that cannot be read is refused before anything is queued.
    auto missing = QCoro::waitFor(mine->send_attachment(folder("nope.png").string(), "image/png", {}));
    ASSERT_FALSE(missing);
}

TEST_F(SendQueueIntegration, NothingGoesOutInTheClearIntoAnEncryptedRoom) {
    auto alice = login("alice");
    mx::CreateRoomRequest request;
    request.name = "Secret";
    // Part of the creation request, so the room is never unencrypted, not even briefly.
    request.initial_state = json::array({mx::encryption_initial_state()});
    auto room = QCoro::waitFor(alice->create_room(request));
    ASSERT_TRUE(room) << room.error().display();
    ASSERT_TRUE((*room)->info()->is_encrypted());
    auto t = QCoro::waitFor((*room)->timeline());
    ASSERT_TRUE(t);
    // No encryption runs for this client: the queued message fails instead of going out in the clear.
    auto sent = QCoro::waitFor((*t)->send("m.room.message", json{{"msgtype", "m.text"}, {"body", "secret"}}));
    // Queueing still succeeds; the refusal shows up later as the send state of the echo.
    ASSERT_TRUE(sent) << sent.error().display();
    ASSERT_TRUE(wait_until([&] {
        for (const auto& item : (*t)->items()) {
            const auto* ev = item->event();
            if (ev && ev->send_state && ev->send_state->kind == mx::EventSendState::Kind::SendingFailed) return true;
        }
        return false;
    }));
    // The direct path has no echo to mark, so it must return the refusal itself.
    auto raw = QCoro::waitFor((*room)->send_raw("m.room.message", json{{"msgtype", "m.text"}, {"body", "secret"}}));
    ASSERT_FALSE(raw);
    EXPECT_EQ(mx::kind_of(raw.error()), mx::ErrorKind::Unsupported);
    // The server holds no message of the room.
    const std::string token(alice->session()->access_token.view());
    // Uses alice's token because bob was not invited to this room. An encrypted message would have
    // the type m.room.encrypted, so any m.room.message here went out as plain text.
    auto history = server_->request(
        "GET",
        "/_matrix/client/v3/rooms/" + kivo::test::encode_segment((*room)->room_id()) + "/messages?dir=b&limit=100",
        nullptr, token);
    ASSERT_EQ(history.status, 200);
    for (const auto& ev : history.body["chunk"]) EXPECT_NE(ev.value("type", ""), "m.room.message") << ev.dump();
}

}  // namespace
