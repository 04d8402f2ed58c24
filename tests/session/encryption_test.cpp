// The session's encryption against tools/homeserver: a recovery key given at sign-in, this device's
// verification state followed without a restart, and the trust of the account's devices. Other
// devices of the account are the Matrix library's own clients on the test thread.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "core/sqlite.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/recovery.h"
#include "matrix/client/sync_service.h"
#include "matrix/client/verification_service.h"
#include "matrix/core/error.h"
#include "matrix/core/recovery_key.h"
#include "session/login.h"
#include "session/own_account.h"
#include "session/restore.h"
#include "session/services.h"
#include "support/client_thread.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"

using namespace kivo::session;
using kivo::test::TestHomeserver;
using mx::crypto::OwnVerificationState;
using mx::crypto::VerificationState;

namespace {

constexpr const char* kPassword = "correct horse";

using kivo::test::wait_until;

// Another device of the account, driven from the test thread.
struct Device {
    // These pointers start null and add_device fills them in the order client, driver, sync,
    // recovery, verification. TearDown checks for null, so a Device that was emptied by assigning
    // Device{} is skipped there.
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<mx::SyncService> sync;
    std::shared_ptr<mx::E2eeDriver> driver;
    std::shared_ptr<mx::Recovery> recovery;
    std::shared_ptr<mx::VerificationService> verification;
};

// Members are destroyed in reverse order of declaration: the devices go first, then the temporary
// folder, the server and last the owner of the client thread. Keep that order when adding a
// member, since the devices have stores in the folder and talk to the server.
class SignInEncryption : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without a server,
    // yet TearDown still runs and finds an empty device list.
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.error();
        server_.register_user("alice", kPassword);
    }
    void TearDown() override {
        // Sync is stopped before its client is shut down, so no sync loop is left running on a
        // closed client. This happens while the server and folder still exist, because members are
        // destroyed only after TearDown.
        for (auto& d : devices_) {
            if (d.sync) (void)QCoro::waitFor(d.sync->stop());
            if (d.client) QCoro::waitFor(d.client->shutdown());
        }
    }

    // Starts `fn` through the owner's handle and waits for its task on the test thread.
    // QCoro::waitFor spins an event loop rather than blocking outright, so the other devices,
    // which live on the test thread, go on working meanwhile. `fn` has to return a task, and its
    // captures are best taken by value because it runs elsewhere.
    template <class F>
    auto run(F fn) {
        auto task = owner_.handle().spawn(std::move(fn));
        return QCoro::waitFor(std::move(task));
    }

    // With `cross_signed`, the device makes the account's cross-signing keys and so is verified.
    Device& add_device(bool cross_signed) {
        // The reference stays valid when later devices are added, because a deque does not move
        // its elements on emplace_back. Tests hold one device while adding the next; a vector
        // would leave the first reference dangling.
        Device& d = devices_.emplace_back();
        mx::ClientBuilder builder;
        // The count is read after emplace_back, so the first device stores its data in others/1
        // and the second in others/2. The unreadable-record test opens others/1 by that name.
        builder.homeserver_url(server_.base_url())
            .sqlite_store(dir_.path() / "others" / std::to_string(devices_.size()), mx::SecretString("passphrase"));
        auto client = QCoro::waitFor(builder.build());
        EXPECT_TRUE(client) << client.error().display();
        d.client = *client;
        auto signed_in = QCoro::waitFor(d.client->login_password("alice", mx::SecretString(kPassword), "other"));
        EXPECT_TRUE(signed_in) << signed_in.error().display();
        auto driver = QCoro::waitFor(mx::E2eeDriver::start(d.client));
        EXPECT_TRUE(driver) << driver.error().display();
        d.driver = *driver;
        // The cross-signing upload goes through a password step, so the password travels along. It
        // is done before sync starts; the tests that pass true can then count on the account
        // having an identity as soon as add_device returns.
        if (cross_signed) {
            EXPECT_TRUE(QCoro::waitFor(d.driver->bootstrap_cross_signing_if_needed(
                mx::auth::Password{d.driver->machine().user_id(), mx::SecretString(kPassword), std::nullopt})));
        }
        // The 500 ms long poll bounds how long an idle sync request is held open, which keeps
        // waiting and stopping short in tests.
        d.sync = mx::SyncService::build(d.client,
                                        mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(500)});
        EXPECT_TRUE(QCoro::waitFor(d.sync->start()));
        auto recovery = QCoro::waitFor(mx::Recovery::start(d.client, d.driver));
        EXPECT_TRUE(recovery) << recovery.error().display();
        d.recovery = *recovery;
        // Built last, since it takes the client, the driver and the recovery made above.
        d.verification = mx::VerificationService::start(d.client, d.driver, d.recovery);
        return d;
    }

    // Uses the same "data" folder on each call, so a second sign-in within one test meets whatever
    // the first left there. The lambda copies its values because it runs on the client thread. A
    // blank `recovery_key` means that none was given.
    kivo::Result<std::shared_ptr<ActiveSession>> sign_in(std::string recovery_key) {
        auto dir = dir_.path() / "data";
        auto url = server_.base_url_string();
        auto handle = owner_.handle();
        return run([=] { return login(handle, dir, url, "alice", mx::SecretString(kPassword), recovery_key, {}); });
    }

    // The session's recovery belongs to the client thread, so its state is read there and only the
    // plain value comes back.
    OwnVerificationState own_state(const std::shared_ptr<ActiveSession>& s) {
        return run(
            [r = s->encryption.recovery]() -> QCoro::Task<OwnVerificationState> { co_return r->own_state().get(); });
    }

    // Maps device id to trust. A null recovery is passed when `with_recovery` is false. On a
    // failed listing the map is empty, and a loop over it would check nothing, so the failure is
    // reported here.
    std::map<std::string, DeviceTrust> trust_by_device(const std::shared_ptr<ActiveSession>& s, bool with_recovery) {
        auto rows = run(
            [c = s->client, r = with_recovery ? s->encryption.recovery : nullptr] { return list_own_devices(c, r); });
        std::map<std::string, DeviceTrust> out;
        EXPECT_TRUE(rows) << rows.error().display();
        if (rows)
            for (const auto& row : *rows) out[row.device_id] = row.trust;
        return out;
    }

    std::set<std::string> store_folders() {
        std::set<std::string> out;
        // directory_iterator throws on a missing folder, and before the first sign-in there may be
        // none; that counts as no stores.
        if (!std::filesystem::exists(dir_.path() / "data")) return out;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "data"))
            if (e.is_directory() && e.path().filename().string().starts_with("store"))
                out.insert(e.path().filename().string());
        return out;
    }

    // Asks the server directly, with a token the caller supplies, so the count does not depend on
    // the session under test. Any answer other than 200 counts as 0 devices.
    std::size_t server_devices(const std::string& token) {
        auto answer = server_.request("GET", "/_matrix/client/v3/devices", nullptr, token);
        return answer.status == 200 ? answer.body["devices"].size() : 0;
    }

    kivo::RuntimeOwner owner_;
    TestHomeserver server_;
    TempDir dir_;
    std::deque<Device> devices_;
};

}  // namespace

