// The room context menu: what it offers, where it opens, what its operations change.
#include "main_view_fixture.h"

using namespace main_view_test;

TEST_F(MainViewTest, TheRoomMenuOffersWhatFitsTheRoom) {
    open();
    wait_for_rooms(7);
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("folder-work"); }, kServerWaitMs));
    struct Case {
        const char* room;
        bool invite;
        const char* pin;
        const char* folders;       // the count after "Папки"
        const char* notify;        // the short mode after "Уведомления"
        int notify_ticked;         // the ticked entry of the notification list
        std::vector<bool> ticked;  // folder list: "Работа", "Пустая"
    };
    const std::vector<Case> cases = {
        {"Приглашение", true, "", "", "", -1, {}},
        {"Избранное", false, "Открепить", "", "По умолчанию", 0, {false, false}},
        {"Team Chat", false, "Закрепить", "1", "По умолчанию", 0, {true, false}},
        {"Тихая", false, "Закрепить", "", "Выключены", 3, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        open_menu(c.room);
        // Only the row of the menu's room carries the flag.
        for (const auto& r : view_->rooms()->rows())
            EXPECT_EQ(find("room-" + QString::fromStdString(r.room_id))->property("menuOpen").toBool(),
                      r.name.view() == c.room)
                << r.name.view();
        EXPECT_EQ(shown("room-accept"), c.invite);
        EXPECT_EQ(shown("room-decline"), c.invite);
        for (const char* id : {"room-pin", "room-read", "room-link", "room-folders", "room-notify", "room-leave"})
            EXPECT_EQ(shown(id), !c.invite) << id;
        if (c.invite) {
            EXPECT_TRUE(find("room-decline")->property("danger").toBool());
            press_outside();
            EXPECT_FALSE(shown("room-menu"));
            continue;
        }
        EXPECT_EQ(find("room-pin")->property("label").toString(), c.pin);
        EXPECT_EQ(find("room-folders")->property("trailing").toString(), c.folders);
        EXPECT_EQ(find("room-notify")->property("trailing").toString(), c.notify);
        EXPECT_TRUE(find("room-leave")->property("danger").toBool());

        // "Уведомления" swaps the list in place; exactly the room's mode is ticked.
        click("room-notify");
        ASSERT_TRUE(shown("room-menu"));
        EXPECT_FALSE(shown("room-pin"));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(find("room-notify-" + QString::number(i))->property("checked").toBool(), i == c.notify_ticked)
                << i;
        EXPECT_EQ(find("room-notify-2")->property("label").toString(), "Только упоминания");
        press_outside();
        EXPECT_FALSE(shown("room-menu"));

        // Reopened, the menu starts on its main list; "Папки" ticks the folders that hold the room.
        open_menu(c.room);
        EXPECT_TRUE(shown("room-pin"));
        click("room-folders");
        EXPECT_FALSE(shown("room-pin"));
        for (std::size_t k = 0; k < c.ticked.size(); ++k) {
            auto* folder = find("room-folder-" + QString::number(k));
            ASSERT_TRUE(folder && folder->isVisible()) << k;
            EXPECT_EQ(folder->property("checked").toBool(), c.ticked[k]) << k;
        }
        EXPECT_EQ(find("room-folder-0")->property("label").toString(), "Работа");
        EXPECT_TRUE(shown("room-folder-new"));
        press_outside();
        EXPECT_FALSE(shown("room-menu"));
        EXPECT_TRUE(view_->dialogs().isEmpty());  // the outside press reached nothing else
    }
}

