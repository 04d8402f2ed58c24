// The security dialog's screens in real QML offscreen: each phase draws its texts and controls,
// the keyboard reaches every control, Escape closes the card, and each screen is shot in both
// themes when screenshots are asked for.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>

#include "core/runtime.h"
#include "fake_ops.h"
#include "support/view_harness.h"
#include "ui/security/security_view.h"

// Refers to the statically linked QML module so that its types are registered; without it the
// dialog could not be loaded from QML.
Q_IMPORT_QML_PLUGIN(Kivo_Ui_SecurityPlugin)

namespace security_test {
namespace {

using kivo::security::SecurityUpdate;
using kivo::ui::security_view::SecurityView;
using Kind = SecurityUpdate::Kind;

// The default flow id is shared, so successive updates in a test belong to one verification.
// Updates outside any verification pass an empty id.
SecurityUpdate make_update(Kind kind, std::string flow = "f1") {
    SecurityUpdate u;
    u.kind = kind;
    u.flow_id = std::move(flow);
    return u;
}

class SecurityScreens : public ::testing::Test {
protected:
    // Builds the view with a fake backend and draws it. The sender is kept in tx_ so that the
    // update channel stays open, although tests hand updates to apply_update() directly and need
    // no event loop for them. The long user id puts the layout to the test.
    void open(bool onboarding = false) {
        auto [tx, rx] = kivo::make_channel<SecurityUpdate>();
        tx_ = tx;
        view_ = std::make_unique<SecurityView>(owner_.handle(), ops_, std::move(rx),
                                               QStringLiteral("@alice:очень-длинное-имя-сервера.example.org"),
                                               onboarding);
        ASSERT_TRUE(harness_.load(QUrl(QStringLiteral("qrc:/Kivo/Ui/Security/SecurityDialog.qml")),
                                  {{"view", QVariant::fromValue(view_.get())}}))
            << harness_.error().toStdString();
        // A fixed size set before showing, so layout and screenshots don't depend on a default.
        harness_.root()->setProperty("width", 1280);
        harness_.root()->setProperty("height", 820);
        ASSERT_TRUE(harness_.show());
    }
    // Puts the view where another device asks to be verified. The device id is what
    // "request-device-id" draws.
    void incoming() {
        auto u = make_update(Kind::RequestReceived);
        u.device_name = "Телефон";
        u.device_id = "PHONEID";
        view_->apply_update(u);
    }
    // Goes through the request and its acceptance first, as the emoji belong to a running
    // verification. The acceptance is never answered by the fake, so the update alone moves the
    // view on. Seven pairs give the items "emoji-0" to "emoji-6".
    void emoji() {
        incoming();
        view_->accept_request();
        auto u = make_update(Kind::SasEmojis);
        const std::pair<const char*, const char*> shown[] = {{"🐶", "Собака"}, {"🐱", "Кошка"},       {"🦁", "Лев"},
                                                             {"🐴", "Лошадь"}, {"🦄", "Единорог"}, {"🐷", "Свинья"},
                                                             {"🐘", "Слон"}};
        for (const auto& [emoji, name] : shown) u.emojis.emplace_back(emoji, name);
        view_->apply_update(u);
    }

