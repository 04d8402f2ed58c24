// Our client against the matrix-js-sdk peer as another device of the same account: SAS both ways
// (same emoji on both sides, our device ends verified and cross-signed), recovery with a recovery
// key the peer set up, reading an old message from the peer's key backup, and the old messages of a
// new device decrypting in its open timeline once a SAS brings the backup key or the peer's
// answers to our key requests.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <set>
#include <utility>
#include <variant>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/recovery.h"
#include "matrix/client/room.h"
#include "matrix/client/sync_service.h"
#include "matrix/client/timeline.h"
#include "matrix/client/verification_service.h"
#include "matrix/core/recovery_key.h"
#include "support/peer.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"

namespace kivo::interop {
namespace {

namespace fs = std::filesystem;
using test::encode_segment;
using Flow = mx::VerificationService::Flow;
using mx::crypto::VerificationState;

// Tests here put two clients on one local homeserver: a scripted peer driven by named calls with
// JSON replies, and our client running in this process on the Qt event loop. The fixture brings up
// the server and the peer with its cross-signing keys; the test body then chooses when sign_in
// creates our device, because room keys sent before that moment never reached it. Waiting on the
// peer does not run our event loop, so whatever the peer needs from us has to be sent first. Hence
// the polling for idle(), and the split of a peer command into send and a later wait.
constexpr auto kPassword = "correct horse battery staple";

using kivo::test::wait_until;

// Null for a null item, an item without an event, a local event, or an event that is not
// message-like, so callers need just one check. The pointer is obtained from the item; use it
// while the item is held.
const mx::MsgLike* msg_of(const mx::TimelineItemPtr& item) {
    const mx::EventItem* e = item ? item->event() : nullptr;
    return e && !e->is_local ? e->msg_like() : nullptr;
}

// Bodies of the timeline's decrypted messages, and how many messages are still locked.
std::pair<std::set<std::string>, int> read_timeline(const std::shared_ptr<mx::Timeline>& t) {
    // An empty timeline gives an empty set and 0 locked, the same count as a fully decrypted one.
    // Tests that wait for 0 therefore compare the bodies as well.
    std::set<std::string> bodies;
    int locked = 0;
    for (const auto& item : t->items()) {
        const mx::MsgLike* m = msg_of(item);
        if (!m) continue;
        // A locked message adds to the count and never to the bodies: with "старое 1" readable and
        // two still locked the result is ({"старое 1"}, 2). Equal bodies collapse into one entry
        // of the set.
        if (std::holds_alternative<mx::UnableToDecrypt>(m->kind)) ++locked;
        else if (const mx::EventItem* e = item->event(); e->message()) bodies.insert(e->message()->body);
    }
    return {bodies, locked};
}

// GoogleTest builds a new fixture object for each test, so server, peer and crypto store start
// fresh and no keys carry over from one test to the next.
class SecurityInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name keeps the logs of different tests apart, as in Security-SasWhenWeRequest.
        // An earlier run's directory is removed first, and the error_code overloads keep a failed
        // removal from throwing.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        log_dir_ = fs::path(KIVO_INTEROP_LOG_DIR) / ("Security-" + name);
        std::error_code ec;
        fs::remove_all(log_dir_, ec);
        fs::create_directories(log_dir_, ec);
        // A fatal failure in SetUp skips the test body but still runs TearDown, which is why
        // TearDown checks its pointers.
        ASSERT_TRUE(server_.start()) << server_.error();
        auto peer = Peer::start("peer", PeerPaths{KIVO_INTEROP_NODE, KIVO_INTEROP_PEER_DIR, log_dir_});
        ASSERT_TRUE(peer) << peer.error().display();
        peer_ = std::move(*peer);
        auto ids = peer_->call(
            "register", {{"base_url", server_.base_url_string()}, {"username", "alice"}, {"password", kPassword}});
        ASSERT_TRUE(ids) << ids.error().display() << peer_->log_tail();
        // The full user id from the reply is what peer calls and key queries take later; sign_in
        // takes the bare login name.
        user_ = (*ids)["user_id"];
        peer_device_ = (*ids)["device_id"];
        // The account needs its cross-signing identity before our device signs in: the SAS ends
        // with that identity signing our device. The password goes along because uploading signing
        // keys can require the user to authenticate again.
        auto cs = peer_->call("bootstrap_cross_signing", {{"password", kPassword}});
        ASSERT_TRUE(cs) << cs.error().display() << peer_->log_tail();
    }
    void TearDown() override {
        // Sync stops before the client it runs on shuts down. Either pointer is null if setup
        // failed or the test ended before sign_in got that far.
        if (sync_) (void)QCoro::waitFor(sync_->stop());
        if (client_) QCoro::waitFor(client_->shutdown());
    }

