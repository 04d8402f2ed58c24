// Two of our clients in an encrypted room through tools/homeserver: keys upload, device queries,
// Olm sessions, Megolm messages both ways, an encrypted file, a restart with the store reopened,
// and a trace-level log that holds no secret.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/log.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/sync_service.h"
#include "matrix/core/error.h"
#include "matrix/crypto/attachments.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using kivo::test::encode_segment;
using kivo::test::TestHomeserver;

constexpr const char* kPassword = "correct horse battery";
// The log check at the end of the first test searches for "secret plan", a part of this text, so
// the two must change together.
constexpr const char* kSecretBody = "the secret plan is under the mat";

using kivo::test::wait_until;

// One signed-in device. The client is set first, then the driver, then sync; stop() copes with a
// peer where the later ones are still null.
struct Peer {
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<mx::SyncService> sync;
    std::shared_ptr<mx::E2eeDriver> driver;
    // Reads the client's current session, so it may be called only after a login or restore.
    std::string token() const { return std::string(client->session()->access_token.view()); }
};

// Runs real clients against a local test server. Tests register users, then login() builds a
// client on its own store folder and run() starts its driver and sync. Encryption and decryption
// go through the driver, while the test itself creates rooms and sends events over plain HTTP with
// the peer's token.
class E2ee : public ::testing::Test {
protected:
    // Logging is set up before a client exists, so what login and key upload write is also in the
    // file that captured_log() reads.
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.error();
        kivo::log::InitOptions options;
        options.kivo_log = "trace";
        kivo::log::init(log_dir_.path().toStdString(), options);
    }
    // Also runs after a failed ASSERT and for a peer that never signed in, which is why stop()
    // checks for null pointers.
    void TearDown() override {
        for (auto* p : {&alice_, &bob_}) stop(*p);
    }

    // The same name gives the same folder within a test, which is how restart() finds the earlier
    // store.
    std::filesystem::path folder(const std::string& name) {
        return std::filesystem::path(dir_.path().toStdString()) / name;
    }

    // ASSERT can't be used in a function that returns a value, so a failure is recorded with
    // EXPECT and null is returned; callers then assert on the pointer.
    std::shared_ptr<mx::Client> build(const std::string& store) {
        mx::ClientBuilder builder;
        builder.homeserver_url(server_.base_url()).sqlite_store(folder(store), mx::SecretString("store passphrase"));
        auto client = QCoro::waitFor(builder.build());
        EXPECT_TRUE(client) << client.error().display();
        return client ? *client : nullptr;
    }

    void run(Peer& p) {
        // The driver is up before sync starts, so no sync response can arrive while there is no
        // driver. Starting it needs a client that already has a session.
        auto driver = QCoro::waitFor(mx::E2eeDriver::start(p.client));
        ASSERT_TRUE(driver) << driver.error().display();
        p.driver = *driver;
        // Short times keep the tests quick: a poll lasts at most about a second, so stopping or a
        // retry doesn't hold up a test for long.
        p.sync = mx::SyncService::build(p.client,
                                        mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(1000),
                                                               .offline_retry_first = std::chrono::milliseconds(100),
                                                               .offline_retry_max = std::chrono::milliseconds(400)});
        auto started = QCoro::waitFor(p.sync->start());
        ASSERT_TRUE(started) << started.error().display();
    }

    void login(Peer& p, const std::string& user, const std::string& store) {
        p.client = build(store);
        ASSERT_TRUE(p.client);
        auto session = QCoro::waitFor(p.client->login_password(user, mx::SecretString(kPassword), "Kivo test"));
        ASSERT_TRUE(session) << session.error().display();
        run(p);
    }

    // Signs in again from the saved session and not with the password, since a password login
    // would make a new device and the stored keys belong to the old one.
    void restart(Peer& p, const std::string& store) {
        // Taken before the client is replaced below, because the new client has no session of its
        // own until it is restored.
        auto saved = p.client->session();
        // The old client has to finish its shutdown before the same store folder is opened again.
        stop(p);
        p.client = build(store);
        ASSERT_TRUE(p.client);
        auto restored = QCoro::waitFor(p.client->restore_session(*saved));
        ASSERT_TRUE(restored) << restored.error().display();
        run(p);
    }

    // Sync stops before the client it works through is shut down. The client pointer stays set,
    // while the driver and sync are dropped, so a restart must load its keys from the store and
    // not from memory.
    void stop(Peer& p) {
        if (p.sync) (void)QCoro::waitFor(p.sync->stop());
        if (p.client) QCoro::waitFor(p.client->shutdown());
        p.driver.reset();
        p.sync.reset();
    }

    // Encrypts with `from`, sends, and returns the event as the server stores it.
    json send_encrypted(Peer& from, const std::string& room, const json& content) {
        // The settings come from the room's encryption event, so alice or bob must have learned of
        // it through sync. The recipients are members_, which the test must fill in before it
        // sends.
        auto settings = from.driver->room_settings(room);
        auto encrypted = QCoro::waitFor(
            from.driver->encrypt_room_event(room, members_, settings, "m.room.message", content));
        EXPECT_TRUE(encrypted) << encrypted.error().display();
        // Without an encrypted body there is nothing to send, so the caller gets a null JSON
        // value.
        if (!encrypted) return json();
        // The counter gives t1, t2 and so on across all peers. A repeated transaction id from the
        // same device would be taken by a Matrix server as a resend of the earlier event.
        auto sent = server_.request(
            "PUT",
            "/_matrix/client/v3/rooms/" + encode_segment(room) + "/send/m.room.encrypted/t" + std::to_string(++txn_),
            *encrypted, from.token());
        EXPECT_EQ(sent.status, 200) << sent.raw.toStdString();
        // The send response carries just the event id. Decryption is tested on the full event,
        // with the sender and other fields the server adds, so it is fetched back.
        auto event = server_.request("GET",
                                     "/_matrix/client/v3/rooms/" + encode_segment(room) + "/event/" +
                                         encode_segment(sent.body["event_id"].get<std::string>()),
                                     nullptr, from.token());
        EXPECT_EQ(event.status, 200);
        return event.body;
    }

    // Waits until the recipient's sync brought the key and the event decrypts.
    std::optional<mx::crypto::DecryptedRoomEvent> receive(Peer& to, const std::string& room, const json& event) {
        std::optional<mx::crypto::DecryptedRoomEvent> out;
        // Keeps the latest decryption error, so a timeout reports why the event stayed unreadable.
        std::string last;
        bool ok = wait_until([&] {
            // Early tries may fail because the room key travels in a separate to-device message
            // that the recipient's sync must deliver first.
            auto r = QCoro::waitFor(to.driver->decrypt_room_event(room, event));
            if (r) out = std::move(*r);
            else last = r.error().display();
            return r.has_value();
        });
        EXPECT_TRUE(ok) << last;
        // Empty after a timeout, so callers assert on it before they use the event.
        return out;
    }

    // Alice creates the room and Bob joins it, so both must be signed in. The room rotates its key
    // after 5 messages or 604800000 ms, which is 7 days.
    std::string create_encrypted_room() {
        json body{{"preset", "private_chat"},
                  {"invite", {server_.user_id("bob")}},
                  {"initial_state",
                   {{{"type", "m.room.encryption"},
                     {"state_key", ""},
                     {"content",
                      {{"algorithm", "m.megolm.v1.aes-sha2"},
                       {"rotation_period_ms", 604800000},
                       {"rotation_period_msgs", 5}}}}}}};
        auto created = server_.request("POST", "/_matrix/client/v3/createRoom", body, alice_.token());
        EXPECT_EQ(created.status, 200);
        std::string room = created.body["room_id"];
        auto joined = server_.request("POST", "/_matrix/client/v3/join/" + encode_segment(room), json::object(),
                                      bob_.token());
        EXPECT_EQ(joined.status, 200);
        return room;
    }

    // Flushes first, as lines still held in a buffer would be missing from the file and a secret
    // in them would go unnoticed.
    std::string captured_log() {
        kivo::log::flush();
        std::ifstream in(std::filesystem::path(log_dir_.path().toStdString()) / "kivo.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Members are destroyed in reverse order, so the peers go before the folders they write to and
    // the server goes last.
    TestHomeserver server_;
    QTemporaryDir dir_, log_dir_;
    Peer alice_, bob_;
    // User ids that send_encrypted() shares the room key with; empty until a test sets it.
    std::vector<std::string> members_;
    int txn_ = 0;
};

TEST_F(E2ee, TwoClientsExchangeMessagesAndFilesAcrossRestarts) {
    server_.register_user("alice", kPassword);
    server_.register_user("bob", kPassword);
    login(alice_, "alice", "store-a");
    login(bob_, "bob", "store-b");
    members_ = {server_.user_id("alice"), server_.user_id("bob")};
    std::string room = create_encrypted_room();
    // Once sync has the membership, the members of the encrypted room are the key's recipients and
    // their devices are tracked without anyone asking.
    ASSERT_TRUE(wait_until([&] {
        // Sorted because the driver's order isn't fixed here; members_ is already in order, with
        // alice before bob.
        auto r = alice_.driver->room_key_recipients(room);
        std::sort(r.begin(), r.end());
        return r == members_;
    }));
    EXPECT_TRUE(wait_until([&] { return alice_.driver->machine().user_devices(server_.user_id("bob")).size() == 1; }));

    // Alice to Bob.
    json first = send_encrypted(alice_, room, json{{"msgtype", "m.text"}, {"body", kSecretBody}});
    EXPECT_EQ(first["type"], "m.room.encrypted");
    // Searches the whole event as the server holds it, so the text may not show up in any other
    // field either.
    EXPECT_EQ(first.dump().find("secret plan"), std::string::npos);
    auto got = receive(bob_, room, first);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event["content"]["body"], kSecretBody);
    // The sending device is reported by decryption and must be the one Alice signed in with.
    EXPECT_EQ(got->info.sender_device, alice_.client->device_id()->str());

    // Bob restarts: his keys come back from the sealed store.
    restart(bob_, "store-b");
    // Called once, without the waiting of receive(): the key has to be there as soon as the client
    // is up. Bob has read this same event before, and reading it again must not be refused as a
    // replay.
    auto again = QCoro::waitFor(bob_.driver->decrypt_room_event(room, first));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->event["content"]["body"], kSecretBody);

    // Bob answers with his own session; Alice restarts before reading it.
    json reply = send_encrypted(bob_, room,
                                json{{"msgtype", "m.text"},
                                     {"body", "understood"},
                                     {"m.relates_to", {{"m.in_reply_to", {{"event_id", first["event_id"]}}}}}});
    auto answer = receive(alice_, room, reply);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->event["content"]["body"], "understood");
    // Alice has read the answer by now. Her next message shows that her outgoing session survives,
    // since its key was shared with Bob before the restart.
    restart(alice_, "store-a");
    json second = send_encrypted(alice_, room, json{{"msgtype", "m.text"}, {"body", "after my restart"}});
    auto got2 = receive(bob_, room, second);
    ASSERT_TRUE(got2);
    EXPECT_EQ(got2->event["content"]["body"], "after my restart");
    // Same session across Alice's restart: no rotation on restart.
    EXPECT_EQ(second["content"]["session_id"], first["content"]["session_id"]);
    // The room's own settings are known again after the restart, not just some defaults.
    EXPECT_EQ(alice_.driver->room_settings(room).rotation_period_msgs, 5);

    // A second device of Alice signs in later; once Bob's sync told him, his next message reaches it.
    Peer alice2;
    // A new store folder and a password login give a second device. This peer is local, so
    // TearDown doesn't know it and the test stops it by hand below.
    login(alice2, "alice", "store-a2");
    // Bob's sync only marks Alice's device list as changed. Each round sends his pending requests,
    // among them the key query, until both of her devices are listed.
    ASSERT_TRUE(wait_until([&] {
        (void)QCoro::waitFor(bob_.driver->process_outgoing());
        return bob_.driver->machine().user_devices(server_.user_id("alice")).size() == 2;
    }));
    json third = send_encrypted(bob_, room, json{{"msgtype", "m.text"}, {"body", "for both of your devices"}});
    auto got3 = receive(alice2, room, third);
    ASSERT_TRUE(got3);
    EXPECT_EQ(got3->event["content"]["body"], "for both of your devices");
    // The first device must still be able to read what is sent after the second one joined.
    EXPECT_TRUE(receive(alice_, room, third));
    stop(alice2);

    // An encrypted file: only ciphertext reaches the server; the download is checked by hash.
    std::vector<std::uint8_t> file_bytes(5000);
    // Gives a pattern that repeats every 256 bytes and wraps on the cast: index 37 gives 259,
    // stored as 3. Misplaced or swapped bytes would show up in the comparison.
    for (std::size_t i = 0; i < file_bytes.size(); ++i) file_bytes[i] = static_cast<std::uint8_t>(i * 7);
    auto enc = mx::crypto::encrypt_attachment(file_bytes);
    ASSERT_TRUE(enc);
    auto upload = server_.request_raw(
        "POST", "/_matrix/media/v3/upload?filename=plan.bin",
        QByteArray(reinterpret_cast<const char*>(enc->ciphertext.data()), static_cast<int>(enc->ciphertext.size())),
        "application/octet-stream", alice_.token());
    ASSERT_EQ(upload.status, 200) << upload.raw.toStdString();
    // Holds what a reader needs to decrypt, such as the key. The url is known only after the
    // upload, so it is added here, and the whole object travels inside the encrypted event.
    json file = enc->file;
    file["url"] = upload.body["content_uri"];
    json file_event = send_encrypted(alice_, room, json{{"msgtype", "m.file"}, {"body", "plan.bin"}, {"file", file}});
    auto got_file = receive(bob_, room, file_event);
    ASSERT_TRUE(got_file);
    std::string mxc = got_file->event["content"]["file"]["url"];
    auto media_id = mxc.substr(mxc.rfind('/') + 1);
    auto download = server_.request_raw("GET",
                                        "/_matrix/client/v1/media/download/" + server_.server_name() + "/" + media_id,
                                        QByteArray(), "", bob_.token());
    ASSERT_EQ(download.status, 200);
    std::vector<std::uint8_t> ciphertext(download.raw.begin(), download.raw.end());
    // Uses the file data from the event Bob decrypted, not Alice's local copy, so the key has made
    // the full trip.
    auto plain = mx::crypto::decrypt_attachment(got_file->event["content"]["file"], ciphertext);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_TRUE(std::equal(plain->bytes().begin(), plain->bytes().end(), file_bytes.begin(), file_bytes.end()));
    // Flips a single bit of the ciphertext. The key is still right, so just the hash can tell, and
    // no plaintext may come back.
    ciphertext[100] ^= 0x20;
    auto tampered = mx::crypto::decrypt_attachment(got_file->event["content"]["file"], ciphertext);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(mx::crypto_error_of(tampered.error()), mx::CryptoError::HashMismatch);

    // Everything above ran with trace logging: no plaintext, token or key material in the log.
    std::string log = captured_log();
    // An empty log would pass each search below without proving anything.
    EXPECT_FALSE(log.empty());
    // Besides real secrets, the list has the field names session_key and pickle, so a log line
    // that dumps such an object is caught even if its values are unknown here.
    for (const std::string& secret :
         {std::string("secret plan"), std::string("understood"), alice_.token(), bob_.token(),
          std::string("session_key"), std::string("pickle"), std::string(file["key"]["k"].get<std::string>())})
        EXPECT_EQ(log.find(secret), std::string::npos) << "log holds a secret";
}