    // Members are destroyed in reverse order, so the harness with its QML goes before the view it
    // draws, and the view before the runtime it was given.
    kivo::RuntimeOwner owner_;
    std::shared_ptr<FakeOps> ops_ = std::make_shared<FakeOps>();
    kivo::Sender<SecurityUpdate> tx_;
    std::unique_ptr<SecurityView> view_;
    kivo::test::ViewHarness harness_;
};

TEST_F(SecurityScreens, EachPhaseDrawsItsScreen) {
    open();
    struct Case {
        const char* shot;
        std::function<void()> to;
        QString title;
        std::vector<QString> controls;
    };
    // The cases share one view and run in order, most of them continuing from the phase before:
    // "preparing" accepts the request that "incoming" made, and "waiting" answers the numbers of
    // "decimals". Those that need a fresh start call cancel_flow() first. Moving a case can
    // therefore break the ones after it.
    const std::vector<Case> cases = {
        {"security-choice", [&] { view_->open(); }, "Подтвердите это устройство", {"by-device", "by-key", "later"}},
        {"security-key",
         [&] { view_->show_key_entry(); },
         "Ключ восстановления",
         {"key-back", "key-input", "key-show", "key-file", "key-submit"}},
        {"security-request-sent",
         [&] {
             view_->open();
             // No answer is sent through request_tx, so the operation stays suspended and the
             // screen stays at "sent".
             view_->request_verification();
         },
         "Запрос отправлен",
         {"req-back", "req-key"}},
        {"security-incoming",
         [&] {
             view_->cancel_flow();
             incoming();
         },
         "Подтвердить новый вход?",
         {"decline", "accept", "request-device-id"}},
        {"security-preparing", [&] { view_->accept_request(); }, "Подключаемся…", {"waiting-text"}},
        {"security-emoji",
         [&] {
             view_->cancel_flow();
             emoji();
         },
         "Сравните эмодзи",
         {"emoji-back", "emoji-0", "emoji-6", "mismatch", "match"}},
        {"security-decimals",
         [&] {
             // Carries the same flow id as the emoji, so it replaces their screen within the
             // running verification.
             auto u = make_update(Kind::SasDecimals);
             u.decimals = {1024, 7, 9191};
             view_->apply_update(u);
         },
         "Сравните числа",
         {"sas-numbers", "mismatch", "match"}},
        {"security-waiting", [&] { view_->answer_sas(true); }, "Почти готово", {"waiting-text"}},
        {"security-done",
         [&] { view_->apply_update(make_update(Kind::VerificationDone)); },
         "Устройство подтверждено",
         {"done"}},
        {"security-failed",
         [&] {
             view_->cancel_flow();
             incoming();
             auto u = make_update(Kind::VerificationFailed);
             u.text = "Символы не совпали";
             view_->apply_update(u);
         },
         "Подтверждение отменено",
         {"failed-key", "failed-retry"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shot);
        c.to();
        ASSERT_TRUE(harness_.wait_shown("security-card"));
        for (const auto& name : c.controls) EXPECT_TRUE(harness_.wait_shown(name, 5000)) << name.toStdString();
        EXPECT_TRUE(harness_.find_by_text(c.title)) << c.title.toStdString();
        if (c.title == "Сравните числа") {
            // Numbers are joined by two spaces and not padded: 7 stays "7".
            EXPECT_EQ(harness_.text("sas-numbers"), "1024  7  9191");
        }
        harness_.shoot(c.shot);
    }
}

TEST_F(SecurityScreens, KeyEntryMasksAndTheKeyboardReachesEveryControl) {
    open();
    view_->open_key_entry();
    ASSERT_TRUE(harness_.wait_shown("key-input"));
    // The field has the focus as soon as the screen opens, so a key can be typed without a click.
    EXPECT_EQ(harness_.focused_name(), "key-input");
    auto* input = harness_.find("key-input");
    EXPECT_EQ(input->property("echoMode").toInt(), 2);  // TextInput.Password
    EXPECT_EQ(harness_.text("key-note"), "48 символов, группы по 4. Регистр важен, пробелы не важны.");
    // An empty field can't be submitted. Some text is enough to enable the button: the eight
    // letters typed below do it, although the note speaks of 48, so the length isn't checked at
    // this point.
    EXPECT_FALSE(harness_.find("key-submit")->isEnabled());
    harness_.type("EsTc abcd");
    EXPECT_EQ(view_->key_text(), "EsTc abcd");
    EXPECT_TRUE(harness_.find("key-submit")->isEnabled());
    // Starts from the input, so the back button comes last, after the focus has passed the other
    // controls.
    const auto names = harness_.tab_names(4);
    EXPECT_EQ(names, (std::vector<QString>{"key-show", "key-file", "key-submit", "key-back"}));
    harness_.click("key-show");
    EXPECT_EQ(input->property("echoMode").toInt(), 0);
    // Enter in the input submits.
    input->forceActiveFocus();
    // The input was focused again just before, because tabbing and the click on "key-show" had
    // moved the focus away and Enter would have gone to another control.
    harness_.key(Qt::Key_Return);
    // The key is passed on as typed, with its space.
    ASSERT_EQ(ops_->keys, std::vector<std::string>{"EsTc abcd"});
    // The fake hasn't answered, so the button keeps its progress text.
    EXPECT_EQ(harness_.text("key-submit"), "Проверяем…");
}

TEST_F(SecurityScreens, ChoiceByKeyboardAndEscapeCloses) {
    open();
    view_->open();
    ASSERT_TRUE(harness_.wait_shown("by-device"));
    EXPECT_EQ(harness_.text("later"), "Позже");
    const auto names = harness_.tab_names(3);
    EXPECT_EQ(names, (std::vector<QString>{"by-device", "by-key", "later"}));
    harness_.key(Qt::Key_Escape);
    EXPECT_TRUE(harness_.wait_gone("security-card"));
    EXPECT_EQ(view_->mode(), SecurityView::Mode::Closed);
}

TEST_F(SecurityScreens, OnboardingPageShowsStepsAndSkipConfirmation) {
    // Onboarding draws a full page in place of the card, and starts with a loading text until the
    // state of this device is known.
    open(true);
    ASSERT_TRUE(harness_.wait_shown("security-page"));
    EXPECT_TRUE(harness_.find_by_text("Проверяем устройство…"));
    EXPECT_EQ(harness_.text("step-1-subtitle"), "@alice:очень-длинное-имя-сервера.example.org");
    harness_.shoot("security-onboarding-loading");
    auto u = make_update(Kind::OwnDeviceState, "");
    // This update ends the loading and brings up the choice.
    u.state = 2;
    view_->apply_update(u);
    ASSERT_TRUE(harness_.wait_shown("by-device"));
    // The same control as on the card, with another label: here it leads to a confirmation and
    // doesn't close at once.
    EXPECT_EQ(harness_.text("later"), "Пропустить");
    harness_.shoot("security-onboarding-choice");
    harness_.click("later");
    ASSERT_TRUE(harness_.wait_shown("skip-anyway"));
    harness_.shoot("security-onboarding-skip");
    harness_.key(Qt::Key_Escape);  // no key listener on the page
    // Escape closes the card but must not get round the confirmation here; only "skip-anyway"
    // leaves the page.
    EXPECT_EQ(view_->mode(), SecurityView::Mode::Onboarding);
    harness_.click("skip-anyway");
    EXPECT_TRUE(harness_.wait_gone("security-page"));
}

// A first sign-in's recovery key: drawn with copying, saving and the "kept" switch, and the
// dialog stays until the switch is on and "Готово" pressed.
TEST_F(SecurityScreens, NewRecoveryKeyScreenUntilKept) {
    open(true);
    auto u = make_update(Kind::RecoveryKeyCreated, "");
    u.recovery_key = mx::SecretString("EsTc abcd 1234 EFGH ijkm 5678 NPQR stuv 9ABC DEFG hijk mnop");
    view_->apply_update(u);
    ASSERT_TRUE(harness_.wait_shown("new-key-text"));
    EXPECT_TRUE(harness_.find_by_text("Сохраните ключ восстановления"));
    EXPECT_EQ(harness_.text("new-key-text"), "EsTc abcd 1234 EFGH ijkm 5678 NPQR stuv 9ABC DEFG hijk mnop");
    for (const char* name : {"new-key-copy", "new-key-save", "new-key-kept", "new-key-done"})
        EXPECT_TRUE(harness_.wait_shown(name)) << name;
    EXPECT_FALSE(harness_.find("new-key-done")->isEnabled());
    harness_.shoot("security-new-recovery-key");
    harness_.click("new-key-copy");
    EXPECT_EQ(harness_.text("new-key-copy"), "Скопировано");
    EXPECT_TRUE(view_->new_key_copied());
    // The button is still disabled, so this click has to change nothing. Copying the key alone
    // doesn't count as having kept it.
    harness_.click("new-key-done");
    EXPECT_EQ(view_->phase(), SecurityView::Phase::ShowRecoveryKey);
    harness_.click("new-key-kept");
    EXPECT_TRUE(view_->new_key_kept());
    EXPECT_TRUE(harness_.find("new-key-done")->isEnabled());
    // The same click as before, now with the switch on, closes the dialog.
    harness_.click("new-key-done");
    EXPECT_TRUE(harness_.wait_gone("security-page"));
    EXPECT_EQ(view_->mode(), SecurityView::Mode::Closed);
}

// A key file that could not be written is said on the screen, under the key, which stays.
TEST_F(SecurityScreens, AKeyFileNotSavedIsSaidUnderTheKey) {
    open(true);
    auto u = make_update(Kind::RecoveryKeyCreated, "");
    u.recovery_key = mx::SecretString("EsTc abcd 1234 EFGH ijkm 5678 NPQR stuv 9ABC DEFG hijk mnop");
    view_->apply_update(u);
    ASSERT_TRUE(harness_.wait_shown("new-key-text"));
    // Nobody can create files in /proc on Linux, not even root, so the write fails without any
    // setup of permissions. Calling the view directly skips the file chooser.
    view_->save_new_key(QUrl::fromLocalFile("/proc/kivo-recovery-key.txt"));
    ASSERT_TRUE(harness_.wait_shown("new-key-note"));
    EXPECT_EQ(harness_.text("new-key-note"), "Файл не сохранён. Выберите другую папку или скопируйте ключ.");
    EXPECT_EQ(harness_.text("new-key-text"), "EsTc abcd 1234 EFGH ijkm 5678 NPQR stuv 9ABC DEFG hijk mnop");
    // A failed save doesn't count as keeping the key, so the dialog can't be finished yet.
    EXPECT_FALSE(harness_.find("new-key-done")->isEnabled());
    harness_.shoot("security-new-recovery-key-not-saved");
}

}  // namespace
}  // namespace security_test
