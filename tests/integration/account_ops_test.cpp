// Account and room operations of our client against tools/homeserver: media on both APIs,
// profile clearing, devices with interactive auth, user search, direct chats, joins, ignored
// users and the notification handler.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <fstream>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/account.h"
#include "matrix/client/client.h"
#include "matrix/client/media.h"
#include "matrix/client/sync_service.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using kivo::test::TestHomeserver;

// One password serves registration, each login and the password step of device deletion, so the
// accounts and the right-password cases stay in step when it changes.
constexpr const char* kPassword = "correct horse battery";

using kivo::test::wait_until;

// Each test calls start() itself, because one of them needs other server arguments; only then do
// server_, alice_ and bob_ hold anything. login() builds a client with an encrypted store of its
// own and files it, together with its sync if there is one, in the vectors that TearDown() works
// through.
class AccountOps : public ::testing::Test {
protected:
    // Replaces the server of an earlier call, so accounts, rooms and media start from nothing and
    // both users are registered anew.
    void start(QStringList args = {}) {
        server_ = std::make_unique<TestHomeserver>(args);
        ASSERT_TRUE(server_->start()) << server_->error();
        alice_ = server_->register_user("alice", kPassword);
        bob_ = server_->register_user("bob", kPassword);
    }
    void TearDown() override {
        // Syncs stop before their clients shut down, since each sync was built on a client and
        // works through it.
        for (auto& s : syncs_) (void)QCoro::waitFor(s->stop());
        for (auto& c : clients_) QCoro::waitFor(c->shutdown());
    }
    // With `sync` false the client only sends requests and hears nothing by itself. A test that
    // waits for rooms, members or notifications to turn up needs the default.
    std::shared_ptr<mx::Client> login(const std::string& user, bool sync = true) {
        mx::ClientBuilder builder;
        // The counter goes up on each login and is not reset between rounds, so two logins of
        // alice get the folders alice1 and alice2 and no login opens the store of another.
        builder.homeserver_url(server_->base_url())
            .sqlite_store(std::filesystem::path(dir_.path().toStdString()) / (user + std::to_string(++stores_)),
                          mx::SecretString("pass"));
        auto client = QCoro::waitFor(builder.build());
        EXPECT_TRUE(client) << client.error().display();
        auto session = QCoro::waitFor((*client)->login_password(user, mx::SecretString(kPassword), "Kivo test"));
        EXPECT_TRUE(session) << session.error().display();
        clients_.push_back(*client);
        if (sync) {
            auto s = mx::SyncService::build(*client);
            EXPECT_TRUE(QCoro::waitFor(s->start()));
            syncs_.push_back(s);
        }
        return *client;
    }

    // Members are destroyed in reverse order: syncs and clients go first, then the server, and the
    // folder that holds their stores goes last.
    QTemporaryDir dir_;
    int stores_ = 0;
    std::unique_ptr<TestHomeserver> server_;
    kivo::test::RegisteredUser alice_, bob_;
    std::vector<std::shared_ptr<mx::Client>> clients_;
    std::vector<std::shared_ptr<mx::SyncService>> syncs_;
};

