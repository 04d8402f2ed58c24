// Recovery through tools/homeserver: one device sets up secret storage and the key backup, a new
// device of the same account recovers with the recovery key, becomes verified and reads the old
// messages from the backup; wrong keys change nothing.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/log.h"
#include "core/result_task.h"
#include "matrix/client/account.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/recovery.h"
#include "matrix/client/session.h"
#include "matrix/client/sync_service.h"
#include "matrix/core/base64.h"
#include "matrix/core/error.h"
#include "matrix/core/recovery_key.h"
#include "matrix/crypto/secret_storage.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using kivo::test::encode_segment;
using kivo::test::TestHomeserver;

constexpr const char* kPassword = "correct horse battery";

using kivo::test::wait_until;

// One signed-in device of the test account. login() fills the members in order, each built on the
// ones before it, and a member stays null until its step succeeded. That is why TearDown() tests
// the pointers.
struct Device {
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<mx::SyncService> sync;
    std::shared_ptr<mx::E2eeDriver> driver;
    std::shared_ptr<mx::Recovery> recovery;
    // Needs a completed login, because the session is dereferenced without a check. The copy is
    // plain text so that the tests can make raw server requests in the name of this device.
    std::string token() const { return std::string(client->session()->access_token.view()); }
};

// Each test gets its own server, store directory and log directory, and up to two devices of one
// account. The tests drive the devices through the client API, and use raw requests to the server
// to check or disturb what it holds.
class RecoveryFlow : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown() still runs, then with both
        // devices empty.
        ASSERT_TRUE(server_.start()) << server_.error();
        kivo::log::InitOptions options;
        // The most detailed level, so that the search for secrets in the log covers as much output
        // as the code can write.
        options.kivo_log = "trace";
        kivo::log::init(log_dir_.path().toStdString(), options);
    }
    std::string captured_log() {
        // Flushing comes first, because lines still in a buffer would be missing from the file
        // read below. The stream iterators copy the file unchanged, whitespace included. A file
        // that cannot be opened gives an empty string, so callers must check for that before they
        // take "not found" as a result.
        kivo::log::flush();
        std::ifstream in(std::filesystem::path(log_dir_.path().toStdString()) / "kivo.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void TearDown() override {
        for (auto* d : {&first_, &second_}) {
            // Sync stops before its client shuts down, so that no sync loop runs on a closed
            // client. The pointers are null for a device that a test never logged in, and sync is
            // null for one that was rebuilt without it.
            if (d->sync) (void)QCoro::waitFor(d->sync->stop());
            if (d->client) QCoro::waitFor(d->client->shutdown());
        }
    }

    // Fills the device through an out parameter, because ASSERT_* can only be used in a function
    // that returns void. Every call signs in anew without naming a device id, so two calls give
    // two devices of the same account. Each device needs its own store name, since the name is the
    // path of its database inside dir_.
    void login(Device& d, const std::string& store) {
        mx::ClientBuilder builder;
        builder.homeserver_url(server_.base_url())
            .sqlite_store(std::filesystem::path(dir_.path().toStdString()) / store,
                          mx::SecretString("store passphrase"));
        auto client = QCoro::waitFor(builder.build());
        ASSERT_TRUE(client) << client.error().display();
        d.client = *client;
        auto session = QCoro::waitFor(d.client->login_password("alice", mx::SecretString(kPassword), "Kivo test"));
        ASSERT_TRUE(session) << session.error().display();
        auto driver = QCoro::waitFor(mx::E2eeDriver::start(d.client));
        ASSERT_TRUE(driver) << driver.error().display();
        d.driver = *driver;
        // The short long poll keeps a quiet sync request from being held longer than half a
        // second, so the loop comes round often and the tests do not wait on it.
        d.sync = mx::SyncService::build(d.client,
                                        mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(500)});
        ASSERT_TRUE(QCoro::waitFor(d.sync->start()));
        auto recovery = QCoro::waitFor(mx::Recovery::start(d.client, d.driver));
        ASSERT_TRUE(recovery) << recovery.error().display();
        d.recovery = *recovery;
    }

    // Asks for the state and waits for the answer. A failed call marks the test as failed and
    // returns Unknown, so the caller's comparison can still run without dereferencing an error.
    mx::crypto::OwnVerificationState state_of(Device& d) {
        auto s = QCoro::waitFor(d.recovery->own_verification_state());
        EXPECT_TRUE(s) << s.error().display();
        return s ? *s : mx::crypto::OwnVerificationState::Unknown;
    }

    TestHomeserver server_;
    // Members are destroyed in reverse order: the devices go first, then the temporary directories
    // with the stores and logs, and the server last. Declaring the devices earlier would delete
    // the store files while clients still hold them.
    QTemporaryDir dir_, log_dir_;
    Device first_, second_;
};