TEST_F(SignInEncryption, ARecoveryKeyUnlocksRecoveryAndTheDeviceListShowsTrust) {
    // This device makes the account's identity, so it counts as verified and can create the
    // recovery whose key the sign-in below uses.
    Device& first = add_device(true);
    auto recovery_key = QCoro::waitFor(first.recovery->enable_recovery());
    ASSERT_TRUE(recovery_key) << recovery_key.error().display();
    Device& unverified = add_device(false);
    auto keyless = server_.login("alice", kPassword);  // a device that never published keys
    // Taken after three logins: `first`, `unverified` and `keyless`. The failed sign-ins must
    // leave this number unchanged, and the successful one must raise it by one.
    const std::size_t devices_before = server_devices(keyless.access_token);

    // A wrong key fails the sign-in with its reason and leaves neither a login nor a device behind.
    struct Wrong {
        // The first key is well formed, so it gets as far as being tried against the account's
        // storage and fails there. The second cannot be parsed as a key. The two reasons show that
        // the failures are told apart.
        std::string key;
        mx::CryptoError reason;
    } wrong[] = {
        {std::string(mx::encode_recovery_key(mx::SecretBytes(32).bytes()).view()), mx::CryptoError::WrongRecoveryKey},
        {"not a key at all", mx::CryptoError::InvalidRecoveryKey},
    };
    for (const auto& w : wrong) {
        auto failed = sign_in(w.key);
        ASSERT_FALSE(failed) << w.key;
        EXPECT_TRUE(failed.error().display().starts_with("ключ восстановления не подошёл: "))
            << failed.error().display();
        // Said to the person in words; the library's English is left to the log.
        EXPECT_EQ(failed.error().display().find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_"),
                  std::string::npos)
            << failed.error().display();
        // The crypto reason must still be found beneath the Russian text put around it, because
        // callers choose their advice by the reason and not by the wording.
        EXPECT_EQ(mx::crypto_error_of(failed.error()), w.reason) << failed.error().display();
        EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "session.json"));
        EXPECT_TRUE(store_folders().empty());
        // The password login itself succeeds before the key is tried, so an unchanged count means
        // that the new device was removed from the server again. The keyless login's token does
        // the asking, as it is unaffected by the failed sign-in.
        EXPECT_EQ(server_devices(keyless.access_token), devices_before);
    }

    // The right key, with spaces around it, as a person pastes it.
    auto session = sign_in("  " + std::string(recovery_key->view()) + " \n");
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "session.json"));
    // Verification settles in the background after sign-in returns, so the flag is waited for
    // rather than read once.
    EXPECT_TRUE(wait_until([&] { return (*session)->watches->device_verified.get(); }));
    EXPECT_TRUE(run([r = (*session)->encryption.recovery]() -> QCoro::Task<bool> {
        co_return r->holds_cross_signing_keys() && r->holds_backup_key();
    }));

    const std::string current = (*session)->client->device_id()->str();
    auto trust = trust_by_device(*session, true);
    EXPECT_EQ(trust.size(), devices_before + 1);
    EXPECT_EQ(trust[current], DeviceTrust::Verified);
    EXPECT_EQ(trust[first.client->device_id()->str()], DeviceTrust::Verified);
    EXPECT_EQ(trust[unverified.client->device_id()->str()], DeviceTrust::Unverified);
    // Differs from Unverified above: that device published keys which the identity has not signed,
    // while this one has no keys to look at.
    EXPECT_EQ(trust[keyless.device_id], DeviceTrust::UnknownDevice);

    // Without the session's recovery nothing is looked up.
    for (const auto& [id, t] : trust_by_device(*session, false)) EXPECT_EQ(t, DeviceTrust::NotChecked) << id;

    // A lookup that fails leaves every row unchecked rather than guessed.
    const nlohmann::ordered_json failure{
        {"path_prefix", "/_matrix/client/v3/keys/query"}, {"count", 100}, {"status", 500}, {"errcode", "M_UNKNOWN"}};
    // Armed only after the successful lookups above; set earlier, it would disturb the sign-in and
    // the trust checks that need real answers.
    ASSERT_EQ(server_.request("POST", "/_test/fail", failure).status, 200);
    for (const auto& [id, t] : trust_by_device(*session, true)) EXPECT_EQ(t, DeviceTrust::NotChecked) << id;
}