TEST_F(MainViewTest, TheRoomMenuIsPlacedMovedAndClosedLikeAPopover) {
    open();
    wait_for_rooms(7);
    wait_for_folder_tabs();  // they push the list down: measure rows after
    open_menu("Team Chat");
    auto* menu = find("room-menu");
    auto* team = find(row("Team Chat"));
    const QPoint centre = team->mapToScene({team->width() / 2, team->height() / 2}).toPoint();
    EXPECT_EQ(menu->x(), centre.x());
    EXPECT_EQ(menu->y(), centre.y());
    EXPECT_EQ(menu->width(), 240);
    EXPECT_EQ(find(row("Team Chat"))->property("menuOpen").toBool(), true);
    shoot("main-room-menu");

    // A right press on another row (on its avatar, beside the menu) moves the menu there.
    auto* other = find(row("Шумная"));
    const QPoint avatar = other->mapToScene({25, other->height() / 2}).toPoint();
    QTest::mouseClick(ui_.window(), Qt::RightButton, {}, avatar);
    EXPECT_EQ(view_->room_menu_room().toStdString(), rooms_.at("Шумная"));
    EXPECT_FALSE(find(row("Team Chat"))->property("menuOpen").toBool());
    EXPECT_TRUE(find(row("Шумная"))->property("menuOpen").toBool());
    EXPECT_EQ(menu->x(), avatar.x());
    EXPECT_EQ(menu->y(), avatar.y());

    // Near the window's edges the menu moves inward, 8 px from them.
    struct Corner {
        qreal x, y, want_x, want_bottom;
    };
    for (const Corner& c : {Corner{1275, 815, 1280 - 240 - 8, 820 - 8}, Corner{2, 3, 8, -1}}) {
        view_->open_room_menu(QString::fromStdString(rooms_.at("Team Chat")), c.x, c.y);
        kivo::test::polish_chain(find("room-leave"));
        EXPECT_EQ(menu->x(), c.want_x) << c.x;
        if (c.want_bottom > 0) EXPECT_EQ(menu->y() + menu->height(), c.want_bottom);
        else EXPECT_EQ(menu->y(), 8);
    }

    // Opening a dialog closes the menu: "Создать папку…" opens the folder dialog for the room.
    open_menu("Team Chat");
    click("room-folders");
    click("room-folder-new");
    EXPECT_FALSE(shown("room-menu"));
    EXPECT_TRUE(view_->room_menu_room().isEmpty());
    EXPECT_TRUE(shown("folder-scrim"));
    EXPECT_EQ(text("folder-title"), "Новая папка");
    EXPECT_EQ(text("folder-hint"), "Этот чат сразу появится в папке. Папка будет доступна на ваших устройствах Kivo.");
    click("folder-close");
    // So does any other dialog, and the folder menu with it.
    open_menu("Team Chat");
    click("folder-work", Qt::RightButton);  // the press outside closes the room menu, then opens this one
    EXPECT_FALSE(shown("room-menu"));
    EXPECT_TRUE(shown("folder-menu"));
    view_->open_room_menu(QString::fromStdString(rooms_.at("Team Chat")), 400, 300);
    ASSERT_TRUE(shown("room-menu"));
    // The folder menu lies above the room menu.
    EXPECT_GT(menu->parentItem()->parentItem()->childItems().indexOf(find("folder-menu")->parentItem()),
              menu->parentItem()->parentItem()->childItems().indexOf(menu->parentItem()));
    view_->open_settings();
    EXPECT_FALSE(shown("room-menu"));
    EXPECT_FALSE(shown("folder-menu"));
}