TEST_F(RecoveryFlow, NewDeviceRecoversWithTheKeyAndReadsOldMessages) {
    server_.register_user("alice", kPassword);
    login(first_, "store-1");
    std::string me = server_.user_id("alice");

    // The first device: an encrypted room, one message, cross-signing, recovery and the backup.
    json body{
        {"preset", "private_chat"},
        {"initial_state",
         {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
    auto created = server_.request("POST", "/_matrix/client/v3/createRoom", body, first_.token());
    ASSERT_EQ(created.status, 200);
    std::string room = created.body["room_id"];
    std::vector<std::string> members{me};
    // The message is encrypted before the second device exists, so its room key cannot have been
    // shared with that device. Only the backup can bring the key there later.
    auto encrypted = QCoro::waitFor(first_.driver->encrypt_room_event(
        room, members, {}, "m.room.message", json{{"msgtype", "m.text"}, {"body", "old news"}}));
    ASSERT_TRUE(encrypted) << encrypted.error().display();
    // Room and event ids contain characters such as "!", "$" and ":", so they are encoded before
    // they go into a path. The last part, t1, is the client's transaction id for this send.
    auto sent = server_.request("PUT", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/send/m.room.encrypted/t1",
                                *encrypted, first_.token());
    ASSERT_EQ(sent.status, 200);
    // Reads the event back, so that the decryption calls below get the complete event with its id,
    // sender and timestamp and not just the encrypted content.
    auto event = server_.request("GET",
                                 "/_matrix/client/v3/rooms/" + encode_segment(room) + "/event/" +
                                     encode_segment(sent.body["event_id"].get<std::string>()),
                                 nullptr, first_.token());
    ASSERT_EQ(event.status, 200);

    // Publishing cross-signing keys can require the user to authenticate again, hence the
    // password. It has to come before enable_recovery(), which needs the private keys in order to
    // store them.
    ASSERT_TRUE(QCoro::waitFor(first_.driver->bootstrap_cross_signing_if_needed(
        mx::auth::Password{first_.driver->machine().user_id(), mx::SecretString(kPassword), std::nullopt})));
    auto reloaded = QCoro::waitFor(mx::Recovery::start(first_.client, first_.driver));  // picks up the new keys
    ASSERT_TRUE(reloaded);
    first_.recovery = *reloaded;
    EXPECT_EQ(state_of(first_), mx::crypto::OwnVerificationState::Verified);
    auto recovery_key = QCoro::waitFor(first_.recovery->enable_recovery());
    ASSERT_TRUE(recovery_key) << recovery_key.error().display();
    // Checks only that the text parses as a recovery key. That it opens the storage is shown
    // further down, when the second device recovers with it.
    EXPECT_TRUE(mx::decode_recovery_key(recovery_key->view()));
    auto state = QCoro::waitFor(first_.recovery->state());
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, mx::RecoveryState::Enabled);
    auto uploaded = QCoro::waitFor(first_.recovery->upload_room_keys());
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    // At least the session that encrypted "old news" must have gone up, as the second device
    // depends on it.
    EXPECT_GE(*uploaded, 1u);

    // The new device cannot read the message and is not verified.
    login(second_, "store-2");
    EXPECT_FALSE(QCoro::waitFor(second_.driver->decrypt_room_event(room, event.body)));
    EXPECT_EQ(state_of(second_), mx::crypto::OwnVerificationState::Unverified);

    // Wrong keys: a clear error each, and nothing changes.
    auto other_key = mx::encode_recovery_key(mx::SecretBytes(32).bytes());
    struct Wrong {
        mx::SecretString text;
        mx::CryptoError reason;
    } wrong[] = {{other_key, mx::CryptoError::WrongRecoveryKey},
                 {mx::SecretString("not a key at all"), mx::CryptoError::InvalidRecoveryKey}};
    for (auto& w : wrong) {
        auto r = QCoro::waitFor(second_.recovery->recover(w.text));
        ASSERT_FALSE(r);
        EXPECT_EQ(mx::crypto_error_of(r.error()), w.reason) << r.error().display();
        // Checked after each attempt, so a key kept by the first failure cannot hide behind the
        // second one.
        EXPECT_FALSE(second_.recovery->holds_cross_signing_keys());
        EXPECT_FALSE(second_.recovery->holds_backup_key());
    }
    EXPECT_EQ(state_of(second_), mx::crypto::OwnVerificationState::Unverified);

    // The right key: verified, and the old message decrypts from the backup.
    auto recovered = QCoro::waitFor(second_.recovery->recover(*recovery_key));
    ASSERT_TRUE(recovered) << recovered.error().display();
    EXPECT_TRUE(second_.recovery->holds_cross_signing_keys());
    EXPECT_TRUE(second_.recovery->holds_backup_key());
    // The two ways to read the state must agree: own_state() gives the value held at this moment,
    // while state_of() asks again and waits for the answer.
    EXPECT_EQ(second_.recovery->own_state().get(), mx::crypto::OwnVerificationState::Verified);
    EXPECT_EQ(state_of(second_), mx::crypto::OwnVerificationState::Verified);
    auto downloaded = QCoro::waitFor(second_.recovery->download_room_keys());
    ASSERT_TRUE(downloaded) << downloaded.error().display();
    std::string last;
    std::optional<mx::crypto::DecryptedRoomEvent> read;
    // Tries again until the text can be read, so the test does not depend on the keys being usable
    // the moment the download returns. The condition runs before the message is streamed, so on a
    // timeout "last" holds the error of the latest failed attempt.
    EXPECT_TRUE(wait_until([&] {
        auto r = QCoro::waitFor(second_.driver->decrypt_room_event(room, event.body));
        if (!r) last = r.error().display();
        if (r) read = std::move(*r);
        return read && read->event["content"]["body"] == "old news";
    })) << last;
    // Anyone who knows the backup's public key could have put a session there.
    ASSERT_TRUE(read);
    // The same event gives different results by the origin of its room key: a key taken from the
    // backup is not authenticated, while the first device, which created the session itself,
    // reports it as authenticated below.
    EXPECT_FALSE(read->info.authenticated);
    auto original = QCoro::waitFor(first_.driver->decrypt_room_event(room, event.body));
    ASSERT_TRUE(original);
    EXPECT_TRUE(original->info.authenticated);

    // No key or secret of the whole exchange reaches the log, even at trace level.
    std::string log = captured_log();
    // Without this check an empty or missing log would pass every search below.
    EXPECT_FALSE(log.empty());
    // The recovery key is shown in groups separated by spaces. The log is searched for that form
    // and for the form without spaces, since either one would give the key away.
    std::string compact_key;
    for (char c : recovery_key->view())
        if (c != ' ') compact_key.push_back(c);
    std::vector<std::string> secrets{std::string(recovery_key->view()), compact_key, "old news"};
    for (const char* name : {mx::crypto::kMasterSecret, mx::crypto::kSelfSigningSecret, mx::crypto::kBackupSecret}) {
        // Taken from the second device, which got these secrets through recovery. This also shows
        // that it can now pass each of them on.
        auto held = second_.recovery->secret_for_gossip(name);
        ASSERT_TRUE(held) << name;
        secrets.emplace_back(held->view());
    }
    for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << "log holds a secret";
}

TEST_F(RecoveryFlow, TamperedSecretsAndBackupsAreRefused) {
    server_.register_user("alice", kPassword);
    login(first_, "store-1");
    ASSERT_TRUE(QCoro::waitFor(first_.driver->bootstrap_cross_signing_if_needed(
        mx::auth::Password{first_.driver->machine().user_id(), mx::SecretString(kPassword), std::nullopt})));
    auto reloaded = QCoro::waitFor(mx::Recovery::start(first_.client, first_.driver));
    ASSERT_TRUE(reloaded);
    first_.recovery = *reloaded;
    auto recovery_key = QCoro::waitFor(first_.recovery->enable_recovery());
    ASSERT_TRUE(recovery_key);
    login(second_, "store-2");

    // A master key secret that decrypts but is not the published key: KeyMismatch, nothing stored.
    auto key = mx::decode_recovery_key(recovery_key->view());
    ASSERT_TRUE(key);
    auto def = QCoro::waitFor(second_.client->account().fetch_account_data("m.secret_storage.default_key"));
    // Two separate conditions: the request succeeded, and the account data exists. Both must hold
    // before the double dereference below.
    ASSERT_TRUE(def && *def);
    std::string key_id = (**def)["key"];
    mx::SecretBytes stranger(32);
    stranger.data()[0] = 7;
    // Encrypted with the real storage key and under the secret's real name, so decryption
    // succeeds. Only the comparison with the published master key is left to refuse it.
    auto forged = mx::crypto::encrypt_secret(*key, mx::crypto::kMasterSecret,
                                             mx::base64_encode_unpadded(stranger.bytes()));
    json forged_content{{"encrypted", {{key_id, forged.to_json()}}}};
    // Account data belongs to the whole account, so this overwrites what the first device stored.
    // The genuine master secret is not put back, and the rest of the test runs without it.
    ASSERT_TRUE(QCoro::waitFor(second_.client->account().set_account_data(mx::crypto::kMasterSecret, forged_content)));
    auto r = QCoro::waitFor(second_.recovery->recover(*recovery_key));
    ASSERT_FALSE(r);
    EXPECT_EQ(mx::crypto_error_of(r.error()), mx::CryptoError::KeyMismatch);
    EXPECT_FALSE(second_.recovery->holds_cross_signing_keys());
    // The backup secret in storage was not touched, yet it must not be kept either: recovery takes
    // over everything or nothing.
    EXPECT_FALSE(second_.recovery->holds_backup_key());

    // A tampered ciphertext fails its MAC.
    forged.ciphertext = mx::base64_encode(std::vector<std::uint8_t>{1, 2, 3});
    json tampered{{"encrypted", {{key_id, forged.to_json()}}}};
    ASSERT_TRUE(QCoro::waitFor(second_.client->account().set_account_data(mx::crypto::kMasterSecret, tampered)));
    r = QCoro::waitFor(second_.recovery->recover(*recovery_key));
    ASSERT_FALSE(r);
    EXPECT_FALSE(second_.recovery->holds_cross_signing_keys());

    // Gossiped secrets that do not match their public keys are dropped.
    for (const char* name : {mx::crypto::kMasterSecret, mx::crypto::kSelfSigningSecret, mx::crypto::kBackupSecret}) {
        // The value is valid base64 of 32 bytes, the right form for a private key, so it is
        // refused for not matching the public key and not for its shape.
        auto g = QCoro::waitFor(second_.recovery->accept_gossiped_secret(
            name, mx::SecretString(mx::base64_encode_unpadded(stranger.bytes()))));
        ASSERT_FALSE(g) << name;
        EXPECT_EQ(mx::crypto_error_of(g.error()), mx::CryptoError::KeyMismatch) << name;
    }
    // Not base64 at all, so this fails before there is a key to compare. Only the refusal is
    // checked here, not its reason.
    auto garbage = QCoro::waitFor(
        second_.recovery->accept_gossiped_secret(mx::crypto::kMasterSecret, mx::SecretString("%%")));
    EXPECT_FALSE(garbage);
    EXPECT_FALSE(second_.recovery->holds_cross_signing_keys());
    EXPECT_FALSE(second_.recovery->holds_backup_key());

    // A backup someone else put in place (a key we do not hold, signed by nobody we trust) gets
    // none of our keys.
    json foreign{{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                 {"auth_data", {{"public_key", "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo"}}}};
    // Creating a version makes it the account's current backup, whichever device asks. The first
    // device still holds the key of the earlier version, so its next upload and download both meet
    // a public key that does not match.
    auto replaced = server_.request("POST", "/_matrix/client/v3/room_keys/version", foreign, second_.token());
    ASSERT_EQ(replaced.status, 200);
    auto upload = QCoro::waitFor(first_.recovery->upload_room_keys());
    ASSERT_FALSE(upload);
    EXPECT_EQ(mx::crypto_error_of(upload.error()), mx::CryptoError::KeyMismatch);
    auto download = QCoro::waitFor(first_.recovery->download_room_keys());
    ASSERT_FALSE(download);
    EXPECT_EQ(mx::crypto_error_of(download.error()), mx::CryptoError::KeyMismatch);
}

// Keys in the backup of one version, as the server holds them: session ids.
std::set<std::string> backed_up_sessions(TestHomeserver& server, const std::string& token, const std::string& version) {
    std::set<std::string> out;
    auto answer = server.request("GET", "/_matrix/client/v3/room_keys/keys?version=" + version, nullptr, token);
    // Any other status reads as "no sessions", so a caller that polls simply asks again.
    if (answer.status != 200) return out;
    // The answer nests sessions under rooms. Only the session ids are kept, so sessions of all
    // rooms end up in one set.
    for (const auto& [room, data] : answer.body["rooms"].items())
        for (const auto& [session, _] : data["sessions"].items()) out.insert(session);
    return out;
}

TEST_F(RecoveryFlow, RoomKeysGoUpToTheTrustedBackupOnTheirOwn) {
    server_.register_user("alice", kPassword);
    login(first_, "store-1");
    std::string me = server_.user_id("alice");
    ASSERT_TRUE(QCoro::waitFor(first_.driver->bootstrap_cross_signing_if_needed(
        mx::auth::Password{first_.driver->machine().user_id(), mx::SecretString(kPassword), std::nullopt})));
    auto reloaded = QCoro::waitFor(mx::Recovery::start(first_.client, first_.driver));
    ASSERT_TRUE(reloaded);
    first_.recovery = *reloaded;
    ASSERT_TRUE(QCoro::waitFor(first_.recovery->enable_recovery()));
    auto version = server_.request("GET", "/_matrix/client/v3/room_keys/version", nullptr, first_.token());
    ASSERT_EQ(version.status, 200);
    // The version is kept by number because the test replaces the backup later, and each lookup
    // must name the version it means.
    std::string v1 = version.body["version"];

    json body{
        {"preset", "private_chat"},
        {"initial_state",
         {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
    auto created = server_.request("POST", "/_matrix/client/v3/createRoom", body, first_.token());
    ASSERT_EQ(created.status, 200);
    std::string room = created.body["room_id"];
    std::vector<std::string> members{me};
    // Makes a new megolm session and returns its id. Dropping the current room key forces the next
    // encryption to create another one; without that, every call would return the same id. The
    // message is never sent, since only the key matters here. If encryption fails, the test is
    // marked as failed and the id is empty.
    auto new_session = [&]() -> std::string {
        first_.driver->machine().discard_room_key(room);
        auto enc = QCoro::waitFor(first_.driver->encrypt_room_event(room, members, {}, "m.room.message",
                                                                    json{{"msgtype", "m.text"}, {"body", "hi"}}));
        EXPECT_TRUE(enc) << enc.error().display();
        return enc ? (*enc)["session_id"].get<std::string>() : std::string();
    };
    auto settled = [&] { return first_.recovery->backup_upload_idle(); };

    // A session of our own goes up without being asked for.
    std::string s1 = new_session();
    // First waits for the key to appear on the server, then for the upload to be idle. The server
    // stores the key before the device has handled the answer, so the local count is only checked
    // after both.
    EXPECT_TRUE(wait_until([&] { return backed_up_sessions(server_, first_.token(), v1).count(s1) == 1; }));
    EXPECT_TRUE(wait_until(settled));
    EXPECT_EQ(first_.recovery->keys_not_backed_up(), 0u);

    // A failed upload is tried again after a wait; the session arrives once.
    json fail{{"path_prefix", "/_matrix/client/v3/room_keys/keys"}, {"method", "PUT"}, {"count", 1}, {"status", 500}};
    ASSERT_EQ(server_.request("POST", "/_test/fail", fail).status, 200);
    std::string s2 = new_session();
    EXPECT_TRUE(wait_until([&] { return backed_up_sessions(server_, first_.token(), v1).count(s2) == 1; }));
    EXPECT_TRUE(wait_until(settled));

    // What was uploaded stays recorded across a restart: nothing waits, nothing is sent again.
    auto restarted = QCoro::waitFor(mx::Recovery::start(first_.client, first_.driver));
    ASSERT_TRUE(restarted);
    first_.recovery = *restarted;
    EXPECT_TRUE(wait_until(settled));
    EXPECT_EQ(first_.recovery->keys_not_backed_up(), 0u);

    // A backup someone else put in place (not our key, signed by nobody we trust) gets nothing.
    json foreign{{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                 {"auth_data", {{"public_key", "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo"}}}};
    auto replaced = server_.request("POST", "/_matrix/client/v3/room_keys/version", foreign, first_.token());
    ASSERT_EQ(replaced.status, 200);
    // Looking under the new version shows whether anything went to the foreign backup; the two
    // sessions uploaded earlier belong to v1.
    std::string v2 = replaced.body["version"];
    (void)new_session();  // a third session, which must not reach the foreign backup
    EXPECT_TRUE(wait_until(settled));
    EXPECT_TRUE(backed_up_sessions(server_, first_.token(), v2).empty());
}

TEST_F(RecoveryFlow, AfterASoftLogoutTheSameDeviceSignsInAgainWithItsKeys) {
    server_.register_user("alice", kPassword);
    login(first_, "store-1");
    std::string me = server_.user_id("alice");
    json body{
        {"preset", "private_chat"},
        {"initial_state",
         {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
    auto created = server_.request("POST", "/_matrix/client/v3/createRoom", body, first_.token());
    ASSERT_EQ(created.status, 200);
    std::string room = created.body["room_id"];
    std::vector<std::string> members{me};
    auto encrypted = QCoro::waitFor(first_.driver->encrypt_room_event(
        room, members, {}, "m.room.message", json{{"msgtype", "m.text"}, {"body", "before the logout"}}));
    ASSERT_TRUE(encrypted);
    // Built by hand, because this message is never sent to the server. The envelope supplies the
    // fields that surround the encrypted content in a real event.
    json event{{"type", "m.room.encrypted"}, {"event_id", "$before"}, {"sender", me},
               {"origin_server_ts", 1},      {"room_id", room},       {"content", *encrypted}};
    // The device id and the identity key are copied out now, since the client and driver they come
    // from are replaced below.
    auto device = *first_.client->device_id();
    std::string ed25519 = first_.driver->machine().identity_keys().ed25519;

    // A soft logout ends the access token but lets the client keep its device and its keys, unlike
    // a full logout. The test sends nothing with the old token itself; it waits until the client
    // notices through its own requests.
    json soft{{"user_id", me}, {"device_id", device.str()}, {"soft_logout", true}};
    ASSERT_EQ(server_.request("POST", "/_test/invalidate_token", soft).status, 200);
    ASSERT_TRUE(wait_until([&] { return first_.client->session_state().get() == mx::SessionState::SoftLoggedOut; }));
    (void)QCoro::waitFor(first_.sync->stop());
    QCoro::waitFor(first_.client->shutdown());

    // The same store, signed in again as the same device: the same identity and room keys.
    mx::ClientBuilder builder;
    builder.homeserver_url(server_.base_url())
        .sqlite_store(std::filesystem::path(dir_.path().toStdString()) / "store-1",
                      mx::SecretString("store passphrase"));
    auto client = QCoro::waitFor(builder.build());
    ASSERT_TRUE(client) << client.error().display();
    // Drops all handles of the old login at once. Sync and recovery stay null from here on, which
    // TearDown() allows for.
    first_ = Device{};
    first_.client = *client;
    auto session = QCoro::waitFor(
        first_.client->login_password("alice", mx::SecretString(kPassword), "Kivo test", device));
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ(session->device_id, device);
    auto driver = QCoro::waitFor(mx::E2eeDriver::start(first_.client));
    ASSERT_TRUE(driver) << driver.error().display();
    first_.driver = *driver;
    // An equal identity key shows that the encryption account was loaded from the store and not
    // created again.
    EXPECT_EQ(first_.driver->machine().identity_keys().ed25519, ed25519);
    // Recovery was never enabled in this test, so there is no backup to help: the room key can
    // only come from the store.
    auto read = QCoro::waitFor(first_.driver->decrypt_room_event(room, event));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->event["content"]["body"], "before the logout");
    // The server still holds the device's keys: nothing else was published under its id.
    json query{{"device_keys", {{me, json::array()}}}};
    auto keys = server_.request("POST", "/_matrix/client/v3/keys/query", query, first_.token());
    EXPECT_EQ(keys.body["device_keys"][me][device.str()]["keys"]["ed25519:" + device.str()], ed25519);
}

}  // namespace