TEST_F(AccountOps, MediaUpAndDownOnBothApis) {
    // The second round runs against a new server without the authenticated endpoints. The clients
    // of the first round were shut down at the end of the loop body, so clearing the vectors just
    // lets go of them.
    for (bool authenticated : {true, false}) {
        SCOPED_TRACE(authenticated ? "authenticated media" : "legacy media");
        clients_.clear();
        syncs_.clear();
        start(authenticated ? QStringList{} : QStringList{"--no-auth-media"});
        auto client = login("alice", false);
        QByteArray bytes(300000, 'x');
        // Seven is odd, so any 256 bytes in a row hold each byte value once, zero and line ends
        // included. Text handling anywhere on the way would change the data.
        for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        auto uri = QCoro::waitFor(client->media().upload("application/octet-stream", bytes, "blob.bin"));
        ASSERT_TRUE(uri) << uri.error().display();
        auto back = QCoro::waitFor(client->media().get_media_content(mx::MediaRequest{*uri, std::nullopt}, false));
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, bytes);
        EXPECT_EQ(client->media().uses_authenticated_media(), authenticated);
        // Both rounds save to this same path, so the second download has to replace the file the
        // first one left.
        auto file = std::filesystem::path(dir_.path().toStdString()) / "saved.bin";
        ASSERT_TRUE(QCoro::waitFor(client->media().download_to_file(mx::MediaRequest{*uri, std::nullopt}, file)));
        std::ifstream in(file, std::ios::binary);
        std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(saved, bytes.toStdString());
        // A folder that does not exist fails cleanly.
        auto nowhere = std::filesystem::path(dir_.path().toStdString()) / "no-such-folder" / "x.bin";
        EXPECT_FALSE(QCoro::waitFor(client->media().download_to_file(mx::MediaRequest{*uri, std::nullopt}, nowhere)));
        // Missing media is an error, and nothing is written.
        auto missing = *mx::MxcUri::parse("mxc://" + server_->server_name() + "/nothereatall");
        auto gone = QCoro::waitFor(client->media().download_to_file(
            mx::MediaRequest{missing, std::nullopt}, std::filesystem::path(dir_.path().toStdString()) / "x"));
        ASSERT_FALSE(gone);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_.path().toStdString()) / "x"));
        for (auto& c : clients_) QCoro::waitFor(c->shutdown());
    }
}

