// The dialogs the main view opens for the room view and the invitation screen in the room area,
// in the real window against tools/homeserver.
#include "main_view_fixture.h"

#include "ui/dialogs/eventdetails/event_modal.h"
#include "ui/dialogs/invitation/invite_screen.h"
#include "ui/dialogs/poll/poll_composer.h"
#include "ui/dialogs/profile/profile_card.h"

using namespace main_view_test;

TEST_F(MainViewTest, AnInvitationShowsItsScreenAndAcceptingOpensTheRoom) {
    open();
    wait_for_rooms(7);
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown(row("Приглашение")); }, 5000));
    click(row("Приглашение"));
    ASSERT_TRUE(shown("invite-screen"));
    ASSERT_TRUE(view_->invite_screen());
    // The inviter's id stands beside the name.
    ASSERT_TRUE(kivo::test::wait_until([&] { return view_->invite_screen()->inviter().has_value(); }, kServerWaitMs));
    EXPECT_EQ(text("invite-header"), QString::fromStdString("bob (" + bob_.user_id + ") приглашает вас в комнату"));
    click("invite-accept");
    // The room list brings the room joined: the room view takes the screen's place.
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("room") && !shown("invite-screen"); }, kServerWaitMs));
    EXPECT_EQ(view_->invite_screen(), nullptr);
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Приглашение"));
}

TEST_F(MainViewTest, TheRoomViewOpensTheProfileCardTheEventModalAndThePollComposer) {
    open();
    wait_for_rooms(7);
    click(row("Тихая"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return view_->room_view() && view_->room_view()->has_timeline(); },
                                       kServerWaitMs));
    auto* room = view_->room_view();
    ui_.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(ui_.window()));

    room->emit_details_event(QString::fromStdString(bob_.user_id), "bob", "");
    ASSERT_TRUE(shown("profile-card"));
    EXPECT_TRUE(qobject_cast<kivo::ui::dialogs::ProfileCard*>(view_->dialog_controller("profile")));
    EXPECT_EQ(text("profile-id"), QString::fromStdString(bob_.user_id));
    ui_.key(Qt::Key_Escape);
    ASSERT_TRUE(kivo::test::wait_until([&] { return !shown("profile-card"); }, 5000));
    EXPECT_EQ(view_->dialog_controller("profile"), nullptr);

    // The readers of the newest message; a reader row leads to that reader's profile card.
    std::string newest;
    for (const auto& r : room->rows())
        if (std::holds_alternative<kivo::content::TimelineEntry::Message>(r.kind)) newest = r.id.str();
    ASSERT_FALSE(newest.empty());
    room->show_event_source("m-readers", QString::fromStdString(newest));
    ASSERT_TRUE(shown("event-modal-scrim"));
    EXPECT_TRUE(qobject_cast<kivo::ui::dialogs::EventModal*>(view_->dialog_controller("event")));
    click("modal-close");
    ASSERT_TRUE(kivo::test::wait_until([&] { return !shown("event-modal-scrim"); }, 5000));

    using Kind = kivo::ui::room::RoomViewEvent::Kind;
    emit room->viewEvent(kivo::ui::room::RoomViewEvent{Kind::OpenPollComposer});
    ASSERT_TRUE(shown("poll-card"));
    EXPECT_TRUE(qobject_cast<kivo::ui::dialogs::PollComposer*>(view_->dialog_controller("poll")));
    click("poll-cancel");
    ASSERT_TRUE(kivo::test::wait_until([&] { return !shown("poll-card"); }, 5000));
    EXPECT_TRUE(view_->dialogs().isEmpty());
}

// "Написать" makes a direct chat and opens it as one: the side column stays closed although the
// room's record does not say it is direct yet and the preference shows the column.
TEST_F(MainViewTest, ADirectChatMadeFromTheProfileCardOpensWithoutTheSideColumn) {
    open();
    wait_for_rooms(7);
    click(row("Тихая"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return view_->room_view() && view_->room_view()->has_timeline(); },
                                       kServerWaitMs));
    EXPECT_TRUE(view_->room_view()->info_panel_open());  // a group room follows the preference

    const auto carol = QString::fromStdString(server_->user_id("carol"));
    view_->room_view()->emit_details_event(carol, "carol", "");
    ASSERT_TRUE(shown("profile-card"));
    click("profile-write");
    ASSERT_TRUE(kivo::test::wait_until(
        [&] {
            return view_->room_view() && view_->room_view()->room_id().toStdString() != rooms_.at("Тихая");
        },
        kServerWaitMs));
    EXPECT_FALSE(view_->room_view()->info_panel_open());
    EXPECT_FALSE(shown("side-panel"));
}
