// The sign-in view inside the real window, offscreen, driven by keyboard and mouse against
// tools/homeserver: server checks, ways of signing in, errors, sign-in, restart and sign-out.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QSslCertificate>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "core/runtime.h"
#include "shell/prefs.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"
#include "support/view_harness.h"
#include "ui/app/app_view.h"
#include "ui/components/theme.h"

Q_IMPORT_QML_PLUGIN(Kivo_Ui_AppPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_SignInPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_MainPlugin)

using kivo::test::TestHomeserver;
using kivo::ui::AppView;

namespace {

constexpr const char* kPassword = "alice-secret";

// The saved login is protected with a key file of this run, never the user's keyring.
const bool kPrivateKeys = [] {
    static TempDir config;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    setenv("KIVO_KEYRING", "file", 1);
    return true;
}();

std::string fixtures() { return std::string(KIVO_TEST_FIXTURES) + "/tls/"; }

// One start of the program: preferences, root view, window.
class Program : public kivo::test::ViewHarness {
public:
    Program(kivo::Runtime runtime, const std::filesystem::path& dir, kivo::session::SessionOptions options)
        : prefs_(dir, kivo::prefs::Prefs::load(dir)), theme_(&prefs_) {
        theme_.apply_theme(false);
        view_ = std::make_unique<AppView>(runtime, dir, &prefs_, std::move(options));
        view_->sync_options.restart_delay = std::chrono::milliseconds(500);
        if (!load(QUrl("qrc:/Kivo/Ui/App/Main.qml"), {{"view", QVariant::fromValue(view_.get())}})) return;
        (void)show();
        view_->start();
    }
    ~Program() {
        unload();
        view_.reset();
    }

    AppView& view() { return *view_; }
    kivo::prefs::PrefsStore& prefs() { return prefs_; }
    QQuickItem* input(const QString& field) const {
        auto* item = find(field);
        return item ? qvariant_cast<QQuickItem*>(item->property("input")) : nullptr;
    }

private:
    kivo::prefs::PrefsStore prefs_;
    kivo::ui::Theme theme_;
    std::unique_ptr<AppView> view_;
};

class SignInView : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.error();
        server_.register_user("alice", kPassword);
    }

    // Preferences that open the form on the test server.
    void remember_server(const std::string& last, std::vector<std::string> extra = {}) {
        kivo::prefs::Prefs p;
        p.last_server = last;
        p.extra_servers = std::move(extra);
        kivo::prefs::Prefs::save(p, dir_.path());
    }

    std::unique_ptr<Program> start(kivo::session::SessionOptions options = {}) {
        auto program = std::make_unique<Program>(owner_.handle(), dir_.path(), std::move(options));
        EXPECT_NE(program->window(), nullptr);
        return program;
    }

    kivo::RuntimeOwner owner_;
    TestHomeserver server_;
    TempDir dir_;
};

}  // namespace