// After bootstrapping, the server holds our cross-signing keys and others see our device as
// cross-signed; a second call does nothing.
TEST_F(E2ee, BootstrapCrossSigningSignsOurDevice) {
    server_.register_user("alice", kPassword);
    server_.register_user("bob", kPassword);
    login(alice_, "alice", "store-a");
    login(bob_, "bob", "store-b");
    ASSERT_TRUE(QCoro::waitFor(alice_.driver->bootstrap_cross_signing_if_needed(
        mx::auth::Password{alice_.driver->machine().user_id(), mx::SecretString(kPassword), std::nullopt})));
    // Bob's token is used, so the answer shows what another user gets. The empty list asks for all
    // of Alice's devices.
    auto query = server_.request("POST", "/_matrix/client/v3/keys/query",
                                 json{{"device_keys", {{server_.user_id("alice"), json::array()}}}}, bob_.token());
    ASSERT_EQ(query.status, 200);
    // Kept to compare with the key the server holds after the second call.
    const json master = query.body["master_keys"][server_.user_id("alice")];
    ASSERT_TRUE(master.is_object());

    std::vector<std::string> who{server_.user_id("alice")};
    // The two share no room yet, so nothing else makes Bob follow Alice's devices; he is told to
    // by hand.
    bob_.driver->machine().update_tracked_users(who);
    // Sends the resulting key query and waits for its answer, so the device list can be read right
    // after.
    ASSERT_TRUE(QCoro::waitFor(bob_.driver->process_outgoing()));
    auto devices = bob_.driver->machine().user_devices(server_.user_id("alice"));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(devices[0].cross_signed);

    ASSERT_TRUE(QCoro::waitFor(alice_.driver->bootstrap_cross_signing_if_needed(
        mx::auth::Password{alice_.driver->machine().user_id(), mx::SecretString(kPassword), std::nullopt})));
    auto again = server_.request("POST", "/_matrix/client/v3/keys/query",
                                 json{{"device_keys", {{server_.user_id("alice"), json::array()}}}}, bob_.token());
    // A second bootstrap that made new keys would replace the master key, so an equal one shows
    // that nothing was redone.
    EXPECT_EQ(again.body["master_keys"][server_.user_id("alice")], master);
    // Messages still flow to the cross-signed device.
    members_ = {server_.user_id("alice"), server_.user_id("bob")};
    std::string room = create_encrypted_room();
    // Bob sends this time, so his client has to share the room key with Alice's cross-signed
    // device.
    json event = send_encrypted(bob_, room, json{{"msgtype", "m.text"}, {"body", "to a cross-signed device"}});
    auto got = receive(alice_, room, event);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event["content"]["body"], "to a cross-signed device");
}