TEST_F(AccountOps, ProfileDevicesSearchAndJoins) {
    start();
    auto client = login("alice", false);
    auto& account = client->account();
    ASSERT_TRUE(QCoro::waitFor(account.set_display_name(std::string("Alice A."))));
    EXPECT_EQ(*QCoro::waitFor(account.display_name()), std::optional<std::string>("Alice A."));
    auto cleared = QCoro::waitFor(account.set_display_name(std::nullopt));
    ASSERT_TRUE(cleared) << cleared.error().display();

    // A second device, deleted with the password step (a wrong password first).
    auto other = server_->login("alice", kPassword);
    auto devices = QCoro::waitFor(client->devices());
    ASSERT_TRUE(devices);
    // Registration and the logins have all made devices, so the test counts from here and later
    // expects exactly one fewer.
    const std::size_t before = devices->size();
    EXPECT_TRUE(std::any_of(devices->begin(), devices->end(),
                            [&](const mx::DeviceInfo& d) { return d.device_id == other.device_id; }));
    std::vector<mx::DeviceId> ids{*mx::DeviceId::parse(other.device_id)};
    // Without auth data the server answers with the steps it wants and a session id. That refusal
    // is the expected start of the exchange, and the id must go back with the next attempts.
    auto first = QCoro::waitFor(client->delete_devices(ids, std::nullopt));
    ASSERT_FALSE(first);
    const mx::UiaInfo* uia = mx::uia_of(first.error());
    ASSERT_NE(uia, nullptr);
    ASSERT_TRUE(uia->session);
    // A wrong password comes back as UiaRequired again, not as a final failure. The same session
    // is used for the right password afterwards, so a mistake does not end the exchange.
    auto wrong = QCoro::waitFor(client->delete_devices(
        ids, mx::AuthData{mx::auth::Password{alice_.user_id, mx::SecretString("nope"), uia->session}}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(mx::kind_of(wrong.error()), mx::ErrorKind::UiaRequired);
    ASSERT_TRUE(QCoro::waitFor(client->delete_devices(
        ids, mx::AuthData{mx::auth::Password{alice_.user_id, mx::SecretString(kPassword), uia->session}})));
    EXPECT_EQ(QCoro::waitFor(client->devices())->size(), before - 1);
    // The session holds a space and a slash on purpose. Both must be percent-encoded, as %20 and
    // %2F, or the slash would stand bare in the query.
    auto fallback = mx::uia_fallback_url(server_->base_url(), "m.login.password", "a b/c");
    EXPECT_TRUE(fallback.toString(QUrl::FullyEncoded)
                    .endsWith("/_matrix/client/v3/auth/m.login.password/fallback/web?session=a%20b%2Fc"))
        << fallback.toString(QUrl::FullyEncoded).toStdString();

    auto found = QCoro::waitFor(client->search_users("bob"));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->results.size(), 1u);
    EXPECT_EQ(found->results[0].user_id, bob_.user_id);

    auto unknown = QCoro::waitFor(client->join_room_by_id_or_alias("!nosuchroom:" + server_->server_name()));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(mx::kind_of(unknown.error()), mx::ErrorKind::NotFound);

    // Ignoring: ourselves refused, others added once.
    EXPECT_FALSE(QCoro::waitFor(account.ignore_user(*mx::UserId::parse(alice_.user_id))));
    ASSERT_TRUE(QCoro::waitFor(account.ignore_user(*mx::UserId::parse(bob_.user_id))));
    // This client does not sync, so the list is fetched as account data instead of waiting for it
    // to come in.
    auto list = QCoro::waitFor(account.fetch_account_data("m.ignored_user_list"));
    ASSERT_TRUE(list && *list);
    EXPECT_TRUE((**list)["ignored_users"].contains(bob_.user_id));
    ASSERT_TRUE(QCoro::waitFor(account.unignore_user(*mx::UserId::parse(bob_.user_id))));
}

TEST_F(AccountOps, DirectChatsAndNotifications) {
    start();
    auto alice = login("alice");
    auto bob = login("bob");
    std::vector<mx::Notification> seen;
    // The co_return makes the lambda a coroutine, as the handler type needs. It stores the
    // notification without suspending, so `seen` is filled in the order of the calls.
    bob->register_notification_handler([&seen](mx::Notification n, std::shared_ptr<mx::Room>) -> QCoro::Task<void> {
        seen.push_back(std::move(n));
        co_return;
    });
    auto dm = QCoro::waitFor(alice->create_dm(*mx::UserId::parse(bob_.user_id)));
    ASSERT_TRUE(dm) << dm.error().display();
    EXPECT_EQ((*dm)->state(), mx::RoomState::Joined);
    // This compares pointers: the lookup by user has to give the same Room object that create_dm
    // returned, not just a room with an equal id.
    ASSERT_TRUE(wait_until([&] { return alice->get_dm_room(*mx::UserId::parse(bob_.user_id)) == *dm; }));
    // Bob is told about the invitation.
    ASSERT_TRUE(wait_until([&] {
        return std::any_of(seen.begin(), seen.end(), [](const mx::Notification& n) {
            return std::holds_alternative<mx::InviteNotification>(n.kind);
        });
    }));
    // Direct chats are encrypted: messages go through a plain room here.
    EXPECT_TRUE((*dm)->info()->is_encrypted());
    mx::CreateRoomRequest plain;
    plain.name = "Plain";
    plain.invite.push_back(*mx::UserId::parse(bob_.user_id));
    auto room = QCoro::waitFor(alice->create_room(plain));
    ASSERT_TRUE(room) << room.error().display();
    std::shared_ptr<mx::Room> bob_room;
    // The assignment inside the condition keeps the room once the lookup stops giving null, so
    // `bob_room` is set when the wait succeeds.
    ASSERT_TRUE(
        wait_until([&] { return (bob_room = bob->get_room(*mx::RoomId::parse((*room)->room_id()))) != nullptr; }));
    ASSERT_TRUE(QCoro::waitFor(bob_room->join()));
    // Both views have to agree before anything is sent: alice counts two members and bob's own
    // room says joined. Otherwise the messages could race with the join.
    ASSERT_TRUE(wait_until(
        [&] { return (*room)->info()->joined_members_count == 2 && bob_room->state() == mx::RoomState::Joined; }));
    ASSERT_TRUE(QCoro::waitFor((*room)->send_raw("m.room.message", json{{"msgtype", "m.text"}, {"body", "ping"}})));
    ASSERT_TRUE(QCoro::waitFor(bob_room->send_raw("m.room.message", json{{"msgtype", "m.text"}, {"body", "own"}})));
    ASSERT_TRUE(wait_until([&] {
        return std::any_of(seen.begin(), seen.end(), [](const mx::Notification& n) {
            auto* t = std::get_if<mx::TimelineNotification>(&n.kind);
            return t && t->event["content"].value("body", "") == "ping";
        });
    }));
    // Bob sent a message too, and what he sent must not notify him. Invites are skipped because
    // they are another kind of notification.
    for (const auto& n : seen) {
        if (const auto* t = std::get_if<mx::TimelineNotification>(&n.kind)) {
            EXPECT_NE(t->event.value("sender", ""), bob_.user_id);
        }
    }
}

}  // namespace