    // Our client as a new device of the peer's account (or of another user).
    void sign_in(const std::string& user = "alice") {
        // The order follows the dependencies: client and login first, then the driver, sync,
        // recovery, and last the verification service, which takes client, driver and recovery.
        mx::ClientBuilder builder;
        // The store lies in the fixture's temporary directory, so this device begins without room
        // keys. That is what makes the earlier messages unreadable to it.
        builder.homeserver_url(server_.base_url())
            .sqlite_store(fs::path(store_.path().toStdString()) / "a", mx::SecretString("pass"));
        auto built = QCoro::waitFor(builder.build());
        ASSERT_TRUE(built) << built.error().display();
        client_ = *built;
        auto session = QCoro::waitFor(client_->login_password(user, mx::SecretString(kPassword), "Kivo"));
        ASSERT_TRUE(session) << session.error().display();
        // The token is kept for raw requests that go past our client straight to the server; the
        // device id is how the peer is told which device to verify.
        token_ = std::string(session->access_token.view());
        device_ = session->device_id.str();
        // The driver is started before sync, so it is already there when the first sync response
        // brings encrypted events and to-device messages.
        auto driver = QCoro::waitFor(mx::E2eeDriver::start(client_));
        ASSERT_TRUE(driver) << driver.error().display();
        driver_ = *driver;
        // A long poll with nothing to report ends after 500 ms, which keeps an idle sync from
        // stretching the tests.
        sync_ = mx::SyncService::build(client_,
                                       mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(500)});
        ASSERT_TRUE(QCoro::waitFor(sync_->start()));
        auto recovery = QCoro::waitFor(mx::Recovery::start(client_, driver_));
        ASSERT_TRUE(recovery) << recovery.error().display();
        recovery_ = *recovery;
        verification_ = mx::VerificationService::start(client_, driver_, recovery_);
    }

    // Three messages from the peer in a new encrypted room, before our device exists.
    std::string three_old_messages() {
        // ASSERT macros work only in functions returning void, so failures here are recorded with
        // EXPECT and an empty room id tells the caller to stop.
        auto room = peer_->call("create_room", {{"name", "old"}, {"encrypted", true}});
        EXPECT_TRUE(room) << room.error().display() << peer_->log_tail();
        if (!room) return {};
        std::string room_id = (*room)["room_id"];
        // A failed send is recorded but does not end the loop; the room id is still returned, and
        // the test is already marked as failed.
        for (const char* body : {"старое 1", "старое 2", "старое 3"}) {
            auto sent = peer_->call("send", {{"room_id", room_id}, {"body", body}});
            EXPECT_TRUE(sent) << sent.error().display() << peer_->log_tail();
        }
        return room_id;
    }
    // Our timeline of that room, once it shows the three messages locked.
    std::shared_ptr<mx::Timeline> locked_timeline(const std::string& room_id) {
        std::shared_ptr<mx::Room> room;
        // The room appears only once a sync has delivered it. The predicate assigns room on every
        // poll, so the last poll leaves the found room in it.
        EXPECT_TRUE(wait_until([&] { return (room = client_->get_room(*mx::RoomId::parse(room_id))) != nullptr; }));
        if (!room) return nullptr;
        auto timeline = QCoro::waitFor(mx::TimelineBuilder(room).build());
        EXPECT_TRUE(timeline) << timeline.error().display();
        if (!timeline) return nullptr;
        auto t = *timeline;
        // Three locked messages are the starting point the later checks rely on: without it, a
        // drop to 0 would prove nothing. A timeout is recorded as a failure, yet the timeline is
        // still returned; null means that the room or the timeline itself was not obtained.
        EXPECT_TRUE(wait_until([&] { return read_timeline(t).second == 3; })) << read_timeline(t).second;
        return t;
    }
    // The peer's client has our device in its list.
    void peer_knows_our_device() {
        // The peer must have learned of our new device before it can take part in a verification
        // with it, so this comes ahead of every own-device SAS.
        auto known = peer_->call("wait_device", {{"user_id", user_}, {"device_id", device_}});
        ASSERT_TRUE(known) << known.error().display() << peer_->log_tail();
    }
    void verify_by_sas() {
        // A fatal assertion in a helper returns from that helper alone. The wrapper makes the
        // caller return too, so no SAS is tried with a device the peer has not seen.
        ASSERT_NO_FATAL_FAILURE(peer_knows_our_device());
        ASSERT_NO_FATAL_FAILURE(sas_we_request());
    }
    // We ask the peer's device; both compare and confirm.
    void sas_we_request() {
        auto requested = QCoro::waitFor(verification_->request_own_verification());
        ASSERT_TRUE(requested) << requested.error().display();
        Flow flow = *requested;
        // The peer's acceptance reaches us through sync, so the flow turns Ready some time after
        // this call returns. SAS is started only after that.
        auto accepted = peer_->call("accept_verification", {{"user_id", user_}, {"device_id", device_}});
        ASSERT_TRUE(accepted) << accepted.error().display() << peer_->log_tail();
        ASSERT_TRUE(wait_until([&] { return flow->state() == VerificationState::Ready; }));
        ASSERT_TRUE(QCoro::waitFor(verification_->start_sas(flow)));
        compare_and_confirm(flow);
    }

    mx::crypto::OwnVerificationState state() {
        // An error reads as Unknown, so a polling caller simply tries again, while a direct
        // comparison with another state fails.
        auto s = QCoro::waitFor(recovery_->own_verification_state());
        return s ? *s : mx::crypto::OwnVerificationState::Unknown;
    }

    // Both sides past the key exchange: the same emoji, then both confirm.
    void compare_and_confirm(Flow flow) {
        // The peer answers a start only once it is asked to show the SAS.
        auto show_id = peer_->send("show_sas");
        // send hands back an id without waiting for the answer. That leaves our event loop free to
        // carry our half of the key exchange, and the answer is collected by this id further down.
        ASSERT_TRUE(show_id);
        // Cancellation ends the wait as well, so a broken flow fails at the next assertion with
        // its cancel code instead of running into the timeout.
        ASSERT_TRUE(wait_until([&] {
            return flow->state() == VerificationState::KeysExchanged || flow->is_cancelled();
        })) << mx::crypto::verification_state_name(flow->state())
            << peer_->log_tail();
        ASSERT_EQ(flow->state(), VerificationState::KeysExchanged) << flow->cancel_info()->code;
        // Peer::wait blocks without running our event loop: our key must be out first.
        ASSERT_TRUE(wait_until([&] { return verification_->idle(); }));
        auto shown = peer_->wait(*show_id);
        ASSERT_TRUE(shown) << shown.error().display() << peer_->log_tail();
        ASSERT_TRUE(flow->emoji());
        // Both sides must show seven emoji in the same order; comparing by index catches a swapped
        // pair that a set comparison would miss. The size check also keeps the peer's array in
        // range for the loop.
        ASSERT_EQ((*shown)["emoji"].size(), 7u);
        for (std::size_t i = 0; i < 7; ++i)
            EXPECT_EQ((*shown)["emoji"][i]["symbol"], std::string((*flow->emoji())[i].symbol)) << i;
        // The peer's confirmation is started but not awaited: it cannot complete without ours, and
        // blocking on it here would keep ours from being sent.
        auto confirm_id = peer_->send("confirm_sas");
        ASSERT_TRUE(confirm_id);
        ASSERT_TRUE(QCoro::waitFor(verification_->confirm(flow)));
        ASSERT_TRUE(wait_until([&] { return flow->is_done() || flow->is_cancelled(); })) << peer_->log_tail();
        ASSERT_TRUE(flow->is_done()) << flow->cancel_info()->code << " " << flow->cancel_info()->reason;
        ASSERT_TRUE(wait_until([&] { return verification_->idle(); }));  // our done is out
        auto confirmed = peer_->wait(*confirm_id);
        ASSERT_TRUE(confirmed) << confirmed.error().display() << peer_->log_tail();
        // Cross-signed by the peer and holding the gossiped keys: verified.
        EXPECT_TRUE(wait_until([&] { return recovery_->holds_cross_signing_keys(); })) << peer_->log_tail();
        // Our Olm session reached the peer ahead of our requests, so it answered them at once
        // instead of after its next sync, which can be a whole long-poll later.
        EXPECT_EQ(peer_->log_tail(100000).find("Secret request is missing an Olm session"), std::string::npos);
        EXPECT_TRUE(wait_until([&] { return state() == mx::crypto::OwnVerificationState::Verified; }));
        // The peer is asked for its own view, since our local state alone would not show that it
        // regards our device as cross-signed.
        auto status = peer_->call("device_status",
                                  {{"device_id", device_}, {"expect", {{"cross_signing_verified", true}}}});
        EXPECT_TRUE(status) << status.error().display() << peer_->log_tail();
    }

    // Members are destroyed in reverse order: the services let go of the client before the
    // client's own pointer is dropped, then the peer goes, then the store directory, and the
    // server last. Keep this order when adding members.
    test::TestHomeserver server_{QStringList{"--log-requests"}};
    fs::path log_dir_;
    QTemporaryDir store_;
    std::unique_ptr<Peer> peer_;
    std::string user_, peer_device_, token_, device_;
    std::shared_ptr<mx::Client> client_;
    std::shared_ptr<mx::E2eeDriver> driver_;
    std::shared_ptr<mx::SyncService> sync_;
    std::shared_ptr<mx::Recovery> recovery_;
    std::shared_ptr<mx::VerificationService> verification_;
};