// Servers ask for the password before they take cross-signing keys: the bootstrap answers the
// 401 with the password and the session it named; without the right password nothing is stored.
TEST_F(E2ee, BootstrapCrossSigningCompletesThePasswordStep) {
    server_.register_user("alice", kPassword);
    login(alice_, "alice", "store-a");
    const std::string me = server_.user_id("alice");
    const std::string path = "/_matrix/client/v3/keys/device_signing/upload";
    // Asks the server and not the client, so a key that was made locally but not accepted doesn't
    // count.
    auto published = [&] {
        auto q = server_.request("POST", "/_matrix/client/v3/keys/query", json{{"device_keys", {{me, json::array()}}}},
                                 alice_.token());
        return q.body["master_keys"].contains(me);
    };

    struct Case {
        const char* name;
        std::optional<mx::AuthData> auth;
        std::optional<std::string> errcode;  // of the refusal, when it says why
    };
    const std::vector<Case> refused = {
        {"no password", std::nullopt, std::nullopt},
        {"wrong password", mx::auth::Password{me, mx::SecretString("not it"), std::nullopt}, "M_FORBIDDEN"},
    };
    // Both cases run on the same client, so a refused attempt must leave it able to try again,
    // with the right password last.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = QCoro::waitFor(alice_.driver->bootstrap_cross_signing_if_needed(c.auth));
        ASSERT_FALSE(r);
        // The refusal must still carry the server's sign-in flows, so a caller can see which step
        // is open and ask for it.
        const mx::UiaInfo* uia = mx::uia_of(r.error());
        ASSERT_NE(uia, nullptr) << r.error().display();
        // Null would mean that no offered flow can be finished with a password alone.
        EXPECT_NE(uia->pick_flow({"m.login.password"}), nullptr);
        if (c.errcode) EXPECT_EQ(mx::http_of(r.error())->errcode, *c.errcode);
        EXPECT_FALSE(published());
    }

    // Recording starts after the refused attempts and covers just this path, so the requests
    // checked below come from the successful call alone.
    ASSERT_EQ(server_.request("POST", "/_test/record", json{{"path_prefix", path}}).status, 200);
    auto done = QCoro::waitFor(alice_.driver->bootstrap_cross_signing_if_needed(
        mx::auth::Password{me, mx::SecretString(kPassword), std::nullopt}));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_TRUE(published());
    // On the wire: first without auth, then the password stage with the session of the 401.
    auto recorded = server_.request("GET", "/_test/recorded").body["requests"];
    // One upload that gets the 401 and one repeat with the password; a third would mean a needless
    // retry.
    ASSERT_EQ(recorded.size(), 2u);
    // The recorder keeps each body as text, so it has to be parsed first.
    json first = json::parse(recorded[0]["body"].get<std::string>());
    json second = json::parse(recorded[1]["body"].get<std::string>());
    EXPECT_FALSE(first.contains("auth"));
    EXPECT_TRUE(first.contains("master_key"));
    EXPECT_EQ(second["auth"]["type"], "m.login.password");
    EXPECT_EQ(second["auth"]["identifier"], (json{{"type", "m.id.user"}, {"user", me}}));
    EXPECT_EQ(second["auth"]["password"], kPassword);
    EXPECT_TRUE(second["auth"]["session"].is_string());
    // The repeat must send the same keys; making new ones between the two steps would change the
    // master key.
    EXPECT_EQ(second["master_key"], first["master_key"]);
}