TEST_F(SignInView, KeyboardSignInReachesTheMainViewRestartRestoresAndSignOutReturns) {
    const QString url = QString::fromStdString(server_.base_url_string());
    remember_server(server_.base_url_string());
    QString new_key;
    {
        auto p = start();
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("login-view"); }, 10000));
        EXPECT_FALSE(p->shown("login-notice"));
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->text("server-status") == "Вход по паролю"; }, 10000))
            << p->text("server-status").toStdString();
        EXPECT_EQ(p->text("selected-server"), url);
        EXPECT_FALSE(p->shown("sso"));
        EXPECT_FALSE(p->shown("sso-divider"));
        EXPECT_EQ(p->find("login")->property("quiet").toBool(), false);

        // The user-name field has the keyboard; Tab goes to the password; Enter signs in.
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->input("username")->hasActiveFocus(); }, 2000));
        p->key(Qt::Key_Return);
        EXPECT_EQ(p->text("form-error"), "Введите имя пользователя и пароль");
        EXPECT_EQ(p->find("username")->property("error").toBool(), true);
        p->type("alice");
        EXPECT_FALSE(p->shown("form-error"));  // typing clears the message
        p->key(Qt::Key_Tab);
        ASSERT_TRUE(p->input("password")->hasActiveFocus());
        p->type("not it");
        p->key(Qt::Key_Return);
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("form-error"); }, 15000));
        EXPECT_EQ(p->text("form-error"), "Неверное имя пользователя или пароль");
        p->shoot("signin-wrong-password");
        EXPECT_FALSE(std::filesystem::exists(dir_.path() / "session.json"));

        p->input("password")->setProperty("text", "");
        p->input("password")->forceActiveFocus();
        p->type(kPassword);
        p->key(Qt::Key_Enter);
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("main-view"); }, 15000));
        // The welcome block is made once the first room list has come.
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("welcome-address"); }, 15000));
        EXPECT_EQ(p->text("welcome-address").toStdString(), server_.user_id("alice"));
        EXPECT_TRUE(p->view().main_view()->fresh_login());
        ASSERT_TRUE(kivo::test::wait_until(
            [&] { return p->view().main_view() && p->view().main_view()->sync_status() == 1; }, 10000));
        EXPECT_TRUE(std::filesystem::exists(dir_.path() / "session.json"));
        EXPECT_EQ(p->prefs().get().last_server, server_.base_url_string());
        p->shoot("main-after-sign-in");
        // The new account's recovery key is on screen; the program quits before it was kept.
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("new-key-text"); }));
        new_key = p->text("new-key-text");
        EXPECT_EQ(new_key.size(), 59);
    }
    // The next start restores the session, first without the network, then syncs.
    server_.request("POST", "/_test/fail",
                    {{"path_prefix", "/_matrix/client"}, {"count", 2}, {"drop_connection", true}});
    {
        auto p = start();
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("main-view"); }, 15000));
        EXPECT_FALSE(p->view().main_view()->fresh_login());
        // The welcome block is made once the first room list has come.
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("welcome-address"); }, 15000));
        EXPECT_EQ(p->text("welcome-address").toStdString(), server_.user_id("alice"));
        ASSERT_TRUE(kivo::test::wait_until(
            [&] { return p->view().main_view() && p->view().main_view()->sync_status() == 1; }, 20000));
        // The same key again, until the person says they kept it.
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("new-key-text"); }));
        EXPECT_EQ(p->text("new-key-text"), new_key);
        ASSERT_TRUE(p->click("new-key-kept"));
        ASSERT_TRUE(p->click("new-key-done"));
        ASSERT_TRUE(kivo::test::wait_until([&] { return !p->shown("new-key-text"); }));

        ASSERT_TRUE(p->click("my-avatar"));  // the settings hold the sign-out
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("logout"); }, 10000));
        ASSERT_TRUE(p->click("logout"));
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("logout-confirm"); }, 10000));
        ASSERT_TRUE(p->click("logout-confirm"));
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("login-view"); }, 15000));
        EXPECT_FALSE(p->shown("login-notice"));
        EXPECT_FALSE(std::filesystem::exists(dir_.path() / "session.json"));
    }
    {
        auto p = start();
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("login-view"); }, 10000));
        // No login, so every store went at start-up.
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with("store")) << e.path();
    }
}

// What the server offers decides the status line and which ways of signing in are shown.
TEST_F(SignInView, TheWaysOfSigningInFollowTheServersLoginFlows) {
    const QString url = QString::fromStdString(server_.base_url_string());
    struct Case {
        const char* name;
        nlohmann::ordered_json flows;
        QString status;
        bool sso;
        QString sso_label;
        bool divider;
        bool password;
    };
    const std::vector<Case> cases = {
        {"password and browser",
         nlohmann::ordered_json::parse(R"([{"type":"m.login.sso"},{"type":"m.login.password"}])"),
         "Вход через браузер или пароль", true, "Продолжить через " + url, true, true},
        {"browser only", nlohmann::ordered_json::parse(R"([{"type":"m.login.sso"},{"type":"m.login.token"}])"),
         "Вход через браузер (SSO)", true, "Войти через SSO", false, false},
        {"password only",
         nlohmann::ordered_json::parse(R"([{"type":"m.login.password"}])"),
         "Вход по паролю",
         false,
         {},
         false,
         true},
        {"nothing known",
         nlohmann::ordered_json::parse(R"([{"type":"m.login.token"}])"),
         "Сервер не поддерживает известные способы входа",
         false,
         {},
         false,
         false},
    };
    remember_server(server_.base_url_string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The next look at the login flows gets this list.
        ASSERT_EQ(server_
                      .request("POST", "/_test/fail",
                               {{"method", "GET"},
                                {"path_prefix", "/_matrix/client/v3/login"},
                                {"count", 1},
                                {"status", 200},
                                {"extra", {{"flows", c.flows}}}})
                      .status,
                  200);
        auto p = start();
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->text("server-status") == c.status; }, 10000))
            << p->text("server-status").toStdString();
        EXPECT_EQ(p->shown("sso"), c.sso);
        if (c.sso) {
            EXPECT_EQ(p->find("sso")->property("label").toString(), c.sso_label);
        }
        EXPECT_EQ(p->shown("sso-divider"), c.divider);
        EXPECT_EQ(p->shown("password-block"), c.password);
    }
}

