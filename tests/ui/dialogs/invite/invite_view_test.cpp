// The invite dialog offscreen against tools/homeserver: alice (our client) invites carol and dave
// into her room, with invitations failing on the server, a run time that is gone, and a room where
// her role may not invite. Memberships are read back over plain HTTP.
#include "ui/dialogs/invite/invite_view.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <QtQml/qqmlextensionplugin.h>
#include <future>

#include "backend/timeline.h"
#include "support/qt_wait.h"
#include "ui/dialogs/people/person_dialog_test.h"

// A statically linked QML plugin has to be imported by name. Without this the linker may drop it,
// and the dialog's module would not be registered when the QML loads.
Q_IMPORT_QML_PLUGIN(Kivo_Ui_InvitePlugin)

using kivo::test::encode_segment;
using kivo::test::wait_until;
using kivo::ui::invite::Contact;
using kivo::ui::invite::InviteRequest;
using kivo::ui::invite::InviteView;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Sets up one room per test and draws a new dialog over it on each open(). Actions go through the
// drawn UI or the view, while membership() asks the server directly, so a test can compare what
// the dialog claims with what really happened.
class InviteTest : public kivo::test::PersonDialogTest<InviteView> {
public:  // the case tables drive the fixture
    void SetUp() override {
        PersonDialogTest::SetUp();
        // A fatal assertion inside the base SetUp returns only from that function, so it has to be
        // checked here before server_ and the users are relied on.
        if (HasFatalFailure()) return;
        dave_ = server_.register_user("dave", kPassword);
        // The room is created over HTTP with alice2_'s token, not through client_, which therefore
        // learns of it only by syncing. Bob is invited at creation and joins with the next call,
        // which makes him the member that the tests look for in the list.
        room_ = call("POST", std::string(kApi) + "createRoom",
                     {{"name", "Кухня"}, {"invite", json::array({bob_.user_id})}}, alice2_.access_token)["room_id"]
                    .get<std::string>();
        call("POST", std::string(kApi) + "join/" + encode_segment(room_), json::object(), bob_.access_token);
        // Without this wait, a dialog opened at once could ask about a room the client has not
        // synced yet, and that is answered with Permission::No.
        known(room_);
    }
    // Waits until the client has the room from its sync.
    void known(const std::string& room) {
        // A local copy lets the lambdas below hold the client by value instead of reaching it
        // through the fixture.
        auto client = client_;
        ASSERT_TRUE(wait_until(
            [&] {
                return run([client, room]() -> QCoro::Task<bool> {
                    co_return kivo::backend::find_room(*client, room).has_value();
                });
            },
            kWaitMs));
    }
    void open(std::string room, std::optional<kivo::Runtime> runtime = {}) {
        // The old UI goes first, because the assignment to view_ below destroys the view it was
        // drawn from. Tests call open() several times and depend on this order.
        ui_.reset();
        // This order fixes the row names used in the tests: carol is invite-row-0 and dave
        // invite-row-1. Bob is in the member set passed below, so he comes last as invite-row-2.
        std::vector<Contact> contacts = {Contact{carol_.user_id, "Кэрол", std::nullopt, 3},
                                         Contact{dave_.user_id, "Дэйв", std::nullopt, 3},
                                         Contact{bob_.user_id, "Боб", std::nullopt, 3}};
        // Leaving the argument out selects the fixture's working run time. A default-constructed
        // Runtime is still a value, so value_or passes it on unchanged, and that is how a test
        // gets a dialog without a usable run time. The short search delay keeps typed queries
        // quick.
        view_ = std::make_unique<InviteView>(runtime.value_or(rt()), session_,
                                             InviteRequest{"Кухня", std::move(room), {bob_.user_id, alice_}},
                                             std::move(contacts), InviteView::Options{.search_delay = 20ms});
        // A new spy for each view starts the count at zero, so tests can expect exactly 1 after
        // every reopening. It is attached before drawing, so a close signalled that early would be
        // counted too.
        closed_ = std::make_unique<QSignalSpy>(view_.get(), &InviteView::closed);
        draw("qrc:/Kivo/Ui/Invite/InviteDialog.qml");
    }
    // Makes the server refuse the next count invitations to room_ with a 403. Later ones go
    // through again: after fail_invites(1), the second person of the same send is invited, and so
    // is the first on a retry.
    void fail_invites(int count) {
        call("POST", "/_test/fail",
             {{"method", "POST"},
              {"path_prefix", std::string(kApi) + "rooms/" + room_ + "/invite"},
              {"count", count},
              {"status", 403},
              {"errcode", "M_FORBIDDEN"},
              {"error", "not today"}},
             "");
    }
    // Reads the state of room_ with bob's token, since he has joined it. An answer other than 200
    // gives an empty string, which the tests read as "was not invited".
    std::string membership(const std::string& user) {
        auto answer = server_.request(
            "GET",
            std::string(kApi) + "rooms/" + encode_segment(room_) + "/state/m.room.member/" + encode_segment(user),
            nullptr, bob_.access_token);
        return answer.status == 200 ? answer.body["membership"].get<std::string>() : std::string();
    }
    // Ids in the order the view holds them, so comparisons check the order of choosing as well as
    // the people.
    std::vector<std::string> chosen() const {
        std::vector<std::string> out;
        for (const auto& c : view_->invitees()) out.push_back(c.user_id);
        return out;
    }

