#include "ui/main/main_view.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <fstream>

#include "core/runtime.h"
#include "core/view_task.h"
#include "session/login.h"
#include "shell/prefs.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"
#include "ui/components/icon_provider.h"
#include "ui/components/theme.h"

Q_IMPORT_QML_PLUGIN(Kivo_Ui_MainPlugin)

using kivo::test::TestHomeserver;
using kivo::ui::main_view::MainView;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kPassword = "alice-secret";

const bool kPrivateKeys = [] {
    static TempDir config;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    setenv("KIVO_KEYRING", "file", 1);
    return true;
}();

// Bob's rooms with Alice, newest activity last in this list; "Шумная" holds 1000 messages.
json seed() {
    json noisy = json::array();
    for (int i = 0; i < 1000; ++i)
        noisy.push_back({{"sender", "bob"}, {"body", "шум " + std::to_string(i)}, {"ago_ms", 9000000 - i}});
    auto room = [](const char* name, json messages, json extra = json::object()) {
        json r = {{"name", name}, {"creator", "bob"}, {"members", {"alice"}}, {"messages", std::move(messages)}};
        r.update(extra);
        return r;
    };
    auto from_bob = [](const char* body, int ago) { return json{{"sender", "bob"}, {"body", body}, {"ago_ms", ago}}; };
    return {
        {"users",
         {{{"localpart", "alice"},
           {"password", kPassword},
           {"display_name", "  Alice Liddell"},
           {"folders",
            {{{"id", "work"}, {"name", "Работа"}, {"rooms", {"Team Chat", "Прочитанная"}}},
             {{"id", "empty"}, {"name", "Пустая"}, {"rooms", json::array()}}}}},
          {{"localpart", "bob"}, {"password", "bob-secret"}},
          {{"localpart", "carol"}, {"password", kPassword}}}},
        {"rooms",
         {room("Шумная", noisy),
          room("Избранное", {from_bob("старое", 8000000)}),
          room("Тихая", {from_bob("раз", 7000000), from_bob("два", 6900000), from_bob("три", 6800000)}),
          room("Team Chat", {from_bob("Стендап через пять минут", 5000000)}),
          room("Прочитанная",
               {from_bob("вопрос", 4100000), {{"sender", "alice"}, {"body", "ответ"}, {"ago_ms", 4000000}}}),
          room("Архив", {from_bob("свежее", 3000000)}),
          {{"name", "Приглашение"},
           {"creator", "bob"},
           {"members", json::array()},
           {"invited", {"alice"}},
           {"messages", json::array()}}}},
    };
}

class MainViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_.path() / "seed.json") << seed().dump();
        server_ = std::make_unique<TestHomeserver>(
            QStringList{"--seed", QString::fromStdString((dir_.path() / "seed.json").string())});
        ASSERT_TRUE(server_->start()) << server_->error();
        alice_ = server_->login("alice", kPassword);
        bob_ = server_->login("bob", "bob-secret");
        const auto joined = server_->request("GET", "/_matrix/client/v3/joined_rooms", nullptr, bob_.access_token);
        for (const auto& id : joined.body["joined_rooms"]) {
            const auto name = server_->request(
                "GET", "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(id) + "/state/m.room.name/", nullptr,
                bob_.access_token);
            rooms_[name.body.value("name", "")] = id.get<std::string>();
        }
        // Alice has read "Прочитанная" up to her own answer.
        const std::string read = rooms_.at("Прочитанная");
        const auto last = server_->request(
            "GET", "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(read) + "/messages?dir=b&limit=1", nullptr,
            alice_.access_token);
        const std::string event = last.body["chunk"][0]["event_id"];
        server_->request("POST",
                         "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(read) + "/receipt/m.read/" +
                             kivo::test::encode_segment(event),
                         json::object(), alice_.access_token);
        tag("Избранное", "m.favourite");
        tag("Архив", "m.lowpriority");
        const std::string quiet = rooms_.at("Тихая");
        server_->request("PUT", "/_matrix/client/v3/pushrules/global/override/" + kivo::test::encode_segment(quiet),
                         {{"actions", json::array()},
                          {"conditions", {{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", quiet}}}}},
                         alice_.access_token);
    }
    void start_server(const std::filesystem::path& seed_file) {
        server_ = std::make_unique<TestHomeserver>(QStringList{"--seed", QString::fromStdString(seed_file.string())});
        ASSERT_TRUE(server_->start()) << server_->error();
    }
    void TearDown() override {
        root_.reset();
        view_.reset();
        session_.reset();
    }

    void tag(const std::string& room, const char* tag) {
        server_->request("PUT",
                         "/_matrix/client/v3/user/" + kivo::test::encode_segment(alice_.user_id) + "/rooms/" +
                             kivo::test::encode_segment(rooms_.at(room)) + "/tags/" + tag,
                         {{"order", 0.5}}, alice_.access_token);
    }
    void send(const std::string& room, const std::string& body) {
        static int txn = 0;
        server_->request("PUT",
                         "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(rooms_.at(room)) +
                             "/send/m.room.message/t" + std::to_string(++txn),
                         {{"msgtype", "m.text"}, {"body", body}}, bob_.access_token);
    }

    // Signs in as Alice and opens the main view in a window; the checks right after it see the
    // view before any batch arrived.
    void open(bool fresh_login = true, kivo::prefs::Prefs prefs = {}, std::function<void()> at_start = {},
              std::string user = "alice", std::string password = kPassword) {
        prefs_ = std::make_unique<kivo::prefs::PrefsStore>(dir_.path(), prefs);
        std::optional<kivo::Result<std::shared_ptr<kivo::session::ActiveSession>>> result;
        QObject holder;
        kivo::view_task(&holder, [&]() -> kivo::ViewCoroutine {
            auto job = [runtime = owner_.handle(), dir = dir_.path(), url = server_->base_url_string(), user,
                        password] {
                return kivo::session::login(runtime, dir, url, user, mx::SecretString(password), "");
            };
            auto task = owner_.handle().spawn(std::move(job));
            result = co_await std::move(task);
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 20000));
        ASSERT_TRUE(*result) << result->error().display();
        session_ = **result;
        kivo::ui::main_view::MainViewHooks hooks;
        hooks.set_badge = [this](std::uint32_t n) { badge_ = n; };
        hooks.window_active = [this] { return active_; };
        hooks.activate_window = [this] { ++activations_; };
        hooks.show_toast = [this](kivo::platform::ToastRequest toast, std::function<void()> click) {
            toasts_.push_back(std::move(toast));
            clicks_.push_back(std::move(click));
        };
        kivo::session::SyncWatchOptions sync;
        sync.restart_delay = std::chrono::milliseconds(300);
        // Compiled before the view exists: creating it then handles no event, so the checks in
        // `at_start` see the view before any batch arrived.
        engine_.addImageProvider("kivo-icon", new kivo::ui::IconProvider);
        engine_.addImportPath("qrc:/");
        QQmlComponent component(&engine_);
        component.setData(R"(
            import QtQuick
            import QtQuick.Window
            import Kivo.Ui.Main
            Window {
                id: w
                required property MainViewController view
                width: 1280
                height: 820
                MainView { anchors.fill: parent; view: w.view }
            })",
                          QUrl());
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        view_ = std::make_unique<MainView>(owner_.handle(), session_, fresh_login, prefs_.get(), hooks, sync);
        root_.reset(component.createWithInitialProperties({{"view", QVariant::fromValue(view_.get())}}));
        window_ = qobject_cast<QQuickWindow*>(root_.get());
        ASSERT_NE(window_, nullptr) << component.errorString().toStdString();
        if (at_start) at_start();  // no event has been handled since the view was made
        window_->show();
    }
    void wait_for_rooms(int n) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return view_->visible_count() == n; }, 20000)) << view_->visible_count();
    }

    // Walks the item tree (a Repeater's items have no QObject parent); a shown item wins over a
    // hidden one of the same name (the list keeps hidden rows for reuse).
    QQuickItem* find(const QString& name) const {
        QQuickItem* hidden = nullptr;
        std::vector<QQuickItem*> todo{window_->contentItem()};
        while (!todo.empty()) {
            QQuickItem* item = todo.back();
            todo.pop_back();
            if (item->objectName() == name) {
                if (item->isVisible()) return item;
                if (!hidden) hidden = item;
            }
            for (QQuickItem* child : item->childItems()) todo.push_back(child);
        }
        return hidden;
    }
    bool shown(const QString& name) const {
        auto* item = find(name);
        return item && item->isVisible();
    }
    QString text(const QString& name) const {
        auto* item = find(name);
        return item ? item->property("text").toString() : QStringLiteral("<none>");
    }
    void click(const QString& name, Qt::MouseButton button = Qt::LeftButton) {
        auto* item = find(name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        ASSERT_TRUE(item->isVisible()) << name.toStdString();
        QTest::mouseClick(window_, button, {}, item->mapToScene({item->width() / 2, item->height() / 2}).toPoint());
    }
    // The names of the sidebar's rows, top to bottom.
    std::vector<std::string> row_names() const {
        std::vector<std::string> out;
        for (const auto& r : view_->rooms()->rows()) out.emplace_back(r.name.view());
        return out;
    }
    void shoot(const QString& name) {
        const QString dir = qEnvironmentVariable("KIVO_SCREENSHOT_DIR");
        if (dir.isEmpty()) return;
        for (bool dark : {false, true}) {
            theme_.apply_theme(dark);
            QTest::qWait(200);
            window_->grabWindow().save(dir + "/" + name + (dark ? "-dark.png" : "-light.png"));
        }
        theme_.apply_theme(false);
    }

    kivo::RuntimeOwner owner_;
    TempDir dir_;
    std::unique_ptr<TestHomeserver> server_;
    kivo::test::RegisteredUser alice_, bob_;
    std::map<std::string, std::string> rooms_;
    std::unique_ptr<kivo::prefs::PrefsStore> prefs_;
    kivo::ui::Theme theme_{nullptr};
    std::shared_ptr<kivo::session::ActiveSession> session_;
    std::unique_ptr<MainView> view_;
    QQmlEngine engine_;
    std::unique_ptr<QObject> root_;
    QQuickWindow* window_ = nullptr;
    std::optional<std::uint32_t> badge_;
    bool active_ = false;
    int activations_ = 0;
    std::vector<kivo::platform::ToastRequest> toasts_;
    std::vector<std::function<void()>> clicks_;
};

}  // namespace

