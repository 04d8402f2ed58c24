// The access dialog drawn offscreen over its real controller: alice edits a room of bob's against
// tools/homeserver, and what a save does is read back from the server.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>

#include "access_fixture.h"
#include "support/view_harness.h"

using kivo::test::kWait;
using kivo::ui::access::AccessView;
using json = nlohmann::ordered_json;

namespace {

constexpr auto kCarol = "@carol:localhost";

// Each test drives the dialog through ui_, asks view_ for the controller's state and compares
// levels() with what the server should hold. Most expectations are whole JSON documents, so an
// unrelated key changed by a save fails the test too.
class AccessDialogTest : public kivo::test::AccessFixture {
protected:
    void SetUp() override {
        AccessFixture::SetUp();
        about_ = {"Совет", {{alice_, "Алиса", {}}, {bob_.user_id, "Боб", {}}, {kCarol, "Карол", {}}}, false};
    }
    void TearDown() override {
        // The QML holds a plain pointer to the controller, so the view goes before view_, and both
        // go before the fixture shuts down.
        ui_.reset();
        view_.reset();
        AccessFixture::TearDown();
    }
    void show(AccessView::Tab tab) {
        // Replaces the controller, so a test that calls show() again must first reset ui_ and
        // view_; otherwise a live view would lose the object it is bound to.
        view_ = open(tab);
        // The spy is attached before the QML loads, so a close signal emitted at any time during
        // the test is counted.
        closed_ = std::make_unique<QSignalSpy>(view_.get(), &AccessView::closed);
        ui_ = std::make_unique<kivo::test::ViewHarness>();
        // The controller is passed as an initial property, so it is set before the first bindings
        // are evaluated.
        ASSERT_TRUE(
            ui_->load(QUrl("qrc:/Kivo/Ui/Access/AccessDialog.qml"), {{"controller", QVariant::fromValue(view_.get())}}))
            << ui_->error().toStdString();
        ASSERT_TRUE(ui_->show());
        wait_loaded(*view_);
        ASSERT_EQ(view_->load_state(), AccessView::Load::Loaded);
    }
    // For saves that need no confirmation: an edit that raises one has to click through it itself,
    // as the demotion test does.
    void save() {
        ASSERT_TRUE(ui_->click("access-save"));
        wait_saved(*view_);
        ASSERT_TRUE(view_->error().isEmpty()) << view_->error().toStdString();
        // The reload after the save shows the saved contents.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view_->has_changes() && view_->table(); }, kWait));
    }
    // Scrolls the body, as a person would, until the named item is in view, then clicks it.
    bool reveal_and_click(const QString& name) {
        auto* item = ui_->find(name);
        auto* body = ui_->find("access-scroll");
        if (!item || !body) return false;
        // The item's position is read below, so its layout has to be current first; otherwise the
        // scroll would aim at an old place.
        kivo::test::polish_chain(item);
        auto* content = body->property("contentItem").value<QQuickItem*>();
        // Measured against the scrolled content rather than the window, so the value does not
        // depend on how far the body is already scrolled.
        const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
        // The largest contentY. With content 1000 high and a body of 400 it is 600: an item at 900
        // would want 700 and gets 600, and one at 100 would want -100 and gets 0.
        const qreal room = body->property("contentHeight").toReal() - body->height();
        // Content shorter than the body makes `room` negative. The inner max keeps the upper bound
        // at 0 or more, since std::clamp requires its bounds in order.
        body->setProperty("contentY", std::clamp(top - body->height() / 2, 0.0, std::max(0.0, room)));
        return ui_->click(name);
    }
    json tags() { return call("GET", tags_path(), nullptr, bob_.access_token); }

