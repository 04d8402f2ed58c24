// The dialogs the open room asks for: the room edit dialog and the pack manager open over the
// window, drawn by their own modules, and close again from the keyboard and their buttons.
#include "main_view_fixture.h"

#include "ui/packs/packs_view.h"
#include "ui/roomsettings/room_edit_view.h"

using namespace main_view_test;
using kivo::test::wait_until;

TEST_F(MainViewTest, TheRoomAsksForItsEditDialogAndItsPackManager) {
    open();
    wait_for_rooms(static_cast<int>(view_->room_count()));
    view_->open_room(QString::fromStdString(rooms_.at("Тихая")));
    ASSERT_TRUE(wait_until(
        [&] {
            return view_->room_view() != nullptr &&
                   view_->room_view()->open_state() == kivo::ui::room::RoomView::OpenState::Open;
        },
        20000));

    view_->room_view()->emit_view_event();
    ASSERT_TRUE(ui_.wait_shown("room-edit-card"));
    auto* edit = qobject_cast<kivo::ui::roomsettings::RoomEditView*>(view_->dialog_controller("room-edit"));
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(
        wait_until([&] { return edit->state() != kivo::ui::roomsettings::RoomEditView::State::Loading; }, 20000));
    EXPECT_EQ(edit->name(), "Тихая");
    EXPECT_EQ(ui_.text("edit-rights"), "Ваша роль в этой комнате не позволяет менять её оформление.")
        << "alice is a plain member of bob's room";
    ui_.key(Qt::Key_Escape);
    ASSERT_TRUE(ui_.wait_gone("room-edit-card"));
    EXPECT_EQ(view_->dialog_controller("room-edit"), nullptr);

    view_->room_view()->emit_packs_event();
    ASSERT_TRUE(ui_.wait_shown("packs-card"));
    auto* packs = qobject_cast<kivo::ui::packs::PacksView*>(view_->dialog_controller("packs"));
    ASSERT_NE(packs, nullptr);
    ASSERT_TRUE(wait_until([&] { return packs->loaded(); }, 20000));
    ASSERT_TRUE(ui_.click("packs-close"));
    ASSERT_TRUE(ui_.wait_gone("packs-card"));
    EXPECT_EQ(view_->dialog_controller("packs"), nullptr);
}

// A fresh sign-in keeps the default preferences, which show the side column: the first room opened
// by a click draws it at once, so what the info button says is what the room shows, and each single
// click on it takes effect.
TEST_F(MainViewTest, AfterAFreshSignInEachClickOnInfoTogglesTheDrawnSideColumn) {
    open();
    wait_for_rooms(static_cast<int>(view_->room_count()));
    ASSERT_TRUE(ui_.wait_shown(row("Тихая")));
    click(row("Тихая"));
    ASSERT_TRUE(wait_until(
        [&] {
            return view_->room_view() != nullptr &&
                   view_->room_view()->open_state() == kivo::ui::room::RoomView::OpenState::Open;
        },
        20000));
    ASSERT_TRUE(ui_.wait_shown("info"));
    ASSERT_TRUE(view_->room_view()->info_panel_open());
    EXPECT_TRUE(ui_.wait_shown("side-panel"));
    EXPECT_TRUE(ui_.find("info")->property("active").toBool());
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open);
        click("info");
        EXPECT_EQ(view_->room_view()->info_panel_open(), open);
        EXPECT_TRUE(open ? ui_.wait_shown("side-panel") : ui_.wait_gone("side-panel"));
        EXPECT_EQ(ui_.find("info")->property("active").toBool(), open);
        EXPECT_EQ(prefs_->get().show_members, open);
    }
}
