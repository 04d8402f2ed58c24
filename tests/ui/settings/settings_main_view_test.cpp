// The settings dialog in the main view: how it opens (the own avatar, the release notes after an
// update), what its events do there, and notification options on the next notification.
#include "../main/main_view_fixture.h"

#include "ui/settings/settings_dialog.h"

using namespace main_view_test;
using kivo::ui::settings::SettingsDialog;

namespace {

SettingsDialog* settings_of(MainView& view) {
    return qobject_cast<SettingsDialog*>(view.dialog_controller("settings"));
}

TEST_F(MainViewTest, OwnAvatarOpensTheSettingsAndItsEventsReachTheMainView) {
    open();
    wait_for_rooms(7);
    ASSERT_TRUE(kivo::test::wait_until([&] { return view_->account_label() == "  Alice Liddell"; }, kServerWaitMs));
    click("my-avatar");
    ASSERT_TRUE(ui_.wait_shown("settings-scrim"));
    auto* dialog = settings_of(*view_);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->section(), SettingsDialog::SectionId::Profile);
    EXPECT_EQ(text("settings-name"), "  Alice Liddell");
    // A changed name is kept by the main view and handed to the next dialog; the dialog stays.
    dialog->send(SettingsDialog::Event::DisplayNameChanged, "Алиса");
    EXPECT_EQ(view_->account_label(), "Алиса");
    EXPECT_EQ(text("settings-name"), "Алиса");
    EXPECT_TRUE(shown("settings-scrim"));
    // Verify drops the dialog and opens the security dialog.
    dialog->send(SettingsDialog::Event::Verify);
    EXPECT_EQ(settings_of(*view_), nullptr);
    EXPECT_TRUE(shown("dialog-security"));
    view_->security()->cancel_flow();
    ASSERT_TRUE(ui_.wait_gone("dialog-security"));
    // Escape over the window closes the dialog, through the dialog itself.
    view_->open_settings();
    ASSERT_TRUE(ui_.wait_shown("settings-scrim"));
    EXPECT_EQ(text("settings-name"), "Алиса");
    ui_.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(ui_.window()));
    ui_.key(Qt::Key_Escape);
    ASSERT_TRUE(ui_.wait_gone("settings-scrim"));
    EXPECT_TRUE(view_->dialogs().isEmpty());
}

TEST_F(MainViewTest, ReleaseNotesOpenOnceAfterARestoredStartWithUnseenNotes) {
    struct Case {
        bool fresh_login;
        const char* seen;
        bool opens;
    };
    const Case cases[] = {{false, "", true}, {false, "0.0.9", true}, {false, "0.1.0", false}, {true, "", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fresh_login ? "sign-in, " : "restored, ") + c.seen);
        kivo::prefs::Prefs prefs;
        prefs.changelog_seen = c.seen;
        open(c.fresh_login, prefs);
        // The decision waits for the own profile, so the dialog shows the name.
        ASSERT_TRUE(kivo::test::wait_until([&] { return view_->account_label() == "  Alice Liddell"; }, kServerWaitMs));
        if (c.opens) {
            ASSERT_NE(settings_of(*view_), nullptr);
            EXPECT_EQ(settings_of(*view_)->section(), SettingsDialog::SectionId::WhatsNew);
            ASSERT_TRUE(ui_.wait_shown("changelog-0.1.0"));
            EXPECT_EQ(text("settings-name"), "  Alice Liddell");
        } else {
            QTest::qWait(50);
            EXPECT_EQ(settings_of(*view_), nullptr);
        }
        EXPECT_EQ(prefs_->get().changelog_seen, "0.1.0");
        EXPECT_EQ(kivo::prefs::Prefs::load(dir_.path()).changelog_seen, "0.1.0");
        ui_.unload();
        view_.reset();
        session_.reset();
    }
}

TEST_F(MainViewTest, NotificationOptionsApplyToTheNextNotification) {
    open();
    wait_for_rooms(7);
    const kivo::backend::NotificationNotice direct{"Боб", "созвонимся?", "Боб", rooms_.at("Тихая"), 2, true, false};
    const kivo::backend::NotificationNotice large{"Лобби", "привет", "Боб", rooms_.at("Шумная"), 150, false, false};
    view_->open_settings();
    auto* dialog = settings_of(*view_);
    ASSERT_NE(dialog, nullptr);
    click("Уведомления");

    view_->decide_toast(direct);
    ASSERT_EQ(toasts_.size(), 1u);
    const auto shown_body = toasts_.back();
    // Text off: the next toast hides the message; sound off: it is silent.
    click("notify-text");
    click("sound");
    view_->decide_toast(direct);
    ASSERT_EQ(toasts_.size(), 2u);
    EXPECT_NE(toasts_.back().body, shown_body.body);
    EXPECT_EQ(toasts_.back().body.find("созвонимся"), std::string::npos);
    EXPECT_TRUE(shown_body.sound);
    EXPECT_FALSE(toasts_.back().sound);
    // A large room without a mention: only once "mentions only" is off.
    view_->decide_toast(large);
    EXPECT_EQ(toasts_.size(), 2u);
    click("large");
    view_->decide_toast(large);
    EXPECT_EQ(toasts_.size(), 3u);
    // Desktop notifications off: nothing at all.
    click("notify");
    view_->decide_toast(direct);
    view_->decide_toast(large);
    EXPECT_EQ(toasts_.size(), 3u);
    click("notify");
    view_->decide_toast(direct);
    EXPECT_EQ(toasts_.size(), 4u);
}

}  // namespace