    // Members are destroyed in reverse order, so even without TearDown() the view goes before the
    // controller it points to.
    std::unique_ptr<AccessView> view_;
    std::unique_ptr<QSignalSpy> closed_;
    std::unique_ptr<kivo::test::ViewHarness> ui_;
};

TEST_F(AccessDialogTest, APermissionChoiceIsSavedIntoTheNewestServerContent) {
    show(AccessView::Tab::Permissions);
    const json before = levels();
    ASSERT_TRUE(ui_->wait_shown("perm-Выгонять"));
    EXPECT_FALSE(ui_->shown("access-footer")) << "nothing to save yet";

    ASSERT_TRUE(ui_->click("perm-Выгонять"));
    ASSERT_TRUE(ui_->wait_shown("access-role-menu"));
    ui_->shoot("access-permissions-menu");
    // Menu entries are named "pm-" plus the role's id, and a saved role's id is "level:" plus its
    // number, so this picks the role at 100.
    ASSERT_TRUE(ui_->click("pm-level:100"));
    ASSERT_TRUE(ui_->wait_gone("access-role-menu"));
    ASSERT_TRUE(ui_->wait_shown("access-footer"));
    ASSERT_EQ(view_->summary().size(), 1);
    EXPECT_TRUE(view_->summary().front().startsWith("Выгонять: ")) << view_->summary().front().toStdString();
    EXPECT_FALSE(ui_->shown("access-summary-more"));

    // Another admin changes a different level after the dialog loaded.
    json theirs = before;
    // The dialog still holds the levels it read on opening. Saving that copy would undo this 75;
    // the full comparison below passes only if the save changes "kick" alone on top of it.
    theirs["ban"] = 75;
    put_levels(theirs);
    save();

    json expected = theirs;
    expected["kick"] = 100;
    EXPECT_EQ(levels(), expected);
    EXPECT_EQ(ui_->text("access-notice"), "Права сохранены");
}

TEST_F(AccessDialogTest, ARefusedSaveIsShownAndCanBeSentAgain) {
    show(AccessView::Tab::Permissions);
    ASSERT_TRUE(ui_->click("perm-Приглашать"));
    ASSERT_TRUE(ui_->click("pm-level:50"));
    // Armed before the click, so that the refusal meets this save. The save() further down sends
    // the same edit again and has to succeed.
    fail_next("PUT", levels_path(), 403, "M_FORBIDDEN");
    ASSERT_TRUE(ui_->click("access-save"));
    wait_saved(*view_);
    ASSERT_TRUE(ui_->wait_shown("access-error"));
    EXPECT_TRUE(ui_->text("access-error").startsWith("Не удалось сохранить: "))
        << ui_->text("access-error").toStdString();
    // The key may be absent from the content; it then counts as 0, the protocol's default for
    // invites.
    EXPECT_EQ(levels().value("invite", json(0)), 0) << "nothing reached the server";
    EXPECT_TRUE(view_->has_changes()) << "the choice stays for another try";

    // The edit was kept, so no new choice is made here. save() also requires an empty error, so
    // the refusal's message must have been cleared.
    save();
    EXPECT_EQ(levels()["invite"], 50);
    EXPECT_FALSE(ui_->shown("access-error"));
}

TEST_F(AccessDialogTest, ARoleIsAddedEditedAndRemovedInTheEditor) {
    show(AccessView::Tab::Roles);
    const json before = levels();
    ASSERT_TRUE(ui_->click("role-add"));
    ASSERT_TRUE(ui_->wait_shown("role-name"));
    // A role not yet saved has an id starting with "new:"; after the save it is found by its level
    // instead.
    const QString made = view_->selected_role();
    ASSERT_TRUE(made.startsWith("new:"));

    // The name, typed over the default one; a colour; a member found by a search with capitals
    // and spaces around it.
    ASSERT_TRUE(ui_->click("role-name"));
    // Selects the default name, so that typing replaces it instead of adding to it.
    ui_->key(Qt::Key_A, Qt::ControlModifier);
    ui_->type("Модератор");
    ASSERT_TRUE(ui_->click("color-6"));
    ASSERT_TRUE(ui_->click("member-search"));
    ui_->type(" КАР ");
    ASSERT_TRUE(ui_->wait_shown(QString("add-") + kCarol));
    EXPECT_FALSE(ui_->shown("add-" + QString::fromStdString(bob_.user_id))) << "bob is as high as alice";
    ASSERT_TRUE(ui_->click(QString("add-") + kCarol));
    ASSERT_TRUE(ui_->wait_shown(QString("member-") + kCarol));
    EXPECT_TRUE(view_->member_query().isEmpty());
    ui_->shoot("access-role-editor");
    save();

    const json after = levels();
    ASSERT_TRUE(after["users"].contains(kCarol));
    // The controller picks the number, so the test only requires 1 to 49, between the default role
    // and the one at 50. The value found then goes into the expected content and the tag lookup.
    const auto level = after["users"][kCarol].get<std::int64_t>();
    EXPECT_GT(level, 0);
    EXPECT_LT(level, 50);
    json expected = before;
    expected["users"][kCarol] = level;
    EXPECT_EQ(after, expected);
    // Names and colours are kept apart from the levels, keyed by the level as text: a role at 25
    // would be under "25".
    EXPECT_EQ(tags()[std::to_string(level)], (json{{"name", "Модератор"}, {"color", "#0090FF"}}));

    // The saved role: renamed, then deleted; carol falls back to the default role.
    const QString role = QString("role-level:%1").arg(level);
    ASSERT_TRUE(ui_->wait_shown(role));
    ASSERT_TRUE(ui_->click(role));
    ASSERT_TRUE(ui_->wait_shown("role-delete"));
    // The heir is the last role in the table. U+2068 and U+2069 isolate its name, so a
    // right-to-left name cannot reorder the words and quotes around it.
    EXPECT_EQ(ui_->text("role-heir").toStdString(),
              "Участники перейдут в «\u2068" + view_->table()->roles.back().display_name() + "\u2069».");
    ASSERT_TRUE(reveal_and_click("role-delete"));
    // The row goes at once, but the deletion is only an edit until save() sends it.
    ASSERT_TRUE(ui_->wait_gone(role));
    save();
    expected = before;
    expected["users"][kCarol] = 0;
    const json last = levels();
    // Carol may be listed at 0 or not listed at all; the nested defaults make both read as 0.
    EXPECT_EQ(last.value("users", json::object()).value(kCarol, json(0)), 0);
    // Deleting the role must also remove its name and colour, not just move its members.
    EXPECT_FALSE(tags().contains(std::to_string(level)));
}

TEST_F(AccessDialogTest, DemotingYourselfAsksFirstAndOnlyThenReachesTheServer) {
    show(AccessView::Tab::Roles);
    const json before = levels();
    const QString me = QString::fromStdString(alice_);
    ASSERT_TRUE(ui_->click("role-level:50"));
    ASSERT_TRUE(ui_->wait_shown("member-search"));
    ASSERT_TRUE(ui_->click("member-search"));
    // A lower-case part of "Алиса" is enough, as the search ignores case.
    ui_->type("алис");
    ASSERT_TRUE(ui_->wait_shown("add-" + me));
    // The open editor makes the body taller, so the row is scrolled into view before the click.
    ASSERT_TRUE(reveal_and_click("add-" + me));
    ASSERT_TRUE(ui_->wait_shown("member-" + me));
    ASSERT_TRUE(reveal_and_click("access-save"));

    ASSERT_TRUE(ui_->wait_shown("access-confirmation"));
    EXPECT_EQ(view_->confirmation(),
              QStringList{"Вы понижаете свою роль. Вернуть её сами вы не сможете — только тот, у кого роль выше."});
    EXPECT_FALSE(ui_->shown("access-save")) << "the confirmation replaces the buttons";
    // Read from the server, because the view already shows the edit as made.
    EXPECT_EQ(levels(), before) << "nothing is sent before the confirmation";
    ui_->shoot("access-confirmation");

    // Back keeps the edit and sends nothing; a second save asks again, and the confirmation sends.
    ASSERT_TRUE(reveal_and_click("access-back"));
    ASSERT_TRUE(ui_->wait_gone("access-confirmation"));
    EXPECT_TRUE(view_->has_changes());
    EXPECT_EQ(levels(), before);
    ASSERT_TRUE(reveal_and_click("access-save"));
    ASSERT_TRUE(ui_->wait_shown("access-confirm"));
    ASSERT_TRUE(reveal_and_click("access-confirm"));
    // save() does not fit here: it clicks the save button, which the confirmation has replaced.
    wait_saved(*view_);
    ASSERT_TRUE(view_->error().isEmpty()) << view_->error().toStdString();
    json expected = before;
    expected["users"][alice_] = 50;
    EXPECT_EQ(levels(), expected);
    // The end of the save does not mean that the table is new: it may be null or old until the
    // reload arrives, so the wait is for alice's own level to read 50.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return view_->table() && view_->table()->context.user_level(alice_) == 50; }, kWait));
    EXPECT_FALSE(ui_->shown("access-confirmation"));
}

TEST_F(AccessDialogTest, DeletingARoleWhoseMembersFallBackAboveYouAsksFirst) {
    // Everyone not listed stands at 100, above alice's 50, who may still change the levels.
    json content = levels();
    // Carol's own entry of -10 is what gives that role a member. Without it she gets
    // users_default, 100, which is above alice's 50, and that triggers the question.
    content["users"] = json{{bob_.user_id, 100}, {alice_, 50}, {kCarol, -10}};
    content["users_default"] = 100;
    // Changing the levels takes 50, exactly what alice has; any higher and the dialog would be
    // read-only to her.
    content["events"]["m.room.power_levels"] = 50;
    content["state_default"] = 50;
    put_levels(content);
    show(AccessView::Tab::Roles);
    // Checks the setup: the rest means nothing unless the view sees alice at 50.
    ASSERT_EQ(view_->table()->context.user_level(alice_), 50);

    ASSERT_TRUE(ui_->click("role-level:-10"));
    ASSERT_TRUE(ui_->wait_shown("role-delete"));
    ASSERT_TRUE(reveal_and_click("role-delete"));
    ASSERT_TRUE(ui_->wait_gone("role-level:-10"));
    ASSERT_TRUE(reveal_and_click("access-save"));
    ASSERT_TRUE(ui_->wait_shown("access-confirmation"));
    EXPECT_EQ(view_->confirmation(),
              QStringList{"Карол получит роль не ниже вашей. Понизить или исключить их потом вы не сможете."});
    EXPECT_EQ(levels(), content) << "nothing is sent before the confirmation";

    ASSERT_TRUE(reveal_and_click("access-confirm"));
    wait_saved(*view_);
    ASSERT_TRUE(view_->error().isEmpty()) << view_->error().toStdString();
    json expected = content;
    // The entry is expected to be erased, not rewritten as 100: the default takes over once she is
    // no longer listed.
    expected["users"].erase(kCarol);
    EXPECT_EQ(levels(), expected) << "carol falls back to the default; nothing else changes";
}

TEST_F(AccessDialogTest, TheRolesTabWorksFromTheKeyboard) {
    show(AccessView::Tab::Roles);
    ASSERT_TRUE(ui_->wait_shown("role-level:0"));
    // Arrows move between the rows, and stop at the ends.
    ui_->find("role-level:100")->forceActiveFocus(Qt::TabFocusReason);
    // The steps form one path, each starting where the last ended. Up at 100 and the second Down
    // at 0 stay put, and the final Up leaves the focus on the 50 row, which Space opens below.
    const std::pair<Qt::Key, const char*> steps[] = {
        {Qt::Key_Up, "role-level:100"}, {Qt::Key_Down, "role-level:50"}, {Qt::Key_Down, "role-level:0"},
        {Qt::Key_Down, "role-level:0"}, {Qt::Key_Up, "role-level:50"},
    };
    for (const auto& [key, focused] : steps) {
        ui_->key(key);
        EXPECT_EQ(ui_->focused_name(), focused);
    }

    // Space opens the editor under the row; Tab goes into it, Shift+Tab back; Enter closes it.
    ui_->key(Qt::Key_Space);
    ASSERT_TRUE(ui_->wait_shown("role-name"));
    EXPECT_EQ(view_->selected_role(), "level:50");
    EXPECT_EQ(ui_->focused_name(), "role-level:50") << "the row keeps the focus";
    EXPECT_EQ(ui_->tab_names(1), std::vector<QString>{"role-name"});
    EXPECT_EQ(ui_->tab_names(1, true), std::vector<QString>{"role-level:50"});
    // The focus is back on the row after Shift+Tab, so Enter acts on the row and not on the name
    // field.
    ui_->key(Qt::Key_Return);
    ASSERT_TRUE(ui_->wait_gone("role-name"));
    EXPECT_TRUE(view_->selected_role().isEmpty());

    // From the last row Tab reaches "Новая роль", whose Enter adds a role and opens it.
    ui_->find("role-level:0")->forceActiveFocus(Qt::TabFocusReason);
    EXPECT_EQ(ui_->tab_names(1), std::vector<QString>{"role-add"});
    ui_->key(Qt::Key_Return);
    ASSERT_TRUE(ui_->wait_shown("role-name"));
    EXPECT_TRUE(view_->selected_role().startsWith("new:"));

    // Escape closes the dialog, also from inside the name field.
    ASSERT_TRUE(ui_->click("role-name"));
    ui_->key(Qt::Key_Escape);
    // Closing is judged by the controller's signal; exactly one means that the field and the
    // dialog did not both handle the key.
    EXPECT_EQ(closed_->count(), 1);
}

TEST_F(AccessDialogTest, TheKeyboardOpensAndClosesTheMenuAndTheDialog) {
    show(AccessView::Tab::Permissions);
    ASSERT_TRUE(ui_->wait_shown("perm-Выгонять"));
    ui_->find("perm-Выгонять")->forceActiveFocus(Qt::TabFocusReason);
    ui_->key(Qt::Key_Space);
    ASSERT_TRUE(ui_->wait_shown("access-role-menu"));
    // The focus must move into the menu, or the arrow keys below would not reach its entries.
    EXPECT_TRUE(ui_->focused_name().startsWith("pm-")) << ui_->focused_name().toStdString();
    // Escape closes the menu first; the dialog stays.
    ui_->key(Qt::Key_Escape);
    ASSERT_TRUE(ui_->wait_gone("access-role-menu"));
    // Shows that the menu consumed the Escape and did not let it through to the dialog.
    EXPECT_EQ(closed_->count(), 0);

    // Down to the second role, Enter chooses it.
    ui_->find("perm-Выгонять")->forceActiveFocus(Qt::TabFocusReason);
    ui_->key(Qt::Key_Return);
    ASSERT_TRUE(ui_->wait_shown("access-role-menu"));
    // The menu's first entry is not fixed here: the test notes which names had the focus and
    // compares the second with the role finally chosen.
    const QString first = ui_->focused_name();
    ui_->key(Qt::Key_Down);
    const QString second = ui_->focused_name();
    EXPECT_NE(first, second);
    ui_->key(Qt::Key_Return);
    ASSERT_TRUE(ui_->wait_gone("access-role-menu"));
    const auto chosen = view_->table()->permission_role({kivo::roles::PermissionKind::TopLevel, "kick"});
    ASSERT_TRUE(chosen);
    // Dropping "pm-" from the entry's name gives the role id: "pm-level:50" stands for "level:50".
    EXPECT_EQ("pm-" + *chosen, second.toStdString());

    // Tab reaches the tab switch; Enter there shows the roles.
    ui_->find("access-tab-roles")->forceActiveFocus(Qt::TabFocusReason);
    ui_->key(Qt::Key_Return);
    ASSERT_TRUE(ui_->wait_shown("role-add"));

    ui_->key(Qt::Key_Escape);
    // The count covers the whole test, so 1 also confirms that the earlier Escape and the tab
    // switch emitted no close.
    EXPECT_EQ(closed_->count(), 1);
}

// The QML still emits a click on a locked row and on every row of a read-only dialog: the
// controller alone keeps the role menu shut. Alice holds 50; a row she may change opens it.
TEST_F(AccessDialogTest, ALockedRowAndAReadOnlyDialogOpenNoRoleMenuOnAClick) {
    struct Case {
        const char* what;
        int levels_level;  // the level needed to change the power levels
        const char* row;
        bool opens;
    };
    // Alice holds 50 throughout. "invite" at 0 is within her reach and "ban" at 100 is not;
    // needing 100 to change the levels makes the whole dialog read-only, so even the invite row
    // stays shut.
    const Case cases[] = {
        {"a row she may change", 50, "perm-Приглашать", true},
        {"a row locked above her level", 50, "perm-Блокировать", false},
        {"read-only: a row at her level", 100, "perm-Приглашать", false},
        {"read-only: a row above her level", 100, "perm-Блокировать", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from what the previous case left on the server; the four values that matter are
        // all set again, so the cases do not depend on their order.
        json content = levels();
        content["users"][alice_] = 50;
        content["ban"] = 100;
        content["invite"] = 0;
        content["events"]["m.room.power_levels"] = c.levels_level;
        put_levels(content);  // read from the server when the dialog opens
        show(AccessView::Tab::Permissions);
        ASSERT_TRUE(ui_->wait_shown(c.row));
        ASSERT_EQ(view_->read_only(), c.levels_level > 50);
        // This must succeed on a locked row as well: it proves that the press was sent, so a
        // closed menu below is not due to a missing click.
        ASSERT_TRUE(ui_->click(c.row));
        if (c.opens) {
            EXPECT_TRUE(ui_->wait_shown("access-role-menu"));
        } else {
            // There is nothing to wait for when no menu should open, so pending events are handled
            // once before the checks.
            QCoreApplication::processEvents();
            EXPECT_EQ(view_->menu_row(), -1);
            EXPECT_FALSE(ui_->shown("access-role-menu"));
            EXPECT_EQ(view_->menu()->count(), 0);
        }
        // The view goes first, and both go before the next show(), which would otherwise replace
        // the controller under a live view.
        ui_.reset();
        view_.reset();
    }
}

}  // namespace
