// The new-chat dialog offscreen against tools/homeserver: alice (our client) finds people in the
// directory, joins rooms by address and creates rooms; what the server holds afterwards is read
// back over plain HTTP with her second login.
#include "ui/dialogs/newchat/new_chat_view.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>

#include "support/qt_wait.h"
#include "ui/dialogs/people/person_dialog_test.h"

// Drives the new-chat dialog through its drawn QML and checks the outcome on three sides: the
// items on screen, the view's own state and signals, and what the server holds. Each test calls
// open(), which builds a fresh view and fresh signal spies and then draws the dialog, and goes on
// to type and click by item name. Answers from the server arrive later, so tests wait on a
// condition before they read such a result; checks made without a wait demand that the change
// happens locally and at once. The plugin import links the static QML module into the test binary,
// so that its qrc path can be loaded.
Q_IMPORT_QML_PLUGIN(Kivo_Ui_NewChatPlugin)

using kivo::test::encode_segment;
using kivo::test::wait_until;
using kivo::ui::new_chat::Contact;
using kivo::ui::new_chat::NewChatView;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

class NewChatTest : public kivo::test::PersonDialogTest<NewChatView> {
public:  // the case tables drive the fixture
    void SetUp() override {
        PersonDialogTest::SetUp();
        // A fatal assertion only leaves the function it stands in, so the base set-up returns here
        // even when it failed. Without this check the next call would run with no server or with
        // an empty token.
        if (HasFatalFailure()) return;
        // The search test expects this name on carol's row and in the showProfile signal.
        call("PUT", std::string(kApi) + "profile/" + encode_segment(carol_.user_id) + "/displayname",
             {{"displayname", "Кэрол"}}, carol_.access_token);
    }

    // Can be called several times in one test. The drawn dialog goes before the view it uses as
    // its controller is replaced, and the spies are new each time, so signal counts start again at
    // zero. The tab is set and the spies are attached before drawing, so the dialog comes up on
    // the wanted tab and signals sent while it loads are counted.
    void open(std::vector<Contact> contacts = {}, std::optional<kivo::Runtime> runtime = {}, bool room_tab = false) {
        ui_.reset();
        // With no run time given the fixture's own is used. The short search delay keeps the waits
        // for directory results brief.
        view_ = std::make_unique<NewChatView>(runtime.value_or(rt()), session_, std::move(contacts),
                                              NewChatView::Options{.search_delay = 20ms});
        if (room_tab) view_->set_tab(NewChatView::Tab::Room);
        closed_ = std::make_unique<QSignalSpy>(view_.get(), &NewChatView::closed);
        opened_ = std::make_unique<QSignalSpy>(view_.get(), &NewChatView::openRoom);
        profiles_ = std::make_unique<QSignalSpy>(view_.get(), &NewChatView::showProfile);
        draw("qrc:/Kivo/Ui/NewChat/NewChatDialog.qml");
    }
    // The click gives the input the keyboard, then select-all and Backspace empty it, so the text
    // replaces the old one instead of being added to it. A failed ASSERT here leaves only this
    // helper; the calling test goes on with the failure recorded.
    void type_into(const QString& input, const QString& text) {
        ASSERT_TRUE(ui_->click(input)) << input.toStdString();
        ui_->key(Qt::Key_A, Qt::ControlModifier);
        ui_->key(Qt::Key_Backspace);
        ui_->type(text);
    }
    // Read from the model and not from the drawn items, so a row can be listed here before its
    // item is on screen.
    std::vector<std::string> row_ids() const {
        std::vector<std::string> out;
        for (const auto& r : view_->rows()->rows()) out.push_back(r.person.user_id);
        return out;
    }
    // The room the dialog asked to open, once it asked.
    std::string opened_room() {
        // On a timeout the result is an empty string, which callers must compare or assert
        // against. Only the first signal is read, so this gives the current dialog's room because
        // open() renewed the spy.
        if (!wait_until([&] { return opened_->count() > 0; }, kWaitMs)) return {};
        return opened_->at(0).at(0).toString().toStdString();
    }
    // Reads through alice's second login, so the answer does not pass through the client under
    // test. With 404 as the status the call is itself the check that the room has no such event,
    // and its result is dropped.
    json state(const std::string& room, const std::string& type, int status = 200) {
        return call("GET", std::string(kApi) + "rooms/" + encode_segment(room) + "/state/" + type, nullptr,
                    alice2_.access_token, status);
    }
    // Bob creates the room, so alice is not yet in it, and the public preset lets her join without
    // an invite. The alias is the bare local part: "lobby" is later reached as "#lobby:localhost".
    std::string public_room(const std::string& alias) {
        return call("POST", std::string(kApi) + "createRoom", {{"preset", "public_chat"}, {"room_alias_name", alias}},
                    bob_.access_token)["room_id"]
            .get<std::string>();
    }