TEST_F(SecurityInterop, SasWhenWeRequest) {
    sign_in();
    ASSERT_NO_FATAL_FAILURE(peer_knows_our_device());
    // The account already has a cross-signing identity but has not signed this device, so the
    // expected state is Unverified and not Unknown. It also shows that the SAS is what changes it.
    EXPECT_EQ(state(), mx::crypto::OwnVerificationState::Unverified);
    sas_we_request();
}

TEST_F(SecurityInterop, SasWhenThePeerRequests) {
    sign_in();
    ASSERT_NO_FATAL_FAILURE(peer_knows_our_device());
    Flow incoming;
    // The handler is registered before the peer is told to ask, so the request cannot arrive
    // unnoticed.
    verification_->on_request([&](Flow f) { incoming = f; });
    auto requested = peer_->call("request_verification", {{"user_id", user_}, {"device_id", device_}});
    ASSERT_TRUE(requested) << requested.error().display() << peer_->log_tail();
    ASSERT_TRUE(wait_until([&] { return incoming != nullptr; })) << peer_->log_tail();
    ASSERT_TRUE(QCoro::waitFor(verification_->accept(incoming)));
    auto started = peer_->call("start_sas");
    ASSERT_TRUE(started) << started.error().display() << peer_->log_tail();
    // Here the peer starts the SAS, so we have to accept it; in sas_we_request the roles are the
    // other way round. From here on both directions share compare_and_confirm.
    ASSERT_TRUE(
        wait_until([&] { return incoming->state() == VerificationState::SasStarted || incoming->is_cancelled(); }));
    ASSERT_TRUE(QCoro::waitFor(verification_->accept_sas(incoming)));
    compare_and_confirm(incoming);
}