TEST_F(SignInEncryption, AnEmptyOrBlankKeyNeverTouchesRecovery) {
    // The account has cross-signing from another device but no recovery at all: any attempt to unlock
    // it would fail the sign-in.
    add_device(true);
    // The blank key stands for a person who left only spaces in the field. Both keys must behave
    // like no key at all, although the second string is not empty.
    for (const std::string key : {"", "  \t "}) {
        auto session = sign_in(key);
        ASSERT_TRUE(session) << "'" << key << "': " << session.error().display();
        // Once our keys were looked up this device shows as unverified, and so every row is unchecked.
        EXPECT_TRUE(wait_until([&] { return own_state(*session) == OwnVerificationState::Unverified; }));
        // Read after the state has settled as Unverified. Before the lookup finishes, a false flag
        // would prove nothing.
        EXPECT_FALSE((*session)->watches->device_verified.get());
        for (const auto& [id, t] : trust_by_device(*session, true)) EXPECT_EQ(t, DeviceTrust::NotChecked) << id;
        // This resets the shared pointer inside the result, letting go of the session before the
        // next round signs in to the same data folder.
        session->reset();
    }
    // Short but not blank, so it does reach recovery and fails. This shows that the rounds above
    // passed because blank keys are skipped, not because keys are ignored.
    auto garbage = sign_in("EsTc");
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().display().starts_with("ключ восстановления не подошёл: ")) << garbage.error().display();
}

