// An open room worked by the keyboard alone: Tab leaves the composer and reaches the header and
// the timeline, the arrows walk the messages, Shift+F10 opens the message menu and its arrows and
// Enter pick an action; no tab character is ever typed. Escape ends the sidebar's search.
#include "main_view_fixture.h"

#include "ui/room/composer_controller.h"
#include "ui/room/room_view.h"

using namespace main_view_test;
using kivo::test::wait_until;

namespace {

QString body_of(QQuickItem* row) { return row ? row->property("bodyHtml").toString() : QString(); }

// What Tab stops at, a row of a list named as the list: the list is one stop.
std::vector<QString> stops(kivo::test::ViewHarness& ui, int times, bool backwards = false) {
    std::vector<QString> out;
    for (int i = 0; i < times; ++i) {
        ui.key(backwards ? Qt::Key_Backtab : Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
        QString name = ui.focused_name();
        for (const char* list : {"timeline", "rooms"})
            if (inside(ui.find(list), ui.focused())) name = list;
        out.push_back(name);
    }
    return out;
}

}  // namespace

TEST_F(MainViewTest, TheRoomWorkedByTheKeyboardRepliesToAMessage) {
    ASSERT_NO_FATAL_FAILURE(open_active());
    view_->open_room(QString::fromStdString(rooms_.at("Тихая")));
    ASSERT_TRUE(wait_until([&] { return view_->room_view() && view_->room_view()->has_timeline(); }, kServerWaitMs));
    auto* room = view_->room_view();
    ASSERT_TRUE(wait_until([&] { return shown("composer-input") && find("composer-input")->hasActiveFocus(); }));
    auto* timeline = find("timeline");
    ASSERT_TRUE(wait_until([&] { return timeline->property("count").toInt() >= 3; }, kServerWaitMs));
    ui_.type("привет");

    // Forward from the composer: out of it at once, then once round the window, through the header
    // and the timeline, back to it. Every stop comes once in the round: the list is one stop.
    std::vector<QString> forward;
    for (int i = 0; i < 200 && (forward.empty() || forward.back() != "composer-input"); ++i)
        forward.push_back(stops(ui_, 1).front());
    ASSERT_FALSE(forward.empty());
    ASSERT_EQ(forward.back(), "composer-input") << "Tab never came back to the composer";
    EXPECT_GT(forward.size(), 1u) << "Tab stayed in the composer";
    QStringList round;
    for (const auto& name : forward) round << name;
    for (const auto& name : forward)
        EXPECT_EQ(std::count(forward.begin(), forward.end(), name), 1)
            << name.toStdString() << " in " << round.join(", ").toStdString();
    for (const char* want : {"search", "notify", "info", "timeline"})
        EXPECT_NE(std::find(forward.begin(), forward.end(), want), forward.end()) << want;
    EXPECT_EQ(room->composer()->text(), "привет");

    // Backwards from the composer: its attach button, the list, the header's buttons.
    find("composer-input")->forceActiveFocus(Qt::TabFocusReason);
    EXPECT_EQ(stops(ui_, 6, true), (std::vector<QString>{"attach", "timeline", "info", "notify", "search", "call"}));
    EXPECT_EQ(room->composer()->text(), "привет");

    // Into the list: the newest message has the keyboard and shows its action bar; Up goes older.
    ASSERT_EQ(stops(ui_, 4), (std::vector<QString>{"search", "notify", "info", "timeline"}));
    auto current = [&] { return qvariant_cast<QQuickItem*>(timeline->property("currentItem")); };
    ASSERT_TRUE(wait_until([&] { return body_of(current()).contains("три"); })) << body_of(current()).toStdString();
    const QString newest = current()->property("itemId").toString();
    EXPECT_TRUE(current()->property("keyed").toBool());
    EXPECT_TRUE(shown("reply-" + newest));
    ui_.key(Qt::Key_Up);
    EXPECT_TRUE(body_of(current()).contains("два")) << body_of(current()).toStdString();
    const QString older = current()->property("itemId").toString();
    EXPECT_TRUE(shown("reply-" + older));
    EXPECT_FALSE(shown("reply-" + newest));
    ui_.key(Qt::Key_Up);
    ui_.key(Qt::Key_Down);
    EXPECT_EQ(current()->property("itemId").toString(), older);

    // Shift+F10: the menu of that message, its first row with the keyboard.
    ui_.key(Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_TRUE(shown("message-menu"));
    EXPECT_EQ(ui_.focused_name(), "m-reply");
    ui_.key(Qt::Key_Down);
    EXPECT_NE(ui_.focused_name(), "m-reply");
    ui_.key(Qt::Key_Up);
    ASSERT_EQ(ui_.focused_name(), "m-reply");
    ui_.key(Qt::Key_Return);
    EXPECT_FALSE(shown("message-menu"));
    ASSERT_TRUE(shown("composer-target-title"));
    EXPECT_TRUE(room->composer()->property("hasTarget").toBool());
    EXPECT_TRUE(wait_until([&] { return find("composer-input")->hasActiveFocus(); }))
        << ui_.focused_name().toStdString();
    EXPECT_EQ(room->composer()->text(), "привет");
    EXPECT_FALSE(room->composer()->text().contains('\t'));

    // The Menu key opens it too; Escape closes it and, as every closed room menu does, gives the
    // keyboard to the composer.
    timeline->forceActiveFocus(Qt::TabFocusReason);
    ui_.key(Qt::Key_Menu);
    ASSERT_TRUE(shown("message-menu"));
    EXPECT_EQ(ui_.focused_name(), "m-reply");
    ui_.key(Qt::Key_Escape);
    EXPECT_FALSE(shown("message-menu"));
    EXPECT_EQ(ui_.focused_name(), "composer-input");
}

// The room list's menu by keyboard: Shift+F10 on the row the keyboard is on, the first entry
// focused, the arrows walk the entries, Escape closes it and the list has the keyboard again.
TEST_F(MainViewTest, TheRoomMenuOpensFromTheKeyboard) {
    ASSERT_NO_FATAL_FAILURE(open_active());
    find("search-input")->forceActiveFocus();
    ui_.key(Qt::Key_Down);
    ui_.key(Qt::Key_Down);
    ASSERT_TRUE(inside(find("rooms"), ui_.focused()));
    ui_.key(Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_TRUE(shown("room-menu"));
    const auto row_names = view_->rooms()->rows();
    ASSERT_GT(row_names.size(), 1U);
    EXPECT_EQ(view_->room_menu_room().toStdString(), row_names[1].room_id);
    EXPECT_EQ(ui_.focused_name(), "room-pin");
    ui_.key(Qt::Key_Down);
    EXPECT_EQ(ui_.focused_name(), "room-read");
    ui_.key(Qt::Key_Up);
    ui_.key(Qt::Key_Up);  // wraps to the last entry
    EXPECT_TRUE(inside(find("room-menu"), ui_.focused())) << ui_.focused_name().toStdString();
    EXPECT_EQ(ui_.focused_name(), "room-leave");
    ui_.key(Qt::Key_Escape);
    EXPECT_FALSE(shown("room-menu"));
    EXPECT_TRUE(inside(find("rooms"), ui_.focused())) << ui_.focused_name().toStdString();
}

// Every other menu by keyboard, from the control that opens it: its first entry has the keyboard
// at once, Down and Up walk the entries (wrapping), Escape closes it and gives the keyboard back,
// Enter on an entry does what a click does.
TEST_F(MainViewTest, MenusTakeTheKeyboardOnTheirFirstEntry) {
    open();
    wait_for_rooms(7);
    wait_for_folder_tabs();
    ASSERT_NO_FATAL_FAILURE(activate());
    view_->open_room(QString::fromStdString(rooms_.at("Тихая")));
    ASSERT_TRUE(wait_until([&] { return view_->room_view() && view_->room_view()->has_timeline(); }, kServerWaitMs));
    ASSERT_TRUE(wait_until([&] { return shown("composer-input") && find("composer-input")->hasActiveFocus(); }));
    auto* room = view_->room_view();
    ASSERT_NE(room->room().notify_mode, kivo::content::RoomNotifyMode::AllMessages);

    const struct {
        const char* menu;
        const char* opener;
        Qt::Key key;  // with Shift for F10
        std::vector<QString> entries;
        const char* back;  // has the keyboard once Escape closed it
        const char* pick;  // Enter on it does what a click does
        std::function<bool()> done;
    } menus[] = {
        {"folder-menu",
         "folder-work",
         Qt::Key_F10,
         {"folder-rename", "folder-right", "folder-delete"},
         "folder-work",
         "folder-rename",
         [&] { return shown("folder-scrim") && text("folder-input") == "Работа"; }},
        // Every closed menu of the room gives the keyboard to its composer.
        {"notify-menu",
         "notify",
         Qt::Key_Space,
         {"notify-mode-0", "notify-mode-1", "notify-mode-2", "notify-mode-3"},
         "composer-input",
         "notify-mode-1",
         [&] { return room->room().notify_mode == kivo::content::RoomNotifyMode::AllMessages; }},
        {"attach-file",
         "attach",
         Qt::Key_Space,
         {"attach-file", "attach-poll"},
         "attach",
         "attach-poll",
         [&] { return shown("dialog-poll"); }},
    };
    for (const auto& m : menus) {
        SCOPED_TRACE(m.menu);
        auto open_menu = [&] {
            find(m.opener)->forceActiveFocus(Qt::TabFocusReason);
            ASSERT_TRUE(wait_until([&] { return ui_.focused_name() == m.opener; }));
            ui_.key(m.key, m.key == Qt::Key_F10 ? Qt::ShiftModifier : Qt::NoModifier);
            ASSERT_TRUE(ui_.wait_shown(m.menu)) << "focus on " << ui_.focused_name().toStdString();
            ASSERT_TRUE(wait_until([&] { return ui_.focused_name() == m.entries.front(); }))
                << ui_.focused_name().toStdString();
        };
        open_menu();
        if (HasFatalFailure()) return;
        for (size_t i = 1; i <= m.entries.size(); ++i) {
            ui_.key(Qt::Key_Down);
            EXPECT_EQ(ui_.focused_name(), m.entries[i % m.entries.size()]) << "Down " << i;
        }
        ui_.key(Qt::Key_Up);
        EXPECT_EQ(ui_.focused_name(), m.entries.back());
        ui_.key(Qt::Key_Escape);
        EXPECT_TRUE(ui_.wait_gone(m.menu));
        EXPECT_TRUE(wait_until([&] { return ui_.focused_name() == m.back; })) << ui_.focused_name().toStdString();
        // Reached by keyboard, the control shows its focus ring again.
        const QVariant ring = ui_.focused() ? ui_.focused()->property("visualFocus") : QVariant();
        if (ring.isValid()) EXPECT_TRUE(ring.toBool()) << m.back;

        open_menu();
        if (HasFatalFailure()) return;
        for (size_t i = 0; i < m.entries.size() && ui_.focused_name() != m.pick; ++i) ui_.key(Qt::Key_Down);
        ASSERT_EQ(ui_.focused_name(), m.pick);
        ui_.key(Qt::Key_Return);
        EXPECT_TRUE(ui_.wait_gone(m.menu));
        EXPECT_TRUE(wait_until(m.done, kServerWaitMs)) << "focus on " << ui_.focused_name().toStdString();
        // What the entry opened gives the keyboard back to the menu's opener when it closes.
        while (view_->close_topmost()) {
        }
        EXPECT_TRUE(wait_until([&] { return ui_.focused_name() == m.back; })) << ui_.focused_name().toStdString();
    }
    EXPECT_FALSE(room->composer()->text().contains('\t'));
}

// Escape in the sidebar's search ends the search: the field is empty and every room is listed.
TEST_F(MainViewTest, EscapeInTheSearchFieldGivesTheRoomListBack) {
    ASSERT_NO_FATAL_FAILURE(open_active());
    find("search-input")->forceActiveFocus();
    ui_.type("team");
    ASSERT_TRUE(wait_until([&] { return view_->visible_count() == 1; })) << view_->visible_count();
    ui_.key(Qt::Key_Escape);
    EXPECT_EQ(find("search-input")->property("text").toString(), "");
    EXPECT_TRUE(view_->query().isEmpty());
    EXPECT_TRUE(wait_until([&] { return view_->visible_count() == 7; })) << view_->visible_count();
    EXPECT_TRUE(shown("rooms"));
    EXPECT_TRUE(find("search-input")->hasActiveFocus());
}

// The composer's cursor blinks after a key, comes to rest (shown, no longer blinking) when nothing
// happens for a while, and blinks again on the next key or click.
TEST_F(MainViewTest, TheComposersCursorRestsAndWakesOnInput) {
    ASSERT_NO_FATAL_FAILURE(open_active());
    view_->open_room(QString::fromStdString(rooms_.at("Тихая")));
    ASSERT_TRUE(
        wait_until([&] { return shown("composer-input") && find("composer-input")->hasActiveFocus(); }, kServerWaitMs));
    auto* input = find("composer-input");
    ui_.type("а");
    EXPECT_FALSE(input->property("resting").toBool());
    // The field's own blinking, which redraws the window, stays off.
    EXPECT_FALSE(input->property("cursorVisible").toBool());
    ASSERT_TRUE(wait_until([&] { return input->property("resting").toBool(); }, 20000));
    EXPECT_TRUE(shown("composer-cursor"));
    ui_.type("б");
    EXPECT_FALSE(input->property("resting").toBool());
    ASSERT_TRUE(wait_until([&] { return input->property("resting").toBool(); }, 20000));
    click("composer-input");
    EXPECT_FALSE(input->property("resting").toBool());
    EXPECT_FALSE(input->property("cursorVisible").toBool());
    EXPECT_EQ(view_->room_view()->composer()->text(), "аб");
}
