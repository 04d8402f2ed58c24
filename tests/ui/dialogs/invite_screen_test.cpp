// The invitation screen offscreen over alice's real session: bob invites her, and accepting,
// declining and declining with bob ignored are read back from the server.
#include <QSignalSpy>
#include <QTest>

#include "dialogs_fixture.h"
#include "matrix/client/account.h"
#include "ui/dialogs/invitation/invite_screen.h"

#include <QtQml/qqmlextensionplugin.h>

// The dialogs' QML modules, linked statically.
Q_IMPORT_QML_PLUGIN(Kivo_Ui_Dialogs_InvitationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_Dialogs_ProfilePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_Dialogs_PollPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_Dialogs_EventDetailsPlugin)

using kivo::ui::dialogs::InviteScreen;
using json = nlohmann::ordered_json;

namespace {

// Draws the invitation screen for a room bob has invited alice to. The tests press its buttons and
// then read her membership and ignore list from the server, so a result counts only once the
// server holds it.
class InviteScreenTest : public kivo::test::DialogTest {
protected:
    // Torn down from the outside in: the UI is drawn from the screen, and the screen was built on
    // the base fixture's run time and client. Another order would leave one of them using
    // something already destroyed.
    void TearDown() override {
        ui_.reset();
        screen_.reset();
        DialogTest::TearDown();
    }
    // A room of bob's with alice invited, and its screen drawn as the main view shows it.
    std::string invite_and_show(json extra = json::object()) {
        // The display name is set before the room is created, so bob's member event in that room
        // already carries it. The screen's header takes his name from there.
        call("PUT", std::string(kApi) + "profile/" + kivo::test::encode_segment(bob_.user_id) + "/displayname",
             {{"displayname", "Боб"}}, bob_.access_token);
        json body = {{"name", "У Боба"}, {"topic", "Про сад"}, {"invite", json::array({alice_})}};
        // Keys in extra are added to the body, and one that is already there replaces the default,
        // so a caller can change the name or topic as well.
        for (auto& [k, v] : extra.items()) body[k] = v;
        auto room = create_room(bob_.access_token, body);
        // The screen acts through client_, so the invitation has to arrive by sync before it is
        // built. This is EXPECT and not ASSERT because gtest's fatal assertions need a function
        // returning void, and this one returns the room id.
        EXPECT_TRUE(client_sees(room, mx::RoomState::Invited));
        // Filled in by hand instead of being read from the client, so the title, topic and member
        // count on the screen are exactly these values.
        kivo::content::RoomEntry entry;
        entry.room_id = room;
        entry.name = "У Боба";
        entry.topic = "Про сад";
        entry.member_count = 2;
        entry.is_invite = true;
        screen_ = std::make_unique<InviteScreen>(rt(), client_, entry);
        show("qrc:/Kivo/Ui/Dialogs/Invitation/InviteScreen.qml", screen_.get());
        // The inviter is looked up after the screen is built. Until that ends the header has no
        // name, so tests that compare its text depend on this wait.
        EXPECT_TRUE(kivo::test::wait_until([&] { return screen_->inviter().has_value(); }, 20000));
        return room;
    }
    // The account's list as the server holds it; 404 while there is none.
    json ignored_list(int status = 200) {
        // The expected status is handed to call(), so a bare ignored_list(404) serves as the check
        // that no list has been written.
        return call(
            "GET",
            std::string(kApi) + "user/" + kivo::test::encode_segment(alice_) + "/account_data/m.ignored_user_list",
            nullptr, alice2_.access_token, status);
    }

    std::unique_ptr<InviteScreen> screen_;
};

TEST_F(InviteScreenTest, ShowsWhoInvitesAndAcceptJoins) {
    auto room = invite_and_show();
    // Only the display name is wrapped in the isolate marks U+2068 and U+2069; the id in brackets
    // stays outside them.
    EXPECT_EQ(ui_->text("invite-header"),
              QString::fromStdString("\u2068Боб\u2069 (" + bob_.user_id + ") приглашает вас в комнату"));
    EXPECT_EQ(ui_->text("invite-title"), "У Боба");
    EXPECT_EQ(ui_->text("invite-body"), "Про сад");
    EXPECT_EQ(ui_->text("invite-ignore"), "Отклонить и игнорировать \u2068Боб\u2069");
    // The first chip comes from the entry's member_count of 2, with the Russian plural form for
    // that number. The second reflects a room created without encryption.
    EXPECT_EQ(screen_->chips(), (QStringList{"2 участника", "Без шифрования"}));
    ui_->shoot("invitation");

    // While the join is held at the server the buttons are busy and a second click does nothing.
    delay(std::string(kApi) + "rooms/", 1500);
    ASSERT_TRUE(ui_->click("invite-accept"));
    EXPECT_TRUE(screen_->busy());
    EXPECT_EQ(ui_->text("invite-accept"), "Входим…");
    // The click itself lands, so it returns true, but a running action makes the screen ignore it.
    // The proof is the membership below: "join" and not "leave".
    ASSERT_TRUE(ui_->click("invite-decline"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return !screen_->busy(); }, 20000));
    EXPECT_EQ(membership(room, alice_), "join");
    // The screen stays as it was until the main view replaces it.
    EXPECT_EQ(ui_->text("invite-accept"), "Принять");
    EXPECT_EQ(screen_->error(), "");
}