TEST_F(SignInEncryption, TheFirstSignInOfAnAccountSetsUpCrossSigningThroughThePasswordStep) {
    const std::string upload = "/_matrix/client/v3/keys/device_signing/upload";
    // Recording starts before the sign-in, as the uploads happen during it or soon after.
    ASSERT_EQ(server_.request("POST", "/_test/record", {{"path_prefix", upload}}).status, 200);
    auto session = sign_in("");
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_TRUE(wait_until([&] { return (*session)->watches->device_verified.get(); }));
    EXPECT_EQ(own_state(*session), OwnVerificationState::Verified);
    // The server asked for the password stage: the first upload went without auth, the second with
    // the password and the server's session.
    const auto requests = server_.request("GET", "/_test/recorded").body["requests"];
    // Exactly two: a third would mean a needless retry, and a single one would mean that the
    // password step was not taken. The fatal check also guards the indexing below.
    ASSERT_EQ(requests.size(), 2U) << requests.dump();
    // The server hands back each recorded body as a string, so it has to be parsed a second time.
    const auto body = [&](std::size_t i) { return nlohmann::json::parse(requests[i]["body"].get<std::string>()); };
    EXPECT_FALSE(body(0).contains("auth"));
    const auto auth = body(1)["auth"];
    // value() with a default turns a missing field into a plain mismatch instead of an exception.
    EXPECT_EQ(auth.value("type", ""), "m.login.password");
    EXPECT_TRUE(auth.contains("session"));
    EXPECT_EQ(auth.value("password", ""), kPassword);
    const auto trust = trust_by_device(*session, true);
    EXPECT_EQ(trust.at((*session)->client->device_id()->str()), DeviceTrust::Verified);
    session->reset();

    // A later sign-in finds the identity and leaves it alone: this device waits to be verified.
    auto again = sign_in("");
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(wait_until([&] { return own_state(*again) == OwnVerificationState::Unverified; }));
    // The two uploads read earlier must not show up here, so this relies on that read having
    // emptied the record. The wait above comes first: once the state has settled as Unverified,
    // the sign-in has found the existing identity.
    EXPECT_TRUE(server_.request("GET", "/_test/recorded").body["requests"].empty());
}

TEST_F(SignInEncryption, ACrossSigningSetUpTheServerRefusesLeavesTheSignInStandingAndTheDeviceUnverified) {
    const nlohmann::ordered_json failure{{"path_prefix", "/_matrix/client/v3/keys/device_signing/upload"},
                                         {"count", 100},
                                         {"status", 500},
                                         {"errcode", "M_UNKNOWN"}};
    // The failure is set before the sign-in, so the set-up of cross-signing meets it while the
    // password login, on another path, goes through.
    ASSERT_EQ(server_.request("POST", "/_test/fail", failure).status, 200);
    auto session = sign_in("");
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "session.json"));
    // Waiting for a looked-up state comes first, so that the false flag below is a result and not
    // just a value from before the lookup.
    EXPECT_TRUE(wait_until([&] { return own_state(*session) == OwnVerificationState::Unverified; }));
    EXPECT_FALSE((*session)->watches->device_verified.get());
}