TEST_F(SecurityInterop, RecoveryWithThePeersKeyReadsItsBackup) {
    // The backup is set up before the message is sent, so that the message's room key gets
    // uploaded to it.
    auto recovery = peer_->call("setup_recovery", {{"backup", true}});
    ASSERT_TRUE(recovery) << recovery.error().display() << peer_->log_tail();
    std::string recovery_key = (*recovery)["recovery_key"];
    auto room = peer_->call("create_room", {{"name", "old"}, {"encrypted", true}});
    ASSERT_TRUE(room) << room.error().display() << peer_->log_tail();
    std::string room_id = (*room)["room_id"];
    auto sent = peer_->call("send", {{"room_id", room_id}, {"body", "from before"}});
    ASSERT_TRUE(sent) << sent.error().display() << peer_->log_tail();
    // One key is enough, as one message was sent. Without this wait our client could download the
    // backup before the key is in it.
    auto backed_up = peer_->call("wait_backup", {{"min_keys", 1}});
    ASSERT_TRUE(backed_up) << backed_up.error().display() << peer_->log_tail();

    sign_in();
    // The encrypted event is fetched raw from the server, so decryption can be tried on exactly
    // the same input before and after recovery.
    auto event = server_.request("GET",
                                 "/_matrix/client/v3/rooms/" + encode_segment(room_id) + "/event/" +
                                     encode_segment((*sent)["event_id"].get<std::string>()),
                                 nullptr, token_);
    ASSERT_EQ(event.status, 200);
    // Decryption has to fail first; otherwise the success at the end would not show that the key
    // came from the backup.
    EXPECT_FALSE(QCoro::waitFor(driver_->decrypt_room_event(room_id, event.body)));

    // This key is correctly encoded but is not the peer's, so the expected error is a mismatch and
    // not a malformed key. The failed attempt must also leave no backup key behind.
    auto wrong = QCoro::waitFor(recovery_->recover(mx::encode_recovery_key(mx::SecretBytes(32).bytes())));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(mx::crypto_error_of(wrong.error()), mx::CryptoError::WrongRecoveryKey);
    EXPECT_FALSE(recovery_->holds_backup_key());

    auto recovered = QCoro::waitFor(recovery_->recover(mx::SecretString(recovery_key)));
    ASSERT_TRUE(recovered) << recovered.error().display();
    // Recovery alone makes the device verified, with no SAS involved.
    EXPECT_EQ(state(), mx::crypto::OwnVerificationState::Verified);
    // The download is requested explicitly in this test, unlike the SAS test below, where it has
    // to follow by itself.
    auto downloaded = QCoro::waitFor(recovery_->download_room_keys());
    ASSERT_TRUE(downloaded) << downloaded.error().display();
    std::string last;
    // The last decryption error is kept so that a timeout reports why the event stayed unreadable.
    EXPECT_TRUE(wait_until([&] {
        auto r = QCoro::waitFor(driver_->decrypt_room_event(room_id, event.body));
        if (!r) last = r.error().display();
        return r && r->event["content"]["body"] == "from before";
    })) << last;
}

