// The security dialog, with the security service of a real session, against the matrix-js-sdk
// peer as another device of the same account: emoji both ways, a mismatch, a second verification
// in the same session, a request the peer cancels, and recovery with the peer's key and passphrase.
#include <QMetaEnum>
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "core/view_task.h"
#include "matrix/client/client.h"
#include "session/login.h"
#include "session/services.h"
#include "support/peer.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"
#include "ui/security/security_view.h"

namespace kivo::interop {
namespace {

namespace fs = std::filesystem;
using kivo::test::wait_until;
using kivo::ui::security_view::SecurityView;
using Phase = SecurityView::Phase;

constexpr auto kPassword = "correct horse battery staple";
constexpr int kWaitMs = 60000;

const bool kPrivateKeys = [] {
    static QTemporaryDir config;
    setenv("XDG_CONFIG_HOME", config.path().toUtf8().constData(), 1);
    setenv("KIVO_KEYRING", "file", 1);
    return true;
}();

std::string phase_name(Phase p) { return QMetaEnum::fromType<Phase>().valueToKey(static_cast<int>(p)); }

class SecurityDialogInterop : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        log_dir_ = fs::path(KIVO_INTEROP_LOG_DIR) / ("Dialog-" + name);
        std::error_code ec;
        fs::remove_all(log_dir_, ec);
        fs::create_directories(log_dir_, ec);
        ASSERT_TRUE(server_.start()) << server_.error();
        auto peer = Peer::start("peer", PeerPaths{KIVO_INTEROP_NODE, KIVO_INTEROP_PEER_DIR, log_dir_});
        ASSERT_TRUE(peer) << peer.error().display();
        peer_ = std::move(*peer);
        auto ids = peer_->call(
            "register", {{"base_url", server_.base_url_string()}, {"username", "alice"}, {"password", kPassword}});
        ASSERT_TRUE(ids) << ids.error().display() << peer_->log_tail();
        user_ = (*ids)["user_id"];
        peer_device_ = (*ids)["device_id"];
        auto cs = peer_->call("bootstrap_cross_signing", {{"password", kPassword}});
        ASSERT_TRUE(cs) << cs.error().display() << peer_->log_tail();
    }
    void TearDown() override {
        view_.reset();
        session_.reset();
    }

    // Our client signs in as a new device of the peer's account, with its dialog.
    void sign_in() {
        std::optional<Result<std::shared_ptr<session::ActiveSession>>> result;
        QObject holder;
        view_task(&holder, [&]() -> ViewCoroutine {
            auto job = [runtime = owner_.handle(), dir = data_.path().toStdString(), url = server_.base_url_string()] {
                return session::login(runtime, dir, url, "alice", mx::SecretString(kPassword), "");
            };
            auto task = owner_.handle().spawn(std::move(job));
            result = co_await std::move(task);
        });
        ASSERT_TRUE(wait_until([&] { return result.has_value(); }, kWaitMs));
        ASSERT_TRUE(*result) << result->error().display();
        session_ = **result;
        device_ = session_->client->device_id()->str();
        auto started = ui::security_view::start_security(owner_.handle(), session_);
        view_ = std::make_unique<SecurityView>(owner_.handle(), started.ops, std::move(started.updates), QString(),
                                               false);
        ASSERT_TRUE(wait_until([&] { return view_->verification_state() == 2; }, kWaitMs))
            << view_->verification_state();
        auto known = peer_->call("wait_device", {{"user_id", user_}, {"device_id", device_}});
        ASSERT_TRUE(known) << known.error().display() << peer_->log_tail();
    }
    bool wait_phase(Phase p) {
        const bool reached = wait_until([&] { return view_->phase() == p; }, kWaitMs);
        if (!reached)
            ADD_FAILURE() << "phase " << phase_name(view_->phase()) << " instead of " << phase_name(p) << "; "
                          << view_->failed_text().toStdString() << peer_->log_tail();
        return reached;
    }
    // The same emoji on both sides, in order, with our Russian names.
    void compare_with_peer(int show_id) {
        auto shown = peer_->wait(show_id);
        ASSERT_TRUE(shown) << shown.error().display() << peer_->log_tail();
        const auto ours = view_->emojis();
        ASSERT_EQ(ours.size(), 7);
        ASSERT_EQ((*shown)["emoji"].size(), 7u);
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(ours[i].toMap()["symbol"].toString().toStdString(),
                      (*shown)["emoji"][static_cast<std::size_t>(i)]["symbol"].get<std::string>())
                << i;
            EXPECT_FALSE(ours[i].toMap()["name"].toString().isEmpty());
        }
    }
    void confirm_both() {
        auto confirm_id = peer_->send("confirm_sas");
        ASSERT_TRUE(confirm_id);
        view_->answer_sas(true);
        ASSERT_TRUE(wait_phase(Phase::Done));
        auto confirmed = peer_->wait(*confirm_id);
        ASSERT_TRUE(confirmed) << confirmed.error().display() << peer_->log_tail();
    }

    test::TestHomeserver server_;
    fs::path log_dir_;
    QTemporaryDir data_;
    std::unique_ptr<Peer> peer_;
    std::string user_, device_, peer_device_;
    RuntimeOwner owner_;
    std::shared_ptr<session::ActiveSession> session_;
    std::unique_ptr<SecurityView> view_;
};