// The first key upload fails after the new account was stored (as when offline at start); the
// restarted client loads that same account and uploads it, and peers can open sessions with it.
TEST_F(E2ee, FailedFirstUploadIsRepeatedAfterRestart) {
    server_.register_user("alice", kPassword);
    server_.register_user("bob", kPassword);
    // Set before the driver starts, as that start makes the first key upload. The count of 1 lets
    // the upload after the restart through.
    auto refuse = server_.request(
        "POST", "/_test/fail", json{{"path_prefix", "/_matrix/client/v3/keys/upload"}, {"status", 400}, {"count", 1}});
    ASSERT_EQ(refuse.status, 200);
    alice_.client = build("store-a");
    ASSERT_TRUE(alice_.client);
    auto session = QCoro::waitFor(alice_.client->login_password("alice", mx::SecretString(kPassword), "Kivo test"));
    ASSERT_TRUE(session);
    // Started directly and not through login(), so no sync runs that could repeat the upload. A
    // refused upload doesn't make the start itself fail.
    auto first = QCoro::waitFor(mx::E2eeDriver::start(alice_.client));
    ASSERT_TRUE(first) << first.error().display();
    // Copied out, because the driver is released before the restart.
    const std::string identity = (*first)->machine().identity_keys().ed25519;
    auto query = [&] {
        return server_.request("POST", "/_matrix/client/v3/keys/query",
                               json{{"device_keys", {{server_.user_id("alice"), json::array()}}}},
                               session->access_token.c_str());
    };
    // Holds whether the server leaves Alice out or lists her with no devices, since a null JSON
    // value counts as empty too.
    EXPECT_TRUE(query().body["device_keys"][server_.user_id("alice")].empty());
    // This driver was never put into alice_, so stop() wouldn't release it; it must go before the
    // store is opened again.
    first->reset();

    restart(alice_, "store-a");
    // A newly made account would have another ed25519 key, so equality shows that the stored one
    // was loaded.
    EXPECT_EQ(alice_.driver->machine().identity_keys().ed25519, identity);
    // The restored session keeps its device id, so the id from the first login still finds the
    // entry.
    auto published = query().body["device_keys"][server_.user_id("alice")][session->device_id.str()];
    ASSERT_TRUE(published.is_object());
    EXPECT_EQ(published["keys"]["ed25519:" + session->device_id.str()], identity);

    login(bob_, "bob", "store-b");
    members_ = {server_.user_id("alice"), server_.user_id("bob")};
    std::string room = create_encrypted_room();
    // Bob can share his room key only by using the keys Alice uploaded on the second try, so her
    // reading this message tests the whole recovery.
    json event = send_encrypted(bob_, room, json{{"msgtype", "m.text"}, {"body", "after a failed start"}});
    auto got = receive(alice_, room, event);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event["content"]["body"], "after a failed start");
}

}  // namespace