TEST_F(MainViewTest, ListsRoomsByClassAndTimeWithTheirTextsAndBadges) {
    open(true, {}, [&] {
        // Before the first batch: placeholders in the sidebar, the first-sync screen in the room area.
        EXPECT_FALSE(view_->rooms_loaded());
        EXPECT_TRUE(find("loading-rows")->isVisible());
        EXPECT_EQ(find("loading-rows")->childItems().size(), 9u);  // eight rows and their repeater
        EXPECT_TRUE(find("first-sync")->isVisible());
        EXPECT_FALSE(find("rooms")->isVisible());
        EXPECT_FALSE(find("welcome")->isVisible());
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("room-0"); }, 5000));
    EXPECT_FALSE(shown("loading-rows"));
    EXPECT_TRUE(shown("welcome"));
    EXPECT_EQ(text("room-0-name"), "Приглашение");
    EXPECT_EQ(text("room-0-subtitle"), "Приглашение в комнату");
    EXPECT_EQ(text("room-0-badge"), "Новое");
    EXPECT_TRUE(find("room-0-badge")->property("highlighted").toBool());
    EXPECT_TRUE(shown("room-1-pin"));
    EXPECT_EQ(text("room-3-subtitle"), "bob: Стендап через пять минут");
    EXPECT_EQ(text("room-3-badge"), "1");
    EXPECT_TRUE(find("room-3-badge")->property("highlighted").toBool());
    // The muted room keeps its count, unemphasised; the read room has no badge.
    EXPECT_EQ(text("room-4-badge"), "3");
    EXPECT_FALSE(find("room-4-badge")->property("highlighted").toBool());
    EXPECT_FALSE(shown("room-2-badge"));
    EXPECT_EQ(text("room-5-badge"), "999+");
    for (const char* badge : {"room-0-badge", "room-5-badge"})  // wide texts widen their badge
        EXPECT_GT(find(badge)->width(), 30) << badge;
    EXPECT_EQ(find("room-0")->width(), 320 - 20);
    // Invitation, favourite, Team Chat, the noisy room and the low-priority one; never the muted one.
    EXPECT_EQ(text("unread-count"), "5");
    ASSERT_TRUE(badge_);
    EXPECT_EQ(*badge_, 5u);
    EXPECT_EQ(session_->watches->crawl_rooms.get().size(), 6u);  // the invitation is not joined
    shoot("main-rooms");

    click("unread");
    EXPECT_EQ(row_names(),
              (std::vector<std::string>{"Приглашение", "Избранное", "Team Chat", "Тихая", "Шумная", "Архив"}));
    // Folder tabs come from the account's folder document (the folder store's first fetch, which
    // may come after the rooms), with their own counts; clicks wait for the tab row's layout.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return shown("folder-work") && shown("folder-empty") &&
                   find("folder-empty")->mapToScene({0, 0}).x() > find("folder-work")->mapToScene({0, 0}).x();
        },
        15000));
    click("folder-work");
    EXPECT_EQ(row_names(), (std::vector<std::string>{"Прочитанная", "Team Chat"}));
    EXPECT_EQ(view_->folder_tabs()[0].toMap()["countText"].toString(), "1");
    click("folder-empty");
    EXPECT_EQ(view_->visible_count(), 0);
    ASSERT_TRUE(shown("empty-note"));
    EXPECT_EQ(text("empty-note-text"), "Ничего не найдено");

    // A search goes through every room whatever the tab; Enter opens the first match.
    click("search-input");
    for (char c : std::string("TEAM")) QTest::keyClick(window_, c);
    EXPECT_EQ(row_names(), (std::vector<std::string>{"Team Chat"}));
    EXPECT_TRUE(shown("global-search"));
    QTest::keyClick(window_, Qt::Key_Return);
    ASSERT_TRUE(shown("room-view-placeholder"));
    EXPECT_EQ(text("room-view-name"), "Team Chat");
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Team Chat"));

    // Opening an invitation shows its screen; closing it returns to the welcome block.
    find("search-input")->setProperty("text", "");
    view_->set_search_text("");
    view_->select_tab("all");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("room-0"); }, 5000));
    click("room-0");
    EXPECT_TRUE(shown("invite-screen"));
    EXPECT_FALSE(shown("room-view-placeholder"));
    click("invite-close");
    EXPECT_TRUE(shown("welcome"));
    EXPECT_TRUE(view_->selected_room().isEmpty());
}

