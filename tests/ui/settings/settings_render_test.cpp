// The settings dialog in the main view as drawn: a section switch shows the section asked for, and
// the sidebar follows a name the profile page saved.
#include "../main/main_view_fixture.h"

#include "ui/settings/settings_dialog.h"

using namespace main_view_test;
using kivo::test::wait_until;
using kivo::ui::settings::SettingsDialog;

namespace {

QQuickItem* child_named(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name && root->isVisible()) return root;
    for (auto* c : root->childItems())
        if (auto* found = child_named(c, name)) return found;
    return nullptr;
}

}  // namespace

// "Безопасность" straight from "Профиль" shows the security page alone, and back again.
TEST_F(MainViewTest, SettingsSecurityStraightFromProfileReplacesThePage) {
    open();
    wait_for_rooms(7);
    view_->open_settings();
    ASSERT_TRUE(ui_.wait_shown("settings-avatar"));
    click("Безопасность");
    EXPECT_EQ(text("settings-title"), QStringLiteral("Безопасность"));
    ASSERT_TRUE(ui_.wait_shown("sec-cross-signing"));
    EXPECT_TRUE(ui_.wait_gone("settings-avatar")) << "the profile page is gone, not drawn under the new one";
    shoot("settings-security-from-profile");
    click("Профиль");
    ASSERT_TRUE(ui_.wait_shown("settings-avatar"));
    EXPECT_TRUE(ui_.wait_gone("sec-cross-signing"));
}

// A name saved on the profile page reaches the server and the dialog's sidebar at once.
TEST_F(MainViewTest, SettingsSidebarFollowsASavedName) {
    open();
    wait_for_rooms(7);
    view_->open_settings();
    ASSERT_TRUE(ui_.wait_shown("settings-account"));
    auto* dialog = qobject_cast<SettingsDialog*>(view_->dialog_controller("settings"));
    ASSERT_NE(dialog, nullptr);
    QObject* account = dialog->account();
    ASSERT_NE(account, nullptr);
    account->setProperty("nameText", QStringLiteral("Алиса Новая"));
    ASSERT_TRUE(QMetaObject::invokeMethod(account, "save_display_name"));
    ASSERT_TRUE(wait_until([&] { return account->property("savedName").toString() == "Алиса Новая"; }, kServerWaitMs));
    auto* nav_name = child_named(find("settings-account"), "settings-name");
    ASSERT_NE(nav_name, nullptr);
    EXPECT_TRUE(wait_until([&] { return nav_name->property("text").toString() == "Алиса Новая"; }))
        << nav_name->property("text").toString().toStdString();
    EXPECT_EQ(view_->account_label(), QStringLiteral("Алиса Новая"));
}
