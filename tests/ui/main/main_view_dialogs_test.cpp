// The dialogs the main view opens for the room view and the invitation screen in the room area,
// in the real window against tools/homeserver.
#include "main_view_fixture.h"

#include "ui/dialogs/eventdetails/event_modal.h"
#include "ui/dialogs/invitation/invite_screen.h"
#include "ui/dialogs/newchat/new_chat_view.h"
#include "ui/dialogs/poll/poll_composer.h"
#include "ui/dialogs/profile/profile_card.h"

using namespace main_view_test;

TEST_F(MainViewTest, AnInvitationShowsItsScreenAndAcceptingOpensTheRoom) {
    open();
    wait_for_rooms(7);
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown(row("Приглашение")); }));
    click(row("Приглашение"));
    ASSERT_TRUE(shown("invite-screen"));
    ASSERT_TRUE(view_->invite_screen());
    // The inviter's id stands beside the name.
    ASSERT_TRUE(kivo::test::wait_until([&] { return view_->invite_screen()->inviter().has_value(); }, kServerWaitMs));
    EXPECT_EQ(text("invite-header"),
              QString::fromStdString("\u2068bob\u2069 (" + bob_.user_id + ") приглашает вас в комнату"));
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
    ASSERT_NO_FATAL_FAILURE(activate());

    room->emit_details_event(QString::fromStdString(bob_.user_id), "bob", "");
    ASSERT_TRUE(shown("profile-card"));
    EXPECT_TRUE(qobject_cast<kivo::ui::dialogs::ProfileCard*>(view_->dialog_controller("profile")));
    EXPECT_EQ(text("profile-id"), QString::fromStdString(bob_.user_id));
    ui_.key(Qt::Key_Escape);
    ASSERT_TRUE(kivo::test::wait_until([&] { return !shown("profile-card"); }));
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
    ASSERT_TRUE(kivo::test::wait_until([&] { return !shown("event-modal-scrim"); }));

    using Kind = kivo::ui::room::RoomViewEvent::Kind;
    emit room->viewEvent(kivo::ui::room::RoomViewEvent{Kind::OpenPollComposer});
    ASSERT_TRUE(shown("poll-card"));
    EXPECT_TRUE(qobject_cast<kivo::ui::dialogs::PollComposer*>(view_->dialog_controller("poll")));
    click("poll-cancel");
    ASSERT_TRUE(kivo::test::wait_until([&] { return !shown("poll-card"); }));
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
        [&] { return view_->room_view() && view_->room_view()->room_id().toStdString() != rooms_.at("Тихая"); },
        kServerWaitMs));
    EXPECT_FALSE(view_->room_view()->info_panel_open());
    EXPECT_FALSE(shown("side-panel"));
}

// Room links by alias, in both forms: a room the user is in opens at once; one she is not in is
// offered in the new-chat dialog with its address, and joining there opens it; an alias the
// directory does not know is offered the same way, so the join names the failure.
TEST_F(MainViewTest, AliasLinksOpenTheRoomOrOfferToJoinIt) {
    const std::string server = server_->server_name();
    const std::string quiet_alias = "#tihaya:" + server;
    ASSERT_EQ(server_
                  ->request("PUT", "/_matrix/client/v3/directory/room/" + kivo::test::encode_segment(quiet_alias),
                            {{"room_id", rooms_.at("Тихая")}}, bob_.access_token)
                  .status,
              200);
    const auto lobby = server_->request("POST", "/_matrix/client/v3/createRoom",
                                        {{"name", "Холл"}, {"preset", "public_chat"}, {"room_alias_name", "hall"}},
                                        bob_.access_token);
    ASSERT_EQ(lobby.status, 200);
    const std::string lobby_id = lobby.body["room_id"];
    open();
    wait_for_rooms(7);
    click(row("Team Chat"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return view_->room_view() && view_->room_view()->has_timeline(); },
                                       kServerWaitMs));

    view_->room_view()->open_link(QString::fromStdString("https://matrix.to/#/%23tihaya%3A" + server));
    ASSERT_TRUE(kivo::test::wait_until([&] { return view_->selected_room().toStdString() == rooms_.at("Тихая"); },
                                       kServerWaitMs));
    EXPECT_TRUE(view_->dialogs().isEmpty());

    struct Case {
        const char* what;
        std::string href;
        QString address;
        bool exists;
    };
    const std::vector<Case> cases{
        {"unknown alias", "matrix:r/nobody:" + server, QString::fromStdString("#nobody:" + server), false},
        {"a room she is not in", "matrix:r/hall:" + server, QString::fromStdString("#hall:" + server), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        view_->room_view()->open_link(QString::fromStdString(c.href));
        ASSERT_TRUE(
            kivo::test::wait_until([&] { return view_->dialog_controller("new-chat") != nullptr; }, kServerWaitMs));
        auto* dialog = qobject_cast<kivo::ui::new_chat::NewChatView*>(view_->dialog_controller("new-chat"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->query(), c.address);
        EXPECT_NE(view_->selected_room().toStdString(), lobby_id) << "nothing is joined before the user says so";
        dialog->submit();
        if (!c.exists) {
            ASSERT_TRUE(kivo::test::wait_until([&] { return !dialog->error().isEmpty(); }, kServerWaitMs));
            view_->close_dialog(QStringLiteral("new-chat"));
            ASSERT_TRUE(kivo::test::wait_until([&] { return view_->dialog_controller("new-chat") == nullptr; }));
        }
    }
    ASSERT_TRUE(
        kivo::test::wait_until([&] { return view_->selected_room().toStdString() == lobby_id; }, kServerWaitMs));
}