TEST_F(MainViewTest, LiveChangesMoveRoomsAndFollowTheFolderDocument) {
    open();
    wait_for_rooms(7);
    send("Шумная", "ещё одно");
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_names()[2] == "Шумная"; }, 15000))
        << testing::PrintToString(row_names());
    EXPECT_EQ(std::string(view_->rooms()->rows()[2].preview.view()).find("ещё одно") != std::string::npos, true);
    // A low-priority room stays last however new its message.
    send("Архив", "новее всех");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::string(view_->rooms()->rows().back().preview.view()).find("новее всех") != std::string::npos;
        },
        15000));
    EXPECT_EQ(row_names().back(), "Архив");

    // The open invitation is accepted elsewhere: the batch that makes the room joined shows its view.
    view_->open_room(QString::fromStdString(rooms_.at("Приглашение")));
    EXPECT_EQ(view_->room_area(), "invite");
    server_->request("POST",
                     "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(rooms_.at("Приглашение")) + "/join",
                     json::object(), alice_.access_token);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view_->room_area() == "room"; }, 15000));
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Приглашение"));
    EXPECT_TRUE(shown("room-view-placeholder"));

    // The folder document changes on the server: the selected folder goes, the tab falls back to all.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("folder-work"); }, 15000));
    view_->select_folder("work");
    EXPECT_EQ(view_->tab_name(), "folder-work");
    server_->request(
        "PUT",
        "/_matrix/client/v3/user/" + kivo::test::encode_segment(alice_.user_id) + "/account_data/chat.kivo.folders",
        {{"version", 1}, {"folders", {{{"id", "fresh"}, {"name", "Новая"}, {"roomIDs", {rooms_.at("Тихая")}}}}}},
        alice_.access_token);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("folder-fresh"); }, 15000));
    EXPECT_FALSE(shown("folder-work"));
    EXPECT_EQ(view_->tab_name(), "all");
    EXPECT_EQ(view_->visible_count(), 7);
    // A muted room never adds to a folder's count.
    EXPECT_EQ(view_->folder_tabs()[0].toMap()["countText"].toString(), "");

    // A damaged document from another client leaves the tabs as they were.
    server_->request(
        "PUT",
        "/_matrix/client/v3/user/" + kivo::test::encode_segment(alice_.user_id) + "/account_data/chat.kivo.folders",
        {{"version", 2}, {"folders", "x"}}, alice_.access_token);
    send("Team Chat", "после порчи");
    // No invitation is left: the favourite, then the newest ordinary room.
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_names()[1] == "Team Chat"; }, 15000))
        << testing::PrintToString(row_names());
    EXPECT_TRUE(shown("folder-fresh"));
    // ...and says so in the error line.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("folders-sync-error"); }, 15000));
    EXPECT_EQ(view_->folder_sync_error().toStdString(), kivo::ui::folders::kFolderSyncErrorText);

    // Deleting the selected folder here goes back to all rooms at once, before any sync.
    view_->select_folder("fresh");
    EXPECT_EQ(view_->visible_count(), 1);
    view_->chat_folders().delete_folder("fresh");
    EXPECT_EQ(view_->tab_name(), "all");
    EXPECT_EQ(view_->visible_count(), 7);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown("folder-fresh"); }, 15000));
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_names()[2] == "Тихая"; }, 15000));
    EXPECT_EQ(view_->all_rooms().size(), 7u);
}