// A form that lacks either part asks for both and sends nothing to the server.
TEST_F(SignInView, AnEmptyUserNameOrPasswordIsNotSubmitted) {
    remember_server(server_.base_url_string());
    struct Case {
        const char* name;
        QString user;
        QString password;
    };
    const Case cases[] = {
        {"no password", "alice", ""},
        {"user name of spaces", "   ", kPassword},
        {"neither", "", ""},
    };
    ASSERT_EQ(server_.request("POST", "/_test/record", {{"path_prefix", "/_matrix/client/v3/login"}}).status, 200);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = start();
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->text("server-status") == "Вход по паролю"; }, 10000));
        ASSERT_TRUE(kivo::test::wait_until([&] { return p->input("username")->hasActiveFocus(); }, 2000));
        p->type(c.user);
        p->key(Qt::Key_Tab);
        ASSERT_TRUE(p->input("password")->hasActiveFocus());
        p->type(c.password);
        p->key(Qt::Key_Return);
        EXPECT_EQ(p->text("form-error"), "Введите имя пользователя и пароль");
        ASSERT_TRUE(p->click("login"));
        EXPECT_EQ(p->text("form-error"), "Введите имя пользователя и пароль");
        QTest::qWait(300);
        EXPECT_FALSE(p->view().main_view());
    }
    // Looking at the flows is a GET; no sign-in was posted.
    // The answer is kept: a loop over a member of the temporary would read freed memory.
    const auto recorded = server_.request("GET", "/_test/recorded");
    for (const auto& r : recorded.body["requests"]) EXPECT_NE(r.value("method", ""), "POST") << r.dump();
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "session.json"));
}

TEST_F(SignInView, ServerStepChecksTypedServersAndListsTheFoundOnes) {
    TestHomeserver tls({"--tls", QString::fromStdString(fixtures() + "server.pem"),
                        QString::fromStdString(fixtures() + "server.key")});
    ASSERT_TRUE(tls.start()) << tls.error();
    const std::string not_matrix = server_.base_url_string() + "/not-matrix";
    remember_server(server_.base_url_string(), {not_matrix});
    kivo::session::SessionOptions options;
    options.request.extra_ca_certificates = QSslCertificate::fromPath(QString::fromStdString(fixtures() + "ca.pem"));
    options.request.timeout = std::chrono::seconds(5);
    auto p = start(options);
    ASSERT_TRUE(kivo::test::wait_until([&] { return p->text("server-status") == "Вход по паролю"; }, 10000));

    ASSERT_TRUE(p->click("change-server"));
    ASSERT_TRUE(p->shown("server-list"));
    EXPECT_FALSE(p->shown("homeserver-box"));
    for (const char* host : {"server-matrix.org", "server-envs.net", "server-converser.eu", "server-tchncs.de",
                             "server-http://localhost:8008"})
        EXPECT_TRUE(p->shown(host)) << host;
    ASSERT_TRUE(p->shown(QString::fromStdString("server-" + not_matrix)));
    EXPECT_EQ(p->find(QString::fromStdString("server-" + not_matrix))->property("description").toString(),
              "Ваш сервер");
    // The selected server is not listed, so no row carries the mark.
    EXPECT_EQ(p->find("server-matrix.org")->property("selected").toBool(), false);

    // A server that does not answer.
    ASSERT_TRUE(kivo::test::wait_until([&] { return p->input("server-input")->hasActiveFocus(); }, 2000));
    p->type("127.0.0.1:1");
    p->key(Qt::Key_Return);
    ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("check-error"); }, 15000));
    EXPECT_EQ(p->text("check-error"), "По адресу 127.0.0.1:1 не найден сервер Matrix");
    EXPECT_EQ(p->find("server-input")->property("error").toBool(), true);
    p->shoot("signin-server-step");

    // A server name with prefixes and slashes, found through its .well-known over https.
    const QString name = QStringLiteral("localhost:%1").arg(tls.base_url().port());
    p->input("server-input")->setProperty("text", "");
    p->type(QStringLiteral("  https://https://") + name + "/ ");
    EXPECT_FALSE(p->shown("check-error"));  // editing clears it
    ASSERT_TRUE(p->click("check"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("homeserver-box"); }, 15000));
    EXPECT_EQ(p->text("selected-server"), name);
    ASSERT_TRUE(kivo::test::wait_until([&] { return p->text("server-status") == "Вход по паролю"; }, 15000));
    const auto& extra = p->prefs().get().extra_servers;
    EXPECT_EQ(std::count(extra.begin(), extra.end(), name.toStdString()), 1);
    EXPECT_EQ(p->prefs().get().last_server, name.toStdString());
    ASSERT_TRUE(kivo::test::wait_until([&] { return p->input("username")->hasActiveFocus(); }, 2000));

    ASSERT_TRUE(p->click("change-server"));
    ASSERT_TRUE(p->shown("server-" + name));
    EXPECT_EQ(p->find("server-" + name)->property("selected").toBool(), true);

    // A listed address that is no Matrix server.
    ASSERT_TRUE(p->click(QString::fromStdString("server-" + not_matrix)));
    ASSERT_TRUE(kivo::test::wait_until([&] { return p->text("server-status") == "Сервер недоступен"; }, 15000));
    EXPECT_EQ(p->find("server-status")->property("color").value<QColor>(),
              p->find("form-error")->property("color").value<QColor>());
    EXPECT_EQ(p->prefs().get().last_server, name.toStdString());  // only an answering server is remembered

    // Enter while the types load does nothing; the browser button is not offered.
    EXPECT_FALSE(p->shown("sso"));
}