TEST_F(SignInEncryption, VerifyingFromAnotherDeviceTurnsDeviceVerifiedOnWithoutARestart) {
    // Holds the cross-signing keys, so once the comparison is confirmed it can sign the new device
    // and make it verified.
    Device& other = add_device(true);
    auto signed_in = sign_in("");
    ASSERT_TRUE(signed_in) << signed_in.error().display();
    auto session = *signed_in;
    ASSERT_TRUE(wait_until([&] { return own_state(session) == OwnVerificationState::Unverified; }));
    EXPECT_FALSE(session->watches->device_verified.get());

    mx::VerificationService::Flow incoming;
    // Registered before the request is sent, so the request cannot arrive unheard. The handler
    // only stores the flow; the test then drives it step by step.
    other.verification->on_request([&](mx::VerificationService::Flow f) { incoming = f; });
    auto requested = run([v = session->encryption.verification] { return v->request_own_verification(); });
    ASSERT_TRUE(requested) << requested.error().display();
    auto ours = *requested;
    // Our flow belongs to the client thread and is read through run(). The other side's flow lives
    // on the test thread, which is why `incoming->state()` is read directly below.
    auto our_state = [&] { return run([ours]() -> QCoro::Task<VerificationState> { co_return ours->state(); }); };
    ASSERT_TRUE(wait_until([&] { return incoming != nullptr; }));
    ASSERT_TRUE(QCoro::waitFor(other.verification->accept(incoming)));
    // Messages travel through the server and arrive with the next sync, so each step waits for its
    // effect on the far side: the other's accept makes ours Ready, and only then can SAS be
    // started.
    ASSERT_TRUE(wait_until([&] { return our_state() == VerificationState::Ready; }));
    ASSERT_TRUE(run([v = session->encryption.verification, ours] { return v->start_sas(ours); }));
    ASSERT_TRUE(wait_until([&] { return incoming->state() == VerificationState::SasStarted; }));
    ASSERT_TRUE(QCoro::waitFor(other.verification->accept_sas(incoming)));
    // Both sides must hold the exchanged keys before either confirms. One side may get there a
    // sync earlier than the other, so both states are checked together.
    ASSERT_TRUE(wait_until([&] {
        return our_state() == VerificationState::KeysExchanged && incoming->state() == VerificationState::KeysExchanged;
    }));
    ASSERT_TRUE(QCoro::waitFor(other.verification->confirm(incoming)));
    ASSERT_TRUE(run([v = session->encryption.verification, ours] { return v->confirm(ours); }));

    // The running session has to learn of its new signature by itself. If the flag stays off, the
    // message prints the own state, which tells a missed signature from a flag that was not
    // updated.
    EXPECT_TRUE(wait_until([&] { return session->watches->device_verified.get(); }))
        << mx::crypto::own_verification_state_name(own_state(session));
}

TEST_F(SignInEncryption, ARestoreStartsTheDriverAndTheRecoveryWithEveryKeyTheyHeld) {
    // The first sign-in of the account makes its cross-signing keys, which the recovery holds.
    auto first = sign_in("");
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(wait_until([&] { return (*first)->watches->device_verified.get(); }));
    // Copied out before the session goes, to compare with what the restored one loads.
    const auto keys = (*first)->encryption.e2ee->machine().identity_keys();
    // A weak pointer shows when the client is really gone. Resetting the session drops the test's
    // reference, but others may be let go later on the client thread, and the restore opens the
    // same store.
    std::weak_ptr<mx::Client> gone = (*first)->client;
    first->reset();
    ASSERT_TRUE(wait_until([&] { return gone.expired(); }));

    auto handle = owner_.handle();
    auto restored = run([handle, dir = dir_.path() / "data"] { return restore_session(handle, dir); });
    // Two levels: the outer result says whether the restore failed, and the inner one whether a
    // session was found. The message keeps the two apart.
    ASSERT_TRUE(restored && *restored) << (restored ? "no session" : restored.error().display());
    const auto& encryption = (*restored)->encryption;
    const auto again = encryption.e2ee->machine().identity_keys();
    // A driver that made a new account instead of loading the stored one would have different
    // identity keys, so equality proves that the old record was used.
    EXPECT_EQ(again.curve25519, keys.curve25519);
    EXPECT_EQ(again.ed25519, keys.ed25519);
    EXPECT_TRUE(encryption.recovery->holds_cross_signing_keys());
    EXPECT_TRUE(encryption.recovery->holds_user_signing_key());
    EXPECT_TRUE(wait_until([&] { return (*restored)->watches->device_verified.get(); }));
}