    // Both are renewed by open(), so their counts cover one dialog only.
    std::unique_ptr<QSignalSpy> opened_, profiles_;
};

}  // namespace

// One dialog goes through all the search states, so the order of the steps matters: the profile
// count grows from 1 to 2, and closed_ stays at 0 because handing a person on does not close the
// dialog by itself.
TEST_F(NewChatTest, FindsPeopleInTheDirectoryAndHandsThemOn) {
    open({Contact{"@dana:localhost", "Дана", std::nullopt, 3}});
    EXPECT_EQ(ui_->focused_name(), "new-chat-search") << "the user can type at once";
    EXPECT_EQ(ui_->text("new-chat-caption"), "Недавние контакты");
    EXPECT_EQ(row_ids(), std::vector<std::string>{"@dana:localhost"});

    type_into("new-chat-search", "car");
    // Both conditions are needed: the model may already hold carol while her item is not drawn
    // yet, and person-0 was already on screen for the recent contact.
    ASSERT_TRUE(wait_until(
        [&] { return ui_->shown("person-0") && row_ids() == std::vector<std::string>{carol_.user_id}; }, kWaitMs));
    EXPECT_EQ(ui_->text("new-chat-caption"), "Результаты");
    EXPECT_NE(ui_->find_by_text("Кэрол", ui_->find("person-0")), nullptr);
    ui_->shoot("new-chat-people");
    ASSERT_TRUE(ui_->click("person-0"));
    ASSERT_EQ(profiles_->count(), 1);
    EXPECT_EQ(profiles_->at(0).at(0).toString().toStdString(), carol_.user_id);
    EXPECT_EQ(profiles_->at(0).at(1).toString(), "Кэрол");

    // One character: the earlier directory results go, and no search starts.
    type_into("new-chat-search", "z");
    // Checked without a wait, so the old results have to go in the same step as the text change.
    EXPECT_TRUE(row_ids().empty());
    EXPECT_TRUE(ui_->shown("new-chat-empty"));

    // The own account is a directory result, but never a row.
    type_into("new-chat-search", "ali");
    // Waits on the raw results and not on the rows. The rows are also empty before the search has
    // answered, so only a non-empty result proves that the own account was found and then left
    // out.
    ASSERT_TRUE(wait_until([&] { return !view_->results().empty(); }, kWaitMs));
    EXPECT_TRUE(row_ids().empty());

    // A full Matrix ID nobody knows is offered; Enter takes the first row.
    type_into("new-chat-search", " @zoe:example.org ");
    // No wait: the row comes from the typed text alone and needs no answer from the directory. The
    // spaces around the ID are cut off, and the name handed on is the local part, "zoe".
    ASSERT_TRUE(ui_->shown("person-0"));
    EXPECT_NE(ui_->find_by_text("не в контактах", ui_->find("person-0")), nullptr);
    ui_->key(Qt::Key_Return);
    ASSERT_EQ(profiles_->count(), 2);
    EXPECT_EQ(profiles_->at(1).at(0).toString(), "@zoe:example.org");
    EXPECT_EQ(profiles_->at(1).at(1).toString(), "zoe");
    EXPECT_EQ(closed_->count(), 0);
}

TEST_F(NewChatTest, JoinsByAddress) {
    const std::string lobby = public_room("lobby");
    ASSERT_EQ(server_.request("POST", "/_test/record", {{"path_prefix", std::string(kApi) + "join/"}}).status, 200);
    open();
    type_into("new-chat-search", "#lobby:localhost");
    // An address switches the dialog from people to a single join row, again without asking the
    // server. The keyboard is still in the search input, and Enter there takes that row.
    EXPECT_EQ(ui_->text("new-chat-caption"), "Комната");
    ASSERT_TRUE(ui_->shown("join"));
    EXPECT_NE(ui_->find_by_text("Войти в #lobby:localhost", ui_->find("join")), nullptr);
    EXPECT_FALSE(ui_->shown("person-0"));
    ui_->key(Qt::Key_Return);
    EXPECT_EQ(opened_room(), lobby);
    // Bob asks for the members, so alice's join is confirmed by the server and not by her own
    // client's view of it.
    const json members = call("GET", std::string(kApi) + "rooms/" + encode_segment(lobby) + "/joined_members", nullptr,
                              bob_.access_token);
    EXPECT_TRUE(members["joined"].contains(alice_));
    EXPECT_FALSE(view_->busy());
    EXPECT_FALSE(ui_->shown("new-chat-error"));
}

