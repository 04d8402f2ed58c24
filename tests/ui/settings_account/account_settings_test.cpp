// The profile and security sections offscreen over a real session: alice is signed in against
// tools/homeserver, and what each action did is read back from the server.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/signed_in_test.h"
#include "support/temp_dir.h"
#include "support/view_harness.h"
#include "ui/settings/account/account_settings.h"

// Links the statically built QML module into this executable. Nothing else here names its plugin
// class, so the linker could otherwise leave it out.
Q_IMPORT_QML_PLUGIN(Kivo_Ui_Settings_AccountPlugin)

using kivo::ui::account_settings::AccountHooks;
using kivo::ui::account_settings::AccountSettings;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// The lambda runs before main(), so the environment is in place before a test signs in. The
// directory is static because the variable keeps pointing at its path until the process ends. The
// value itself carries no meaning.
const bool kPrivateKeys = [] {
    static TempDir config;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    setenv("KIVO_KEYRING", "file", 1);
    return true;
}();

// Runs one section's QML over a real controller. A test calls make() for the controller, then
// show() for a view bound to it, acts through either, and checks the view, the recorded hook calls
// and the server's own answers. The order matters: show() passes the controller's raw pointer to
// QML.
class AccountSettingsTest : public kivo::test::SignedInTest {
protected:
    // The view is dropped before the controller it is bound to, and both before the base class
    // ends the session they use.
    void TearDown() override {
        ui_.reset();
        controller_.reset();
        SignedInTest::TearDown();
    }
    // Replaces any earlier controller, which is destroyed in the assignment. A test that calls
    // this a second time must reset ui_ first, or the old view would be left bound to a deleted
    // object.
    AccountSettings* make(std::optional<std::string> name = std::nullopt, bool verified = false) {
        AccountHooks hooks;
        // The keeper belongs to the fixture and so outlives a controller that a test destroys
        // early.
        hooks.keeper = &keeper_;
        hooks.name_saved = [this](std::string n) { names_.push_back(std::move(n)); };
        hooks.avatar_saved = [this](std::optional<std::string> a) { avatars_.push_back(std::move(a)); };
        // Records the address and reports success without starting a browser, so a test can also
        // prove that nothing was opened.
        hooks.open_url = [this](const std::string& url) {
            opened_.push_back(url);
            return true;
        };
        controller_ = std::make_unique<AccountSettings>(rt(), session_, std::move(hooks), std::move(name), std::nullopt,
                                                        verified);
        // Both delays are set to 300 ms, far below the time limits of the waits in these tests.
        controller_->set_delays(300ms, 300ms);
        return controller_.get();
    }
    void show(const char* file) {
        ui_ = std::make_unique<kivo::test::ViewHarness>(QSize{720, 900});
        ASSERT_TRUE(ui_->load(QUrl(QString("qrc:/Kivo/Ui/Settings/Account/") + file),
                              {{"controller", QVariant::fromValue(controller_.get())}}))
            << ui_->error().toStdString();
        ASSERT_TRUE(ui_->show());
    }
    // Makes the next "count" requests that match the rule fail with the given status; later ones
    // go through again. A failed ASSERT leaves only this helper, not the calling test.
    void inject(const json& rule) { ASSERT_EQ(server_.request("POST", "/_test/fail", rule).status, 200); }
    // Asks the server directly, past the client and its caches. A profile without a display name
    // gives an empty string.
    std::string server_name() {
        auto got = server_.request("GET", "/_matrix/client/v3/profile/" + kivo::test::encode_segment(alice_));
        return got.body.value("displayname", "");
    }
    // Selects all and deletes first, so the new text replaces the field's contents instead of
    // being added to them.
    void type_into(const QString& name, const QString& text) {
        ASSERT_TRUE(ui_->click(name));
        ui_->key(Qt::Key_A, Qt::ControlModifier);
        ui_->key(Qt::Key_Backspace);
        ui_->type(text);
    }
    // Keeps the Qt event loop running while it polls, which the controller's asynchronous results
    // need in order to arrive. Returns false when the time is up.
    bool wait(const std::function<bool()>& done, int ms = 15000) { return QTest::qWaitFor(done, ms); }
    std::string own_device() const { return client_->session()->device_id.str(); }

