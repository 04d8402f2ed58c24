// SAS between two devices of our own account through tools/homeserver: the same emoji on both
// sides, the new device ends verified and cross-signed and receives the secrets by gossip; a
// mismatch cancels both sides and changes no trust.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <set>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/account.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/recovery.h"
#include "matrix/client/room.h"
#include "matrix/client/sync_service.h"
#include "matrix/client/verification_service.h"
#include "matrix/core/error.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using kivo::test::encode_segment;
using kivo::test::TestHomeserver;

constexpr const char* kPassword = "correct horse battery";

using kivo::test::wait_until;

// One logged-in device with its services, each built from the ones before it. token() lets a test
// speak to the server directly as this device and needs a session, so it works only after login.
struct Device {
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<mx::SyncService> sync;
    std::shared_ptr<mx::E2eeDriver> driver;
    std::shared_ptr<mx::Recovery> recovery;
    std::shared_ptr<mx::VerificationService> verification;
    std::string token() const { return std::string(client->session()->access_token.view()); }
};

// Each test gets a fresh server, an empty directory and two devices that are not logged in yet.
// Which account each device belongs to is up to the test.
class OwnSas : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.start()) << server_.error(); }
    void TearDown() override {
        // This runs after a failed assertion too, when a device may be only half built, hence the
        // null checks. Syncing stops before the client it uses is shut down. A device that a test
        // makes for itself is not covered here.
        for (auto* d : {&first_, &second_}) {
            if (d->sync) (void)QCoro::waitFor(d->sync->stop());
            if (d->client) QCoro::waitFor(d->client->shutdown());
        }
    }

    // Brings a device up in dependency order. An ASSERT that fails in here only leaves this
    // function, so a caller that must stop as well has to wrap the call. Devices in one test need
    // different store names, because all stores share one directory.
    void login(Device& d, const std::string& store, const std::string& user = "alice") {
        mx::ClientBuilder builder;
        builder.homeserver_url(server_.base_url())
            .sqlite_store(std::filesystem::path(dir_.path().toStdString()) / store,
                          mx::SecretString("store passphrase"));
        auto client = QCoro::waitFor(builder.build());
        ASSERT_TRUE(client) << client.error().display();
        d.client = *client;
        auto session = QCoro::waitFor(d.client->login_password(user, mx::SecretString(kPassword), "Kivo test"));
        ASSERT_TRUE(session) << session.error().display();
        // The driver starts before syncing does, so the first response already finds encryption
        // running.
        auto driver = QCoro::waitFor(mx::E2eeDriver::start(d.client));
        ASSERT_TRUE(driver) << driver.error().display();
        d.driver = *driver;
        // A poll of half a second instead of a long one means that an idle sync never keeps a test
        // waiting for long.
        d.sync = mx::SyncService::build(d.client,
                                        mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(500)});
        ASSERT_TRUE(QCoro::waitFor(d.sync->start()));
        auto recovery = QCoro::waitFor(mx::Recovery::start(d.client, d.driver));
        ASSERT_TRUE(recovery) << recovery.error().display();
        d.recovery = *recovery;
        d.verification = mx::VerificationService::start(d.client, d.driver, d.recovery);
    }

    // On an error this records a test failure and returns Unknown, so the caller's own comparison
    // fails as well instead of reading an empty result.
    mx::crypto::OwnVerificationState state_of(Device& d) {
        auto s = QCoro::waitFor(d.recovery->own_verification_state());
        EXPECT_TRUE(s) << s.error().display();
        return s ? *s : mx::crypto::OwnVerificationState::Unknown;
    }

    using Flow = mx::VerificationService::Flow;

    // The second device asks, the first accepts, the second starts SAS and the first accepts it:
    // both end comparing the same emoji.
    // The first device makes the cross-signing identity, and its recovery and verification start
    // again so that they know it.
    void cross_sign_first() {
        // Uploading cross-signing keys needs the account password again. The device must be logged
        // in by now, as the driver supplies the user id.
        ASSERT_TRUE(QCoro::waitFor(first_.driver->bootstrap_cross_signing_if_needed(
            mx::auth::Password{first_.driver->machine().user_id(), mx::SecretString(kPassword), std::nullopt})));
        auto reloaded = QCoro::waitFor(mx::Recovery::start(first_.client, first_.driver));
        ASSERT_TRUE(reloaded);
        first_.recovery = *reloaded;
        // This replaces the earlier service, so handlers set with on_request before this point are
        // gone and have to be set again.
        first_.verification = mx::VerificationService::start(first_.client, first_.driver, first_.recovery);
    }
    // A private room of the first device's, encrypted from its start; empty when the server refused.
    std::string encrypted_room() {
        // Encryption is part of the initial state, so there is no moment at which the room exists
        // unencrypted.
        json body{{"preset", "private_chat"},
                  {"initial_state",
                   {{{"type", "m.room.encryption"},
                     {"state_key", ""},
                     {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
        auto created = server_.request("POST", "/_matrix/client/v3/createRoom", body, first_.token());
        EXPECT_EQ(created.status, 200);
        return created.status == 200 ? created.body.value("room_id", "") : "";
    }
    void exchange_keys(Flow& ours, Flow& incoming) {
        using mx::crypto::VerificationState;
        // Set before the request goes out, or it could arrive with nobody listening. The handler
        // stays in place after this function returns and writes to the caller's variable, which
        // has to live as long as requests can come in.
        first_.verification->on_request([&](Flow f) { incoming = f; });
        auto outgoing = QCoro::waitFor(second_.verification->request_own_verification());
        ASSERT_TRUE(outgoing) << outgoing.error().display();
        ours = *outgoing;
        ASSERT_TRUE(wait_until([&] { return incoming != nullptr; }));
        ASSERT_TRUE(QCoro::waitFor(first_.verification->accept(incoming)));
        // Ready reaches the asking side only once the acceptance has passed through the server and
        // a sync, so every step waits for the other side's state before the next one is taken.
        ASSERT_TRUE(wait_until([&] { return ours->state() == VerificationState::Ready; }));
        ASSERT_TRUE(QCoro::waitFor(second_.verification->start_sas(ours)));
        ASSERT_TRUE(wait_until([&] { return incoming->state() == VerificationState::SasStarted; }));
        ASSERT_TRUE(QCoro::waitFor(first_.verification->accept_sas(incoming)));
        // Each side has emoji only after it holds the other's key, and the two get there at
        // different moments. Waiting for one alone would leave the other's emoji possibly not
        // there yet.
        ASSERT_TRUE(wait_until([&] {
            return ours->state() == VerificationState::KeysExchanged &&
                   incoming->state() == VerificationState::KeysExchanged;
        }));
    }

    // Members are destroyed in reverse order, so the devices go before the directory with their
    // stores and before the server.
    TestHomeserver server_;
    QTemporaryDir dir_;
    Device first_, second_;
};

using Flow = mx::VerificationService::Flow;
using mx::crypto::VerificationState;

TEST_F(OwnSas, TwoOfOurDevicesVerifyEachOtherAndShareSecrets) {
    server_.register_user("alice", kPassword);
    login(first_, "store-1");
    // The identity is published before the second device logs in, so that device finds one it is
    // not signed by and starts as Unverified.
    ASSERT_NO_FATAL_FAILURE(cross_sign_first());
    login(second_, "store-2");
    EXPECT_EQ(state_of(second_), mx::crypto::OwnVerificationState::Unverified);

    Flow ours, incoming;
    ASSERT_NO_FATAL_FAILURE(exchange_keys(ours, incoming));
    // Both are checked for a value before the next line dereferences them.
    ASSERT_TRUE(ours->emoji() && incoming->emoji());
    EXPECT_EQ(*ours->emoji(), *incoming->emoji());

    // Confirming sends this side's MAC. Neither flow can finish before both have confirmed, so the
    // wait for done comes after the second call.
    ASSERT_TRUE(QCoro::waitFor(first_.verification->confirm(incoming)));
    ASSERT_TRUE(QCoro::waitFor(second_.verification->confirm(ours)));
    ASSERT_TRUE(wait_until([&] { return ours->is_done() && incoming->is_done(); }))
        << mx::crypto::verification_state_name(ours->state()) << " / "
        << mx::crypto::verification_state_name(incoming->state());

    // The secrets arrive by gossip, checked against their public keys, and the new device is
    // cross-signed by the first one.
    ASSERT_TRUE(wait_until([&] { return second_.recovery->holds_cross_signing_keys(); }));
    // All three cross-signing keys come; the backup key stays asked for (there is no backup).
    EXPECT_TRUE(wait_until([&] { return second_.verification->open_secret_requests() == 1; }));
    // Reads the value that the recovery service publishes on its own, while the next check asks
    // for the state directly. Both have to agree.
    EXPECT_TRUE(
        wait_until([&] { return second_.recovery->own_state().get() == mx::crypto::OwnVerificationState::Verified; }));
    EXPECT_EQ(state_of(second_), mx::crypto::OwnVerificationState::Verified);
}

// Our MAC is slow to reach the server while the other device's MAC comes in: the done that MAC
// earns must not overtake ours, since some clients drop a done that comes first and never finish.
TEST_F(OwnSas, OurDoneNeverOvertakesOurSlowMac) {
    server_.register_user("alice", kPassword);
    login(first_, "store-1");
    ASSERT_TRUE(QCoro::waitFor(first_.driver->bootstrap_cross_signing_if_needed(
        mx::auth::Password{first_.driver->machine().user_id(), mx::SecretString(kPassword), std::nullopt})));
    login(second_, "store-2");
    Flow ours, incoming;
    ASSERT_NO_FATAL_FAILURE(exchange_keys(ours, incoming));
    // The first device stops syncing, so what reaches it stays queued in the order it was stored.
    ASSERT_TRUE(QCoro::waitFor(first_.sync->stop()));

    // This prefix takes in every verification message, and adding mac to it narrows the delay to
    // one type. The rules go by path and not by sender.
    const std::string prefix = "/_matrix/client/v3/sendToDevice/m.key.verification.";
    // Recording starts after the keys are exchanged, so the counts below cover only MACs and
    // dones.
    ASSERT_EQ(server_.request("POST", "/_test/record", {{"path_prefix", prefix}}).status, 200);
    ASSERT_EQ(server_.request("POST", "/_test/delay", {{"path_prefix", prefix + "mac"}, {"ms", 2000}}).status, 200);
    // Not awaited yet, so that the other device can confirm while this MAC is still held up.
    auto slow_confirm = second_.verification->confirm(ours);
    json recorded = json::array();
    auto wait_recorded = [&](std::size_t n) {
        return wait_until([&] {
            const auto answer = server_.request("GET", "/_test/recorded");
            // The answers are added up over many polls, so the count relies on the server
            // returning each request once.
            for (const auto& r : answer.body["requests"]) recorded.push_back(r);
            return recorded.size() >= n;
        });
    };
    // Our MAC must have reached the server before the first device confirms, or the two could
    // start in the other order and the test would prove nothing.
    ASSERT_TRUE(wait_recorded(1));
    // The second device still syncs, so it receives this MAC while its own is being delayed. That
    // is the moment at which its done could get ahead.
    ASSERT_TRUE(QCoro::waitFor(first_.verification->confirm(incoming)));
    ASSERT_TRUE(QCoro::waitFor(std::move(slow_confirm)));
    // Three requests: the MAC of each device and the second one's done. The first device adds no
    // done, because it no longer syncs and never sees the other MAC.
    ASSERT_TRUE(wait_recorded(3)) << recorded.dump();
    ASSERT_TRUE(wait_until([&] { return second_.verification->idle(); }));

    // Asks as the first device without a since token, so everything still queued for it comes
    // back. A timeout of 0 answers at once.
    auto pending = server_.request("GET", "/_matrix/client/v3/sync?timeout=0", nullptr, first_.token());
    ASSERT_EQ(pending.status, 200);
    std::vector<std::string> steps;
    // Both devices belong to one account, so the sender does not tell them apart. The queue is the
    // first device's own, which is why its verification events come from the second.
    for (const auto& e : pending.body["to_device"]["events"])
        if (e.value("sender", "") == second_.client->user_id()->str() &&
            e.value("type", "").starts_with("m.key.verification."))
            steps.push_back(e["type"]);
    const auto mac = std::find(steps.begin(), steps.end(), "m.key.verification.mac");
    const auto done = std::find(steps.begin(), steps.end(), "m.key.verification.done");
    // Both have to be found before they are compared: a missing done would be end(), and any mac
    // comes before that.
    ASSERT_NE(mac, steps.end()) << pending.body.dump();
    ASSERT_NE(done, steps.end()) << pending.body.dump();
    EXPECT_LT(mac, done) << pending.body["to_device"].dump();
}

TEST_F(OwnSas, AMismatchCancelsBothSidesAndTrustsNothing) {
    server_.register_user("alice", kPassword);
    login(first_, "store-1");
    ASSERT_TRUE(QCoro::waitFor(first_.driver->bootstrap_cross_signing_if_needed(
        mx::auth::Password{first_.driver->machine().user_id(), mx::SecretString(kPassword), std::nullopt})));
    login(second_, "store-2");
    Flow incoming;
    first_.verification->on_request([&](Flow f) { incoming = f; });
    auto outgoing = QCoro::waitFor(second_.verification->request_own_verification());
    ASSERT_TRUE(outgoing);
    Flow ours = *outgoing;
    ASSERT_TRUE(wait_until([&] { return incoming != nullptr; }));
    ASSERT_TRUE(QCoro::waitFor(first_.verification->accept(incoming)));
    ASSERT_TRUE(wait_until([&] { return ours->state() == VerificationState::Ready; }));
    // Here the accepting device starts SAS, the other way round from exchange_keys, so both
    // directions are covered between the tests.
    ASSERT_TRUE(QCoro::waitFor(first_.verification->start_sas(incoming)));
    ASSERT_TRUE(wait_until([&] { return ours->state() == VerificationState::SasStarted; }));
    ASSERT_TRUE(QCoro::waitFor(second_.verification->accept_sas(ours)));
    ASSERT_TRUE(wait_until([&] { return incoming->state() == VerificationState::KeysExchanged; }));
    // The second device reports that the emoji differ, which cancels its own flow and sends the
    // cancellation to the first.
    ASSERT_TRUE(QCoro::waitFor(second_.verification->mismatch(ours)));
    ASSERT_TRUE(wait_until([&] { return incoming->is_cancelled(); }));
    EXPECT_EQ(incoming->cancel_info()->code, "m.mismatched_sas");
    // The first device learned of the cancellation from the other side, so its record must not
    // claim it as its own.
    EXPECT_FALSE(incoming->cancel_info()->cancelled_by_us);
    EXPECT_TRUE(ours->is_cancelled());
    // Without a finished flow no secret may have been handed over, and the device stays as
    // unverified as it was before.
    EXPECT_FALSE(second_.recovery->holds_cross_signing_keys());
    EXPECT_EQ(state_of(second_), mx::crypto::OwnVerificationState::Unverified);
}

TEST_F(OwnSas, VerifyingAnotherUserSignsTheirMasterKey) {
    server_.register_user("alice", kPassword);
    server_.register_user("bob", kPassword);
    login(first_, "store-a", "alice");
    login(second_, "store-b", "bob");
    // Both users need an identity of their own: Alice a user-signing key to sign with, Bob a
    // master key to be signed. The services are restarted to know it, before any handler is set.
    for (auto* d : {&first_, &second_}) {
        ASSERT_TRUE(QCoro::waitFor(d->driver->bootstrap_cross_signing_if_needed(
            mx::auth::Password{d->driver->machine().user_id(), mx::SecretString(kPassword), std::nullopt})));
        auto reloaded = QCoro::waitFor(mx::Recovery::start(d->client, d->driver));
        ASSERT_TRUE(reloaded);
        d->recovery = *reloaded;
        d->verification = mx::VerificationService::start(d->client, d->driver, d->recovery);
    }
    std::string bob = server_.user_id("bob");
    Flow incoming;
    second_.verification->on_request([&](Flow f) { incoming = f; });
    // Addressed to one device of Bob's, so this flow runs over to-device messages and needs no
    // shared room.
    auto requested = QCoro::waitFor(
        first_.verification->request_device_verification(bob, second_.client->device_id()->str()));
    ASSERT_TRUE(requested) << requested.error().display();
    Flow ours = *requested;
    ASSERT_TRUE(wait_until([&] { return incoming != nullptr; }));
    ASSERT_TRUE(QCoro::waitFor(second_.verification->accept(incoming)));
    ASSERT_TRUE(wait_until([&] { return ours->state() == VerificationState::Ready; }));
    ASSERT_TRUE(QCoro::waitFor(first_.verification->start_sas(ours)));
    ASSERT_TRUE(wait_until([&] { return incoming->state() == VerificationState::SasStarted; }));
    ASSERT_TRUE(QCoro::waitFor(second_.verification->accept_sas(incoming)));
    ASSERT_TRUE(wait_until([&] { return ours->state() == VerificationState::KeysExchanged; }));
    EXPECT_EQ(*ours->emoji(), *incoming->emoji());
    ASSERT_TRUE(QCoro::waitFor(first_.verification->confirm(ours)));
    ASSERT_TRUE(QCoro::waitFor(second_.verification->confirm(incoming)));
    ASSERT_TRUE(wait_until([&] { return ours->is_done() && incoming->is_done(); }));
    // The outcome has to name the master key that the MACs confirmed, because that is the key
    // Alice signs next.
    ASSERT_TRUE(ours->outcome()->master_key);

    // Alice's user-signing key now signs Bob's master key on the server.
    std::string alice = server_.user_id("alice");
    // The signature is uploaded apart from the verification messages and may arrive after both
    // flows are done, so the server is asked repeatedly.
    EXPECT_TRUE(wait_until([&] {
        // An empty device list asks for all of the user's devices, and the cross-signing keys come
        // in the same answer.
        json query{{"device_keys", {{bob, json::array()}}}};
        auto keys = server_.request("POST", "/_matrix/client/v3/keys/query", query, first_.token());
        // A missing entry reads as null here, so the type is checked before contains. This looks
        // only for a signature under Alice's id and does not verify it.
        const json& sigs = keys.body["master_keys"][bob]["signatures"];
        return sigs.is_object() && sigs.contains(alice);
    }));
}

TEST_F(OwnSas, TwoUsersVerifyInAnEncryptedRoom) {
    server_.register_user("alice", kPassword);
    server_.register_user("bob", kPassword);
    login(first_, "store-a", "alice");
    login(second_, "store-b", "bob");
    for (auto* d : {&first_, &second_}) {
        ASSERT_TRUE(QCoro::waitFor(d->driver->bootstrap_cross_signing_if_needed(
            mx::auth::Password{d->driver->machine().user_id(), mx::SecretString(kPassword), std::nullopt})));
        auto reloaded = QCoro::waitFor(mx::Recovery::start(d->client, d->driver));
        ASSERT_TRUE(reloaded);
        d->recovery = *reloaded;
        d->verification = mx::VerificationService::start(d->client, d->driver, d->recovery);
    }
    std::string alice = server_.user_id("alice");
    std::string bob = server_.user_id("bob");
    json body{
        {"preset", "private_chat"},
        {"is_direct", true},
        {"invite", {bob}},
        {"initial_state",
         {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
    auto created = server_.request("POST", "/_matrix/client/v3/createRoom", body, first_.token());
    ASSERT_EQ(created.status, 200);
    std::string room = created.body["room_id"];
    ASSERT_EQ(
        server_.request("POST", "/_matrix/client/v3/join/" + encode_segment(room), json::object(), second_.token())
            .status,
        200);
    auto room_id = mx::RoomId::parse(room);
    ASSERT_TRUE(room_id);
    // Joining is not enough. Each side must also know that the room is encrypted and count two
    // recipients, or the first verification message could be encrypted for too few people.
    auto both_joined = [&](Device& d) {
        auto r = d.client->get_room(*room_id);
        return r && r->state() == mx::RoomState::Joined && r->info() && r->info()->is_encrypted() &&
               d.driver->room_key_recipients(room).size() == 2;
    };
    ASSERT_TRUE(wait_until([&] { return both_joined(first_) && both_joined(second_); }));

    // Malformed or misdirected verification events in the room start nothing and stop nothing.
    int requests_to_alice = 0;
    // Only Bob writes to the room at first, so anything counted here was started by one of the
    // events below.
    first_.verification->on_request([&](Flow) { ++requests_to_alice; });
    std::string bob_device = second_.client->device_id()->str();
    // Each row breaks one thing: a request meant for somebody else, methods as a string instead of
    // an array, a numeric device id, a numeric event id in the relation, a relation that is a
    // string, and a cancellation for a flow that does not exist.
    json junk[] = {
        {{"type", "m.room.message"},
         {"content",
          {{"msgtype", "m.key.verification.request"},
           {"from_device", bob_device},
           {"methods", {"m.sas.v1"}},
           {"to", "@carol:example.org"}}}},
        {{"type", "m.room.message"},
         {"content",
          {{"msgtype", "m.key.verification.request"},
           {"from_device", bob_device},
           {"methods", "m.sas.v1"},
           {"to", alice}}}},
        {{"type", "m.room.message"},
         {"content", {{"msgtype", "m.key.verification.request"}, {"from_device", 7}, {"to", alice}}}},
        {{"type", "m.key.verification.start"},
         {"content", {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", 42}}}}}},
        {{"type", "m.key.verification.ready"},
         {"content", {{"m.relates_to", "$nothing"}, {"from_device", bob_device}}}},
        {{"type", "m.key.verification.cancel"},
         {"content",
          {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$unknown:x"}}}, {"code", "m.user"}}}},
    };
    int n = 0;
    // These events are sent in the clear, so their ids are kept and left out when the room is
    // later searched for unencrypted verification content.
    std::set<std::string> junk_ids;
    for (const auto& j : junk) {
        // The number at the end makes each transaction id different. With a repeated id, the
        // server could take an event for a retry of an earlier one.
        std::string path = "/_matrix/client/v3/rooms/" + encode_segment(room) + "/send/" +
                           encode_segment(j["type"].get<std::string>()) + "/junk" + std::to_string(++n);
        auto put = server_.request("PUT", path, j["content"], second_.token());
        ASSERT_EQ(put.status, 200);
        junk_ids.insert(put.body["event_id"].get<std::string>());
    }

    Flow incoming;
    second_.verification->on_request([&](Flow f) { incoming = f; });
    auto requested = QCoro::waitFor(first_.verification->request_verification_in_room(room, bob));
    ASSERT_TRUE(requested) << requested.error().display();
    Flow ours = *requested;
    EXPECT_FALSE(ours->flow_id().empty());
    ASSERT_TRUE(wait_until([&] { return incoming != nullptr; }));
    EXPECT_EQ(incoming->room_id(), room);
    // Both sides have to use the same id for the flow, since every later event in the room refers
    // to it.
    EXPECT_EQ(incoming->flow_id(), ours->flow_id());
    ASSERT_TRUE(QCoro::waitFor(second_.verification->accept(incoming)));
    ASSERT_TRUE(wait_until([&] { return ours->state() == VerificationState::Ready; }));
    ASSERT_TRUE(QCoro::waitFor(first_.verification->start_sas(ours)));
    ASSERT_TRUE(wait_until([&] { return incoming->state() == VerificationState::SasStarted; }));
    ASSERT_TRUE(QCoro::waitFor(second_.verification->accept_sas(incoming)));
    ASSERT_TRUE(wait_until([&] {
        return ours->state() == VerificationState::KeysExchanged &&
               incoming->state() == VerificationState::KeysExchanged;
    }));
    ASSERT_TRUE(ours->emoji() && incoming->emoji());
    EXPECT_EQ(*ours->emoji(), *incoming->emoji());
    ASSERT_TRUE(QCoro::waitFor(first_.verification->confirm(ours)));
    ASSERT_TRUE(QCoro::waitFor(second_.verification->confirm(incoming)));
    ASSERT_TRUE(wait_until([&] { return ours->is_done() && incoming->is_done(); }))
        << mx::crypto::verification_state_name(ours->state()) << " / "
        << mx::crypto::verification_state_name(incoming->state());
    ASSERT_TRUE(ours->outcome() && ours->outcome()->master_key);

    // Checked only now, after a whole verification has passed through the same room, so Alice has
    // long since received the bad events.
    EXPECT_EQ(requests_to_alice, 0);

    // Every step went into the room encrypted: the server saw no verification content.
    auto page = server_.request("GET", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/messages?dir=b&limit=100",
                                nullptr, first_.token());
    ASSERT_EQ(page.status, 200);
    int encrypted = 0;
    for (const auto& ev : page.body["chunk"]) {
        if (junk_ids.count(ev["event_id"].get<std::string>())) continue;
        std::string type = ev["type"];
        EXPECT_FALSE(type.starts_with("m.key.verification.")) << type;
        if (type == "m.room.message") {
            // A request in a room travels as an ordinary message and is known only by its msgtype,
            // so the check on the event type above would not catch it.
            EXPECT_NE(ev["content"]["msgtype"], "m.key.verification.request");
        }
        if (type == "m.room.encrypted") ++encrypted;
    }
    EXPECT_GE(encrypted, 8);  // request, ready, start, accept, two keys, two MACs (and the dones)

    // Alice's user-signing key signs Bob's master key.
    EXPECT_TRUE(wait_until([&] {
        json query{{"device_keys", {{bob, json::array()}}}};
        auto keys = server_.request("POST", "/_matrix/client/v3/keys/query", query, first_.token());
        const json& sigs = keys.body["master_keys"][bob]["signatures"];
        return sigs.is_object() && sigs.contains(alice);
    }));
}

TEST_F(OwnSas, AMissingRoomKeyComesOnlyFromAndToOurVerifiedDevices) {
    server_.register_user("alice", kPassword);
    login(first_, "store-1");
    std::string me = server_.user_id("alice");
    ASSERT_NO_FATAL_FAILURE(cross_sign_first());

    // One message that only the first device has the key for.
    std::string room = encrypted_room();
    ASSERT_FALSE(room.empty());
    std::vector<std::string> members{me};
    // Encrypted through the driver but sent by hand, so the test has the exact content and can
    // later give it to other devices.
    auto encrypted = QCoro::waitFor(first_.driver->encrypt_room_event(
        room, members, {}, "m.room.message", json{{"msgtype", "m.text"}, {"body", "only here"}}));
    ASSERT_TRUE(encrypted);
    auto sent = server_.request("PUT", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/send/m.room.encrypted/t1",
                                *encrypted, first_.token());
    ASSERT_EQ(sent.status, 200);
    json event = *encrypted;
    // Rebuilds the event as a timeline would deliver it, with the server's event id, because
    // decrypt_room_event takes a whole event and not just its content.
    event = json{{"type", "m.room.encrypted"},
                 {"event_id", sent.body["event_id"]},
                 {"sender", me},
                 {"origin_server_ts", 1},
                 {"room_id", room},
                 {"content", *encrypted}};

    // A device nobody signed asks too, before the verified one: it gets nothing.
    Device stranger;
    // A local device outside the fixture, so this test has to stop it at the end.
    login(stranger, "store-3");
    // Recording starts before the first key request, so nothing the first device sends from here
    // on is missed.
    ASSERT_EQ(
        server_.request("POST", "/_test/record", json{{"path_prefix", "/_matrix/client/v3/sendToDevice/"}}).status,
        200);
    // The failed decryption is what makes the device ask for the key, so this call is a step of
    // the test as well as a check.
    EXPECT_FALSE(QCoro::waitFor(stranger.driver->decrypt_room_event(room, event)));
    EXPECT_TRUE(wait_until([&] { return stranger.verification->open_key_requests() == 1; }));

    // The second device, signed by the first, asks and gets the key.
    login(second_, "store-2");
    EXPECT_FALSE(QCoro::waitFor(second_.driver->decrypt_room_event(room, event)));
    // It asks the first device (signed by our published self-signing key), which keeps the
    // request until it has verified the second.
    EXPECT_TRUE(wait_until([&] { return second_.verification->open_key_requests() == 1; }));
    json query{{"device_keys", {{me, json::array()}}}};
    auto keys = server_.request("POST", "/_matrix/client/v3/keys/query", query, first_.token());
    // The master key object has a single entry, and its value is the public key to trust.
    std::string master = keys.body["master_keys"][me]["keys"].begin().value();
    std::string second_device = second_.client->device_id()->str();
    // Trusting the master makes the first device sign the second one, without the emoji flow that
    // the other tests use.
    ASSERT_TRUE(QCoro::waitFor(first_.recovery->trust_own_master(master, second_device)));
    auto signed_by_ssk = [&](Device& d, const std::string& device) {
        for (const auto& dev : d.driver->machine().user_devices(me))
            if (dev.device_id == device) return dev.cross_signed;
        return false;
    };
    // The first device answers a waiting request only when it sees the second as cross-signed, so
    // this is waited for before the key is expected.
    ASSERT_TRUE(wait_until([&] { return signed_by_ssk(first_, second_device); }));
    ASSERT_TRUE(signed_by_ssk(second_, first_.client->device_id()->str()));

    std::optional<mx::crypto::DecryptedRoomEvent> read;
    // Tries the same event again until the forwarded key has arrived. The result is kept outside
    // the lambda for the checks below.
    ASSERT_TRUE(wait_until([&] {
        auto r = QCoro::waitFor(second_.driver->decrypt_room_event(room, event));
        if (r) read = std::move(*r);
        return read.has_value();
    }));
    EXPECT_EQ(read->event["content"]["body"], "only here");
    EXPECT_FALSE(read->info.authenticated);  // forwarded, not from its sender
    EXPECT_TRUE(wait_until([&] { return second_.verification->open_key_requests() == 0; }));

    // The first device handled the stranger's request before the second's and sent it nothing.
    auto recorded = server_.request("GET", "/_test/recorded");
    ASSERT_EQ(recorded.status, 200);
    std::string stranger_device = stranger.client->device_id()->str();
    for (const auto& r : recorded.body["requests"]) {
        // A recorded body can be an object or its text. Parsing without exceptions turns bad text
        // into a discarded value, which the next check reports as not an object.
        json sent_body = r["body"].is_string() ? json::parse(r["body"].get<std::string>(), nullptr, false) : r["body"];
        ASSERT_TRUE(sent_body.is_object()) << r["path"];
        const json& messages = sent_body["messages"];
        if (messages.is_object() && messages.contains(me)) {
            EXPECT_FALSE(messages[me].contains(stranger_device)) << r["path"];
        }
    }
    // The stranger's request is still open and the event still unreadable for it, so the key did
    // not reach it by another way either.
    EXPECT_EQ(stranger.verification->open_key_requests(), 1u);
    EXPECT_FALSE(QCoro::waitFor(stranger.driver->decrypt_room_event(room, event)));
    (void)QCoro::waitFor(stranger.sync->stop());
    // The same order as in TearDown, which knows nothing of this device.
    QCoro::waitFor(stranger.client->shutdown());
}

// The key requests a new device left open go out again once a verification makes it trusted. A
// renewal the server refuses is not taken as done: the next chance (the verified state after the
// flow's end, or the other way round) sends it again.
TEST_F(OwnSas, ARenewedKeyRequestThatFailsIsSentAgain) {
    server_.register_user("alice", kPassword);
    login(first_, "store-1");
    const std::string me = server_.user_id("alice");
    ASSERT_NO_FATAL_FAILURE(cross_sign_first());

    // A message whose key only a third device holds, shared with no one (not even the first device,
    // which would otherwise forward it once it trusts the second): no answer ever closes the request.
    Device third;
    login(third, "store-3");
    const std::string room = encrypted_room();
    ASSERT_FALSE(room.empty());
    // The empty member list means that the session is made but its key is sent to nobody.
    auto encrypted = QCoro::waitFor(third.driver->encrypt_room_event(
        room, {}, {}, "m.room.message", json{{"msgtype", "m.text"}, {"body", "nobody forwards this"}}));
    ASSERT_TRUE(encrypted);
    // Tells the requests for this session from any others that the second device may send.
    const std::string session_id = (*encrypted)["session_id"];
    // The event id is made up, since the event never goes to the server and is only handed to the
    // second device.
    const json event{{"type", "m.room.encrypted"}, {"event_id", "$locked"}, {"sender", me},
                     {"origin_server_ts", 1},      {"room_id", room},       {"content", *encrypted}};
    (void)QCoro::waitFor(third.sync->stop());
    // With the only holder of the key gone, the request can never be answered, so
    // open_key_requests has to stay at one.
    QCoro::waitFor(third.client->shutdown());

    // The key requests of the second device, as they reach the server (refused ones too).
    const std::string to_device = "/_matrix/client/v3/sendToDevice/m.room_key_request/";
    ASSERT_EQ(server_.request("POST", "/_test/record", json{{"path_prefix", to_device}}).status, 200);
    struct Sent {
        std::string action, request_id;
    };
    std::vector<Sent> sent;
    // Moves what the server has recorded into sent, keeping this session's requests and every
    // cancellation. A cancellation names only a request id and has no session to compare.
    auto drain = [&] {
        json recorded = server_.request("GET", "/_test/recorded").body;
        for (const auto& r : recorded["requests"]) {
            json b = r["body"].is_string() ? json::parse(r["body"].get<std::string>(), nullptr, false) : r["body"];
            if (!b.is_object() || !b["messages"].is_object() || !b["messages"][me].is_object()) continue;
            for (const auto& [device, content] : b["messages"][me].items()) {
                const json* inner = mx::get_object(content, "body");
                if (content.value("action", "") == "request" &&
                    (!inner || inner->value("session_id", "") != session_id))
                    continue;
                sent.push_back({content.value("action", ""), content.value("request_id", "")});
                break;  // one message to each device asked: the same content
            }
        }
    };
    // Fetches first and then counts, so each poll works on fresh data. Cancellations are kept in
    // sent but do not count as requests.
    auto requests = [&] {
        drain();
        return std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.action == "request"; });
    };
    login(second_, "store-2");
    // The first device is asked at once (signed by our published key) once the second knows it.
    const std::string first_device = first_.client->device_id()->str();
    // Until this holds, the second device would have nobody it trusts to ask, and the first
    // request below would not go out.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& d : second_.driver->machine().user_devices(me))
            if (d.device_id == first_device) return d.cross_signed;
        return false;
    }));
    EXPECT_FALSE(QCoro::waitFor(second_.driver->decrypt_room_event(room, event)));
    ASSERT_TRUE(wait_until([&] { return second_.verification->open_key_requests() == 1; }));
    // Exactly one request before the verification, so whatever is counted beyond it comes from the
    // renewal.
    ASSERT_TRUE(wait_until([&] { return requests() == 1; })) << sent.size();

    // The renewal after the verification (the old request's cancellation, then the new one) is refused.
    ASSERT_EQ(server_
                  .request("POST", "/_test/fail",
                           json{{"method", "PUT"}, {"path_prefix", to_device}, {"status", 400}, {"count", 2}})
                  .status,
              200);
    // The refusals are set up before the flow starts, because the renewal can follow at once when
    // it ends.
    Flow ours, incoming;
    ASSERT_NO_FATAL_FAILURE(exchange_keys(ours, incoming));
    ASSERT_TRUE(QCoro::waitFor(first_.verification->confirm(incoming)));
    ASSERT_TRUE(QCoro::waitFor(second_.verification->confirm(ours)));
    ASSERT_TRUE(wait_until([&] { return ours->is_done() && incoming->is_done(); }));

    // The refused one, then one that went out.
    EXPECT_TRUE(wait_until([&] { return requests() >= 3; })) << requests() << " requests";
    // A renewal replaces the open request instead of adding one, so three requests sent still
    // leave one open.
    EXPECT_EQ(second_.verification->open_key_requests(), 1u);
    std::set<std::string> ids;
    // Collected in a set, so a request sent again under an old id would not raise the count.
    for (const auto& s : sent)
        if (s.action == "request") ids.insert(s.request_id);
    EXPECT_EQ(ids.size(), 3u) << "each request has an id of its own";
}

}  // namespace