TEST_F(SignInEncryption, AnUnreadableCryptoRecordFailsEveryStartOfEncryption) {
    Device& other = add_device(true);
    // A copy taken while the client is still up; restoring it below makes new clients the same
    // device, without another login.
    const auto session = *other.client->session();
    (void)QCoro::waitFor(other.sync->stop());
    QCoro::waitFor(other.client->shutdown());
    // Drops the last references the test holds to the old client and its services, and leaves null
    // pointers that TearDown skips.
    other = Device{};
    const auto folder = dir_.path() / "others" / "1";
    {
        // Opened directly in SQLite, past the library. The enclosing block closes this connection
        // before any client opens the same file.
        auto db = kivo::sql::Connection::open((folder / mx::store::StateStore::kFileName).string());
        ASSERT_TRUE(db) << db.error().display();
        // The row stays and keeps its length, but its content becomes zero bytes: a record that is
        // present yet unreadable, as opposed to a missing one, which could pass for a new device.
        // An UPDATE that matches no row also succeeds, but then the starts below would succeed too
        // and fail the test.
        ASSERT_TRUE(db->exec("UPDATE crypto_items SET value = zeroblob(length(value)) WHERE kind = 'account'"));
    }

    using Start = std::function<QCoro::Task<std::optional<std::string>>(std::shared_ptr<mx::Client>)>;
    // Turns any kind of result into an optional error text, so that starts with different result
    // types fit in one table. No value means that the start succeeded, which this test treats as a
    // failure.
    const auto error_of = [](const auto& started) -> std::optional<std::string> {
        if (started) return std::nullopt;
        return started.error().display();
    };
    // Each start is paired with the context its error must begin with. Starting the whole
    // encryption and starting the driver alone report the same context. Recovery is tried with a
    // null driver, because a real one could not start from this record and its error would hide
    // the one from recovery.
    const std::vector<std::pair<std::string, Start>> starts = {
        {"load encryption state",
         [error_of](auto client) -> QCoro::Task<std::optional<std::string>> {
             co_return error_of(co_await start_encryption(client, std::nullopt, ServerWait::Beside));
         }},
        {"load encryption state",
         [error_of](auto client) -> QCoro::Task<std::optional<std::string>> {
             co_return error_of(co_await mx::E2eeDriver::start(client, mx::E2eeDriver::FirstUpload::Beside));
         }},
        {"load recovery keys",
         [error_of](auto client) -> QCoro::Task<std::optional<std::string>> {
             co_return error_of(co_await mx::Recovery::start(client, nullptr));
         }},
    };
    for (std::size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        // A new client for each attempt, shut down at the end of the round, so that no state from
        // one failed start helps or hinders the next.
        mx::ClientBuilder builder;
        builder.homeserver_url(server_.base_url()).sqlite_store(folder, mx::SecretString("passphrase"));
        auto client = QCoro::waitFor(builder.build());
        ASSERT_TRUE(client) << client.error().display();
        ASSERT_TRUE(QCoro::waitFor((*client)->restore_session(session)));
        auto error = QCoro::waitFor(starts[i].second(*client));
        ASSERT_TRUE(error) << "started from an unreadable record";
        EXPECT_TRUE(error->starts_with(starts[i].first + ": ")) << *error;
        QCoro::waitFor((*client)->shutdown());
    }
}

namespace {

// Whether any file under `dir` holds `needle` as bytes (databases, their journals, logs, the login).
bool any_file_holds(const std::filesystem::path& dir, const std::string& needle) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        // Reads the whole file into memory. The extra parentheses around the first iterator keep
        // this from being parsed as a function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(needle) != std::string::npos) return true;
    }
    return false;
}

// The key is shown in groups with spaces between them. Someone might store it without the spaces,
// and a search for the shown form alone would miss that.
std::string without_spaces(std::string s) {
    std::erase(s, ' ');
    return s;
}

}  // namespace

// A new account's recovery key is the only way back into its key storage: until the person says
// they kept it, a quit does not lose it. The next start finds the same key; once kept it is gone
// from the store; it never lies on disk as text.
TEST_F(SignInEncryption, ANewAccountsRecoveryKeySurvivesARestartUntilKeptAndIsNeverOnDiskAsText) {
    const auto data = dir_.path() / "data";
    auto first = sign_in("");
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE((*first)->encryption.new_recovery_key.has_value());
    const std::string key((*first)->encryption.new_recovery_key->view());
    // A Matrix recovery key is 48 characters, shown as 12 groups of four with 11 spaces between
    // them: 48 + 11 = 59. This fixes the spaced form, so the two searches on disk below really
    // look for different strings.
    ASSERT_EQ(key.size(), 59U);
    // It opens the account's storage.
    EXPECT_TRUE(run([r = (*first)->encryption.recovery]() -> QCoro::Task<bool> {
        auto state = co_await r->state();
        co_return state&&* state == mx::RecoveryState::Enabled;
    }));

    // Takes the pointer by reference so that it can drop the caller's own copy; with another copy
    // still alive, `gone` would not expire. Returns null when the restore fails, so callers must
    // check before going on.
    auto restart = [&](std::shared_ptr<ActiveSession>& session) {
        std::weak_ptr<mx::Client> gone = session->client;
        session.reset();
        EXPECT_TRUE(wait_until([&] { return gone.expired(); }));
        auto handle = owner_.handle();
        auto restored = run([handle, data] { return restore_session(handle, data); });
        EXPECT_TRUE(restored && *restored) << (restored ? "no session" : restored.error().display());
        return restored && *restored ? *restored : nullptr;
    };
    auto session = *first;
    // Leaves `session` as the test's single owner, as restart() requires.
    first->reset();
    // Two rounds, because the first restart must not use the key up: it stays available until it
    // is forgotten, however often the program starts.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        // Searched while the session is open, so database journals are covered as well as the main
        // files.
        EXPECT_FALSE(any_file_holds(data, key));
        EXPECT_FALSE(any_file_holds(data, without_spaces(key)));
        session = restart(session);
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->encryption.new_recovery_key.has_value());
        EXPECT_EQ(std::string(session->encryption.new_recovery_key->view()), key);
    }

    ASSERT_TRUE(run([r = session->encryption.recovery] { return r->forget_new_recovery_key(); }));
    // Checked once in the running session and again after the restart below: the first shows that
    // memory was cleared, the second that the store was.
    EXPECT_FALSE(session->encryption.recovery->new_recovery_key().has_value());
    session = restart(session);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->encryption.new_recovery_key.has_value());
    EXPECT_FALSE(session->encryption.recovery->new_recovery_key().has_value());
    // Forgetting it leaves the storage as it was: the key still opens it from another device.
    Device& other = add_device(false);
    EXPECT_TRUE(QCoro::waitFor(other.recovery->recover(mx::SecretString(key))));
}