    QObject keeper_;
    std::unique_ptr<AccountSettings> controller_;
    std::unique_ptr<kivo::test::ViewHarness> ui_;
    // Filled by the hooks in call order, so an empty list means that no save has been reported
    // yet.
    std::vector<std::string> names_;
    std::vector<std::optional<std::string>> avatars_;
    std::vector<std::string> opened_;
};

TEST_F(AccountSettingsTest, AFailedNameSaveIsShownAndRetriedAndTheSavedNameWaitsForTheServer) {
    make("Алиса");
    show("ProfileSection.qml");
    EXPECT_EQ(ui_->text("settings-shown-name"), "Алиса");
    ui_->shoot("settings-profile");
    // Spaces alone count as no name in the heading, which falls back to the placeholder.
    type_into("settings-name", "   ");
    EXPECT_EQ(ui_->text("settings-shown-name"), "Без имени");
    // One failure only: the save by Return meets the 403, and the retry further down reaches the
    // server.
    inject({{"method", "PUT"},
            {"path_prefix", "/_matrix/client/v3/profile/"},
            {"count", 1},
            {"status", 403},
            {"errcode", "M_FORBIDDEN"},
            {"error", "нельзя"}});
    type_into("settings-name", "  Боб  ");
    EXPECT_EQ(ui_->text("settings-shown-name"), "  Боб  ") << "the name follows the input as typed";
    ui_->key(Qt::Key_Return);
    ASSERT_TRUE(wait([&] { return ui_->shown("settings-status"); }));
    EXPECT_TRUE(ui_->text("settings-status").startsWith("Имя не сохранилось: "))
        << ui_->text("settings-status").toStdString();
    // The controller holds two names at this point: the typed one, which the heading shows, and
    // the saved one, which moves only after the server accepts.
    EXPECT_EQ(controller_->saved_name(), "Алиса") << "the server did not take the new name";
    EXPECT_TRUE(names_.empty());
    EXPECT_NE(server_name(), "Боб");

    ASSERT_TRUE(ui_->click("name-retry"));
    ASSERT_TRUE(wait([&] { return !names_.empty(); }));
    // The input was typed with two spaces on either side. They are trimmed for the save, so the
    // hook, the server and saved_name() all have the bare name.
    EXPECT_EQ(names_, std::vector<std::string>{"Боб"});
    EXPECT_EQ(server_name(), "Боб");
    EXPECT_EQ(controller_->saved_name(), "Боб");
    EXPECT_FALSE(ui_->shown("settings-status"));
    // The same name again sends nothing.
    controller_->save_display_name();
    // There is no event to wait for when nothing should happen, so this gives a wrongly sent
    // request time to reach the hook.
    QTest::qWait(200);
    EXPECT_EQ(names_.size(), 1u);
}