// A new device of ours finds three messages it has no key for. A SAS with the peer brings the
// backup key by secret sharing; the backup is downloaded and the three decrypt in the open
// timeline, with no restart and nothing else asked of the client.
TEST_F(SecurityInterop, AfterSasTheBackupKeyDownloadsTheBackupAndOldMessagesDecrypt) {
    auto recovery = peer_->call("setup_recovery", {{"backup", true}});
    ASSERT_TRUE(recovery) << recovery.error().display() << peer_->log_tail();
    std::string room_id = three_old_messages();
    ASSERT_FALSE(room_id.empty());
    auto backed_up = peer_->call("wait_backup", {{"min_keys", 1}});
    ASSERT_TRUE(backed_up) << backed_up.error().display() << peer_->log_tail();
    const std::string keys_path = "/_matrix/client/v3/room_keys/keys";
    // Recording begins before our device exists, so its first backup request is already covered.
    ASSERT_EQ(server_.request("POST", "/_test/record", {{"path_prefix", keys_path}}).status, 200);

    sign_in();
    auto t = locked_timeline(room_id);
    ASSERT_TRUE(t);
    // With no backup key held before the SAS, the one found afterwards must have come through it.
    EXPECT_FALSE(recovery_->holds_backup_key());
    verify_by_sas();

    std::vector<std::string> seen;
    // Requests are gathered across polls, so one collected earlier still counts. Only reads
    // matter: an entry starting with "GET " ends the wait, while an upload such as "PUT " on the
    // same path does not.
    auto downloaded = [&] {
        for (const auto& r : server_.take_recorded(keys_path))
            seen.push_back(r.value("method", "") + " " + r.value("path", ""));
        return std::any_of(seen.begin(), seen.end(), [](const std::string& r) { return r.starts_with("GET "); });
    };
    // Readable messages alone would not show which way the keys came, since the peer could also
    // forward them. The recorded download shows that the backup was read.
    ASSERT_TRUE(wait_until(downloaded)) << peer_->log_tail();
    EXPECT_TRUE(recovery_->holds_backup_key());
    EXPECT_TRUE(wait_until([&] { return read_timeline(t).second == 0; })) << read_timeline(t).second;
    EXPECT_EQ(read_timeline(t).first, (std::set<std::string>{"старое 1", "старое 2", "старое 3"}));
}