TEST_F(MainViewTest, RoomMenuOperationsShowOnlyThroughTheRoomList) {
    // A second invitation, to decline.
    const std::string other = server_
                                  ->request("POST", "/_matrix/client/v3/createRoom", {{"name", "Ещё приглашение"}},
                                            bob_.access_token)
                                  .body["room_id"];
    rooms_["Ещё приглашение"] = other;
    server_->request("POST", "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(other) + "/invite",
                     {{"user_id", alice_.user_id}}, bob_.access_token);
    open();
    wait_for_rooms(8);
    LogCapture log;
    using Entry = kivo::content::RoomEntry;
    using Mode = kivo::content::RoomNotifyMode;
    // Where each operation's change goes (the path as decoded) and with which method: it is
    // held there a moment, so that the check below cannot race the echo on a loaded machine. The
    // method keeps the hold off the reads that the crawler and the operations themselves make there.
    enum class Path { Tags, Room, PushRules };
    struct Case {
        const char* room;
        std::vector<const char*> clicks;
        std::function<bool(const Entry*)> done;  // the room's record once the server has echoed it
        Path path;
        const char* method;
    };
    const std::vector<Case> cases = {
        {"Team Chat", {"room-pin"}, [](const Entry* e) { return e && e->is_pinned; }, Path::Tags, "PUT"},
        {"Избранное", {"room-pin"}, [](const Entry* e) { return e && !e->is_pinned; }, Path::Tags, "DELETE"},
        {"Team Chat",
         {"room-read"},
         [](const Entry* e) { return e && e->unread_notifications == 0; },
         Path::Room,
         "POST"},
        {"Тихая",
         {"room-notify", "room-notify-2"},
         [](const Entry* e) { return e && e->notify_mode == Mode::MentionsOnly; },
         Path::PushRules,
         "PUT"},
        {"Тихая",
         {"room-notify", "room-notify-0"},
         [](const Entry* e) { return e && e->notify_mode == Mode::Default; },
         Path::PushRules,
         "DELETE"},
        {"Шумная", {"room-leave"}, [](const Entry* e) { return e == nullptr; }, Path::Room, "POST"},
        {"Приглашение", {"room-accept"}, [](const Entry* e) { return e && !e->is_invite; }, Path::Room, "POST"},
        {"Ещё приглашение", {"room-decline"}, [](const Entry* e) { return e == nullptr; }, Path::Room, "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.room) + " " + c.clicks.back());
        const std::string prefix = c.path == Path::Tags        ? "/_matrix/client/v3/user/" + alice_.user_id + "/rooms/"
                                   : c.path == Path::PushRules ? std::string("/_matrix/client/v3/pushrules/")
                                                               : "/_matrix/client/v3/rooms/" + rooms_.at(c.room) + "/";
        ASSERT_EQ(server_
                      ->request("POST", "/_test/delay",
                                {{"method", c.method}, {"path_prefix", prefix}, {"count", 1}, {"ms", 1000}})
                      .status,
                  200);
        open_menu(c.room);
        for (const char* id : c.clicks) click(id);
        EXPECT_FALSE(shown("room-menu"));
        // Nothing changes in advance: the room list waits for the server.
        EXPECT_FALSE(c.done(entry(c.room)));
        ASSERT_TRUE(kivo::test::wait_until([&] { return c.done(entry(c.room)); }, kServerWaitMs));
        if (&c == &cases.front()) {
            // Pinned, Team Chat moves among the favourites, after the invitations and before the older one.
            EXPECT_EQ(row_names()[2], "Team Chat");
            EXPECT_EQ(row_names()[3], "Избранное");
        }
    }
    EXPECT_EQ(row_names()[0], "Team Chat");  // the only favourite, no invitation left
    // Marking read took the room's toasts away first; the badge went with the echo.
    EXPECT_EQ(cleared_toasts_, std::vector<std::string>{rooms_.at("Team Chat")});
    EXPECT_FALSE(shown(row("Team Chat") + "-badge"));
    EXPECT_TRUE(log.starting("warning").empty()) << testing::PrintToString(log.lines());

    // The link is the permalink prefix and the room id as it is, "!" and ":" included.
    open_menu("Тихая");
    click("room-link");
    EXPECT_FALSE(shown("room-menu"));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "https://matrix.to/#/" + rooms_.at("Тихая"));
    EXPECT_EQ(kivo::ui::main_view::room_permalink("!a:b.c"), "https://matrix.to/#/!a:b.c");
}