TEST_F(AccountSettingsTest, AnAvatarUploadFinishesWhenTheDialogClosedMeanwhile) {
    TempDir files;
    const QString picture = QString::fromStdString((files.path() / "me.png").string());
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(picture));
    // Holds the upload back for 700 ms, so that it is still under way when the view and the
    // controller are destroyed below.
    ASSERT_EQ(
        server_
            .request("POST", "/_test/delay", {{"path_prefix", "/_matrix/media/v3/upload"}, {"count", 1}, {"ms", 700}})
            .status,
        200);
    make();
    show("ProfileSection.qml");
    // Called directly, in place of a file chooser. The label and the faded avatar are checked
    // without waiting, so the uploading state has to be set before this call returns.
    controller_->start_avatar_upload(QUrl::fromLocalFile(picture));
    EXPECT_NE(ui_->find_by_text("Загружаем…", ui_->find("avatar-upload")), nullptr);
    EXPECT_DOUBLE_EQ(ui_->find("settings-avatar")->opacity(), 0.55);
    // The dialog closes during the upload.
    ui_.reset();
    controller_.reset();
    // The controller no longer exists here, so the hook must be reached without it. It captures
    // the fixture, which is still alive.
    ASSERT_TRUE(wait([&] { return !avatars_.empty(); }));
    ASSERT_TRUE(avatars_[0].has_value());
    EXPECT_TRUE(avatars_[0]->starts_with("mxc://"));
    // The upload alone does not change the profile. This shows that the second step, storing the
    // new address as the avatar, was finished too.
    auto profile = server_.request("GET", "/_matrix/client/v3/profile/" + kivo::test::encode_segment(alice_));
    EXPECT_EQ(profile.body.value("avatar_url", ""), *avatars_[0]);
}

TEST_F(AccountSettingsTest, AnAvatarThatCannotBeUsedIsReported) {
    TempDir files;
    const std::string text = (files.path() / "notes.png").string();
    std::FILE* f = std::fopen(text.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a picture", f);
    std::fclose(f);
    // Three ways to fail: a file whose name says PNG but whose contents are text, a path that does
    // not exist, and an address that is not a local file.
    const std::vector<QUrl> cases = {QUrl::fromLocalFile(QString::fromStdString(text)),
                                     QUrl::fromLocalFile(QString::fromStdString((files.path() / "gone.png").string())),
                                     QUrl("https://example.org/a.png")};
    make();
    show("ProfileSection.qml");
    for (const auto& url : cases) {
        SCOPED_TRACE(url.toString().toStdString());
        controller_->start_avatar_upload(url);
        ASSERT_TRUE(wait([&] { return !controller_->avatar_uploading(); }));
        EXPECT_TRUE(ui_->text("settings-status").startsWith("Не удалось обновить аватар: "))
            << ui_->text("settings-status").toStdString();
    }
    // No failure may reach the hook, and since no avatar was set there is still nothing to remove.
    EXPECT_TRUE(avatars_.empty());
    EXPECT_FALSE(ui_->shown("avatar-remove"));
}

TEST_F(AccountSettingsTest, TheDevicesListAndSigningAnotherSessionOutWithThePassword) {
    make();
    show("SecuritySection.qml");
    ASSERT_TRUE(wait([&] { return ui_->text("devices-title") == "Устройства · 3"; }))
        << ui_->text("devices-title").toStdString();
    // The session to be signed out is a second login of the same account. Its device id is the
    // suffix of every element name in its row.
    const std::string other = alice2_.device_id;
    const QString row = QString::fromStdString(other);
    // This device first, with its chip and without a sign-out link. Its first sign-in set up
    // cross-signing, so the others' trust is looked up: the other logins never uploaded keys.
    auto rows = ui_->find_all("device-name-");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]->objectName(), QString::fromStdString("device-name-" + own_device()));
    EXPECT_TRUE(ui_->shown("device-current"));
    EXPECT_FALSE(ui_->shown(QString::fromStdString("device-out-" + own_device())));
    EXPECT_EQ(ui_->text(QString::fromStdString("device-status-" + own_device())), "Подтверждено");
    EXPECT_EQ(ui_->text("device-status-" + row), "Без шифрования");
    EXPECT_FALSE(ui_->shown("devices-unknown-note")) << "no device is of unknown trust";
    EXPECT_TRUE(ui_->shown("sec-verify"));
    ui_->shoot("settings-security");

    ASSERT_TRUE(ui_->click("device-out-" + row));
    EXPECT_FALSE(ui_->shown("device-out-" + row));
    EXPECT_TRUE(ui_->text("removal-title").startsWith("Выйти на «"));
    // The first request carries no password. The server answers by asking for authentication,
    // which is a normal step, so the password field appears without an error.
    ASSERT_TRUE(ui_->click("removal-go"));
    ASSERT_TRUE(wait([&] { return ui_->shown("removal-password"); }));
    EXPECT_FALSE(ui_->shown("removal-error"));

    // A wrong password leaves the panel open for another try, with the field emptied.
    type_into("removal-password", "nope");
    ui_->key(Qt::Key_Return);
    ASSERT_TRUE(wait([&] { return ui_->shown("removal-error"); }));
    EXPECT_EQ(ui_->text("removal-error"), "Неверный пароль");
    ui_->shoot("settings-device-password");
    EXPECT_EQ(ui_->text("removal-password"), "") << "the typed password is not kept";

    type_into("removal-password", kPassword);
    ui_->key(Qt::Key_Return);
    // The row disappears only after the server has accepted the password; the title's count falls
    // from 3 to 2 with it.
    ASSERT_TRUE(wait([&] { return !ui_->shown("device-name-" + row); }));
    EXPECT_EQ(ui_->text("devices-title"), "Устройства · 2");
    EXPECT_EQ(ui_->text("devices-notice"), "Сессия завершена");
    EXPECT_FALSE(ui_->shown("removal-panel"));
    // Proof from the server's side: the other session's access token is no longer accepted.
    EXPECT_EQ(server_.request("GET", "/_matrix/client/v3/account/whoami", nullptr, alice2_.access_token).status, 401);
    // The notice goes away by itself, with no further input.
    EXPECT_TRUE(ui_->wait_gone("devices-notice", 5000));
}