    kivo::test::RegisteredUser dave_;
    std::string room_;
};

}  // namespace

TEST_F(InviteTest, PartialFailuresKeepOnlyTheFailedPeopleChosen) {
    open(room_);
    // The name sits between U+2068 and U+2069, the Unicode isolate marks, which keep its writing
    // direction from disturbing the text around it. They are part of the string and have to be in
    // the expected value.
    EXPECT_EQ(ui_->text("invite-title"), "Пригласить в «\u2068Кухня\u2069»");
    // Waiting for Yes first means that the refusals below come from the server and not from the
    // role check.
    ASSERT_TRUE(wait_until([&] { return view_->may_invite() == InviteView::Permission::Yes; }, kWaitMs));
    ASSERT_TRUE(ui_->click("invite-row-0"));
    ASSERT_TRUE(ui_->click("invite-row-1"));
    EXPECT_EQ(chosen(), (std::vector<std::string>{carol_.user_id, dave_.user_id}));
    EXPECT_TRUE(ui_->shown("chip-1"));
    EXPECT_NE(ui_->find_by_text("Пригласить (2)", ui_->find("invite-send")), nullptr);

    // One refusal for two people: carol was chosen first and takes it, and dave's invitation goes
    // through. That gives 2 - 1 = 1 in the error line, with carol as the person named.
    fail_invites(1);
    ASSERT_TRUE(ui_->click("invite-send"));
    ASSERT_TRUE(ui_->wait_shown("invite-error"));
    EXPECT_FALSE(view_->busy());
    const QString line = ui_->text("invite-error");
    // Only the beginning is compared, because the reason after the id is put together elsewhere.
    // The next check just looks for the server's own message somewhere in it.
    EXPECT_TRUE(
        line.startsWith(QString::fromStdString("Отправлено: 1. Не удалось пригласить — " + carol_.user_id + ": ")))
        << line.toStdString();
    EXPECT_TRUE(line.contains("not today")) << line.toStdString();
    EXPECT_EQ(chosen(), std::vector<std::string>{carol_.user_id});
    // One person is left and takes chip-0, so there is no second chip.
    EXPECT_FALSE(ui_->shown("chip-1"));
    // The server is asked as well, since the dialog's list alone would not prove that dave's
    // invitation arrived.
    EXPECT_EQ(membership(dave_.user_id), "invite");
    EXPECT_EQ(membership(carol_.user_id), "");
    // A partly failed send must leave the dialog open, or the people kept for a retry would be
    // lost.
    EXPECT_EQ(closed_->count(), 0);
    ui_->shoot("invite-partial-failure");

    // The retry goes through, and the dialog asks to be closed.
    ASSERT_TRUE(ui_->click("invite-send"));
    // The single injected refusal is used up, so this send has no failures, and that is what
    // triggers closed.
    ASSERT_TRUE(wait_until([&] { return closed_->count() == 1; }, kWaitMs));
    EXPECT_EQ(membership(carol_.user_id), "invite");
}

TEST_F(InviteTest, WhenEveryInvitationFailsEveryoneStaysChosen) {
    open(room_);
    ASSERT_TRUE(wait_until([&] { return view_->may_invite() == InviteView::Permission::Yes; }, kWaitMs));
    ASSERT_TRUE(ui_->click("invite-row-0"));
    ASSERT_TRUE(ui_->click("invite-row-1"));
    // Two refusals for two people leave nobody invited, so the line below starts with the failure
    // text and has no "Отправлено" part.
    fail_invites(2);
    ASSERT_TRUE(ui_->click("invite-send"));
    ASSERT_TRUE(ui_->wait_shown("invite-error"));
    EXPECT_TRUE(ui_->text("invite-error").startsWith("Не удалось пригласить — "))
        << ui_->text("invite-error").toStdString();
    EXPECT_EQ(chosen(), (std::vector<std::string>{carol_.user_id, dave_.user_id}));
    EXPECT_EQ(closed_->count(), 0);
    // The next choice clears the error line.
    ASSERT_TRUE(ui_->click("chip-1"));
    EXPECT_FALSE(ui_->shown("invite-error"));
    // chip-1 stood for dave, the second person chosen, so clicking a chip drops that person and
    // leaves the others.
    EXPECT_EQ(chosen(), std::vector<std::string>{carol_.user_id});
}

