// The sidebar and room area: width, welcome block, shortcuts, the what's-new dialog and the folder menu.
#include "main_view_fixture.h"

using namespace main_view_test;

TEST_F(MainViewTest, SidebarWidthIsClampedDraggedAndSaved) {
    kivo::prefs::Prefs prefs;
    prefs.sidebar_width = 250;
    open(true, prefs);
    EXPECT_EQ(view_->sidebar_width(), 280);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(ui_.window()));
    auto* handle = find("sidebar-resize");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->x(), 277);
    EXPECT_EQ(find("sidebar")->width(), 280);
    QTest::mousePress(ui_.window(), Qt::LeftButton, {}, QPoint(280, 400));
    QTest::mouseMove(ui_.window(), QPoint(330, 400));
    QTest::mouseMove(ui_.window(), QPoint(360, 400));
    EXPECT_EQ(view_->sidebar_width(), 360);
    EXPECT_EQ(kivo::prefs::Prefs::load(dir_.path()).sidebar_width, 250);  // not written while dragging
    QTest::mouseMove(ui_.window(), QPoint(900, 400));
    QTest::mouseRelease(ui_.window(), Qt::LeftButton, {}, QPoint(900, 400));
    EXPECT_EQ(view_->sidebar_width(), 400);
    EXPECT_EQ(find("sidebar")->width(), 400);
    EXPECT_EQ(handle->x(), 397);
    EXPECT_EQ(kivo::prefs::Prefs::load(dir_.path()).sidebar_width, 400);
}

TEST_F(MainViewTest, WelcomeBlockCopiesTheAddressAndCtrlKFocusesTheSearch) {
    cross_sign_alice_elsewhere();  // this device then waits to be verified
    open();
    wait_for_rooms(7);
    ASSERT_TRUE(
        kivo::test::wait_until([&] { return text("welcome-greeting") == "Добро пожаловать, Alice"; }, kServerWaitMs))
        << text("welcome-greeting").toStdString();
    EXPECT_EQ(text("welcome-address").toStdString(), alice_.user_id);
    EXPECT_TRUE(shown("banner-verify"));
    EXPECT_EQ(text("welcome-subtitle"),
              "Аккаунт готов. Подтвердите устройство, чтобы видеть историю зашифрованных чатов.");
    for (int i = 0; i < 5; ++i) click("welcome-copy");
    EXPECT_EQ(text("welcome-copy"), "Скопировано");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), alice_.user_id);
    ASSERT_TRUE(kivo::test::wait_until([&] { return text("welcome-copy") == "Копировать"; }));
    QTest::qWait(100);
    click("welcome-copy");
    EXPECT_EQ(view_->short_task_count(), 1u);  // the finished timers were dropped

    ASSERT_NO_FATAL_FAILURE(activate());
    auto* search = find("search-input");
    EXPECT_FALSE(search->hasActiveFocus());
    QTest::keyClick(ui_.window(), Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(ui_.window(), Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(search->hasActiveFocus());
    QTest::keyClick(ui_.window(), Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(search->hasActiveFocus());

    // The new-folder button says what it does when the pointer rests on it.
    auto tooltip_shown = [&] { return ui_.overlay() && ui_.find_by_text("Создать папку", ui_.overlay()); };
    auto* plus = find("folder-new");
    QTest::mouseMove(ui_.window(), plus->mapToScene({13, 13}).toPoint());
    EXPECT_TRUE(kivo::test::wait_until(tooltip_shown));

    // The unverified-device banner hides while the security dialog is shown, and goes for the life
    // of the view once dismissed.
    click("verify-now");
    EXPECT_TRUE(shown("dialog-security"));
    EXPECT_TRUE(shown("security-card"));
    EXPECT_FALSE(shown("banner-verify"));
    click("later");
    EXPECT_TRUE(kivo::test::wait_until([&] { return !shown("dialog-security"); }));
    EXPECT_TRUE(shown("banner-verify"));
    click("verify-dismiss");
    EXPECT_FALSE(shown("banner-verify"));
    shoot("main-welcome");
}

TEST_F(MainViewTest, ARestoredSessionShowsWhatsNewOnceAndTheFolderMenuWorks) {
    kivo::prefs::Prefs prefs;
    prefs.changelog_seen = "";
    open(false, prefs);
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("dialog-settings"); }, kServerWaitMs));
    ASSERT_TRUE(ui_.wait_shown("settings-title"));
    EXPECT_EQ(text("settings-title"), "Что нового");
    EXPECT_EQ(kivo::prefs::Prefs::load(dir_.path()).changelog_seen, "0.1.0");
    click("settings-close");
    EXPECT_FALSE(shown("dialog-settings"));
    wait_for_rooms(7);

    // The menu of the first folder has no "left"; "right" moves it and closes the menu.
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("folder-work"); }, kServerWaitMs));
    click("folder-work", Qt::RightButton);
    ASSERT_TRUE(shown("folder-menu"));
    EXPECT_FALSE(shown("folder-left"));
    EXPECT_TRUE(shown("folder-right"));
    click("folder-right");
    EXPECT_FALSE(shown("folder-menu"));
    EXPECT_EQ(view_->folders()->tabs()[0].id, "empty");
    click("folder-work", Qt::RightButton);
    EXPECT_TRUE(shown("folder-left"));
    EXPECT_FALSE(shown("folder-right"));
    // Near the window's corner the menu moves inward, 8 px from the edges.
    view_->open_folder_menu("work", 1275, 815);
    auto* menu = find("folder-menu");
    EXPECT_EQ(menu->x(), 1280 - 220 - 8);
    EXPECT_EQ(menu->y() + menu->height(), 820 - 8);
    click("folder-delete");
    EXPECT_TRUE(shown("folder-scrim"));
    EXPECT_EQ(text("folder-title"), "Удалить папку?");
    EXPECT_EQ(text("folder-name"), "Работа");
    EXPECT_FALSE(shown("folder-menu"));
    // The move reached the account: a fresh read of the server's document has the new order.
    ASSERT_TRUE(kivo::test::wait_until(
        [&] {
            auto doc = server_->request("GET",
                                        "/_matrix/client/v3/user/" + kivo::test::encode_segment(alice_.user_id) +
                                            "/account_data/chat.kivo.folders",
                                        nullptr, alice_.access_token);
            return doc.body["folders"][0]["id"] == "empty";
        },
        kServerWaitMs));

    // Signing out from the settings ends with the signed-out event.
    bool signed_out = false;
    QObject::connect(view_.get(), &MainView::signedOut, [&] { signed_out = true; });
    click("folder-close");
    click("my-avatar");
    ASSERT_TRUE(ui_.wait_shown("logout"));
    click("logout");
    ASSERT_TRUE(ui_.wait_shown("logout-confirm"));
    click("logout-confirm");
    ASSERT_TRUE(kivo::test::wait_until([&] { return signed_out; }, kServerWaitMs));
    EXPECT_TRUE(view_->sign_out_notice().isEmpty()) << view_->sign_out_notice().toStdString();
}
