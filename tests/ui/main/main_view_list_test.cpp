// The room list: rows by class and time, live changes, the folder tabs and a batch that does not fit.
#include "main_view_fixture.h"

#include "ui/dialogs/invite/invite_view.h"
#include "ui/dialogs/newchat/new_chat_view.h"

#include <QSignalSpy>

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Kivo_Ui_MainPlugin)

using namespace main_view_test;

TEST_F(MainViewTest, ListsRoomsByClassAndTimeWithTheirTextsAndBadges) {
    open(true, {}, [&] {
        // Before the first batch: placeholders in the sidebar, the first-sync screen in the room area.
        EXPECT_FALSE(view_->rooms_loaded());
        EXPECT_TRUE(find("loading-rows")->isVisible());
        EXPECT_EQ(find("loading-rows")->childItems().size(), 9u);  // eight rows and their repeater
        EXPECT_TRUE(shown("first-sync"));
        EXPECT_FALSE(find("rooms")->isVisible());
        EXPECT_FALSE(shown("welcome"));  // not made until it shows
        EXPECT_EQ(text("first-sync-title"), "Подключение…");
        EXPECT_EQ(find("status-dot")->property("dot").value<QColor>(), theme_.text_muted());
        view_->set_sync_status(kivo::session::SyncStatus::Running);
        EXPECT_EQ(text("first-sync-title"), "Синхронизация…");
        EXPECT_EQ(find("status-dot")->property("dot").value<QColor>(), theme_.green());
    });

    wait_for_rooms(7);
    EXPECT_TRUE(view_->rooms_loaded());
    EXPECT_EQ(row_names(), (std::vector<std::string>{"Приглашение", "Избранное", "Прочитанная", "Team Chat", "Тихая",
                                                     "Шумная", "Архив"}));
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown(row("Приглашение")); }));
    EXPECT_FALSE(shown("loading-rows"));
    EXPECT_TRUE(shown("welcome"));
    EXPECT_EQ(text(row("Приглашение") + "-name"), "Приглашение");
    EXPECT_EQ(text(row("Приглашение") + "-subtitle"), "Приглашение в комнату");
    EXPECT_EQ(text(row("Приглашение") + "-badge"), "Новое");
    EXPECT_TRUE(find(row("Приглашение") + "-badge")->property("highlighted").toBool());
    EXPECT_TRUE(shown(row("Избранное") + "-pin"));
    EXPECT_EQ(text(row("Team Chat") + "-subtitle"), "\u2068bob\u2069: Стендап через пять минут");
    EXPECT_EQ(text(row("Team Chat") + "-badge"), "1");
    EXPECT_TRUE(find(row("Team Chat") + "-badge")->property("highlighted").toBool());
    // The muted room keeps its count, unemphasised; the read room has no badge.
    EXPECT_EQ(text(row("Тихая") + "-badge"), "3");
    EXPECT_FALSE(find(row("Тихая") + "-badge")->property("highlighted").toBool());
    EXPECT_FALSE(shown(row("Прочитанная") + "-badge"));
    EXPECT_EQ(text(row("Шумная") + "-badge"), "999+");
    for (const QString& badge :
         {row("Приглашение") + "-badge", row("Шумная") + "-badge"})  // wide texts widen their badge
        EXPECT_GT(find(badge)->width(), 30) << badge.toStdString();
    EXPECT_EQ(find(row("Приглашение"))->width(), 320 - 20);
    // Invitation, favourite, Team Chat, the noisy room and the low-priority one; never the muted one.
    EXPECT_EQ(text("unread-count"), "5");
    ASSERT_TRUE(badge_);
    EXPECT_EQ(*badge_, 5u);
    EXPECT_EQ(session_->watches->crawl_rooms.get().size(), 6u);  // the invitation is not joined
    shoot("main-rooms");

    click("unread");
    EXPECT_EQ(row_names(),
              (std::vector<std::string>{"Приглашение", "Избранное", "Team Chat", "Тихая", "Шумная", "Архив"}));
    // Folder tabs come from the account's folder document, with their own counts.
    wait_for_folder_tabs();
    click("folder-work");
    EXPECT_EQ(row_names(), (std::vector<std::string>{"Прочитанная", "Team Chat"}));
    EXPECT_EQ(view_->folders()->tabs()[0].count_text, "1");
    click("folder-empty");
    EXPECT_EQ(view_->visible_count(), 0);
    ASSERT_TRUE(shown("empty-note"));
    EXPECT_EQ(text("empty-note-text"), "Ничего не найдено");

    // A search goes through every room whatever the tab; Enter opens the first match.
    click("search-input");
    for (char c : std::string("TEAM")) QTest::keyClick(ui_.window(), c);
    EXPECT_EQ(row_names(), (std::vector<std::string>{"Team Chat"}));
    EXPECT_TRUE(shown("global-search"));
    QTest::keyClick(ui_.window(), Qt::Key_Return);
    ASSERT_TRUE(shown("room"));
    EXPECT_EQ(text("room-name"), "Team Chat");
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Team Chat"));

    // Opening an invitation shows its screen; declining it returns to the welcome block.
    find("search-input")->setProperty("text", "");
    view_->set_search_text("");
    view_->select_tab(MainView::Tab::All);
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown(row("Приглашение")); }));
    click(row("Приглашение"));
    EXPECT_TRUE(shown("invite-screen"));
    EXPECT_FALSE(shown("room"));
    click("invite-decline");
    EXPECT_TRUE(kivo::test::wait_until([&] { return shown("welcome"); }, kServerWaitMs));
    EXPECT_TRUE(view_->selected_room().isEmpty());
}