// A recovery key typed at the very first sign-in of an account has nothing to open: the sign-in
// says so in Russian and sets nothing up on the server, so the next sign-in without a key makes
// the storage and shows its own key, which opens it.
TEST_F(SignInEncryption, ARecoveryKeyAtANewAccountsFirstSignInIsRefusedAndTheNextSignInShowsItsOwnKey) {
    // Well formed on purpose, so that the refusal comes from the missing storage and not from the
    // key's format.
    const std::string typed = std::string(mx::encode_recovery_key(mx::SecretBytes(32).bytes()).view());
    auto refused = sign_in(typed);
    ASSERT_FALSE(refused);
    const std::string text = refused.error().display();
    EXPECT_TRUE(text.starts_with("ключ восстановления не подошёл: на сервере нет хранилища ключей")) << text;
    EXPECT_EQ(text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_"), std::string::npos) << text;
    EXPECT_EQ(mx::crypto_error_of(refused.error()), mx::CryptoError::NoDefaultKey);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "session.json"));
    // Nothing of the account's encryption was made: no identity, no storage, no backup.
    auto keyless = server_.login("alice", kPassword);
    const std::string me = server_.user_id("alice");
    // In the Matrix API an empty list of devices asks for all of the user's devices. The answer
    // would also carry the master key if the account had an identity.
    auto keys = server_.request("POST", "/_matrix/client/v3/keys/query",
                                {{"device_keys", {{me, nlohmann::ordered_json::array()}}}}, keyless.access_token);
    ASSERT_EQ(keys.status, 200);
    EXPECT_FALSE(keys.body["master_keys"].contains(me)) << keys.body.dump();
    // The user id contains '@' and ':', so it is encoded before it goes into the path. A 404 means
    // that no default key was ever set, hence no key storage.
    EXPECT_EQ(server_
                  .request("GET",
                           "/_matrix/client/v3/user/" + kivo::test::encode_segment(me) +
                               "/account_data/m.secret_storage.default_key",
                           nullptr, keyless.access_token)
                  .status,
              404);
    EXPECT_EQ(server_.request("GET", "/_matrix/client/v3/room_keys/version", nullptr, keyless.access_token).status,
              404);

    auto session = sign_in("");
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE((*session)->encryption.new_recovery_key.has_value());
    const std::string key((*session)->encryption.new_recovery_key->view());
    EXPECT_TRUE(wait_until([&] { return (*session)->watches->device_verified.get(); }));
    // Added without cross-signing because the session has already made the identity. Opening the
    // storage from a separate device proves that the shown key belongs to what is on the server,
    // not just to local state.
    Device& other = add_device(false);
    EXPECT_TRUE(QCoro::waitFor(other.recovery->recover(mx::SecretString(key))));
}

