// The profile card offscreen: writing opens (or makes) the direct chat, the ID is copied, and a
// kick or ban goes through its confirmation to the server, read back from the room's state.
#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

#include "backend/room_ops.h"
#include "dialogs_fixture.h"
#include "ui/dialogs/profile/profile_card.h"

using kivo::ui::dialogs::ProfileCard;
using kivo::ui::dialogs::ProfileRoom;
using kivo::ui::dialogs::ProfileTarget;
using json = nlohmann::ordered_json;

namespace {

// Opens the profile card for a given person, with or without a room around them, and checks what
// the card shows and what its actions do on the server. Without a room the card offers writing and
// copying the ID; with a room and the right to moderate it also offers kick and ban, which go
// through a confirmation with a reason. open() replaces the card, its spy and the drawn dialog
// together, and open_bob_in_alices_room() prepares the moderation case. Outcomes are read from the
// room's events, while the closed signal marks that a moderation went through.
class ProfileCardTest : public kivo::test::DialogTest {
protected:
    void TearDown() override {
        ui_.reset();
        card_.reset();
        DialogTest::TearDown();
    }
    void open(ProfileTarget target) {
        // The old dialog is bound to the old card, so it has to go before the card is replaced
        // when a test opens a second one.
        ui_.reset();
        card_ = std::make_unique<ProfileCard>(rt(), client_, std::move(target));
        closed_ = std::make_unique<QSignalSpy>(card_.get(), &ProfileCard::closed);
        show("qrc:/Kivo/Ui/Dialogs/Profile/ProfileCard.qml", card_.get());
    }
    // Alice's room with bob in it, and bob's card as the room view would open it.
    std::string open_bob_in_alices_room(bool may_moderate = true) {
        auto room = create_room(alice2_.access_token, {{"name", "Наша"}, {"invite", json::array({bob_.user_id})}});
        join(bob_.access_token, room);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with
        // a result does not allow.
        EXPECT_TRUE(client_sees(room, mx::RoomState::Joined));
        open({bob_.user_id, "Боб", std::nullopt, ProfileRoom{room_of(room), true, 3, false, may_moderate}});
        return room;
    }
    json member_event(const std::string& room, const std::string& user) {
        json last;
        // Each match replaces the one before, so the last listed event wins, for example the kick
        // after bob's join. If there is none the result is a null value.
        for (const auto& e : events_of_type(room, "m.room.member"))
            if (e.value("state_key", "") == user) last = e;
        return last;
    }

