// SAS between two devices of our own account through tools/homeserver: the same emoji on both
// sides, the new device ends verified and cross-signed and receives the secrets by gossip; a
// mismatch cancels both sides and changes no trust.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/account.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/recovery.h"
#include "matrix/client/sync_service.h"
#include "matrix/client/verification_service.h"
#include "matrix/core/error.h"
#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using kivo::test::encode_segment;
using kivo::test::TestHomeserver;

constexpr const char* kPassword = "correct horse battery";

bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

struct Device {
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<mx::SyncService> sync;
    std::shared_ptr<mx::E2eeDriver> driver;
    std::shared_ptr<mx::Recovery> recovery;
    std::shared_ptr<mx::VerificationService> verification;
    std::string token() const { return std::string(client->session()->access_token.view()); }
};

class OwnSas : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.start()) << server_.error(); }
    void TearDown() override {
        for (auto* d : {&first_, &second_}) {
            if (d->sync) (void)QCoro::waitFor(d->sync->stop());
            if (d->client) QCoro::waitFor(d->client->shutdown());
        }
    }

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
        auto driver = QCoro::waitFor(mx::E2eeDriver::start(d.client));
        ASSERT_TRUE(driver) << driver.error().display();
        d.driver = *driver;
        d.sync = mx::SyncService::build(d.client,
                                        mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(500)});
        ASSERT_TRUE(QCoro::waitFor(d.sync->start()));
        auto recovery = QCoro::waitFor(mx::Recovery::start(d.client, d.driver));
        ASSERT_TRUE(recovery) << recovery.error().display();
        d.recovery = *recovery;
        d.verification = mx::VerificationService::start(d.client, d.driver, d.recovery);
    }

    mx::crypto::OwnVerificationState state_of(Device& d) {
        auto s = QCoro::waitFor(d.recovery->own_verification_state());
        EXPECT_TRUE(s) << s.error().display();
        return s ? *s : mx::crypto::OwnVerificationState::Unknown;
    }

    TestHomeserver server_;
    QTemporaryDir dir_;
    Device first_, second_;
};

using Flow = mx::VerificationService::Flow;
using mx::crypto::VerificationState;

TEST_F(OwnSas, TwoOfOurDevicesVerifyEachOtherAndShareSecrets) {
    server_.register_user("alice", kPassword);
    login(first_, "store-1");
    ASSERT_TRUE(QCoro::waitFor(first_.driver->bootstrap_cross_signing_if_needed(std::nullopt)));
    auto reloaded = QCoro::waitFor(mx::Recovery::start(first_.client, first_.driver));
    ASSERT_TRUE(reloaded);
    first_.recovery = *reloaded;
    first_.verification = mx::VerificationService::start(first_.client, first_.driver, first_.recovery);
    login(second_, "store-2");
    EXPECT_EQ(state_of(second_), mx::crypto::OwnVerificationState::Unverified);

    Flow incoming;
    first_.verification->on_request([&](Flow f) { incoming = f; });
    auto outgoing = QCoro::waitFor(second_.verification->request_own_verification());
    ASSERT_TRUE(outgoing) << outgoing.error().display();
    Flow ours = *outgoing;
    ASSERT_TRUE(wait_until([&] { return incoming != nullptr; }));
    ASSERT_TRUE(QCoro::waitFor(first_.verification->accept(incoming)));
    ASSERT_TRUE(wait_until([&] { return ours->state() == VerificationState::Ready; }));
    ASSERT_TRUE(QCoro::waitFor(second_.verification->start_sas(ours)));
    ASSERT_TRUE(wait_until([&] { return incoming->state() == VerificationState::SasStarted; }));
    ASSERT_TRUE(QCoro::waitFor(first_.verification->accept_sas(incoming)));
    ASSERT_TRUE(wait_until([&] {
        return ours->state() == VerificationState::KeysExchanged &&
               incoming->state() == VerificationState::KeysExchanged;
    }));
    ASSERT_TRUE(ours->emoji() && incoming->emoji());
    EXPECT_EQ(*ours->emoji(), *incoming->emoji());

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
    EXPECT_TRUE(
        wait_until([&] { return second_.recovery->own_state().get() == mx::crypto::OwnVerificationState::Verified; }));
    EXPECT_EQ(state_of(second_), mx::crypto::OwnVerificationState::Verified);
}

TEST_F(OwnSas, AMismatchCancelsBothSidesAndTrustsNothing) {
    server_.register_user("alice", kPassword);
    login(first_, "store-1");
    ASSERT_TRUE(QCoro::waitFor(first_.driver->bootstrap_cross_signing_if_needed(std::nullopt)));
    login(second_, "store-2");
    Flow incoming;
    first_.verification->on_request([&](Flow f) { incoming = f; });
    auto outgoing = QCoro::waitFor(second_.verification->request_own_verification());
    ASSERT_TRUE(outgoing);
    Flow ours = *outgoing;
    ASSERT_TRUE(wait_until([&] { return incoming != nullptr; }));
    ASSERT_TRUE(QCoro::waitFor(first_.verification->accept(incoming)));
    ASSERT_TRUE(wait_until([&] { return ours->state() == VerificationState::Ready; }));
    ASSERT_TRUE(QCoro::waitFor(first_.verification->start_sas(incoming)));
    ASSERT_TRUE(wait_until([&] { return ours->state() == VerificationState::SasStarted; }));
    ASSERT_TRUE(QCoro::waitFor(second_.verification->accept_sas(ours)));
    ASSERT_TRUE(wait_until([&] { return incoming->state() == VerificationState::KeysExchanged; }));
    ASSERT_TRUE(QCoro::waitFor(second_.verification->mismatch(ours)));
    ASSERT_TRUE(wait_until([&] { return incoming->is_cancelled(); }));
    EXPECT_EQ(incoming->cancel_info()->code, "m.mismatched_sas");
    EXPECT_FALSE(incoming->cancel_info()->cancelled_by_us);
    EXPECT_TRUE(ours->is_cancelled());
    EXPECT_FALSE(second_.recovery->holds_cross_signing_keys());
    EXPECT_EQ(state_of(second_), mx::crypto::OwnVerificationState::Unverified);
}

TEST_F(OwnSas, VerifyingAnotherUserSignsTheirMasterKey) {
    server_.register_user("alice", kPassword);
    server_.register_user("bob", kPassword);
    login(first_, "store-a", "alice");
    login(second_, "store-b", "bob");
    for (auto* d : {&first_, &second_}) {
        ASSERT_TRUE(QCoro::waitFor(d->driver->bootstrap_cross_signing_if_needed(std::nullopt)));
        auto reloaded = QCoro::waitFor(mx::Recovery::start(d->client, d->driver));
        ASSERT_TRUE(reloaded);
        d->recovery = *reloaded;
        d->verification = mx::VerificationService::start(d->client, d->driver, d->recovery);
    }
    std::string bob = server_.user_id("bob");
    Flow incoming;
    second_.verification->on_request([&](Flow f) { incoming = f; });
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
    ASSERT_TRUE(ours->outcome()->master_key);

    // Alice's user-signing key now signs Bob's master key on the server.
    std::string alice = server_.user_id("alice");
    EXPECT_TRUE(wait_until([&] {
        json query{{"device_keys", {{bob, json::array()}}}};
        auto keys = server_.request("POST", "/_matrix/client/v3/keys/query", query, first_.token());
        const json& sigs = keys.body["master_keys"][bob]["signatures"];
        return sigs.is_object() && sigs.contains(alice);
    }));
}

}  // namespace