// Without a backup: the key request of sign-in went to a peer that did not trust us yet and was
// ignored. Once the SAS makes us trusted, the request goes out again and the peer's forwarded key
// decrypts the three messages in the open timeline.
TEST_F(SecurityInterop, AfterSasOpenKeyRequestsGoOutAgainAndOldMessagesDecrypt) {
    std::string room_id = three_old_messages();
    ASSERT_FALSE(room_id.empty());
    // The event type is part of the path, so other to-device traffic, such as the verification
    // itself, stays out of the record.
    const std::string to_device = "/_matrix/client/v3/sendToDevice/m.room_key_request";
    ASSERT_EQ(server_.request("POST", "/_test/record", {{"path_prefix", to_device}}).status, 200);

    sign_in();
    auto t = locked_timeline(room_id);
    ASSERT_TRUE(t);
    // One open request covers three locked messages, because they were encrypted with the same
    // room session.
    ASSERT_TRUE(wait_until([&] { return verification_->open_key_requests() == 1 && verification_->idle(); }));
    // Each send's action and request id, as all its messages carry the same content.
    std::vector<std::pair<std::string, std::string>> sent;
    auto take_sent = [&] {
        for (const auto& r : server_.take_recorded(to_device)) {
            // Parsing is told not to throw: an unreadable body becomes a discarded value, fails
            // is_object() and ends in the assertion below with the whole record printed.
            const auto body = nlohmann::json::parse(r.value("body", std::string()), nullptr, false);
            const nlohmann::json* content = nullptr;
            // A to-device body is nested as user, then device, then content. One device's content
            // stands for the whole send; users with an empty device map are skipped.
            if (body.is_object() && body.contains("messages") && body["messages"].is_object())
                for (const auto& [user, devices] : body["messages"].items())
                    if (devices.is_object() && !devices.empty()) content = &devices.begin().value();
            ASSERT_NE(content, nullptr) << r.dump();
            sent.emplace_back(content->value("action", ""), content->value("request_id", ""));
        }
    };
    // The request is open here before it has reached the server: wait for the server to hold it.
    ASSERT_TRUE(wait_until([&] {
        take_sent();
        return !sent.empty();
    }));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].first, "request");
    // The id is remembered because the cancellation has to name this request, while the renewal
    // needs a different id.
    const std::string first_id = sent[0].second;
    ASSERT_FALSE(first_id.empty());
    // Emptied so that the counts below cover only what is sent from the SAS onwards.
    sent.clear();
    verify_by_sas();

    EXPECT_TRUE(wait_until([&] { return read_timeline(t).second == 0; })) << peer_->log_tail();
    EXPECT_EQ(read_timeline(t).first, (std::set<std::string>{"старое 1", "старое 2", "старое 3"}));
    EXPECT_EQ(verification_->open_key_requests(), 0u);
    // Both the end of the SAS and the verified state that follows ask again, yet the request is
    // cancelled once and renewed once.
    ASSERT_TRUE(wait_until([&] { return verification_->idle(); }));
    take_sent();
    std::size_t cancellations = 0, renewals = 0;
    // The expected result is one cancellation carrying first_id and one request with a new,
    // non-empty id.
    for (const auto& [action, id] : sent) {
        if (action == "request_cancellation") {
            ++cancellations;
            EXPECT_EQ(id, first_id);
        } else if (action == "request") {
            ++renewals;
            EXPECT_FALSE(id.empty());
            EXPECT_NE(id, first_id);
        } else {
            ADD_FAILURE() << "unexpected action " << action;
        }
    }
    EXPECT_EQ(cancellations, 1u);
    EXPECT_EQ(renewals, 1u);
    // The peer set up no backup here, so the messages can only have been opened by forwarded keys.
    EXPECT_FALSE(recovery_->holds_backup_key());
}