TEST_F(MainViewTest, LiveChangesMoveRoomsAndFollowTheFolderDocument) {
    open();
    wait_for_rooms(7);
    wait_for_folder_tabs();

    // A batch that changes no folder tab, no count, no area and no banner signals none of them.
    auto* tabs = view_->folders();
    QSignalSpy tab_resets(tabs, &QAbstractItemModel::modelReset);
    QSignalSpy tab_changes(tabs, &QAbstractItemModel::dataChanged);
    std::vector<std::unique_ptr<QSignalSpy>> quiet;
    for (auto signal : {&MainView::unreadCountChanged, &MainView::listAreaChanged, &MainView::roomAreaChanged,
                        &MainView::bannersChanged, &MainView::tabChanged, &MainView::openRoomNameChanged})
        quiet.push_back(std::make_unique<QSignalSpy>(view_.get(), signal));
    send("Шумная", "ещё одно");
    ASSERT_TRUE(kivo::test::wait_until([&] { return row_names()[2] == "Шумная"; }, kServerWaitMs))
        << testing::PrintToString(row_names());
    EXPECT_EQ(tab_resets.size(), 0);
    EXPECT_EQ(tab_changes.size(), 0);
    for (const auto& spy : quiet) EXPECT_EQ(spy->size(), 0) << spy->signal().toStdString();
    EXPECT_EQ(std::string(view_->rooms()->rows()[2].preview.view()).find("ещё одно") != std::string::npos, true);
    // A message in a folder's room changes that tab's count and nothing else of the tabs.
    send("Прочитанная", "новый вопрос");
    ASSERT_TRUE(kivo::test::wait_until([&] { return tabs->tabs()[0].count_text == "2"; }, kServerWaitMs));
    EXPECT_EQ(tab_resets.size(), 0);
    ASSERT_EQ(tab_changes.size(), 1);
    EXPECT_EQ(tab_changes[0][0].toModelIndex().row(), 0);
    EXPECT_EQ(tab_changes[0][2].value<QList<int>>(), QList<int>{kivo::ui::main_view::FolderTabModel::CountTextRole});
    EXPECT_EQ(quiet[0]->size(), 1);  // the unread tab counts it too
    // A low-priority room stays last however new its message.
    send("Архив", "новее всех");
    ASSERT_TRUE(kivo::test::wait_until(
        [&] {
            return std::string(view_->rooms()->rows().back().preview.view()).find("новее всех") != std::string::npos;
        },
        kServerWaitMs));
    EXPECT_EQ(row_names().back(), "Архив");

    // The open invitation is accepted elsewhere: the batch that makes the room joined shows its view.
    view_->open_room(QString::fromStdString(rooms_.at("Приглашение")));
    EXPECT_EQ(view_->room_area(), MainView::RoomArea::Invite);
    EXPECT_EQ(view_->room_view(), nullptr);
    server_->request("POST",
                     "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(rooms_.at("Приглашение")) + "/join",
                     json::object(), alice_.access_token);
    ASSERT_TRUE(kivo::test::wait_until([&] { return view_->room_area() == MainView::RoomArea::Room; }, kServerWaitMs));
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Приглашение"));
    EXPECT_TRUE(shown("room"));

    // The folder document changes on the server: the selected folder goes, the tab falls back to all.
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("folder-work"); }, kServerWaitMs));
    view_->select_folder("work");
    EXPECT_EQ(view_->tab(), kivo::ui::main_view::SidebarTab::folder("work"));
    server_->request(
        "PUT",
        "/_matrix/client/v3/user/" + kivo::test::encode_segment(alice_.user_id) + "/account_data/chat.kivo.folders",
        {{"version", 1}, {"folders", {{{"id", "fresh"}, {"name", "Новая"}, {"roomIDs", {rooms_.at("Тихая")}}}}}},
        alice_.access_token);
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("folder-fresh"); }, kServerWaitMs));
    EXPECT_FALSE(shown("folder-work"));
    EXPECT_EQ(view_->tab_kind(), MainView::Tab::All);
    EXPECT_EQ(view_->visible_count(), 7);
    // A muted room never adds to a folder's count.
    EXPECT_EQ(view_->folders()->tabs()[0].count_text, "");

    // A damaged document from another client leaves the tabs as they were.
    server_->request(
        "PUT",
        "/_matrix/client/v3/user/" + kivo::test::encode_segment(alice_.user_id) + "/account_data/chat.kivo.folders",
        {{"version", 2}, {"folders", "x"}}, alice_.access_token);
    send("Team Chat", "после порчи");
    // No invitation is left: the favourite, then the newest ordinary room.
    ASSERT_TRUE(kivo::test::wait_until([&] { return row_names()[1] == "Team Chat"; }, kServerWaitMs))
        << testing::PrintToString(row_names());
    EXPECT_TRUE(shown("folder-fresh"));
    // ...and says so in the error line.
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("folders-sync-error"); }, kServerWaitMs));
    EXPECT_EQ(view_->folder_sync_error().toStdString(), kivo::ui::chat_folders::kFolderSyncErrorText);

    // Deleting the selected folder here goes back to all rooms at once, before any sync.
    view_->select_folder("fresh");
    EXPECT_EQ(view_->visible_count(), 1);
    view_->chat_folders().delete_folder("fresh");
    EXPECT_EQ(view_->tab_kind(), MainView::Tab::All);
    EXPECT_EQ(view_->visible_count(), 7);
    EXPECT_TRUE(kivo::test::wait_until([&] { return !shown("folder-fresh"); }, kServerWaitMs));
}