TEST_F(AccountSettingsTest, SingleSignOnOnlyWaitsForTheBrowserPageAndNeverOpensPlainHttp) {
    // Offers single sign-on as the only flow, so a password cannot complete the removal.
    ASSERT_EQ(
        server_.request("POST", "/_test/flags", {{"uia_flows", json::array({json::array({"m.login.sso"})})}}).status,
        200);
    make();
    show("SecuritySection.qml");
    const QString row = QString::fromStdString(alice2_.device_id);
    ASSERT_TRUE(wait([&] { return ui_->shown("device-out-" + row); }));
    ASSERT_TRUE(ui_->click("device-out-" + row));
    ASSERT_TRUE(ui_->click("removal-go"));
    ASSERT_TRUE(wait([&] { return controller_->removal_stage() == AccountSettings::RemovalStage::Browser; }));
    EXPECT_EQ(ui_->text("removal-title"),
              "Подтвердите выход на странице, открытой в браузере, затем нажмите «Готово».");
    EXPECT_NE(ui_->find_by_text("Готово", ui_->find("removal-go")), nullptr);
    EXPECT_FALSE(ui_->shown("removal-password"));
    // The message is evaluated only when the check fails, and then the list has an element for
    // front() to return.
    EXPECT_TRUE(opened_.empty()) << "the homeserver is plain http here: " << opened_.front();

    // Pressed before anything was confirmed: the request is repeated, the server still refuses,
    // and the panel stays with an explanation.
    ASSERT_TRUE(ui_->click("removal-go"));
    ASSERT_TRUE(wait([&] { return ui_->shown("removal-error"); }));
    EXPECT_EQ(ui_->text("removal-error"), "Сервер ещё не получил подтверждение из браузера");
    // The user confirms on the page, then presses "Готово" again.
    const QUrl page(QString::fromStdString(controller_->removal_page()));
    EXPECT_EQ(page.path(), "/_matrix/client/v3/auth/m.login.sso/fallback/web");
    // The session id ties the confirmation to the pending removal. It is decoded here and encoded
    // again for the form below.
    const QString ui_session = QUrlQuery(page).queryItemValue("session", QUrl::FullyDecoded);
    ASSERT_FALSE(ui_session.isEmpty());
    // Plays the user's part in the browser by submitting the fallback page's form for that
    // session.
    ASSERT_EQ(server_
                  .request_raw("POST", page.path().toStdString(), "session=" + QUrl::toPercentEncoding(ui_session),
                               "application/x-www-form-urlencoded")
                  .status,
              200);
    ASSERT_TRUE(ui_->click("removal-go"));
    ASSERT_TRUE(wait([&] { return !ui_->shown("device-name-" + row); }));
    EXPECT_EQ(ui_->text("devices-notice"), "Сессия завершена");
    EXPECT_TRUE(opened_.empty()) << "the page is not opened a second time either";
}

