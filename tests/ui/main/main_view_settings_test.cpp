// Settings switches act on what is open at once: the room list's previews and the open room's
// state lines.
#include "main_view_fixture.h"
#include "ui/settings/settings_dialog.h"

using namespace main_view_test;

namespace {

// Checks that preference switches change the room list and an already open timeline without either
// being reopened. The room and its timeline item must exist before the settings open, because the
// starting values are read from them first. Each of the three preferences is toggled twice, which
// covers both directions and ends in the starting state.
TEST_F(MainViewTest, SettingsSwitchesActOnTheOpenViewsAtOnce) {
    open();
    wait_for_rooms(7);
    const QString room = QString::fromStdString(rooms_.at("Тихая"));
    const QString preview = "room-" + room + "-subtitle";
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown(preview); }, kServerWaitMs));
    view_->open_room(room);
    ASSERT_TRUE(kivo::test::wait_until(
        [&] { return view_->room_view() != nullptr && view_->room_view()->live_timeline() != nullptr; },
        kServerWaitMs));
    ASSERT_TRUE(kivo::test::wait_until([&] { return find("timeline") != nullptr; }));
    EXPECT_TRUE(find("timeline")->property("showStateEvents").toBool());
    EXPECT_TRUE(find("timeline")->property("showReceipts").toBool());

    view_->open_settings();
    auto* settings = qobject_cast<kivo::ui::settings::SettingsDialog*>(view_->dialog_controller("settings"));
    ASSERT_NE(settings, nullptr);
    settings->toggle_pref("preview");
    // The preview change reaches the room list with a delay, so it is waited for. The two timeline
    // properties are checked straight after their toggles and must change within the call.
    EXPECT_TRUE(kivo::test::wait_until([&] { return !shown(preview); }));
    settings->toggle_pref("state-events");
    EXPECT_FALSE(find("timeline")->property("showStateEvents").toBool());
    settings->toggle_pref("receipts");
    EXPECT_FALSE(find("timeline")->property("showReceipts").toBool());
    settings->toggle_pref("preview");
    EXPECT_TRUE(kivo::test::wait_until([&] { return shown(preview); }));
    settings->toggle_pref("state-events");
    EXPECT_TRUE(find("timeline")->property("showStateEvents").toBool());
    settings->toggle_pref("receipts");
    EXPECT_TRUE(find("timeline")->property("showReceipts").toBool());
}

}  // namespace