TEST_F(MainViewTest, AFailedRoomOperationLeavesOneWarningAndNoChange) {
    open();
    wait_for_rooms(7);
    LogCapture log;
    struct Case {
        const char* room;
        std::vector<const char*> clicks;
        const char* method;
        const char* path;
        const char* title;
    };
    const std::vector<Case> cases = {
        {"Team Chat", {"room-pin"}, "PUT", "/_matrix/client/v3/user/", "Закрепление"},
        {"Шумная", {"room-read"}, "POST", "/_matrix/client/v3/rooms/", "Отметка о прочтении"},
        {"Тихая", {"room-notify", "room-notify-1"}, "GET", "/_matrix/client/v3/pushrules", "Режим уведомлений"},
        {"Прочитанная", {"room-leave"}, "POST", "/_matrix/client/v3/rooms/", "Не удалось покинуть"},
        {"Приглашение", {"room-accept"}, "POST", "/_matrix/client/v3/rooms/", "Приглашение не принято"},
        {"Приглашение", {"room-decline"}, "POST", "/_matrix/client/v3/rooms/", "Приглашение не отклонено"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        server_->request("POST", "/_test/fail",
                         {{"method", c.method},
                          {"path_prefix", c.path},
                          {"count", 1},
                          {"status", 403},
                          {"errcode", "M_FORBIDDEN"},
                          {"error", "нельзя"}});
        const auto warnings = log.starting("warning").size();
        open_menu(c.room);
        const auto before = *entry(c.room);
        for (const char* id : c.clicks) click(id);
        EXPECT_FALSE(shown("room-menu"));
        ASSERT_TRUE(kivo::test::wait_until([&] { return log.starting("warning").size() > warnings; }, kServerWaitMs));
        const auto line = log.starting("warning").back();
        EXPECT_TRUE(line.starts_with(std::string("warning ") + c.title + ": ")) << line;
        EXPECT_NE(line.find("нельзя"), std::string::npos) << line;
        // A sync round later the room is as it was.
        send("Избранное", std::string("после ") + c.title);
        ASSERT_TRUE(kivo::test::wait_until(
            [&] { return entry("Избранное")->preview.view().find(c.title) != std::string_view::npos; }, kServerWaitMs));
        ASSERT_NE(entry(c.room), nullptr);
        EXPECT_EQ(entry(c.room)->is_pinned, before.is_pinned);
        EXPECT_EQ(entry(c.room)->is_invite, before.is_invite);
        EXPECT_EQ(entry(c.room)->unread_notifications, before.unread_notifications);
        EXPECT_EQ(entry(c.room)->notify_mode, before.notify_mode);
        EXPECT_EQ(log.starting("warning").size(), warnings + 1);
    }
    EXPECT_EQ(view_->visible_count(), 7);
}

TEST_F(MainViewTest, TheFolderListOfTheRoomMenuPutsTheRoomInAndTakesItOut) {
    open();
    wait_for_rooms(7);
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("folder-empty"); }, kServerWaitMs));
    const std::string team = rooms_.at("Team Chat");
    // Into "Пустая", out of "Работа": each click toggles one folder and closes the menu.
    open_menu("Team Chat");
    click("room-folders");
    click("room-folder-1");
    EXPECT_FALSE(shown("room-menu"));
    EXPECT_EQ(view_->folders()->tabs()[1].count_text, "1");  // at once, before any sync
    ASSERT_TRUE(kivo::test::wait_until(
        [&] { return folder_document()["folders"][1]["roomIDs"] == json::array({team}); }, kServerWaitMs));
    open_menu("Team Chat");
    EXPECT_EQ(find("room-folders")->property("trailing").toString(), "2");
    click("room-folders");
    EXPECT_TRUE(find("room-folder-0")->property("checked").toBool());
    EXPECT_TRUE(find("room-folder-1")->property("checked").toBool());
    click("room-folder-0");
    view_->select_folder("empty");
    EXPECT_EQ(row_names(), std::vector<std::string>{"Team Chat"});
    ASSERT_TRUE(kivo::test::wait_until(
        [&] {
            const auto doc = folder_document();
            return doc["folders"][0]["roomIDs"] == json::array({rooms_.at("Прочитанная")}) &&
                   doc["folders"][1]["roomIDs"] == json::array({team});
        },
        kServerWaitMs))
        << folder_document().dump();

    // The open menu keeps its snapshot while the room changes, but reads the folders live.
    open_menu("Team Chat");
    tag("Team Chat", "m.favourite");
    ASSERT_TRUE(kivo::test::wait_until([&] { return entry("Team Chat")->is_pinned; }, kServerWaitMs));
    EXPECT_EQ(find("room-pin")->property("label").toString(), "Закрепить");
    server_->request(
        "PUT",
        "/_matrix/client/v3/user/" + kivo::test::encode_segment(alice_.user_id) + "/account_data/chat.kivo.folders",
        {{"version", 1},
         {"folders",
          {{{"id", "a"}, {"name", "А"}, {"roomIDs", {team}}},
           {{"id", "b"}, {"name", "Б"}, {"roomIDs", {team}}},
           {{"id", "c"}, {"name", "В"}, {"roomIDs", {team}}}}}},
        alice_.access_token);
    ASSERT_TRUE(kivo::test::wait_until([&] { return find("room-folders")->property("trailing").toString() == "3"; },
                                       kServerWaitMs));
    EXPECT_TRUE(shown("room-menu"));
}

// The update banner over a local release feed, with the real updater.