TEST_F(InviteScreenTest, DeclineLeavesAndSaysSo) {
    auto room = invite_and_show();
    // The spy is attached before the key press, so the signal cannot be missed.
    QSignalSpy declined(screen_.get(), &InviteScreen::declined);
    // Keyboard: Tab reaches the decline button first and Enter presses it.
    EXPECT_EQ(ui_->tab_names(1), (std::vector<QString>{"invite-decline"}));
    ui_->key(Qt::Key_Return);
    // If the signal does not come in time, the screen's own error text is printed with the
    // failure.
    ASSERT_TRUE(kivo::test::wait_until([&] { return !declined.isEmpty(); }, 20000)) << screen_->error().toStdString();
    EXPECT_EQ(membership(room, alice_), "leave");
    // A plain decline must not touch the ignore list, so the server still has none.
    ignored_list(404);
}

TEST_F(InviteScreenTest, IgnoringKeepsEveryEntryAlreadyOnTheList) {
    // The list already names carol, and carries a member this program does not know.
    call("PUT", std::string(kApi) + "user/" + kivo::test::encode_segment(alice_) + "/account_data/m.ignored_user_list",
         {{"ignored_users", {{carol_.user_id, json::object()}}}, {"org.example.note", "kept"}}, alice2_.access_token);
    // The room is set up after the list is stored, so ignoring bob starts from a list that already
    // has content.
    auto room = invite_and_show();
    QSignalSpy declined(screen_.get(), &InviteScreen::declined);
    ASSERT_TRUE(ui_->click("invite-ignore"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return !declined.isEmpty(); }, 20000));
    EXPECT_EQ(membership(room, alice_), "leave");
    // Account data is replaced as a whole by a PUT, so anything not carried over would be lost.
    // The full object is compared, and ordered_json also compares the order of keys: bob has to
    // come after carol.
    EXPECT_EQ(ignored_list(),
              (json{{"ignored_users", {{carol_.user_id, json::object()}, {bob_.user_id, json::object()}}},
                    {"org.example.note", "kept"}}));
}

TEST_F(InviteScreenTest, FailuresShowTheirPrefixAndKeepTheInvitation) {
    struct Case {
        const char* button;
        const char* method;
        std::string path;
        const char* prefix;
    };
    // One invitation serves all three cases. This works only because a refused action leaves it in
    // place; if one case used it up, the next would have nothing to act on.
    auto room = invite_and_show();
    const std::vector<Case> cases = {
        {"invite-accept", "POST", std::string(kApi) + "rooms/", "Не удалось принять приглашение: "},
        {"invite-decline", "POST", std::string(kApi) + "rooms/", "Не удалось отклонить: "},
        // The inviter is ignored before the room is left: a refused ignore leaves the invitation.
        {"invite-ignore", "PUT", std::string(kApi) + "user/", "Не удалось отклонить: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // Refuses the request the button depends on. Accept and decline both POST below rooms/,
        // while ignoring first PUTs the account data below user/, so that case fails before any
        // attempt to leave the room.
        inject(c.method, c.path, 403, "M_FORBIDDEN");
        ASSERT_TRUE(ui_->click(c.button));
        ASSERT_TRUE(kivo::test::wait_until([&] { return !screen_->busy(); }, 20000));
        EXPECT_TRUE(screen_->error().startsWith(c.prefix)) << screen_->error().toStdString();
        // The server's message is shown after the prefix, so the user sees the reason as well as
        // which action failed.
        EXPECT_TRUE(screen_->error().contains("Injected refusal")) << screen_->error().toStdString();
        EXPECT_TRUE(ui_->shown("invite-error"));
        EXPECT_EQ(membership(room, alice_), "invite");
    }
    // The third case was refused while writing the list, so nothing may have been stored.
    ignored_list(404);
    // The next action clears the line as it starts.
    delay(std::string(kApi) + "rooms/", 1000);
    // The join is held for a second, so the next check sees the screen while the request is still
    // running. The error line must be gone by then, not only after a success.
    ASSERT_TRUE(ui_->click("invite-accept"));
    EXPECT_FALSE(ui_->shown("invite-error"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return !screen_->busy(); }, 20000));
    // The invitation can still be accepted after three refusals.
    EXPECT_EQ(membership(room, alice_), "join");
}

