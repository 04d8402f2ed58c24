// The room view's request for roles and permissions opens the access dialog in its slot.
#include "main_view_fixture.h"

using namespace main_view_test;

namespace {

TEST_F(MainViewTest, TheRoomsRolesOpenInTheAccessDialogWhichEscapeCloses) {
    ASSERT_NO_FATAL_FAILURE(open_active());
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown(row("Team Chat")); }));
    click(row("Team Chat"));
    // The request needs the room's live timeline, which the room view opens first.
    ASSERT_TRUE(kivo::test::wait_until(
        [&] { return view_->room_view() != nullptr && view_->room_view()->live_timeline() != nullptr; },
        kServerWaitMs));

    view_->room_view()->emit_access_event(1);
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("access-card"); })) << view_->dialogs().size();
    EXPECT_EQ(text("access-title"), "Team Chat");
    EXPECT_FALSE(shown("dialog-access-title")) << "the built dialog, not its stand-in";
    // The permissions tab, as asked, once the levels are read from the server.
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("perm-notice"); }, kServerWaitMs));
    EXPECT_FALSE(shown("role-add"));

    ui_.key(Qt::Key_Escape);
    EXPECT_TRUE(kivo::test::wait_until([&] { return !shown("access-card"); }));
    EXPECT_TRUE(view_->dialogs().isEmpty());
}

}  // namespace
