// Our client against the matrix-js-sdk peer (Rust crypto) through the test homeserver: Megolm
// messages both ways in an encrypted room.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/sync_service.h"
#include "support/peer.h"
#include "support/test_homeserver.h"

namespace kivo::interop {
namespace {

namespace fs = std::filesystem;
using test::encode_segment;

constexpr auto kPassword = "correct horse battery staple";

bool wait_until(const std::function<bool()>& done, int timeout_ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

TEST(OurClientInterop, MegolmMessagesBothWaysWithTheJsPeer) {
    fs::path log_dir = fs::path(KIVO_INTEROP_LOG_DIR) / "OurClientInterop";
    std::error_code ec;
    fs::remove_all(log_dir, ec);
    fs::create_directories(log_dir, ec);
    test::TestHomeserver server(QStringList{"--log-requests"});
    ASSERT_TRUE(server.start()) << server.error();
    QTemporaryDir store;

    auto peer_r = Peer::start("bob", PeerPaths{KIVO_INTEROP_NODE, KIVO_INTEROP_PEER_DIR, log_dir});
    ASSERT_TRUE(peer_r) << peer_r.error().display();
    auto& bob = **peer_r;
    auto bob_ids = bob.call("register", {{"base_url", server.base_url_string()}, {"username", "bob"}, {"password", kPassword}});
    ASSERT_TRUE(bob_ids) << bob_ids.error().display() << bob.log_tail();
    const std::string bob_id = (*bob_ids)["user_id"];

    server.register_user("alice", kPassword);
    mx::ClientBuilder builder;
    builder.homeserver_url(server.base_url()).sqlite_store(fs::path(store.path().toStdString()) / "a", mx::SecretString("pass"));
    auto built = QCoro::waitFor(builder.build());
    ASSERT_TRUE(built) << built.error().display();
    auto client = *built;
    auto session = QCoro::waitFor(client->login_password("alice", mx::SecretString(kPassword), "Kivo"));
    ASSERT_TRUE(session) << session.error().display();
    auto driver_r = QCoro::waitFor(mx::E2eeDriver::start(client));
    ASSERT_TRUE(driver_r) << driver_r.error().display();
    auto driver = *driver_r;
    auto sync = mx::SyncService::build(client, mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(1000),
                                                                      .offline_retry_first = std::chrono::milliseconds(100),
                                                                      .offline_retry_max = std::chrono::milliseconds(400)});
    ASSERT_TRUE(QCoro::waitFor(sync->start()));
    const std::string alice_id = session->user_id.str();
    const std::string token(session->access_token.view());

    json body{{"preset", "private_chat"},
              {"invite", {bob_id}},
              {"initial_state", {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
    auto created = server.request("POST", "/_matrix/client/v3/createRoom", body, token);
    ASSERT_EQ(created.status, 200);
    const std::string room = created.body["room_id"];
    auto joined = bob.call("join", {{"room_id", room}});
    ASSERT_TRUE(joined) << joined.error().display() << bob.log_tail();
    auto device_known = bob.call("wait_device", {{"user_id", alice_id}, {"device_id", session->device_id.str()}});
    ASSERT_TRUE(device_known) << device_known.error().display() << bob.log_tail();

    // Ours to theirs.
    std::vector<std::string> members{alice_id, bob_id};
    auto encrypted = QCoro::waitFor(driver->encrypt_room_event(room, members, {}, "m.room.message",
                                                               json{{"msgtype", "m.text"}, {"body", "Привет от Kivo"}}));
    ASSERT_TRUE(encrypted) << encrypted.error().display();
    auto sent = server.request("PUT", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/send/m.room.encrypted/k1",
                               *encrypted, token);
    ASSERT_EQ(sent.status, 200);
    auto got = bob.call("expect_message", {{"room_id", room}, {"body", "Привет от Kivo"}, {"sender", alice_id},
                                           {"require_encrypted", true}});
    ASSERT_TRUE(got) << got.error().display() << bob.log_tail();
    EXPECT_EQ((*got)["event_id"], sent.body["event_id"]);

    // Theirs to ours.
    auto reply = bob.call("send", {{"room_id", room}, {"body", "Hi Kivo"}});
    ASSERT_TRUE(reply) << reply.error().display() << bob.log_tail();
    auto event = server.request("GET", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/event/" +
                                           encode_segment((*reply)["event_id"].get<std::string>()),
                                nullptr, token);
    ASSERT_EQ(event.status, 200);
    std::string last;
    std::optional<mx::crypto::DecryptedRoomEvent> decrypted;
    bool ok = wait_until([&] {
        auto r = QCoro::waitFor(driver->decrypt_room_event(room, event.body));
        if (r) decrypted = std::move(*r);
        else last = r.error().display();
        return r.has_value();
    });
    ASSERT_TRUE(ok) << last << bob.log_tail();
    EXPECT_EQ(decrypted->event["content"]["body"], "Hi Kivo");

    QCoro::waitFor(sync->stop());
    QCoro::waitFor(client->shutdown());
}

}  // namespace
}  // namespace kivo::interop
