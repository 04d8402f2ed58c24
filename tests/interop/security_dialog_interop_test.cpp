// The security dialog, with the security service of a real session, against the matrix-js-sdk
// peer as another device of the same account: emoji both ways, a mismatch, a second verification
// in the same session, a request the peer cancels, recovery with the peer's key and passphrase, and
// an account that only our client uses: its first sign-in sets up key storage and shows the key
// (again after a quit, until it is kept), which brings the history back after a sign-out.
#include <QMetaEnum>
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/recovery.h"
#include "session/login.h"
#include "session/logout.h"
#include "session/restore.h"
#include "session/services.h"
#include "support/client_thread.h"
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

    // Our client signs in as a new device of the peer's account (or of `user`), with its dialog.
    void sign_in(const std::string& user = "alice", const std::string& recovery_key = {}) {
        auto result = test::sign_in_on_client(owner_.handle(), data_.path().toStdString(), server_.base_url_string(),
                                              user, kPassword, recovery_key, kWaitMs);
        ASSERT_TRUE(result) << "the sign-in did not finish";
        ASSERT_TRUE(*result) << result->error().display();
        session_ = **result;
        device_ = session_->client->device_id()->str();
        auto started = ui::security_view::start_security(owner_.handle(), session_);
        view_ = std::make_unique<SecurityView>(owner_.handle(), started.ops, std::move(started.updates), QString(),
                                               false);
        if (user != "alice") return;
        ASSERT_TRUE(wait_until([&] { return view_->verification_state() == 2; }, kWaitMs))
            << view_->verification_state();
        auto known = peer_->call("wait_device", {{"user_id", user_}, {"device_id", device_}});
        ASSERT_TRUE(known) << known.error().display() << peer_->log_tail();
    }
    // Runs `job` on the client thread and waits for what it gives.
    template <class Job>
    auto on_client(Job job) {
        return test::on_client(owner_.handle(), std::move(job), kWaitMs);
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

// Each way a recovery key is refused is said in Russian: no key storage on the server, text that is
// no key (plain words, a key with a wrong check), and the key of a storage replaced since. The
// library's English never shows.
TEST_F(SecurityDialogInterop, RecoveryKeyRejectionsAreSaidInRussian) {
    sign_in();
    view_->open_key_entry();
    auto rejects = [&](const std::string& key, const std::string& says) {
        SCOPED_TRACE(key);
        view_->set_key_text(QString::fromStdString(key));
        view_->submit_recovery_key();
        ASSERT_TRUE(wait_until([&] { return !view_->busy(); }, kWaitMs));
        EXPECT_EQ(view_->phase(), Phase::KeyEntry);
        const std::string note = view_->key_note().toStdString();
        EXPECT_TRUE(note.starts_with("Не подошёл ключ: " + says)) << note;
        EXPECT_EQ(note.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_"), std::string::npos)
            << note;
    };
    const std::string malformed = "EsTc abcd 1234 EFGH ijkm 5678 NPQR stuv 9ABC DEFG hijk mnop";
    // No key storage yet: whatever is typed, there is nothing it could open.
    rejects(malformed, "на сервере нет хранилища ключей");

    // A storage that was replaced: its key is well formed but opens nothing now.
    auto replaced = peer_->call("setup_recovery", {{"backup", false}});
    ASSERT_TRUE(replaced) << replaced.error().display() << peer_->log_tail();
    const std::string old_key = (*replaced).value("recovery_key", "");
    ASSERT_FALSE(old_key.empty());
    auto recovery = peer_->call("setup_recovery", {{"backup", true}});
    ASSERT_TRUE(recovery) << recovery.error().display() << peer_->log_tail();
    ASSERT_NE((*recovery).value("recovery_key", ""), old_key);
    const struct {
        std::string key;
        std::string says;
    } cases[] = {
        {"просто слова", "это не ключ восстановления"},  // no passphrase on this storage
        {malformed, "это не ключ восстановления"},
        {old_key, "ключ от другого хранилища"},
    };
    for (const auto& c : cases) rejects(c.key, c.says);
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

// An account that only our client uses. Its first sign-in makes the cross-signing keys, key
// storage and a key backup, and shows the recovery key until it is kept (here in a file, as the
// dialog saves it). Messages the peer sends go into the backup. After a sign-out (which deletes
// the store) a sign-in with the kept key recovers: the device is verified and the old messages
// decrypt from the backup.
TEST_F(SecurityDialogInterop, NewAccountKeepsItsRecoveryKeyAndReadsItsHistoryAfterSignOut) {
    server_.register_user("carol", kPassword);
    const std::string carol = server_.user_id("carol");
    sign_in("carol");
    ASSERT_TRUE(wait_phase(Phase::ShowRecoveryKey));
    EXPECT_EQ(view_->mode(), SecurityView::Mode::Opened);
    const QString shown = view_->new_recovery_key();
    EXPECT_EQ(shown.size(), 59);  // 48 characters in groups of 4
    const QString file = data_.filePath("kept-recovery-key.txt");
    view_->save_new_key(QUrl::fromLocalFile(file));
    ASSERT_TRUE(wait_until([&] { return !view_->new_key_note().isEmpty(); }, kWaitMs));
    ASSERT_FALSE(view_->new_key_note_error()) << view_->new_key_note().toStdString();
    view_->set_new_key_kept(true);
    view_->finish_new_key();
    EXPECT_EQ(view_->mode(), SecurityView::Mode::Closed);
    EXPECT_TRUE(wait_until([&] { return view_->verification_state() == 1; }, kWaitMs));
    const std::string token(session_->client->session()->access_token.view());
    const std::string carol_device = device_;
    auto storage = server_.request(
        "GET", "/_matrix/client/v3/user/" + test::encode_segment(carol) + "/account_data/m.secret_storage.default_key",
        nullptr, token);
    EXPECT_EQ(storage.status, 200);

    // The peer writes to carol in an encrypted room.
    auto room = peer_->call("create_room", {{"name", "с Кэрол"}, {"encrypted", true}, {"invite", {carol}}});
    ASSERT_TRUE(room) << room.error().display() << peer_->log_tail();
    const std::string room_id = (*room)["room_id"];
    const auto room_key = mx::RoomId::parse(room_id);
    ASSERT_TRUE(room_key);
    // The invite has reached our client before it joins.
    ASSERT_TRUE(wait_until(
        [&] {
            auto known = on_client([client = session_->client, id = *room_key]() -> QCoro::Task<bool> {
                co_return client->get_room(id) != nullptr;
            });
            return known && *known;
        },
        kWaitMs));
    auto joined = on_client([client = session_->client, room_id]() -> QCoro::Task<bool> {
        auto r = co_await client->join_room_by_id_or_alias(room_id);
        co_return r.has_value();
    });
    ASSERT_TRUE(joined && *joined);
    ASSERT_TRUE(peer_->call("wait_member", {{"room_id", room_id}, {"user_id", carol}, {"membership", "join"}}));
    ASSERT_TRUE(peer_->call("wait_device", {{"user_id", carol}, {"device_id", carol_device}}));
    // Both sides know each other's devices before the room key travels.
    const std::string alice = user_;
    EXPECT_TRUE(wait_until(
        [&] {
            auto known = on_client([e2ee = session_->encryption.e2ee, alice]() -> QCoro::Task<bool> {
                co_return !e2ee->machine().user_devices(alice).empty();
            });
            return known && *known;
        },
        kWaitMs));
    std::vector<std::string> events;
    for (const char* body : {"первое до выхода", "второе до выхода"}) {
        auto sent = peer_->call("send", {{"room_id", room_id}, {"body", body}});
        ASSERT_TRUE(sent) << sent.error().display() << peer_->log_tail();
        events.push_back((*sent)["event_id"]);
    }
    // Carol's device got the room key and put it into the backup on its own.
    EXPECT_TRUE(wait_until(
        [&] {
            auto v = server_.request("GET", "/_matrix/client/v3/room_keys/version", nullptr, token);
            return v.status == 200 && v.body.value("count", 0) >= 1;
        },
        kWaitMs));

    auto out = on_client([session = session_]() { return session::logout(session); });
    ASSERT_TRUE(out && *out) << (out ? out->error().display() : std::string("no answer"));
    view_.reset();
    session_.reset();

    auto kept = kivo::ui::security_view::read_key_file(file.toStdString());
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(QString::fromStdString(**kept), shown);
    sign_in("carol", **kept);
    EXPECT_NE(device_, carol_device);
    EXPECT_TRUE(wait_until([&] { return view_->verification_state() == 1; }, kWaitMs));
    EXPECT_EQ(view_->phase(), Phase::Start);  // no new key: the account has its storage
    const std::string new_token(session_->client->session()->access_token.view());
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto event = server_.request(
            "GET",
            "/_matrix/client/v3/rooms/" + test::encode_segment(room_id) + "/event/" + test::encode_segment(events[i]),
            nullptr, new_token);
        ASSERT_EQ(event.status, 200);
        const std::string want = i == 0 ? "первое до выхода" : "второе до выхода";
        std::string last;
        EXPECT_TRUE(wait_until(
            [&] {
                auto body = on_client(
                    [e2ee = session_->encryption.e2ee, room_id, ev = event.body]() -> QCoro::Task<std::string> {
                        auto r = co_await e2ee->decrypt_room_event(room_id, ev);
                        co_return r ? r->event["content"].value("body", std::string()) : r.error().display();
                    });
                last = body.value_or("");
                return last == want;
            },
            kWaitMs))
            << last;
    }
}

// The program quits while the new account's key is on screen: the next start shows the same key
// again; after "Готово" a start shows none, and the key still opens the account's storage.
TEST_F(SecurityDialogInterop, ANewAccountsRecoveryKeyIsShownAgainAfterAQuitUntilDone) {
    server_.register_user("carol", kPassword);
    sign_in("carol");
    ASSERT_TRUE(wait_phase(Phase::ShowRecoveryKey));
    const QString shown = view_->new_recovery_key();
    ASSERT_EQ(shown.size(), 59);

    auto restart = [&] {
        view_.reset();
        std::weak_ptr<mx::Client> gone = session_->client;
        session_.reset();
        ASSERT_TRUE(wait_until([&] { return gone.expired(); }, kWaitMs));
        auto restored = on_client([runtime = owner_.handle(), dir = fs::path(data_.path().toStdString())] {
            return session::restore_session(runtime, dir);
        });
        ASSERT_TRUE(restored && *restored && **restored)
            << (restored && !*restored ? restored->error().display() : std::string("no session"));
        session_ = **restored;
        auto started = ui::security_view::start_security(owner_.handle(), session_);
        view_ = std::make_unique<SecurityView>(owner_.handle(), started.ops, std::move(started.updates), QString(),
                                               false);
    };
    restart();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_phase(Phase::ShowRecoveryKey));
    EXPECT_EQ(view_->mode(), SecurityView::Mode::Opened);
    EXPECT_EQ(view_->new_recovery_key(), shown);

    view_->set_new_key_kept(true);
    view_->finish_new_key();
    EXPECT_EQ(view_->mode(), SecurityView::Mode::Closed);
    ASSERT_TRUE(wait_until(
        [&] {
            auto held = on_client([r = session_->encryption.recovery]() -> QCoro::Task<bool> {
                co_return r->new_recovery_key().has_value();
            });
            return held && !*held;
        },
        kWaitMs));

    restart();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_until([&] { return view_->verification_state() == 1; }, kWaitMs));
    EXPECT_EQ(view_->phase(), Phase::Start);
    EXPECT_EQ(view_->mode(), SecurityView::Mode::Closed);
    EXPECT_TRUE(view_->new_recovery_key().isEmpty());
    auto opened = on_client(
        [r = session_->encryption.recovery, key = shown.toStdString()] { return r->recover(mx::SecretString(key)); });
    ASSERT_TRUE(opened);
    EXPECT_TRUE(*opened) << opened->error().display();
}

}  // namespace
}  // namespace kivo::interop