TEST_F(SecurityDialogInterop, WeRequestAndBothMatch) {
    sign_in();
    view_->open();
    view_->request_verification();
    ASSERT_EQ(view_->phase(), Phase::RequestSent);
    auto accepted = peer_->call("accept_verification", {{"user_id", user_}, {"device_id", device_}});
    ASSERT_TRUE(accepted) << accepted.error().display() << peer_->log_tail();
    // The peer does not start SAS itself: our service does after its wait, and the peer answers
    // once asked to show it.
    auto show_id = peer_->send("show_sas");
    ASSERT_TRUE(show_id);
    ASSERT_TRUE(wait_phase(Phase::CompareEmoji));
    compare_with_peer(*show_id);
    confirm_both();
    EXPECT_TRUE(wait_until([&] { return view_->verification_state() == 1; }, kWaitMs));
    auto status = peer_->call("device_status",
                              {{"device_id", device_}, {"expect", {{"cross_signing_verified", true}}}});
    EXPECT_TRUE(status) << status.error().display() << peer_->log_tail();
}

TEST_F(SecurityDialogInterop, PeerRequestsMismatchThenASecondVerification) {
    sign_in();
    auto requested = peer_->call("request_verification", {{"user_id", user_}, {"device_id", device_}});
    ASSERT_TRUE(requested) << requested.error().display() << peer_->log_tail();
    ASSERT_TRUE(wait_phase(Phase::IncomingRequest));
    EXPECT_EQ(view_->mode(), SecurityView::Mode::Opened);
    EXPECT_EQ(view_->request_detail().toStdString(), peer_device_);
    view_->accept_request();
    auto started = peer_->call("start_sas");
    ASSERT_TRUE(started) << started.error().display() << peer_->log_tail();
    auto show_id = peer_->send("show_sas");
    ASSERT_TRUE(show_id);
    ASSERT_TRUE(wait_phase(Phase::CompareEmoji));
    compare_with_peer(*show_id);
    view_->answer_sas(false);
    ASSERT_TRUE(wait_phase(Phase::Failed));
    EXPECT_TRUE(view_->failed_text().startsWith("Символы не совпали"));
    // Our cancellation reaches the peer with its next sync.
    std::string seen;
    EXPECT_TRUE(wait_until(
        [&] {
            auto s = peer_->call("verification_state");
            if (s) seen = s->dump();
            return s && (*s)["cancellation_code"] == "m.mismatched_sas";
        },
        kWaitMs))
        << seen;

    // The same session verifies again: the ended flow left its slot free.
    view_->cancel_flow();
    requested = peer_->call("request_verification", {{"user_id", user_}, {"device_id", device_}});
    ASSERT_TRUE(requested) << requested.error().display() << peer_->log_tail();
    ASSERT_TRUE(wait_phase(Phase::IncomingRequest));
    view_->accept_request();
    started = peer_->call("start_sas");
    ASSERT_TRUE(started) << started.error().display() << peer_->log_tail();
    show_id = peer_->send("show_sas");
    ASSERT_TRUE(show_id);
    ASSERT_TRUE(wait_phase(Phase::CompareEmoji));
    compare_with_peer(*show_id);
    confirm_both();
    EXPECT_TRUE(wait_until([&] { return view_->verification_state() == 1; }, kWaitMs));
}