TEST_F(InviteTest, ASendThatNeverRanIsAFailureForEveryone) {
    struct Case {
        const char* what;
        // Takes the fixture as an argument, so that each case can open the dialog with its own
        // room or run time.
        std::function<void(InviteTest&)> open;
        // Expected start of the reason after carol's id. An empty string accepts any reason,
        // because startsWith then compares only the text before it.
        const char* why;
    };
    const std::vector<Case> cases = {
        {"no run time", [](InviteTest& t) { t.open(t.room_, kivo::Runtime()); }, "cancelled"},
        {"a room the client does not know", [](InviteTest& t) { t.open("!unknown:localhost"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.open(*this);
        // A check that cannot get an answer ends as No, not as Pending, so the notice appears in
        // both cases.
        ASSERT_TRUE(wait_until([&] { return view_->may_invite() == InviteView::Permission::No; }, kWaitMs));
        EXPECT_TRUE(ui_->shown("invite-notice"));
        ASSERT_TRUE(ui_->click("invite-row-0"));
        ASSERT_TRUE(ui_->click("invite-row-1"));
        // Two people are chosen by now, so the button is disabled because of the permission and
        // not because the list is empty.
        EXPECT_FALSE(ui_->find("invite-send")->isEnabled()) << "our role may not invite";
        // Sent anyway (the button's rule is not the operation's): nobody counts as invited.
        view_->send_invites();
        // Wait for busy to clear before reading the line: the failures are reported when the
        // operation ends, even if it never reached the server.
        ASSERT_TRUE(wait_until([&] { return !view_->busy(); }, kWaitMs));
        const QString line = ui_->text("invite-error");
        EXPECT_TRUE(line.startsWith(QString::fromStdString("Не удалось пригласить — " + carol_.user_id + ": " + c.why)))
            << line.toStdString();
        // Failures are joined with "; ", so this shows that dave has an entry of his own after
        // carol's.
        EXPECT_TRUE(line.contains(QString::fromStdString("; " + dave_.user_id + ": "))) << line.toStdString();
        EXPECT_EQ(chosen(), (std::vector<std::string>{carol_.user_id, dave_.user_id}));
        EXPECT_EQ(closed_->count(), 0);
    }
    EXPECT_EQ(membership(carol_.user_id), "");
}

TEST_F(InviteTest, ARoleBelowTheInviteLevelShowsTheNotice) {
    // Inviting needs level 50 here, while alice joins with the default level of 0. Her own
    // invitation comes with the room's creation, and the join below accepts it.
    const std::string room = call("POST", std::string(kApi) + "createRoom",
                                  {{"invite", json::array({alice_})},
                                   {"power_level_content_override", {{"invite", 50}}}},
                                  bob_.access_token)["room_id"]
                                 .get<std::string>();
    call("POST", std::string(kApi) + "join/" + encode_segment(room), json::object(), alice2_.access_token);
    known(room);
    // The client thread waits on a gate, so the check cannot answer before the gate opens.
    std::promise<void> gate;
    // The blocking wait is deliberate: it occupies the run time's thread, where awaiting would
    // free it for other work. It has to be spawned before open(), so that the dialog's permission
    // check queues up behind it.
    auto blocker = rt().spawn([opened = gate.get_future().share()]() -> QCoro::Task<void> {
        opened.wait();
        co_return;
    });
    open(room);
    // Everything from here to gate.set_value() looks at the Pending state, which holds for as long
    // as the gate is shut.
    EXPECT_EQ(view_->may_invite(), InviteView::Permission::Pending);
    EXPECT_FALSE(ui_->shown("invite-notice")) << "no notice while the check runs";
    ASSERT_TRUE(ui_->click("invite-row-0"));
    EXPECT_TRUE(ui_->find("invite-send")->isEnabled()) << "enabled until the check answers";
    // Releases the thread. The check can now run and find that alice's level is below the one
    // needed.
    gate.set_value();
    ASSERT_TRUE(wait_until([&] { return view_->may_invite() == InviteView::Permission::No; }, kWaitMs));
    EXPECT_TRUE(ui_->shown("invite-notice"));
    // Carol is still chosen, so the button that was enabled a moment ago is now disabled by the
    // answer alone.
    EXPECT_FALSE(ui_->find("invite-send")->isEnabled());
    // People can still be chosen.
    ASSERT_TRUE(ui_->click("invite-row-1"));
    EXPECT_EQ(chosen().size(), 2u);
}

TEST_F(InviteTest, SearchRowsAndTheKeyboard) {
    open(room_);
    // The search input has the focus from the start, so the typing below needs no click first.
    EXPECT_EQ(ui_->focused_name(), "invite-search");
    EXPECT_EQ(ui_->text("invite-caption"), "Недавние контакты");
    // bob is a member: last, marked, without a box.
    ASSERT_TRUE(ui_->shown("invite-row-2"));
    EXPECT_NE(ui_->find_by_text("уже в комнате", ui_->find("invite-row-2")), nullptr);

    ui_->type("ca");
    // Results come after the search delay and a round trip to the server. Enter acts on the rows
    // listed at that moment, so the wait comes before the key.
    ASSERT_TRUE(wait_until([&] { return !view_->results().empty(); }, kWaitMs));
    EXPECT_EQ(ui_->text("invite-caption"), "Результаты");
    // No row was selected with the arrow keys or the mouse: Enter in the search input toggles the
    // first row that can be chosen, here carol.
    ui_->key(Qt::Key_Return);
    EXPECT_EQ(chosen(), std::vector<std::string>{carol_.user_id});
    EXPECT_EQ(ui_->text("invite-search"), "ca") << "choosing keeps the query";
    ui_->key(Qt::Key_Return);
    EXPECT_TRUE(chosen().empty()) << "Enter on a chosen person drops them";

    // A typed member's id gives only a member row, which Enter skips.
    ui_->key(Qt::Key_A, Qt::ControlModifier);
    // Ctrl+A has selected the old query, so typing replaces it. Otherwise the id would be appended
    // to "ca".
    ui_->type(QString::fromStdString(bob_.user_id));
    ui_->key(Qt::Key_Return);
    EXPECT_TRUE(chosen().empty());

    // A typed full id nobody knows.
    ui_->key(Qt::Key_A, Qt::ControlModifier);
    ui_->type("@zoe:example.org");
    ASSERT_TRUE(ui_->shown("invite-row-0"));
    EXPECT_NE(ui_->find_by_text("по Matrix ID", ui_->find("invite-row-0")), nullptr);
    ui_->key(Qt::Key_Return);
    EXPECT_EQ(chosen(), std::vector<std::string>{"@zoe:example.org"});

    // Starting from the search input, five Tabs pass the chip, the row and the three buttons, and
    // a sixth returns to the input. The focus is therefore there again when Escape is pressed.
    EXPECT_EQ(ui_->tab_names(5),
              (std::vector<QString>{"chip-0", "invite-row-0", "invite-cancel", "invite-send", "invite-close"}));
    ui_->tab_names(1);  // back in the search input
    ui_->key(Qt::Key_Escape);
    EXPECT_EQ(closed_->count(), 1) << "Escape closes once";
    // Each way of closing gets a new dialog and with it a new spy, so the expected count is 1
    // every time.
    open(room_);
    ASSERT_TRUE(ui_->click("invite-cancel"));
    EXPECT_EQ(closed_->count(), 1);
    open(room_);
    // A click near the window's corner, outside the dialog's panel, closes it just as the cancel
    // button does.
    ui_->click_at(QPoint(5, 5));
    EXPECT_EQ(closed_->count(), 1);
}

// A member's row is drawn faded, but it is still a button: a click on it must choose nobody, also
// beside someone already chosen, while a click on another row chooses that person.
TEST_F(InviteTest, AClickOnTheRowOfSomeoneInTheRoomAddsNoInvitee) {
    struct Case {
        const char* what;
        bool carol_first;  // carol chosen before the click
        QString query;     // empty: the recent contacts
        QString row;
        std::vector<std::string> chosen;
    };
    // The first case does add someone, which shows that clicks reach the rows; without it, the
    // empty lists below would prove little. Bob is invite-row-2 among the recent contacts but
    // invite-row-0 when his id is typed, as his is then the only row.
    const Case cases[] = {
        {"a recent contact", false, {}, "invite-row-0", {carol_.user_id}},
        {"a recent contact already in the room", false, {}, "invite-row-2", {}},
        {"the same beside a chosen person", true, {}, "invite-row-2", {carol_.user_id}},
        {"a typed member's id", false, QString::fromStdString(bob_.user_id), "invite-row-0", {}},
        {"the same beside a chosen person",
         true,
         QString::fromStdString(bob_.user_id),
         "invite-row-0",
         {carol_.user_id}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new view for each case, so choices made in one do not carry over to the next.
        open(room_);
        if (c.carol_first) {
            ASSERT_TRUE(ui_->click("invite-row-0"));
            ASSERT_EQ(chosen(), std::vector<std::string>{carol_.user_id});
        }
        view_->set_query(c.query);
        ASSERT_TRUE(wait_until([&] { return ui_->shown(c.row); }, kWaitMs));
        ASSERT_TRUE(ui_->click(c.row));
        EXPECT_EQ(chosen(), c.chosen);
        // There is no wait for the role check: the button is enabled in both Pending and Yes, so
        // here it depends only on whether anyone is chosen.
        EXPECT_EQ(ui_->find("invite-send")->isEnabled(), !c.chosen.empty());
    }
}