    std::unique_ptr<ProfileCard> card_;
    std::unique_ptr<QSignalSpy> closed_;
};

TEST_F(ProfileCardTest, FromTheNewChatDialogWriteOpensADirectChat) {
    open({carol_.user_id, "Кэрол", std::nullopt, std::nullopt});
    EXPECT_EQ(ui_->text("profile-name"), "Кэрол");
    EXPECT_EQ(ui_->text("profile-id"), QString::fromStdString(carol_.user_id));
    // Without a room there is no role to show and nobody to remove.
    EXPECT_FALSE(ui_->shown("profile-badge"));
    EXPECT_FALSE(ui_->shown("kick"));
    EXPECT_FALSE(ui_->shown("ban"));

    // The card opens with "Написать" focused: Enter writes.
    EXPECT_EQ(ui_->focused_name(), "profile-write");
    QSignalSpy opened(card_.get(), &ProfileCard::openRoom);
    // Holds the room creation back for a second, so that busy can be seen and the second press
    // lands while the first is still running.
    delay(std::string(kApi) + "createRoom", 1000);
    ui_->key(Qt::Key_Return);
    EXPECT_TRUE(card_->busy());
    ASSERT_TRUE(ui_->click("profile-write"));  // a second press while busy does nothing
    ASSERT_TRUE(kivo::test::wait_until([&] { return !opened.isEmpty(); }, 20000));
    // Exactly one signal shows that the second press did not start a chat of its own.
    ASSERT_EQ(opened.size(), 1);
    const std::string room = opened[0][0].toString().toStdString();
    // Carol is only invited, as she has not answered; the card does not wait for her before it
    // opens the room.
    EXPECT_EQ(membership(room, carol_.user_id), "invite");
    auto creates = events_of_type(room, "m.room.create");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_FALSE(card_->busy());
}

TEST_F(ProfileCardTest, AMemberProfileOfTheWrongTypesGivesACardWithTheIdAndNoPicture) {
    // Bob's profile has a name and a picture; his member event in this room replaces both.
    for (const auto& [field, value] : {std::pair{"displayname", "Боб"}, std::pair{"avatar_url", "mxc://localhost/bob"}})
        call("PUT", std::string(kApi) + "profile/" + kivo::test::encode_segment(bob_.user_id) + "/" + field,
             {{field, value}}, bob_.access_token);
    // The test server asks for a state level even for one's own member event.
    auto room = create_room(alice2_.access_token,
                            {{"name", "Наша"},
                             {"invite", json::array({bob_.user_id})},
                             {"power_level_content_override", {{"users", {{alice_, 100}, {bob_.user_id, 50}}}}}});
    join(bob_.access_token, room);
    // Valid JSON with the wrong types: an object for the name and a number for the picture. The
    // server stores it, so the client has to cope when it reads the member list.
    call("PUT",
         std::string(kApi) + "rooms/" + kivo::test::encode_segment(room) + "/state/m.room.member/" +
             kivo::test::encode_segment(bob_.user_id),
         {{"membership", "join"}, {"displayname", {{"ru", "Боб"}}}, {"avatar_url", 17}}, bob_.access_token);
    ASSERT_TRUE(client_sees(room, mx::RoomState::Joined));
    auto timeline = open_timeline(room);
    ASSERT_TRUE(timeline);
    // The member list the room view fetches and opens cards from.
    auto members = run([timeline]() -> QCoro::Task<kivo::Result<std::vector<kivo::backend::RoomMemberEntry>>> {
        co_return co_await kivo::backend::load_room_members(timeline);
    });
    ASSERT_TRUE(members) << members.error().display();
    const auto bob = std::find_if(members->begin(), members->end(),
                                  [&](const auto& m) { return m.user_id == bob_.user_id; });
    // The iterator is read just below, so the test has to stop here if bob is not in the list.
    ASSERT_NE(bob, members->end());
    // Built from the list entry and not from constants, so the card gets exactly what loading the
    // members made of the broken event.
    open({bob->user_id, bob->name, bob->avatar_url, ProfileRoom{room_of(room), true, bob->rank, false, true}});
    // The name falls back to the local part of the ID. It is not "Боб" from the profile, because
    // the member event in this room takes its place.
    EXPECT_EQ(card_->name(), "bob");
    EXPECT_EQ(card_->avatar_source(), "");
    EXPECT_EQ(ui_->text("profile-id"), QString::fromStdString(bob_.user_id));
}

TEST_F(ProfileCardTest, AMalformedIdShowsTheErrorAlone) {
    open({"bob", "bob", std::nullopt, std::nullopt});
    ASSERT_TRUE(ui_->click("profile-write"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return !card_->busy(); }, 20000));
    // "bob" has neither sigil nor server. The message starts with the reason itself, with no words
    // about the failed action before it.
    EXPECT_TRUE(card_->error().startsWith("неверный Matrix ID: ")) << card_->error().toStdString();
    EXPECT_TRUE(ui_->shown("profile-error"));
}

