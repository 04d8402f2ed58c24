// The main view from the keyboard: Escape closes what lies on top, Tab reaches every control, the
// room list moves with the arrows and opens with Enter; the layers of the dialogs.
#include "main_view_fixture.h"

#include <QAccessible>
#include <QPointer>

using namespace main_view_test;

namespace {

// Where the layer holding `item` (the main view's child it lies in) lies among the main view's
// layers: a later one is drawn above.
int stacking(QQuickItem* item) {
    while (item && item->parentItem() && item->parentItem()->objectName() != QStringLiteral("main-view"))
        item = item->parentItem();
    return item && item->parentItem() ? static_cast<int>(item->parentItem()->childItems().indexOf(item)) : -1;
}

}  // namespace

TEST_F(MainViewTest, EscapeClosesTheTopmostDialogThenTheMenus) {
    open();
    wait_for_rooms(7);
    wait_for_folder_tabs();
    ASSERT_NO_FATAL_FAILURE(activate());

    // Nothing open: Escape changes nothing.
    EXPECT_FALSE(view_->overlay_open());
    ui_.key(Qt::Key_Escape);
    EXPECT_TRUE(view_->dialogs().isEmpty());

    click("new-chat");
    ASSERT_TRUE(shown("dialog-new-chat"));
    view_->open_settings();
    ASSERT_TRUE(shown("dialog-settings"));
    ui_.key(Qt::Key_Escape);
    EXPECT_FALSE(shown("dialog-settings"));
    EXPECT_TRUE(shown("dialog-new-chat"));
    ui_.key(Qt::Key_Escape);
    EXPECT_FALSE(shown("dialog-new-chat"));
    EXPECT_FALSE(view_->overlay_open());

    view_->open_folder_menu("work", 400, 200);
    ASSERT_TRUE(shown("folder-menu"));
    ui_.key(Qt::Key_Escape);
    EXPECT_FALSE(shown("folder-menu"));

    open_menu("Team Chat");
    ui_.key(Qt::Key_Escape);
    EXPECT_FALSE(shown("room-menu"));
    EXPECT_FALSE(view_->overlay_open());
}

TEST_F(MainViewTest, TheSecurityDialogLiesAboveEveryOtherDialog) {
    cross_sign_alice_elsewhere();  // this device then waits to be verified
    open();
    wait_for_rooms(7);
    // Opened first, by the unverified-device banner: later dialogs still lie below it.
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("verify-now"); }, kServerWaitMs));
    click("verify-now");
    view_->open_new_chat(false);
    view_->open_settings();
    view_->open_folder_dialog_create();
    const auto dialogs = view_->dialogs();
    ASSERT_EQ(dialogs.size(), 4);
    std::vector<QString> order;
    for (const auto& d : dialogs) order.push_back(d.toMap()["slot"].toString());
    EXPECT_EQ(order, (std::vector<QString>{"folder", "new-chat", "settings", "security"}));
    auto* security = find("dialog-security");
    for (const char* other : {"folder-scrim", "dialog-new-chat", "dialog-settings"}) {
        SCOPED_TRACE(other);
        EXPECT_GT(stacking(security), stacking(find(other)));
    }
    // What lies under the middle of the window is the security dialog's card.
    const QPointF middle(ui_.window()->width() / 2.0, ui_.window()->height() / 2.0);
    QQuickItem* top = ui_.window()->contentItem();
    while (QQuickItem* child = top->childAt(top->mapFromScene(middle).x(), top->mapFromScene(middle).y())) top = child;
    bool in_security = false;
    for (QQuickItem* p = top; p; p = p->parentItem()) in_security |= p == security;
    EXPECT_TRUE(in_security) << top->objectName().toStdString();
    ASSERT_NO_FATAL_FAILURE(activate());
    ui_.key(Qt::Key_Escape);
    EXPECT_FALSE(shown("dialog-security"));
    EXPECT_TRUE(shown("dialog-settings"));
}

TEST_F(MainViewTest, TabReachesEveryControlInLayoutOrder) {
    cross_sign_alice_elsewhere();  // this device then waits to be verified
    open();
    wait_for_rooms(7);
    wait_for_folder_tabs();
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("verify-now"); }, kServerWaitMs));
    ASSERT_NO_FATAL_FAILURE(activate());
    find("search-input")->forceActiveFocus();
    const auto names = ui_.tab_names(14);
    // The list takes the keyboard on its current row, the first one.
    const std::vector<QString> want = {"all",          "unread",           "folder-new",   "folder-work",
                                       "folder-empty", row("Приглашение"), "verify-now",   "verify-dismiss",
                                       "welcome-dm",   "welcome-room",     "welcome-copy", "my-avatar",
                                       "new-chat",     "search-input"};
    EXPECT_EQ(names, want);
    // Backwards the same way.
    EXPECT_EQ(ui_.tab_names(2, true), (std::vector<QString>{"new-chat", "my-avatar"}));
    // Space and Enter press the focused control.
    ui_.key(Qt::Key_Space);
    EXPECT_TRUE(shown("dialog-settings"));
    ui_.key(Qt::Key_Escape);
    find("new-chat")->forceActiveFocus();
    ui_.key(Qt::Key_Return);
    EXPECT_TRUE(shown("dialog-new-chat"));
    // A control without text says what it does to assistive technology.
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(find("new-chat"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_EQ(button->text(QAccessible::Name), "Новый чат");
}

TEST_F(MainViewTest, ArrowsMoveThroughTheRoomListAndEnterOpensTheRoom) {
    ASSERT_NO_FATAL_FAILURE(open_active());
    // Down from the search field enters the list on its first row.
    find("search-input")->forceActiveFocus();
    ui_.key(Qt::Key_Down);
    auto* list = find("rooms");
    ASSERT_TRUE(list->hasActiveFocus());
    EXPECT_EQ(list->property("currentIndex").toInt(), 0);
    EXPECT_TRUE(find(row("Приглашение"))->property("current").toBool());
    ui_.key(Qt::Key_Down);
    ui_.key(Qt::Key_Down);
    ui_.key(Qt::Key_Down);
    ui_.key(Qt::Key_Up);
    EXPECT_EQ(list->property("currentIndex").toInt(), 2);
    EXPECT_TRUE(find(row("Прочитанная"))->property("current").toBool());
    EXPECT_FALSE(find(row("Приглашение"))->property("current").toBool());
    ui_.key(Qt::Key_Return);
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Прочитанная"));
    EXPECT_EQ(view_->room_area(), MainView::RoomArea::Room);
    EXPECT_TRUE(shown("room"));
    EXPECT_EQ(text("room-name"), "Прочитанная");
    // The opened room takes the keyboard into its composer; back in the list, the next room
    // replaces the room view.
    ASSERT_TRUE(kivo::test::wait_until([&] { return find("composer-input")->hasActiveFocus(); }, 2000));
    QObject* first = view_->room_view();
    ASSERT_NE(first, nullptr);
    QPointer<QObject> gone(first);
    list->forceActiveFocus();
    ui_.key(Qt::Key_Down);
    ui_.key(Qt::Key_Enter);
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Team Chat"));
    EXPECT_NE(view_->room_view(), first);
    ASSERT_TRUE(kivo::test::wait_until([&] { return gone.isNull(); }, 2000));
    EXPECT_EQ(text("room-name"), "Team Chat");
}