TEST_F(InviteScreenTest, AnInviterMemberEventWithoutAUsableProfileNamesTheUserByHisId) {
    struct Case {
        const char* what;
        json member;
    };
    // Each value replaces bob's whole member event. A missing field, one of the wrong type, an
    // empty name and a null picture must all end the same way: no picture, and a name taken from
    // his id.
    const std::vector<Case> cases = {
        {"no name or picture", {{"membership", "join"}}},
        {"a name and a picture of the wrong types",
         {{"membership", "join"}, {"displayname", 42}, {"avatar_url", {{"url", "mxc://x/y"}}}}},
        {"an empty name and a null picture", {{"membership", "join"}, {"displayname", ""}, {"avatar_url", nullptr}}},
    };
    // Bob's profile has a name and a picture; his member event in each room replaces both.
    for (const auto& [field, value] : {std::pair{"displayname", "Боб"}, std::pair{"avatar_url", "mxc://localhost/bob"}})
        call("PUT", std::string(kApi) + "profile/" + kivo::test::encode_segment(bob_.user_id) + "/" + field,
             {{field, value}}, bob_.access_token);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Alice is left out of the creation on purpose. Bob's member event is replaced first and
        // she is invited afterwards, so her invitation is sent when the room already holds the
        // altered event.
        const auto room = create_room(bob_.access_token, {{"name", "У Боба"}});
        call("PUT",
             std::string(kApi) + "rooms/" + kivo::test::encode_segment(room) + "/state/m.room.member/" +
                 kivo::test::encode_segment(bob_.user_id),
             c.member, bob_.access_token);
        call("POST", std::string(kApi) + "rooms/" + kivo::test::encode_segment(room) + "/invite", {{"user_id", alice_}},
             bob_.access_token);
        ASSERT_TRUE(client_sees(room, mx::RoomState::Invited));
        kivo::content::RoomEntry entry;
        entry.room_id = room;
        entry.name = "У Боба";
        entry.is_invite = true;
        screen_ = std::make_unique<InviteScreen>(rt(), client_, entry);
        show("qrc:/Kivo/Ui/Dialogs/Invitation/InviteScreen.qml", screen_.get());
        ASSERT_TRUE(kivo::test::wait_until([&] { return screen_->inviter().has_value(); }, 20000));
        EXPECT_EQ(screen_->inviter()->user_id, bob_.user_id);
        // His profile does have a picture, so an empty value here shows that the screen goes by
        // the room's member event and does not fall back to the profile.
        EXPECT_FALSE(screen_->inviter()->avatar_url);
        // The name falls back to the part of the id between "@" and ":", so "bob" stands in the
        // name's place and the full id still follows in brackets.
        EXPECT_EQ(ui_->text("invite-header"),
                  QString::fromStdString("\u2068bob\u2069 (" + bob_.user_id + ") приглашает вас в комнату"));
        EXPECT_EQ(ui_->text("invite-ignore"), "Отклонить и игнорировать \u2068bob\u2069");
        // The UI is released before the screen it draws. Otherwise the next round's assignment to
        // screen_ would destroy a screen that is still shown.
        ui_.reset();
        screen_.reset();
    }
}

TEST_F(InviteScreenTest, AnUnknownRoomHasNoInviterAndSaysNotFound) {
    kivo::content::RoomEntry entry;
    // The client has no such room. There is no wait for an inviter here, as in the other tests,
    // because none will ever be found.
    entry.room_id = "!nowhere:localhost";
    entry.name = "Нигде";
    entry.is_invite = true;
    screen_ = std::make_unique<InviteScreen>(rt(), client_, entry);
    show("qrc:/Kivo/Ui/Dialogs/Invitation/InviteScreen.qml", screen_.get());
    // Without an inviter the header uses a general word for the person, and the ignore button is
    // hidden because there is nobody to ignore.
    EXPECT_EQ(ui_->text("invite-header"), "Участник приглашает вас в комнату");
    EXPECT_FALSE(ui_->shown("invite-ignore"));
    ASSERT_TRUE(ui_->click("invite-accept"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return !screen_->busy(); }, 20000));
    // The failed lookup is reported with the same prefix as a refusal by the server, and busy is
    // cleared as well, so the buttons do not stay locked.
    EXPECT_EQ(screen_->error(), "Не удалось принять приглашение: комната не найдена");
    EXPECT_FALSE(screen_->inviter());
}

}  // namespace