TEST_F(MainViewTest, SidebarWidthIsClampedDraggedAndSaved) {
    kivo::prefs::Prefs prefs;
    prefs.sidebar_width = 250;
    open(true, prefs);
    EXPECT_EQ(view_->sidebar_width(), 280);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
    auto* handle = find("sidebar-resize");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->x(), 277);
    EXPECT_EQ(find("sidebar")->width(), 280);
    QTest::mousePress(window_, Qt::LeftButton, {}, QPoint(280, 400));
    QTest::mouseMove(window_, QPoint(330, 400));
    QTest::mouseMove(window_, QPoint(360, 400));
    EXPECT_EQ(view_->sidebar_width(), 360);
    EXPECT_EQ(kivo::prefs::Prefs::load(dir_.path()).sidebar_width, 250);  // not written while dragging
    QTest::mouseMove(window_, QPoint(900, 400));
    QTest::mouseRelease(window_, Qt::LeftButton, {}, QPoint(900, 400));
    EXPECT_EQ(view_->sidebar_width(), 400);
    EXPECT_EQ(find("sidebar")->width(), 400);
    EXPECT_EQ(handle->x(), 397);
    EXPECT_EQ(kivo::prefs::Prefs::load(dir_.path()).sidebar_width, 400);
}

TEST_F(MainViewTest, SyncStatusDrivesTheDotTheBannerAndTheFirstSyncTitle) {
    open();
    auto* dot = find("status-dot");
    ASSERT_NE(dot, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view_->sync_status() == 1; }, 15000));
    EXPECT_EQ(dot->property("dot").value<QColor>(), theme_.green());
    EXPECT_FALSE(shown("banner-sync"));
    wait_for_rooms(7);

    // The connection goes: the offline banner names the server; it goes when the sync is back.
    server_->request("POST", "/_test/fail",
                     {{"path_prefix", "/_matrix/client/v3/sync"}, {"count", 4}, {"drop_connection", true}});
    send("Team Chat", "разбуди");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("banner-sync"); }, 30000));
    EXPECT_EQ(find("banner-sync-text")->property("plain").toString().toStdString(),
              "Нет соединения с " + server_->server_name() + ". Сообщения отправятся, когда сеть вернётся.");
    EXPECT_EQ(dot->property("dot").value<QColor>(), theme_.warning_text());
    EXPECT_TRUE(shown("welcome"));  // the rooms stay; no placeholders come back
    EXPECT_FALSE(shown("loading-rows"));
    shoot("main-offline");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown("banner-sync"); }, 30000));
    EXPECT_EQ(view_->sync_status(), 1);
}