// Both addresses are well formed but lead to no room, so the join row has to appear, the request
// has to go out, and the server's refusal has to be shown in the dialog.
TEST_F(NewChatTest, AFailedJoinShowsWhyAndARoomIdWithoutServerIsJoinable) {
    struct Case {
        const char* address;
        const char* path;  // the join request that reaches the server, decoded
    };
    const Case cases[] = {
        {"#nowhere:localhost", "join/#nowhere:localhost"},
        // A room version 12 id: no server part, and still a room address.
        {"!abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ", "join/!abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        ASSERT_EQ(server_.request("POST", "/_test/record", {{"path_prefix", std::string(kApi) + "join/"}}).status, 200);
        // The answer is dropped: the check for exactly one request below must cover this case's
        // join alone.
        server_.request("GET", "/_test/recorded");
        open();
        type_into("new-chat-search", c.address);
        ASSERT_TRUE(ui_->shown("join"));
        ASSERT_TRUE(ui_->click("join"));
        // The click sets busy at once, as the next test checks, so busy being false here means
        // that the join has ended and not that it has yet to start.
        ASSERT_TRUE(wait_until([&] { return !view_->busy(); }, kWaitMs));
        ASSERT_TRUE(ui_->wait_shown("new-chat-error"));
        EXPECT_FALSE(ui_->text("new-chat-error").isEmpty());
        EXPECT_EQ(opened_->count(), 0);
        const json recorded = server_.request("GET", "/_test/recorded").body["requests"];
        // Exactly one request: a refused join is not tried again behind the user's back.
        ASSERT_EQ(recorded.size(), 1u) << recorded.dump();
        const QByteArray path = QByteArray::fromStdString(recorded[0]["path"].get<std::string>());
        // The address is a path segment and travels percent-encoded, since a bare "#" would start
        // a URL fragment. Decoding first keeps the check independent of which other characters the
        // client chose to encode.
        EXPECT_EQ(QByteArray::fromPercentEncoding(path).toStdString(), std::string(kApi) + c.path);
        // The next change of the search text clears the error (the click left the keyboard on the row).
        ASSERT_TRUE(ui_->click("new-chat-search"));
        ui_->type(" ");
        EXPECT_FALSE(ui_->shown("new-chat-error"));
    }
}

TEST_F(NewChatTest, ASecondJoinWhileOneRunsIsIgnored) {
    const std::string lobby = public_room("lobby");
    ASSERT_EQ(server_.request("POST", "/_test/record", {{"path_prefix", std::string(kApi) + "join/"}}).status, 200);
    // Holds the one join back for 600 ms, which leaves time for the key press and the second click
    // to land while it is still running.
    ASSERT_EQ(
        server_
            .request("POST", "/_test/delay", {{"path_prefix", std::string(kApi) + "join/"}, {"count", 1}, {"ms", 600}})
            .status,
        200);
    open();
    type_into("new-chat-search", "#lobby:localhost");
    ASSERT_TRUE(ui_->click("join"));
    EXPECT_TRUE(ui_->shown("new-chat-busy"));
    // Enter and a click are the two ways to start a join, and both must be ignored while busy.
    ui_->key(Qt::Key_Return);
    ASSERT_TRUE(ui_->click("join"));
    EXPECT_EQ(opened_room(), lobby);
    EXPECT_FALSE(ui_->shown("new-chat-busy"));
    // The screen alone could not show a second join, because joining a room twice succeeds. The
    // server's record shows that the extra tries were never sent, and the spy that the room was
    // opened once.
    EXPECT_EQ(server_.request("GET", "/_test/recorded").body["requests"].size(), 1u);
    EXPECT_EQ(opened_->count(), 1);
}

// Each case starts from a new form with the same padded name and blank topic, lets fill change the
// other settings, and compares the created room's state events with the rest of the table row.
TEST_F(NewChatTest, CreatesRooms) {
    struct Case {
        const char* what;
        // Takes the fixture so that a case can click and type in the form that is open at that
        // moment.
        std::function<void(NewChatTest&)> fill;
        const char* join_rule;
        // False means that the room must have no encryption event at all, as there is no event
        // that says "off".
        bool encrypted;
        // Unset means that the room must have no canonical alias event.
        std::optional<std::string> alias;
    };
    const std::vector<Case> cases = {
        {"private, encrypted by default", [](NewChatTest&) {}, "invite", true, std::nullopt},
        {"private without encryption", [](NewChatTest& t) { ASSERT_TRUE(t.ui_->click("encryption")); }, "invite", false,
         std::nullopt},
        {"public with an address",
         [](NewChatTest& t) {
             // Choosing public also switches encryption off, so this case expects none without
             // touching that switch.
             ASSERT_TRUE(t.ui_->click("public"));
             // Only the local part is typed. It is trimmed and completed with the sigil and the
             // server: " dizajn " becomes "#dizajn:localhost".
             t.type_into("room-address", " dizajn ");
         },
         "public", false, "#dizajn:localhost"},
        {"public with a blank address",
         [](NewChatTest& t) {
             ASSERT_TRUE(t.ui_->click("public"));
             // A blank address counts as none. Sent as it is, it would ask the server for an alias
             // with no usable local part.
             t.type_into("room-address", "   ");
         },
         "public", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open({}, std::nullopt, true);
        EXPECT_EQ(ui_->focused_name(), "room-name");
        EXPECT_FALSE(ui_->find("create")->isEnabled()) << "no name, no room";
        type_into("room-name", "  Дизайн клиента  ");
        // White space alone is no topic, so the 404 check below expects no topic event instead of
        // an empty one.
        type_into("room-topic", "   ");
        c.fill(*this);
        ASSERT_TRUE(ui_->find("create")->isEnabled());
        ASSERT_TRUE(ui_->click("create"));
        const std::string room = opened_room();
        // Stops here because an empty ID would make every state request below ask for a path
        // without a room. The streamed values tell a refusal from a join that is still running or
        // a dialog that closed.
        ASSERT_FALSE(room.empty()) << view_->error().toStdString() << " busy " << view_->busy() << " closed "
                                   << closed_->count();
        // Only the outer spaces are cut; the one between the two words stays.
        EXPECT_EQ(state(room, "m.room.name")["name"], "Дизайн клиента");
        state(room, "m.room.topic", 404);
        EXPECT_EQ(state(room, "m.room.join_rules")["join_rule"], c.join_rule);
        if (c.encrypted) {
            const json encryption = state(room, "m.room.encryption");
            EXPECT_EQ(encryption["algorithm"], "m.megolm.v1.aes-sha2");
            // One week: 7 * 24 * 3600 * 1000 = 604800000 ms.
            EXPECT_EQ(encryption["rotation_period_ms"], 604800000);
            EXPECT_EQ(encryption["rotation_period_msgs"], 100);
        } else {
            state(room, "m.room.encryption", 404);
        }
        if (c.alias) EXPECT_EQ(state(room, "m.room.canonical_alias")["alias"], *c.alias);
        else state(room, "m.room.canonical_alias", 404);
    }
}

// The link runs one way: public switches encryption off, but private does not switch it on again,
// so encrypted() reads true, false, false through the test. All of it is local state and needs no
// wait.
TEST_F(NewChatTest, VisibilityDrivesEncryptionAndTheAddressRow) {
    open({}, std::nullopt, true);
    EXPECT_TRUE(view_->encrypted());
    EXPECT_FALSE(ui_->shown("room-address-row"));
    EXPECT_EQ(ui_->text("encryption-hint"), "Рекомендуется. Отключить после создания нельзя.");
    ASSERT_TRUE(ui_->click("public"));
    EXPECT_FALSE(view_->encrypted());
    EXPECT_TRUE(ui_->shown("room-address-row"));
    EXPECT_EQ(ui_->text("room-server"), ":localhost");
    EXPECT_EQ(ui_->text("encryption-hint"), "Для публичных комнат обычно не нужно. Отключить потом нельзя.");
    // Typed while public, so that the check on the parameters below has a real address to leave
    // out.
    type_into("room-address", "old-address");
    ui_->shoot("new-chat-public-room");
    // Back to private: encryption stays off until switched on, and the address is never sent.
    ASSERT_TRUE(ui_->click("private"));
    EXPECT_FALSE(view_->encrypted());
    EXPECT_FALSE(ui_->shown("room-address-row"));
    EXPECT_EQ(ui_->text("encryption-hint"), "Рекомендуется. Отключить после создания нельзя.");
    type_into("room-name", "Кухня");
    // Gives the parameters of the filled form without creating a room. It is optional, so it is
    // asserted before it is read.
    const auto params = view_->room_params();
    ASSERT_TRUE(params);
    EXPECT_FALSE(params->alias);
    EXPECT_FALSE(params->is_public);
    // Switching tabs keeps the form.
    ASSERT_TRUE(ui_->click("tab-dm"));
    // Each tab puts the keyboard into its own first input, so typing can go on without a click.
    EXPECT_EQ(ui_->focused_name(), "new-chat-search");
    ASSERT_TRUE(ui_->click("tab-room"));
    EXPECT_EQ(ui_->focused_name(), "room-name");
    EXPECT_EQ(ui_->text("room-name"), "Кухня");
}

TEST_F(NewChatTest, ATakenAddressShowsTheServerErrorAndKeepsTheForm) {
    // Bob's room holds the alias first, so alice's create request is refused by the server and not
    // by the form.
    public_room("taken");
    open({}, std::nullopt, true);
    type_into("room-name", "Ещё одна");
    ASSERT_TRUE(ui_->click("public"));
    type_into("room-address", "taken");
    ASSERT_TRUE(ui_->click("create"));
    ASSERT_TRUE(ui_->wait_shown("room-error"));
    // Either the error code or the server's wording will do; the test only needs to see that the
    // reason reached the user.
    EXPECT_TRUE(ui_->text("room-error").contains("M_ROOM_IN_USE") || ui_->text("room-error").contains("already taken"))
        << ui_->text("room-error").toStdString();
    // After a refusal the form has to be usable again as it stands: not busy, the name still there
    // and the create button enabled, so that only the address needs changing.
    EXPECT_FALSE(view_->busy());
    EXPECT_EQ(opened_->count(), 0);
    EXPECT_EQ(ui_->text("room-name"), "Ещё одна");
    EXPECT_TRUE(ui_->find("create")->isEnabled());
    // A tab switch clears the error line.
    ASSERT_TRUE(ui_->click("tab-dm"));
    ASSERT_TRUE(ui_->click("tab-room"));
    EXPECT_FALSE(ui_->shown("room-error"));
}

TEST_F(NewChatTest, KeyboardTabEnterEscape) {
    open({}, std::nullopt, true);
    ASSERT_EQ(ui_->focused_name(), "room-name");
    // Collects the next seven focus stops after room-name. After cancel the focus goes on to the
    // two tabs.
    const auto order = ui_->tab_names(7);
    // The create button takes no focus while there is no name.
    EXPECT_EQ(order,
              (std::vector<QString>{"room-topic", "private", "public", "encryption", "cancel", "tab-dm", "tab-room"}));
    ui_->key(Qt::Key_Escape);
    EXPECT_EQ(closed_->count(), 1) << "Escape closes once";

    // Each way of closing gets its own dialog, so a count of 1 can only come from the way just
    // tried.
    open({}, std::nullopt, true);
    // Typed without a click, so this also depends on the name input having the keyboard from the
    // start.
    ui_->type("Enter-комната");
    ui_->key(Qt::Key_Return);
    EXPECT_FALSE(opened_room().empty());

    open();
    ui_->key(Qt::Key_Escape);
    EXPECT_EQ(closed_->count(), 1);
    open();
    ASSERT_TRUE(ui_->click("new-chat-close"));
    EXPECT_EQ(closed_->count(), 1);
    // A press on the scrim outside the card closes; inside the card it does not.
    open();
    // A point near the window's corner, which the card does not cover.
    ui_->click_at(QPoint(5, 5));
    EXPECT_EQ(closed_->count(), 1);
    open();
    ASSERT_TRUE(ui_->click("new-chat-card"));
    EXPECT_EQ(closed_->count(), 0);
}

TEST_F(NewChatTest, ADeadRunTimeIsReportedAsAFailedJoin) {
    // A handle to no run time: everything spawned on it fails.
    open({}, kivo::Runtime());
    // A people text comes first, so that the join is tried on a view that has already had a search
    // typed into it on the dead run time.
    type_into("new-chat-search", "ca");
    type_into("new-chat-search", "#lobby:localhost");
    ui_->key(Qt::Key_Return);
    ASSERT_TRUE(ui_->wait_shown("new-chat-error"));
    // The join never runs, yet it has to come back as an error and clear busy; otherwise the
    // dialog would stay locked on a task that cannot finish.
    EXPECT_TRUE(ui_->text("new-chat-error").startsWith("cancelled")) << ui_->text("new-chat-error").toStdString();
    EXPECT_FALSE(view_->busy());
    EXPECT_EQ(opened_->count(), 0);
}