TEST_F(AccountSettingsTest, TheBackupRowFollowsTheBackupNotTheDevicesVerification) {
    // The first sign-in of the account made a backup whose key this device holds.
    make(std::nullopt, true);
    show("SecuritySection.qml");
    // Checking is the state until the server's answer has been handled; reading backup() earlier
    // would race with it.
    ASSERT_TRUE(wait([&] { return controller_->backup() != AccountSettings::Backup::Checking; }));
    EXPECT_EQ(controller_->backup(), AccountSettings::Backup::Active);
    EXPECT_EQ(ui_->text("sec-backup-text"), "Ключи сообщений восстанавливаются из резервной копии");

    // Removed elsewhere.
    auto current = server_.request("GET", "/_matrix/client/v3/room_keys/version", nullptr, alice2_.access_token);
    ASSERT_EQ(current.status, 200);
    // Deleting needs the version the server gave this backup, so it is read first. The other
    // login's token is used, so this device's client has no part in the removal.
    const std::string removed = current.body.value("version", "");
    ASSERT_EQ(
        server_.request("DELETE", "/_matrix/client/v3/room_keys/version/" + removed, nullptr, alice2_.access_token)
            .status,
        200);
    // The view goes first because make() destroys the controller it is bound to. The new
    // controller then looks the backup up afresh.
    ui_.reset();
    make(std::nullopt, true);
    show("SecuritySection.qml");
    ASSERT_TRUE(wait([&] { return controller_->backup() != AccountSettings::Backup::Checking; }));
    EXPECT_EQ(controller_->backup(), AccountSettings::Backup::Missing);
    EXPECT_EQ(ui_->text("sec-backup-text"), "Резервной копии ключей на сервере нет");
    EXPECT_EQ(ui_->text("sec-cross-signing-text"), "Это устройство подтверждено, ваши сессии доверяют друг другу");
    // A missing backup does not bring the verify button back, since this device is still verified.
    EXPECT_FALSE(ui_->shown("sec-verify"));

    // A backup made elsewhere whose key this device does not hold.
    json version{{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                 {"auth_data", {{"public_key", "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo"}}}};
    auto made = server_.request("POST", "/_matrix/client/v3/room_keys/version", version, alice2_.access_token);
    // The version is created with a public key alone, so the server has a backup again but this
    // device has no matching private key.
    ASSERT_EQ(made.status, 200) << made.raw.toStdString();
    ui_.reset();
    make(std::nullopt, true);
    show("SecuritySection.qml");
    ASSERT_TRUE(wait([&] { return controller_->backup() != AccountSettings::Backup::Checking; }));
    EXPECT_EQ(controller_->backup(), AccountSettings::Backup::NeedsKey);
    EXPECT_EQ(ui_->text("sec-backup-text"), "Введите ключ восстановления, чтобы получить старые ключи");

    // The server cannot be asked: said so, not guessed from the verification.
    // Enough failures for the encryption's own backup checks as well.
    inject({{"method", "GET"},
            {"path_prefix", "/_matrix/client/v3/room_keys/version"},
            {"count", 20},
            {"status", 403},
            {"errcode", "M_FORBIDDEN"}});
    ui_.reset();
    make(std::nullopt, true);
    show("SecuritySection.qml");
    ASSERT_TRUE(wait([&] { return controller_->backup() != AccountSettings::Backup::Checking; }));
    EXPECT_EQ(controller_->backup(), AccountSettings::Backup::Unknown);
}

TEST_F(AccountSettingsTest, AFailedFirstLoadIsShownAndAFailedRefreshKeepsTheRows) {
    // Fails only the first load, so the click on refresh below succeeds and brings in the three
    // devices.
    inject({{"method", "GET"},
            {"path_prefix", "/_matrix/client/v3/devices"},
            {"count", 1},
            {"status", 403},
            {"errcode", "M_FORBIDDEN"}});
    make();
    show("SecuritySection.qml");
    ASSERT_TRUE(wait([&] { return ui_->shown("devices-failed"); }));
    // Without a successful load there is no number to show, so the title has no count.
    EXPECT_EQ(ui_->text("devices-title"), "Устройства");
    ASSERT_TRUE(ui_->click("devices-refresh"));
    ASSERT_TRUE(wait([&] { return ui_->text("devices-title") == "Устройства · 3"; }));
    EXPECT_FALSE(ui_->shown("devices-failed"));
    // The first rule is used up by now; this one makes the next refresh fail while rows are
    // already on screen.
    inject({{"method", "GET"},
            {"path_prefix", "/_matrix/client/v3/devices"},
            {"count", 1},
            {"status", 403},
            {"errcode", "M_FORBIDDEN"}});
    ASSERT_TRUE(ui_->click("devices-refresh"));
    ASSERT_TRUE(wait([&] { return ui_->shown("devices-refresh"); }));
    // The three rows come from the last successful load. The failure text is kept for the case
    // where there is nothing to list.
    EXPECT_EQ(ui_->find_all("device-name-").size(), 3u);
    EXPECT_FALSE(ui_->shown("devices-failed"));
}

TEST_F(AccountSettingsTest, TheSignOutConfirmationAndTheSecurityButtonsOnlyAskTheMainView) {
    make();
    // The spies are attached before a view exists, so they count every emission in the test.
    // Nothing is connected that would really sign out.
    QSignalSpy sign_out(controller_.get(), &AccountSettings::signOut);
    QSignalSpy verify(controller_.get(), &AccountSettings::verifyRequested);
    QSignalSpy key(controller_.get(), &AccountSettings::recoveryKeyRequested);
    show("SignOutConfirm.qml");
    EXPECT_FALSE(ui_->shown("logout-confirm"));
    controller_->open_sign_out_confirm();
    ASSERT_TRUE(ui_->wait_shown("logout-confirm"));
    // True means that Escape closed something. The second call finds nothing open and returns
    // false.
    EXPECT_TRUE(controller_->escape());
    EXPECT_FALSE(ui_->shown("logout-confirm"));
    EXPECT_FALSE(controller_->escape()) << "nothing else was open";
    controller_->open_sign_out_confirm();
    ASSERT_TRUE(ui_->wait_shown("logout-cancel"));
    ASSERT_TRUE(ui_->click("logout-cancel"));
    EXPECT_FALSE(controller_->sign_out_confirm_open());
    controller_->open_sign_out_confirm();
    ASSERT_TRUE(ui_->wait_shown("logout-confirm"));
    ASSERT_TRUE(ui_->click("logout-confirm"));
    // The confirmation was opened three times but accepted once: neither Escape nor the cancel
    // button may emit the signal.
    EXPECT_EQ(sign_out.size(), 1);

    // A second view over the same controller takes the place of the first, so the spies keep
    // counting. make() left the session unverified, which is why the verify button is there to
    // click.
    show("SecuritySection.qml");
    ASSERT_TRUE(ui_->click("sec-verify"));
    ASSERT_TRUE(ui_->click("sec-key"));
    EXPECT_EQ(verify.size(), 1);
    EXPECT_EQ(key.size(), 1);
}

}  // namespace