namespace {

struct RecoverySetUpFailure {
    const char* what;  // the request that fails
    const char* method;
    const char* path;  // after /_matrix/client/v3/user/<alice>/ when it starts with "account_data"
    // False when the failing request is the very read the test would use to look at the storage:
    // that read would get the 500 set up here instead of the expected 404.
    bool storage_readable;
};

class FailedRecoverySetUp : public SignInEncryption, public ::testing::WithParamInterface<RecoverySetUpFailure> {};

}  // namespace

// A first sign-in whose key storage cannot be set up still signs in, with its cross-signing, and
// shows no recovery key: there is no storage the key would open. A restart shows none either.
TEST_P(FailedRecoverySetUp, TheFirstSignInFinishesWithoutAKeyToKeep) {
    const auto& c = GetParam();
    const std::string me = server_.user_id("alice");
    const std::string user_path = "/_matrix/client/v3/user/" + me + "/";
    std::string path = c.path;
    // The user id is known only once the server is up, so the table holds just the end of such
    // paths. "account_data/m.secret_storage.key." gets the user's path in front, and since it is
    // matched as a prefix, it covers whatever key id follows the last dot. Full paths stay as they
    // are.
    if (path.starts_with("account_data")) path = user_path + path;
    // The method matters as well as the path: DefaultKey and StateRead name the same path and
    // differ only in PUT and GET.
    const nlohmann::ordered_json failure{
        {"method", c.method}, {"path_prefix", path}, {"count", 100}, {"status", 500}, {"errcode", "M_UNKNOWN"}};
    ASSERT_EQ(server_.request("POST", "/_test/fail", failure).status, 200);

    const auto data = dir_.path() / "data";
    // Unlike sign_in(), this helper gives up after a time, so a sign-in that hangs on the failing
    // request is reported instead of stalling the run. Its result has two levels: finished in
    // time, then signed in.
    auto signed_in = kivo::test::sign_in_on_client(owner_.handle(), data, server_.base_url_string(), "alice",
                                                   kPassword);
    ASSERT_TRUE(signed_in) << "the sign-in did not finish";
    ASSERT_TRUE(*signed_in) << signed_in->error().display();
    auto session = **signed_in;
    EXPECT_TRUE(std::filesystem::exists(data / "session.json"));
    EXPECT_FALSE(session->encryption.new_recovery_key.has_value());
    EXPECT_FALSE(session->encryption.recovery->new_recovery_key().has_value());
    EXPECT_TRUE(wait_until([&] { return session->watches->device_verified.get(); }));
    if (c.storage_readable) {
        const std::string token(session->client->session()->access_token.view());
        // An absent default key shows that the failed set-up left no half-made storage that a
        // client would take for usable.
        EXPECT_EQ(server_
                      .request("GET",
                               "/_matrix/client/v3/user/" + kivo::test::encode_segment(me) +
                                   "/account_data/m.secret_storage.default_key",
                               nullptr, token)
                      .status,
                  404);
    }

    std::weak_ptr<mx::Client> gone = session->client;
    session.reset();
    // `signed_in` still holds a second copy of the session, so resetting `session` alone would
    // keep the client alive and the wait below would time out.
    signed_in.reset();
    ASSERT_TRUE(wait_until([&] { return gone.expired(); }));
    // The server failure is still in force here, so the restart meets the same broken set-up and
    // must finish without offering a key.
    auto restored = kivo::test::on_client(owner_.handle(),
                                          [handle = owner_.handle(), data] { return restore_session(handle, data); });
    ASSERT_TRUE(restored) << "the restore did not finish";
    ASSERT_TRUE(*restored && **restored) << (*restored ? "no session" : restored->error().display());
    EXPECT_FALSE((**restored)->encryption.new_recovery_key.has_value());
}

// The cases fail at different points: making the backup, writing the key's description, pointing
// the account to it, and reading whether storage exists. `what` becomes part of the test name, so
// it must be unique and use letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedRecoverySetUp,
    ::testing::Values(RecoverySetUpFailure{"Backup", "POST", "/_matrix/client/v3/room_keys/version", true},
                      RecoverySetUpFailure{"KeyDescription", "PUT", "account_data/m.secret_storage.key.", true},
                      RecoverySetUpFailure{"DefaultKey", "PUT", "account_data/m.secret_storage.default_key", true},
                      RecoverySetUpFailure{"StateRead", "GET", "account_data/m.secret_storage.default_key", false}),
    [](const auto& info) { return std::string(info.param.what); });