TEST_F(ProfileCardTest, CopyIdStaysCopied) {
    open({carol_.user_id, "Кэрол", std::nullopt, std::nullopt});
    // Puts a known text on the clipboard first, so that the check below can only pass if the click
    // copied the ID.
    QGuiApplication::clipboard()->setText("что-то");
    ASSERT_TRUE(ui_->click("copy-id"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(carol_.user_id));
    EXPECT_EQ(ui_->text("copy-id"), "Скопировано");
    // The label already says "Скопировано" at this point. The second click must still copy, as the
    // clipboard may have been taken by something else in the meantime.
    QGuiApplication::clipboard()->setText("другое");
    ASSERT_TRUE(ui_->click("copy-id"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(carol_.user_id));
    EXPECT_EQ(ui_->text("copy-id"), "Скопировано");
}

TEST_F(ProfileCardTest, KickGoesThroughTheConfirmationWithTheTrimmedReason) {
    auto room = open_bob_in_alices_room();
    ASSERT_TRUE(ui_->shown("kick"));
    EXPECT_FALSE(ui_->shown("mod-confirm"));
    ui_->shoot("profile-card");
    ASSERT_TRUE(ui_->click("kick"));
    ASSERT_TRUE(ui_->wait_shown("mod-confirm"));
    EXPECT_EQ(ui_->text("mod-prompt"), "Выгнать Боб из комнаты?");
    EXPECT_EQ(ui_->text("mod-run"), "Выгнать");
    // The reason input takes the keyboard; switching to ban keeps what was typed.
    EXPECT_EQ(ui_->focused_name(), "mod-reason");
    ui_->type("  спамит ");
    ui_->shoot("profile-card-kick");
    // Both actions share one confirmation: the prompt and the run button change with the action,
    // while the reason belongs to the card and stays.
    ASSERT_TRUE(ui_->click("ban"));
    EXPECT_EQ(ui_->text("mod-prompt"), "Заблокировать Боб? Повторно войти не получится.");
    EXPECT_EQ(ui_->text("mod-run"), "Заблокировать");
    // Still untrimmed: the card keeps the reason as typed, and the spaces are cut only when it is
    // sent.
    EXPECT_EQ(card_->reason(), "  спамит ");
    ASSERT_TRUE(ui_->click("kick"));
    ASSERT_TRUE(ui_->click("mod-run"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return closed_->size() == 1; }, 20000));
    const json event = member_event(room, bob_.user_id);
    // A kick has no membership of its own in Matrix: it is "leave", set by somebody else.
    EXPECT_EQ(event["content"].value("membership", ""), "leave");
    EXPECT_EQ(event["content"].value("reason", ""), "спамит");
}

TEST_F(ProfileCardTest, AFailedBanKeepsTheConfirmationAndARetryWorks) {
    auto room = open_bob_in_alices_room();
    ASSERT_TRUE(ui_->click("ban"));
    ASSERT_TRUE(ui_->wait_shown("mod-confirm"));
    ui_->type("   ");  // spaces only: sent as no reason
    // Refuses the next POST below rooms/, which is the ban. The retry further down succeeds, so
    // the refusal is used up by the first try.
    inject("POST", std::string(kApi) + "rooms/", 403, "M_FORBIDDEN");
    ASSERT_TRUE(ui_->click("mod-run"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return !card_->error().isEmpty(); }, 20000));
    EXPECT_TRUE(card_->error().contains("Injected refusal")) << card_->error().toStdString();
    // The server's words are shown as they are, without a lead-in such as the poll composer puts
    // before its errors.
    EXPECT_FALSE(card_->error().startsWith("Не удалось"));
    EXPECT_TRUE(ui_->shown("mod-confirm"));
    EXPECT_EQ(membership(room, bob_.user_id), "join");
    EXPECT_TRUE(closed_->isEmpty());

    // Run again without choosing ban or typing a second time: the failed try left the action
    // pending and its confirmation open.
    ASSERT_TRUE(ui_->click("mod-run"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return closed_->size() == 1; }, 20000));
    const json event = member_event(room, bob_.user_id);
    EXPECT_EQ(event["content"].value("membership", ""), "ban");
    // The key is missing altogether; a reason of spaces is not sent as an empty string.
    EXPECT_FALSE(event["content"].contains("reason"));
}

TEST_F(ProfileCardTest, CancelClosesTheConfirmationAndNoModerationWithoutTheRight) {
    open_bob_in_alices_room();
    ASSERT_TRUE(ui_->click("kick"));
    ASSERT_TRUE(ui_->wait_shown("mod-cancel"));
    ASSERT_TRUE(ui_->click("mod-cancel"));
    EXPECT_TRUE(ui_->wait_gone("mod-confirm"));
    EXPECT_EQ(card_->pending(), ProfileCard::Action::None);

    // Rank 1 is what brings up the badge "Админ". The room handle can be null here because
    // moderation is not offered and nothing gets as far as using it.
    open({bob_.user_id, "Боб", std::nullopt, ProfileRoom{nullptr, true, 1, false, false}});
    EXPECT_EQ(ui_->text("profile-badge"), "Админ");
    EXPECT_FALSE(ui_->shown("kick"));
    // Called directly, past the hidden buttons, so the card itself has to refuse. As kick() leaves
    // nothing pending, run_moderation() has nothing to run and the card does not become busy.
    card_->kick();  // not offered, so not taken
    card_->run_moderation();
    EXPECT_EQ(card_->pending(), ProfileCard::Action::None);
    EXPECT_FALSE(card_->busy());
}

TEST_F(ProfileCardTest, EscapeTheCloseButtonAndTheScrimCloseButNotAPressInside) {
    open({carol_.user_id, "Кэрол", std::nullopt, std::nullopt});
    // A press on the card's own content must not fall through to the scrim behind it.
    ASSERT_TRUE(ui_->click("profile-name"));
    EXPECT_TRUE(closed_->isEmpty());
    ui_->key(Qt::Key_Escape);
    // The card only asks to be closed and stays drawn here, so the count goes 1, 2, 3 over the
    // three ways.
    EXPECT_EQ(closed_->size(), 1);
    ASSERT_TRUE(ui_->click("profile-close"));
    EXPECT_EQ(closed_->size(), 2);
    ui_->click_at({5, 5});
    EXPECT_EQ(closed_->size(), 3);
}

}  // namespace