TEST_F(SecurityDialogInterop, CancelledOnEitherSide) {
    sign_in();
    // The peer gives up while we compare.
    auto requested = peer_->call("request_verification", {{"user_id", user_}, {"device_id", device_}});
    ASSERT_TRUE(requested) << requested.error().display() << peer_->log_tail();
    ASSERT_TRUE(wait_phase(Phase::IncomingRequest));
    view_->accept_request();
    ASSERT_TRUE(peer_->call("start_sas"));
    auto show_id = peer_->send("show_sas");
    ASSERT_TRUE(wait_phase(Phase::CompareEmoji));
    (void)peer_->wait(*show_id);
    auto cancelled = peer_->call("cancel_verification");
    ASSERT_TRUE(cancelled) << cancelled.error().display() << peer_->log_tail();
    ASSERT_TRUE(wait_phase(Phase::Failed));
    EXPECT_FALSE(view_->failed_text().isEmpty());

    // We leave a request of ours: the peer learns it was cancelled by the user.
    view_->open();
    view_->request_verification();
    auto accepted = peer_->call("accept_verification", {{"user_id", user_}, {"device_id", device_}});
    ASSERT_TRUE(accepted) << accepted.error().display() << peer_->log_tail();
    ASSERT_TRUE(wait_phase(Phase::Preparing));
    view_->back_to_choice();
    EXPECT_TRUE(wait_until(
        [&] {
            auto s = peer_->call("verification_state");
            return s && (*s)["cancellation_code"] == "m.user";
        },
        kWaitMs));
    EXPECT_EQ(view_->phase(), Phase::Choose);
}

TEST_F(SecurityDialogInterop, RecoveryKeyWrongThenRight) {
    auto recovery = peer_->call("setup_recovery", {{"backup", true}});
    ASSERT_TRUE(recovery) << recovery.error().display() << peer_->log_tail();
    const std::string key = (*recovery)["recovery_key"];
    sign_in();
    view_->open_key_entry();
    std::string wrong = key;
    wrong[wrong.size() - 2] = wrong[wrong.size() - 2] == 'a' ? 'b' : 'a';
    view_->set_key_text(QString::fromStdString(wrong));
    view_->submit_recovery_key();
    ASSERT_TRUE(wait_until([&] { return !view_->busy(); }, kWaitMs));
    EXPECT_EQ(view_->phase(), Phase::KeyEntry);
    EXPECT_TRUE(view_->key_note().startsWith("Не подошёл ключ: ")) << view_->key_note().toStdString();
    EXPECT_EQ(view_->verification_state(), 2);
    view_->set_key_text(QString::fromStdString("  " + key + "\n"));
    view_->submit_recovery_key();
    ASSERT_TRUE(wait_phase(Phase::Done));
    EXPECT_TRUE(view_->key_text().isEmpty());
    EXPECT_TRUE(wait_until([&] { return view_->verification_state() == 1; }, kWaitMs));
}

TEST_F(SecurityDialogInterop, RecoveryPassphrase) {
    auto recovery = peer_->call("setup_recovery", {{"passphrase", "Пароль восстановления 42"}, {"backup", true}});
    ASSERT_TRUE(recovery) << recovery.error().display() << peer_->log_tail();
    sign_in();
    view_->open_key_entry();
    view_->set_key_text("Пароль восстановления 42");
    view_->submit_recovery_key();
    ASSERT_TRUE(wait_phase(Phase::Done));
    EXPECT_TRUE(wait_until([&] { return view_->verification_state() == 1; }, kWaitMs));
}

}  // namespace
}  // namespace kivo::interop