TEST_F(MainViewTest, ToastsFollowThePreferencesAndAClickOpensTheRoom) {
    kivo::prefs::Prefs prefs;
    prefs.notification_preview = false;
    open(true, prefs);
    wait_for_rooms(7);
    active_ = true;
    send("Team Chat", "пока окно активно");
    QTest::qWait(1500);
    EXPECT_TRUE(toasts_.empty());
    active_ = false;
    send("Team Chat", "тайное");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toasts_.empty(); }, 15000));
    EXPECT_EQ(toasts_[0].title, "Team Chat");
    EXPECT_EQ(toasts_[0].body, "Новое сообщение");  // no preview: nothing of the text
    EXPECT_EQ(toasts_[0].room_id, rooms_.at("Team Chat"));
    clicks_[0]();
    ASSERT_TRUE(QTest::qWaitFor([&] { return activations_ == 1; }, 5000));
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Team Chat"));
    EXPECT_TRUE(shown("room-view-placeholder"));
}

TEST_F(MainViewTest, WelcomeBlockCopiesTheAddressAndCtrlKFocusesTheSearch) {
    open();
    wait_for_rooms(7);
    ASSERT_TRUE(QTest::qWaitFor([&] { return text("welcome-greeting") == "Добро пожаловать, Alice"; }, 15000))
        << text("welcome-greeting").toStdString();
    EXPECT_EQ(text("welcome-address").toStdString(), alice_.user_id);
    EXPECT_TRUE(shown("banner-verify"));
    EXPECT_EQ(text("welcome-subtitle"),
              "Аккаунт готов. Подтвердите устройство, чтобы видеть историю зашифрованных чатов.");
    for (int i = 0; i < 5; ++i) click("welcome-copy");
    EXPECT_EQ(text("welcome-copy"), "Скопировано");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), alice_.user_id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return text("welcome-copy") == "Копировать"; }, 5000));
    QTest::qWait(100);
    click("welcome-copy");
    EXPECT_EQ(view_->short_task_count(), 1u);  // the finished timers were dropped

    window_->requestActivate();  // shortcuts reach only the active window
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_));
    auto* search = find("search-input");
    EXPECT_FALSE(search->hasActiveFocus());
    QTest::keyClick(window_, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(window_, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(search->hasActiveFocus());
    QTest::keyClick(window_, Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(search->hasActiveFocus());

    // The new-folder button says what it does when the pointer rests on it.
    auto tooltip_shown = [&] {
        std::vector<QQuickItem*> todo{window_->contentItem()->parentItem() ? window_->contentItem()->parentItem()
                                                                           : window_->contentItem()};
        while (!todo.empty()) {
            QQuickItem* item = todo.back();
            todo.pop_back();
            if (item->isVisible() && item->property("text").toString() == "Создать папку") return true;
            for (QQuickItem* child : item->childItems()) todo.push_back(child);
        }
        return false;
    };
    auto* plus = find("folder-new");
    QTest::mouseMove(window_, plus->mapToScene({13, 13}).toPoint());
    EXPECT_TRUE(QTest::qWaitFor(tooltip_shown, 3000));

    // The unverified-device banner hides while the security dialog is shown, and goes for the life
    // of the view once dismissed.
    click("verify-now");
    EXPECT_TRUE(shown("dialog-security"));
    EXPECT_FALSE(shown("banner-verify"));
    click("dialog-security-close");
    EXPECT_TRUE(shown("banner-verify"));
    click("verify-dismiss");
    EXPECT_FALSE(shown("banner-verify"));
    shoot("main-welcome");
}

TEST_F(MainViewTest, ARestoredSessionShowsWhatsNewOnceAndTheFolderMenuWorks) {
    kivo::prefs::Prefs prefs;
    prefs.changelog_seen = "";
    open(false, prefs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("dialog-settings"); }, 15000));
    EXPECT_EQ(text("dialog-settings-title"), "Что нового");
    EXPECT_EQ(kivo::prefs::Prefs::load(dir_.path()).changelog_seen, "0.1.0");
    click("dialog-settings-close");
    EXPECT_FALSE(shown("dialog-settings"));
    wait_for_rooms(7);

    // The menu of the first folder has no "left"; "right" moves it and closes the menu.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("folder-work"); }, 15000));
    click("folder-work", Qt::RightButton);
    ASSERT_TRUE(shown("folder-menu"));
    EXPECT_FALSE(shown("folder-left"));
    EXPECT_TRUE(shown("folder-right"));
    click("folder-right");
    EXPECT_FALSE(shown("folder-menu"));
    EXPECT_EQ(view_->folder_tabs()[0].toMap()["id"].toString(), "empty");
    click("folder-work", Qt::RightButton);
    EXPECT_TRUE(shown("folder-left"));
    EXPECT_FALSE(shown("folder-right"));
    // Near the window's corner the menu moves inward, 8 px from the edges.
    view_->open_folder_menu("work", 1275, 815);
    auto* menu = find("folder-menu");
    EXPECT_EQ(menu->x(), 1280 - 220 - 8);
    EXPECT_EQ(menu->y() + menu->height(), 820 - 8);
    click("folder-delete");
    EXPECT_TRUE(shown("dialog-folder"));
    EXPECT_EQ(text("dialog-folder-title"), "Удалить папку «Работа»");
    EXPECT_FALSE(shown("folder-menu"));
    // The move reached the account: a fresh read of the server's document has the new order.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            auto doc = server_->request("GET",
                                        "/_matrix/client/v3/user/" + kivo::test::encode_segment(alice_.user_id) +
                                            "/account_data/chat.kivo.folders",
                                        nullptr, alice_.access_token);
            return doc.body["folders"][0]["id"] == "empty";
        },
        15000));

    // Signing out from the settings ends with the signed-out event.
    bool signed_out = false;
    QObject::connect(view_.get(), &MainView::signedOut, [&] { signed_out = true; });
    click("dialog-folder-close");
    click("my-avatar");
    click("sign-out");
    ASSERT_TRUE(QTest::qWaitFor([&] { return signed_out; }, 15000));
    EXPECT_TRUE(view_->sign_out_notice().isEmpty()) << view_->sign_out_notice().toStdString();
}