TEST_F(MainViewTest, AnEditThatDoesNotFitAsksForTheWholeListAndTouchesNoRow) {
    open();
    wait_for_rooms(7);
    const auto before = view_->rooms()->rows();
    using Splice = kivo::content::ListSplice<kivo::content::RoomEntry>;
    kivo::backend::RoomListUpdate bad{Splice{Splice::Splice{{}, 0, 1}}, Splice{Splice::Splice{{}, 5, 40}}};
    view_->apply_room_list_updates(bad);
    EXPECT_EQ(view_->resends_requested(), 1u);
    EXPECT_EQ(view_->rooms()->rows(), before);
    // The whole list comes again and a later change still applies.
    send("Тихая", "снова");
    ASSERT_TRUE(kivo::test::wait_until([&] { return row_names()[2] == "Тихая"; }, kServerWaitMs));
    EXPECT_EQ(view_->all_rooms().size(), 7u);
}

TEST_F(MainViewTest, AnAccountWithoutRoomsGetsTheEmptyStateInsteadOfPlaceholders) {
    open(true, {}, {}, "carol");
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("empty-state"); }, kServerWaitMs));
    EXPECT_TRUE(view_->rooms_loaded());
    EXPECT_FALSE(shown("loading-rows"));
    EXPECT_TRUE(shown("welcome"));
    EXPECT_FALSE(shown("first-sync"));
    // Its buttons open the new-chat dialog on either tab; opening it again leaves one dialog.
    using kivo::ui::new_chat::NewChatView;
    click("empty-room");
    auto* dialog = qobject_cast<NewChatView*>(view_->dialog_controller("new-chat"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->tab(), NewChatView::Tab::Room);
    EXPECT_TRUE(shown("new-chat-card"));
    view_->open_new_chat(false);  // the dialog covers the sidebar's button
    dialog = qobject_cast<NewChatView*>(view_->dialog_controller("new-chat"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->tab(), NewChatView::Tab::DirectChat);
    EXPECT_EQ(view_->dialogs().size(), 1);
    // Settings lie above the new-chat dialog whatever the order they opened in.
    view_->open_settings();
    view_->open_new_chat(true);
    ASSERT_EQ(view_->dialogs().size(), 2);
    EXPECT_EQ(view_->dialogs()[0].toMap()["slot"].toString(), "new-chat");
    EXPECT_EQ(view_->dialogs()[1].toMap()["slot"].toString(), "settings");
    const auto layers = find("dialog-settings")->parentItem()->childItems();  // later siblings paint above
    EXPECT_GT(layers.indexOf(find("dialog-settings")), layers.indexOf(find("dialog-new-chat")));
    EXPECT_EQ(view_->folders()->count(), 0);
    EXPECT_FALSE(shown("folder-tabs"));
}

TEST_F(MainViewTest, BeforeAnySyncHasCompletedAnEmptyListStillShowsItsLoadingState) {
    // Every sync of the sign-in and after it loses its connection until the test lets one through.
    const auto carol = server_->login("carol", kPassword);
    ASSERT_EQ(server_
                  ->request("POST", "/_test/fail",
                            {{"method", "GET"},
                             {"path_prefix", "/_matrix/client/v3/sync"},
                             {"count", 200},
                             {"drop_connection", true}})
                  .status,
              200);
    open(true, {}, {}, "carol");
    // The empty store loads before the first sync is tried, and the view hears of it within one
    // trip through the client thread after the offline state has come.
    ASSERT_TRUE(kivo::test::wait_until([&] { return view_->sync_state() == MainView::Sync::Offline; }, kServerWaitMs));
    for (int trip = 0; trip < 2; ++trip) {
        QObject holder;
        bool back = false;
        kivo::view_task(&holder, [&]() -> kivo::ViewCoroutine {
            auto job = []() -> QCoro::Task<int> { co_return 0; };
            auto task = owner_.handle().spawn(std::move(job));
            (void)co_await std::move(task);
            back = true;
        });
        ASSERT_TRUE(kivo::test::wait_until([&] { return back; }, kServerWaitMs));
    }
    EXPECT_FALSE(view_->list_settled());
    EXPECT_EQ(view_->list_area(), MainView::ListArea::Loading);
    EXPECT_EQ(view_->room_area(), MainView::RoomArea::FirstSync);
    EXPECT_TRUE(shown("loading-rows"));
    EXPECT_TRUE(shown("first-sync"));
    EXPECT_FALSE(shown("empty-state"));
    EXPECT_FALSE(shown("welcome"));
    // The failures are used up here (a dropped answer has a status but no body); the client's next
    // try is answered.
    for (int tries = 0;; ++tries) {
        ASSERT_LT(tries, 250);
        if (server_->request("GET", "/_matrix/client/v3/sync?timeout=0", nullptr, carol.access_token)
                .body.contains("next_batch"))
            break;
    }
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("empty-state"); }, kServerWaitMs));
    EXPECT_TRUE(view_->list_settled());
    EXPECT_FALSE(shown("loading-rows"));
    EXPECT_TRUE(shown("welcome"));
    EXPECT_FALSE(shown("first-sync"));
}