TEST_F(SignInView, AServerThatDropsTheTokenSendsThePersonBackToSignIn) {
    remember_server(server_.base_url_string());
    auto p = start();
    ASSERT_TRUE(kivo::test::wait_until([&] { return p->text("server-status") == "Вход по паролю"; }, 10000));
    ASSERT_TRUE(kivo::test::wait_until([&] { return p->input("username")->hasActiveFocus(); }, 2000));
    p->type("alice");
    p->key(Qt::Key_Tab);
    p->type(kPassword);
    p->key(Qt::Key_Return);
    ASSERT_TRUE(kivo::test::wait_until(
        [&] { return p->view().main_view() && p->view().main_view()->sync_status() == 1; }, 15000));

    auto devices = server_.request("GET", "/_matrix/client/v3/devices", nullptr,
                                   server_.login("alice", kPassword).access_token);
    for (const auto& d : devices.body["devices"])
        server_.request("POST", "/_test/invalidate_token",
                        {{"user_id", server_.user_id("alice")}, {"device_id", d["device_id"]}});
    auto other = server_.login("alice", kPassword);  // a fresh device whose event wakes the long-poll
    server_.request("POST", "/_matrix/client/v3/createRoom", {{"name", "wake"}}, other.access_token);

    ASSERT_TRUE(kivo::test::wait_until([&] { return p->shown("login-view"); }, 20000));
    EXPECT_TRUE(p->text("login-notice-text").startsWith("Сервер завершил сессию: "))
        << p->text("login-notice-text").toStdString();
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "session.json"));
}

TEST_F(SignInView, TheKeyboardReachesEveryControlAndEscapeLeavesTheServerStep) {
    remember_server(server_.base_url_string());
    auto p = start();
    ASSERT_TRUE(QTest::qWaitForWindowActive(p->window()));  // shortcuts reach only the active window
    ASSERT_TRUE(kivo::test::wait_until([&] { return p->text("server-status") == "Вход по паролю"; }, 10000));
    ASSERT_TRUE(kivo::test::wait_until([&] { return p->input("username")->hasActiveFocus(); }, 2000));
    // The form: every control in reading order, round again; the window buttons are no stops.
    EXPECT_EQ(p->tab_names(4), (std::vector<QString>{"password", "login", "change-server", "username"}));
    EXPECT_EQ(p->tab_names(1, true), (std::vector<QString>{"change-server"}));
    EXPECT_FALSE(p->shown("server-list"));
    p->key(Qt::Key_Space);  // presses "Изменить"
    ASSERT_TRUE(p->shown("server-list"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return p->input("server-input")->hasActiveFocus(); }, 2000));

    // The server step: the input, its button, back, then the listed servers.
    EXPECT_EQ(p->tab_names(8),
              (std::vector<QString>{"check", "back", "server-matrix.org", "server-envs.net", "server-converser.eu",
                                    "server-tchncs.de", "server-http://localhost:8008", "server-input"}));
    // Escape goes back to the form, whose first field has the keyboard again.
    p->key(Qt::Key_Escape);
    EXPECT_FALSE(p->shown("server-list"));
    EXPECT_TRUE(p->shown("homeserver-box"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return p->input("username")->hasActiveFocus(); }, 2000));
    // On the form Escape leaves everything as it is.
    p->key(Qt::Key_Escape);
    EXPECT_TRUE(p->shown("password-block"));
    EXPECT_EQ(p->text("selected-server").toStdString(), server_.base_url_string());

    // Enter presses the focused back button, as a click does.
    ASSERT_TRUE(p->click("change-server"));
    ASSERT_TRUE(p->shown("server-list"));
    p->find("back")->forceActiveFocus();
    p->key(Qt::Key_Return);
    EXPECT_FALSE(p->shown("server-list"));
}