TEST_F(MainViewTest, AnAccountWithoutRoomsGetsTheEmptyStateInsteadOfPlaceholders) {
    open(true, {}, {}, "carol");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("empty-state"); }, 15000));
    EXPECT_TRUE(view_->rooms_loaded());
    EXPECT_FALSE(shown("loading-rows"));
    EXPECT_TRUE(shown("welcome"));
    EXPECT_FALSE(shown("first-sync"));
    // Its buttons open the new-chat dialog on either tab; opening it again leaves one dialog.
    click("empty-room");
    EXPECT_EQ(text("dialog-new-chat-title"), "Новая комната");
    view_->open_new_chat(false);  // the dialog covers the sidebar's button
    EXPECT_EQ(text("dialog-new-chat-title"), "Новый чат");
    EXPECT_EQ(view_->dialogs().size(), 1);
    // Settings lie above the new-chat dialog whatever the order they opened in.
    view_->open_settings();
    view_->open_new_chat(true);
    ASSERT_EQ(view_->dialogs().size(), 2);
    EXPECT_EQ(view_->dialogs()[0].toMap()["slot"].toString(), "new-chat");
    EXPECT_EQ(view_->dialogs()[1].toMap()["slot"].toString(), "settings");
    const auto layers = find("dialog-settings")->parentItem()->childItems();  // later siblings paint above
    EXPECT_GT(layers.indexOf(find("dialog-settings")), layers.indexOf(find("dialog-new-chat")));
    EXPECT_EQ(view_->folder_tabs().size(), 0);
    EXPECT_FALSE(shown("folder-tabs"));
}