TEST_F(SecurityInterop, RecoveryWithThePeersPassphrase) {
    // recover() takes a passphrase through the same call as a recovery key. The text is not ASCII,
    // so both clients must derive the key from the same bytes.
    auto recovery = peer_->call("setup_recovery", {{"passphrase", "Пароль восстановления 42"}, {"backup", true}});
    ASSERT_TRUE(recovery) << recovery.error().display() << peer_->log_tail();
    sign_in();
    auto wrong = QCoro::waitFor(recovery_->recover(mx::SecretString("another passphrase")));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(mx::crypto_error_of(wrong.error()), mx::CryptoError::WrongRecoveryKey);
    // A rejected passphrase must not leave cross-signing keys behind.
    EXPECT_FALSE(recovery_->holds_cross_signing_keys());
    auto recovered = QCoro::waitFor(recovery_->recover(mx::SecretString("Пароль восстановления 42")));
    ASSERT_TRUE(recovered) << recovered.error().display();
    // One successful recovery delivers both the cross-signing keys and the backup key, with no
    // help from another device.
    EXPECT_TRUE(recovery_->holds_cross_signing_keys());
    EXPECT_TRUE(recovery_->holds_backup_key());
    EXPECT_EQ(state(), mx::crypto::OwnVerificationState::Verified);
}