TEST_F(MainViewTest, TheNewChatDialogOpensItsRoomAndTheRoomViewOpensTheInviteDialog) {
    using kivo::ui::new_chat::NewChatView;
    open();
    wait_for_rooms(7);
    // A room the list holds opens at once, and the dialog is gone.
    view_->open_new_chat(false);
    auto* dialog = qobject_cast<NewChatView*>(view_->dialog_controller("new-chat"));
    ASSERT_NE(dialog, nullptr);
    emit dialog->openRoom(QString::fromStdString(rooms_.at("Тихая")));
    EXPECT_EQ(view_->dialog_controller("new-chat"), nullptr);
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Тихая"));

    // The open room asks for the invite dialog: it is built for that room.
    ASSERT_NE(view_->room_view(), nullptr);
    kivo::ui::room::RoomViewEvent asking{};
    asking.kind = kivo::ui::room::RoomViewEvent::Kind::OpenInvite;
    emit view_->room_view()->viewEvent(asking);
    auto* invite = qobject_cast<kivo::ui::invite::InviteView*>(view_->dialog_controller("invite"));
    ASSERT_NE(invite, nullptr);
    EXPECT_EQ(invite->room_name(), "Тихая");
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("invite-card"); }, kServerWaitMs));
    click("invite-close");
    EXPECT_EQ(view_->dialog_controller("invite"), nullptr);

    // A room not listed yet opens as soon as the list brings it.
    view_->open_new_chat(true);
    dialog = qobject_cast<NewChatView*>(view_->dialog_controller("new-chat"));
    ASSERT_NE(dialog, nullptr);
    const std::string fresh = server_
                                  ->request("POST", "/_matrix/client/v3/createRoom", {{"name", "Новая"}},
                                            alice_.access_token)
                                  .body["room_id"];
    emit dialog->openRoom(QString::fromStdString(fresh));
    EXPECT_EQ(view_->dialog_controller("new-chat"), nullptr);
    ASSERT_TRUE(kivo::test::wait_until([&] { return view_->selected_room().toStdString() == fresh; }, kServerWaitMs));
}