// The demo account of scripts/run --demo: its rooms, folders and unread counts, live.
class DemoAccount : public MainViewTest {
protected:
    void SetUp() override { start_server(KIVO_DEMO_SEED); }
};

TEST_F(DemoAccount, ShowsItsRoomsFoldersAndUnreadCountsLive) {
    open(true, {}, {}, "alice", "alice-demo");
    wait_for_rooms(5);
    // The encrypted room has no messages; its creation is its latest activity.
    EXPECT_EQ(row_names(), (std::vector<std::string>{"Encrypted", "Team", "Лобби", "Иван Петров", "Книжный клуб"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("folder-work") && shown("folder-books"); }, 15000));
    EXPECT_EQ(view_->folder_tabs()[0].toMap()["name"].toString(), "Работа");
    // The test server takes no own message as a read receipt: every room with others' messages counts.
    EXPECT_EQ(view_->folder_tabs()[0].toMap()["countText"].toString(), "2");
    EXPECT_EQ(view_->folder_tabs()[1].toMap()["countText"].toString(), "1");
    EXPECT_EQ(text("unread-count"), "4");
    shoot("main-demo");

    // A message from another client moves its room to the top, one more in its count.
    const auto before = view_->rooms()->rows().back().unread_notifications;
    const auto bob = server_->login("ivan", "ivan-demo");
    const auto joined = server_->request("GET", "/_matrix/client/v3/joined_rooms", nullptr, bob.access_token);
    std::string books;
    for (const auto& id : joined.body["joined_rooms"]) {
        const auto name = server_->request(
            "GET", "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(id) + "/state/m.room.name/", nullptr,
            bob.access_token);
        if (name.body.value("name", "") == "Книжный клуб") books = id.get<std::string>();
    }
    ASSERT_FALSE(books.empty());
    server_->request("PUT",
                     "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(books) + "/send/m.room.message/demo1",
                     {{"msgtype", "m.text"}, {"body", "hello"}}, bob.access_token);
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_names().front() == "Книжный клуб"; }, 15000))
        << testing::PrintToString(row_names());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("room-0-badge"); }, 5000));
    EXPECT_EQ(text("room-0-badge"), QString::number(before + 1));
}