TEST_F(SecurityInterop, SasInAnEncryptedRoomWithAnotherUser) {
    // The account is created directly on the server with the shared password, which sign_in uses
    // for the login.
    server_.register_user("bob", kPassword);
    sign_in("bob");
    std::string bob = server_.user_id("bob");
    // SetUp gave cross-signing keys to the peer's account only. This user needs its own, because
    // verifying another user ends with a signature by the user-signing key.
    ASSERT_TRUE(QCoro::waitFor(driver_->bootstrap_cross_signing_if_needed(
        mx::auth::Password{driver_->machine().user_id(), mx::SecretString(kPassword), std::nullopt})));
    auto reloaded = QCoro::waitFor(mx::Recovery::start(client_, driver_));  // holds the new keys
    ASSERT_TRUE(reloaded);
    // The verification service was built on the earlier recovery object, so it is replaced
    // together with it.
    recovery_ = *reloaded;
    verification_ = mx::VerificationService::start(client_, driver_, recovery_);
    auto room = peer_->call("create_room", {{"name", "dm"}, {"encrypted", true}, {"invite", {bob}}});
    ASSERT_TRUE(room) << room.error().display() << peer_->log_tail();
    std::string room_id = (*room)["room_id"];
    ASSERT_TRUE(wait_until([&] {
        auto id = mx::RoomId::parse(room_id);
        return id && client_->get_room(*id) != nullptr;
    }));
    ASSERT_TRUE(QCoro::waitFor(client_->join_room_by_id_or_alias(room_id)));
    // Joining is not enough: our client must also know that the room is encrypted and count both
    // members as key recipients, or the verification events could go out before the other side is
    // able to read them.
    ASSERT_TRUE(wait_until([&] {
        auto r = client_->get_room(*mx::RoomId::parse(room_id));
        return r && r->state() == mx::RoomState::Joined && r->info() && r->info()->is_encrypted() &&
               driver_->room_key_recipients(room_id).size() == 2;
    }));
    // The same is required from the other end: the peer has to see us as joined before the request
    // is sent.
    auto joined = peer_->call("wait_member", {{"room_id", room_id}, {"user_id", bob}, {"membership", "join"}});
    ASSERT_TRUE(joined) << joined.error().display() << peer_->log_tail();

    auto requested = QCoro::waitFor(verification_->request_verification_in_room(room_id, user_));
    ASSERT_TRUE(requested) << requested.error().display();
    Flow flow = *requested;
    // The request must have left our client before the peer is asked to accept it.
    ASSERT_TRUE(wait_until([&] { return verification_->idle(); }));
    // No device id is given: a verification in a room is addressed to the user.
    auto accepted = peer_->call("accept_verification", {{"user_id", bob}});
    ASSERT_TRUE(accepted) << accepted.error().display() << peer_->log_tail();
    ASSERT_TRUE(wait_until([&] { return flow->state() == VerificationState::Ready || flow->is_cancelled(); }))
        << peer_->log_tail();
    ASSERT_EQ(flow->state(), VerificationState::Ready);
    ASSERT_TRUE(QCoro::waitFor(verification_->start_sas(flow)));

    // These steps mirror compare_and_confirm but do not call it, because it ends with checks on
    // gossiped keys and our own device's state, which belong to a single account.
    auto show_id = peer_->send("show_sas");
    ASSERT_TRUE(show_id);
    ASSERT_TRUE(wait_until([&] { return flow->state() == VerificationState::KeysExchanged || flow->is_cancelled(); }))
        << mx::crypto::verification_state_name(flow->state()) << peer_->log_tail();
    ASSERT_EQ(flow->state(), VerificationState::KeysExchanged) << flow->cancel_info()->code;
    ASSERT_TRUE(wait_until([&] { return verification_->idle(); }));
    auto shown = peer_->wait(*show_id);
    ASSERT_TRUE(shown) << shown.error().display() << peer_->log_tail();
    ASSERT_TRUE(flow->emoji());
    ASSERT_EQ((*shown)["emoji"].size(), 7u);
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ((*shown)["emoji"][i]["symbol"], std::string((*flow->emoji())[i].symbol)) << i;
    auto confirm_id = peer_->send("confirm_sas");
    ASSERT_TRUE(confirm_id);
    ASSERT_TRUE(QCoro::waitFor(verification_->confirm(flow)));
    ASSERT_TRUE(wait_until([&] { return flow->is_done() || flow->is_cancelled(); })) << peer_->log_tail();
    ASSERT_TRUE(flow->is_done()) << flow->cancel_info()->code << " " << flow->cancel_info()->reason;
    ASSERT_TRUE(wait_until([&] { return verification_->idle(); }));
    auto confirmed = peer_->wait(*confirm_id);
    ASSERT_TRUE(confirmed) << confirmed.error().display() << peer_->log_tail();
    EXPECT_EQ((*confirmed)["phase"], "done");
    // Our user-signing key signs the peer's master key.
    EXPECT_TRUE(wait_until([&] {
        // An empty device list asks for all of the user's devices. The query uses our own token
        // because the server shows user-signing signatures only to the user who made them.
        json query{{"device_keys", {{user_, json::array()}}}};
        auto keys = server_.request("POST", "/_matrix/client/v3/keys/query", query, token_);
        // Signatures are grouped by the signer's user id, so an entry under bob is ours. Indexing
        // a missing field yields null, which fails is_object() and leads to another poll; the
        // signature may be uploaded only after the flow is done.
        const json& sigs = keys.body["master_keys"][user_]["signatures"];
        return sigs.is_object() && sigs.contains(bob);
    }));
}

}  // namespace
}  // namespace kivo::interop
