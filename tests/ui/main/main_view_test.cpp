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

#include <atomic>
#include <fstream>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/files.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/view_task.h"
#include "release_kit.h"
#include "session/login.h"
#include "shell/prefs.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"
#include "support/view_harness.h"
#include "ui/components/theme.h"
#include "updater/updater.h"

Q_IMPORT_QML_PLUGIN(Kivo_Ui_MainPlugin)

using kivo::test::TestHomeserver;
using kivo::ui::main_view::MainView;
using json = nlohmann::ordered_json;

namespace {

// A change that goes through the server and comes back with a sync. The waits end as soon as it
// arrives; the bound is for the sanitizer build on a loaded machine, ten times slower than usual.
constexpr int kServerWaitMs = 60000;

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
        ui_.unload();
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
        ASSERT_TRUE(run_until([&] { return result.has_value(); }, 20000));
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
        hooks.clear_room_toasts = [this](const std::string& room) { cleared_toasts_.push_back(room); };
        kivo::session::SyncWatchOptions sync;
        sync.restart_delay = std::chrono::milliseconds(300);
        // Compiling and creating the view's QML handles no event, so the checks in `at_start` see
        // the view before any batch arrived.
        view_ = std::make_unique<MainView>(owner_.handle(), session_, fresh_login, prefs_.get(), hooks, sync);
        ASSERT_TRUE(ui_.load_data(R"(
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
                                  {{"view", QVariant::fromValue(view_.get())}}))
            << ui_.error().toStdString();
        if (at_start) at_start();  // no event has been handled since the view was made
        ASSERT_TRUE(ui_.show());
    }
    void wait_for_rooms(int n) {
        ASSERT_TRUE(run_until([&] { return view_->visible_count() == n; }, 20000)) << view_->visible_count();
    }
    // The seeded folder tabs come with the folder store's first fetch, which may follow the rooms;
    // clicks and row positions need their row laid out.
    void wait_for_folder_tabs() {
        ASSERT_TRUE(run_until(
            [&] {
                return shown("folder-work") && shown("folder-empty") &&
                       find("folder-empty")->mapToScene({0, 0}).x() > find("folder-work")->mapToScene({0, 0}).x();
            },
            kServerWaitMs));
    }

    QQuickItem* find(const QString& name) const { return ui_.find(name); }
    bool shown(const QString& name) const { return ui_.shown(name); }
    QString text(const QString& name) const { return ui_.text(name); }
    void click(const QString& name, Qt::MouseButton button = Qt::LeftButton) {
        ASSERT_TRUE(ui_.click(name, button)) << name.toStdString();
    }
    // Right button down on a room's row: its menu opens at the pointer.
    void open_menu(const std::string& room) {
        const auto names = row_names();
        const auto at = std::find(names.begin(), names.end(), room);
        ASSERT_NE(at, names.end()) << room;
        const QString row = "room-" + QString::number(at - names.begin());
        ASSERT_TRUE(run_until([&] { return shown(row); }, 5000)) << room;
        click(row, Qt::RightButton);
        ASSERT_TRUE(shown("room-menu")) << room;
        ASSERT_EQ(view_->room_menu_room().toStdString(), rooms_.at(room));
    }
    // A press on the room area, away from the menu and from every control.
    void press_outside() { QTest::mouseClick(ui_.window(), Qt::LeftButton, {}, QPoint(1270, 810)); }
    const kivo::content::RoomEntry* entry(const std::string& room) const {
        for (const auto& r : view_->all_rooms())
            if (r.room_id == rooms_.at(room)) return &r;
        return nullptr;
    }
    json folder_document() {
        return server_
            ->request("GET",
                      "/_matrix/client/v3/user/" + kivo::test::encode_segment(alice_.user_id) +
                          "/account_data/chat.kivo.folders",
                      nullptr, alice_.access_token)
            .body;
    }
    // The names of the sidebar's rows, top to bottom.
    std::vector<std::string> row_names() const {
        std::vector<std::string> out;
        for (const auto& r : view_->rooms()->rows()) out.emplace_back(r.name.view());
        return out;
    }
    void shoot(const QString& name) { ui_.shoot(name); }

    kivo::RuntimeOwner owner_;
    TempDir dir_;
    std::unique_ptr<TestHomeserver> server_;
    kivo::test::RegisteredUser alice_, bob_;
    std::map<std::string, std::string> rooms_;
    std::unique_ptr<kivo::prefs::PrefsStore> prefs_;
    kivo::ui::Theme theme_{nullptr};
    std::shared_ptr<kivo::session::ActiveSession> session_;
    std::unique_ptr<MainView> view_;
    kivo::test::ViewHarness ui_;
    std::optional<std::uint32_t> badge_;
    bool active_ = false;
    int activations_ = 0;
    std::vector<kivo::platform::ToastRequest> toasts_;
    std::vector<std::function<void()>> clicks_;
    std::vector<std::string> cleared_toasts_;
};

// Collects what the main view logs while it lives.
class LogCapture {
public:
    LogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)),
          logger_(kivo::log::get("kivo::ui::main_view")) {
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() { std::erase(logger_->sinks(), sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    std::vector<std::string> starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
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
    ASSERT_TRUE(run_until([&] { return shown("room-0"); }, 5000));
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
    // Folder tabs come from the account's folder document, with their own counts.
    wait_for_folder_tabs();
    click("folder-work");
    EXPECT_EQ(row_names(), (std::vector<std::string>{"Прочитанная", "Team Chat"}));
    EXPECT_EQ(view_->folder_tabs()[0].toMap()["countText"].toString(), "1");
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
    ASSERT_TRUE(shown("room-view-placeholder"));
    EXPECT_EQ(text("room-view-name"), "Team Chat");
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Team Chat"));

    // Opening an invitation shows its screen; closing it returns to the welcome block.
    find("search-input")->setProperty("text", "");
    view_->set_search_text("");
    view_->select_tab("all");
    ASSERT_TRUE(run_until([&] { return shown("room-0"); }, 5000));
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
    ASSERT_TRUE(run_until([&] { return row_names()[2] == "Шумная"; }, kServerWaitMs))
        << testing::PrintToString(row_names());
    EXPECT_EQ(std::string(view_->rooms()->rows()[2].preview.view()).find("ещё одно") != std::string::npos, true);
    // A low-priority room stays last however new its message.
    send("Архив", "новее всех");
    ASSERT_TRUE(run_until(
        [&] {
            return std::string(view_->rooms()->rows().back().preview.view()).find("новее всех") != std::string::npos;
        },
        kServerWaitMs));
    EXPECT_EQ(row_names().back(), "Архив");

    // The open invitation is accepted elsewhere: the batch that makes the room joined shows its view.
    view_->open_room(QString::fromStdString(rooms_.at("Приглашение")));
    EXPECT_EQ(view_->room_area(), "invite");
    server_->request("POST",
                     "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(rooms_.at("Приглашение")) + "/join",
                     json::object(), alice_.access_token);
    ASSERT_TRUE(run_until([&] { return view_->room_area() == "room"; }, kServerWaitMs));
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Приглашение"));
    EXPECT_TRUE(shown("room-view-placeholder"));

    // The folder document changes on the server: the selected folder goes, the tab falls back to all.
    ASSERT_TRUE(run_until([&] { return shown("folder-work"); }, kServerWaitMs));
    view_->select_folder("work");
    EXPECT_EQ(view_->tab_name(), "folder-work");
    server_->request(
        "PUT",
        "/_matrix/client/v3/user/" + kivo::test::encode_segment(alice_.user_id) + "/account_data/chat.kivo.folders",
        {{"version", 1}, {"folders", {{{"id", "fresh"}, {"name", "Новая"}, {"roomIDs", {rooms_.at("Тихая")}}}}}},
        alice_.access_token);
    ASSERT_TRUE(run_until([&] { return shown("folder-fresh"); }, kServerWaitMs));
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
    ASSERT_TRUE(run_until([&] { return row_names()[1] == "Team Chat"; }, kServerWaitMs))
        << testing::PrintToString(row_names());
    EXPECT_TRUE(shown("folder-fresh"));
    // ...and says so in the error line.
    ASSERT_TRUE(run_until([&] { return shown("folders-sync-error"); }, kServerWaitMs));
    EXPECT_EQ(view_->folder_sync_error().toStdString(), kivo::ui::folders::kFolderSyncErrorText);

    // Deleting the selected folder here goes back to all rooms at once, before any sync.
    view_->select_folder("fresh");
    EXPECT_EQ(view_->visible_count(), 1);
    view_->chat_folders().delete_folder("fresh");
    EXPECT_EQ(view_->tab_name(), "all");
    EXPECT_EQ(view_->visible_count(), 7);
    EXPECT_TRUE(run_until([&] { return !shown("folder-fresh"); }, kServerWaitMs));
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
    ASSERT_TRUE(run_until([&] { return row_names()[2] == "Тихая"; }, kServerWaitMs));
    EXPECT_EQ(view_->all_rooms().size(), 7u);
}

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

TEST_F(MainViewTest, SyncStatusDrivesTheDotTheBannerAndTheFirstSyncTitle) {
    open();
    auto* dot = find("status-dot");
    ASSERT_NE(dot, nullptr);
    ASSERT_TRUE(run_until([&] { return view_->sync_status() == 1; }, kServerWaitMs));
    EXPECT_EQ(dot->property("dot").value<QColor>(), theme_.green());
    EXPECT_FALSE(shown("banner-sync"));
    wait_for_rooms(7);

    // The connection goes: the offline banner names the server; it goes when the sync is back.
    server_->request("POST", "/_test/fail",
                     {{"path_prefix", "/_matrix/client/v3/sync"}, {"count", 4}, {"drop_connection", true}});
    send("Team Chat", "разбуди");
    ASSERT_TRUE(run_until([&] { return shown("banner-sync"); }, 30000));
    EXPECT_EQ(find("banner-sync-text")->property("plain").toString().toStdString(),
              "Нет соединения с " + server_->server_name() + ". Сообщения отправятся, когда сеть вернётся.");
    EXPECT_EQ(dot->property("dot").value<QColor>(), theme_.warning_text());
    EXPECT_TRUE(shown("welcome"));  // the rooms stay; no placeholders come back
    EXPECT_FALSE(shown("loading-rows"));
    shoot("main-offline");
    ASSERT_TRUE(run_until([&] { return !shown("banner-sync"); }, 30000));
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
    ASSERT_TRUE(run_until([&] { return !toasts_.empty(); }, kServerWaitMs));
    EXPECT_EQ(toasts_[0].title, "Team Chat");
    EXPECT_EQ(toasts_[0].body, "Новое сообщение");  // no preview: nothing of the text
    EXPECT_EQ(toasts_[0].room_id, rooms_.at("Team Chat"));
    clicks_[0]();
    ASSERT_TRUE(run_until([&] { return activations_ == 1; }, 5000));
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Team Chat"));
    EXPECT_TRUE(shown("room-view-placeholder"));
}

TEST_F(MainViewTest, WelcomeBlockCopiesTheAddressAndCtrlKFocusesTheSearch) {
    open();
    wait_for_rooms(7);
    ASSERT_TRUE(run_until([&] { return text("welcome-greeting") == "Добро пожаловать, Alice"; }, kServerWaitMs))
        << text("welcome-greeting").toStdString();
    EXPECT_EQ(text("welcome-address").toStdString(), alice_.user_id);
    EXPECT_TRUE(shown("banner-verify"));
    EXPECT_EQ(text("welcome-subtitle"),
              "Аккаунт готов. Подтвердите устройство, чтобы видеть историю зашифрованных чатов.");
    for (int i = 0; i < 5; ++i) click("welcome-copy");
    EXPECT_EQ(text("welcome-copy"), "Скопировано");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), alice_.user_id);
    ASSERT_TRUE(run_until([&] { return text("welcome-copy") == "Копировать"; }, 5000));
    QTest::qWait(100);
    click("welcome-copy");
    EXPECT_EQ(view_->short_task_count(), 1u);  // the finished timers were dropped

    ui_.window()->requestActivate();  // shortcuts reach only the active window
    ASSERT_TRUE(QTest::qWaitForWindowActive(ui_.window()));
    auto* search = find("search-input");
    EXPECT_FALSE(search->hasActiveFocus());
    QTest::keyClick(ui_.window(), Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(ui_.window(), Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(search->hasActiveFocus());
    QTest::keyClick(ui_.window(), Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(search->hasActiveFocus());

    // The new-folder button says what it does when the pointer rests on it.
    auto tooltip_shown = [&] { return ui_.find_by_text("Создать папку") != nullptr; };
    auto* plus = find("folder-new");
    QTest::mouseMove(ui_.window(), plus->mapToScene({13, 13}).toPoint());
    EXPECT_TRUE(run_until(tooltip_shown, 3000));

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
    ASSERT_TRUE(run_until([&] { return shown("dialog-settings"); }, kServerWaitMs));
    EXPECT_EQ(text("dialog-settings-title"), "Что нового");
    EXPECT_EQ(kivo::prefs::Prefs::load(dir_.path()).changelog_seen, "0.1.0");
    click("dialog-settings-close");
    EXPECT_FALSE(shown("dialog-settings"));
    wait_for_rooms(7);

    // The menu of the first folder has no "left"; "right" moves it and closes the menu.
    ASSERT_TRUE(run_until([&] { return shown("folder-work"); }, kServerWaitMs));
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
    ASSERT_TRUE(run_until(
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
    click("dialog-folder-close");
    click("my-avatar");
    click("sign-out");
    ASSERT_TRUE(run_until([&] { return signed_out; }, kServerWaitMs));
    EXPECT_TRUE(view_->sign_out_notice().isEmpty()) << view_->sign_out_notice().toStdString();
}

TEST_F(MainViewTest, AnAccountWithoutRoomsGetsTheEmptyStateInsteadOfPlaceholders) {
    open(true, {}, {}, "carol");
    ASSERT_TRUE(run_until([&] { return shown("empty-state"); }, kServerWaitMs));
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

TEST_F(MainViewTest, TheRoomMenuOffersWhatFitsTheRoom) {
    open();
    wait_for_rooms(7);
    ASSERT_TRUE(run_until([&] { return shown("folder-work"); }, kServerWaitMs));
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
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(find("room-" + QString::number(i))->property("menuOpen").toBool(),
                      row_names()[static_cast<std::size_t>(i)] == c.room)
                << i;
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
    auto* row = find("room-3");
    const QPoint centre = row->mapToScene({row->width() / 2, row->height() / 2}).toPoint();
    EXPECT_EQ(menu->x(), centre.x());
    EXPECT_EQ(menu->y(), centre.y());
    EXPECT_EQ(menu->width(), 240);
    EXPECT_EQ(find("room-3")->property("menuOpen").toBool(), true);
    shoot("main-room-menu");

    // A right press on another row (on its avatar, beside the menu) moves the menu there.
    auto* other = find("room-5");
    const QPoint avatar = other->mapToScene({25, other->height() / 2}).toPoint();
    QTest::mouseClick(ui_.window(), Qt::RightButton, {}, avatar);
    EXPECT_EQ(view_->room_menu_room().toStdString(), rooms_.at("Шумная"));
    EXPECT_FALSE(find("room-3")->property("menuOpen").toBool());
    EXPECT_TRUE(find("room-5")->property("menuOpen").toBool());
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
    EXPECT_TRUE(shown("dialog-folder"));
    EXPECT_EQ(text("dialog-folder-title"), "Новая папка");
    click("dialog-folder-close");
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
    struct Case {
        const char* room;
        std::vector<const char*> clicks;
        std::function<bool(const Entry*)> done;  // the room's record once the server has echoed it
    };
    const std::vector<Case> cases = {
        {"Team Chat", {"room-pin"}, [](const Entry* e) { return e && e->is_pinned; }},
        {"Избранное", {"room-pin"}, [](const Entry* e) { return e && !e->is_pinned; }},
        {"Team Chat", {"room-read"}, [](const Entry* e) { return e && e->unread_notifications == 0; }},
        {"Тихая",
         {"room-notify", "room-notify-2"},
         [](const Entry* e) { return e && e->notify_mode == Mode::MentionsOnly; }},
        {"Тихая",
         {"room-notify", "room-notify-0"},
         [](const Entry* e) { return e && e->notify_mode == Mode::Default; }},
        {"Шумная", {"room-leave"}, [](const Entry* e) { return e == nullptr; }},
        {"Приглашение", {"room-accept"}, [](const Entry* e) { return e && !e->is_invite; }},
        {"Ещё приглашение", {"room-decline"}, [](const Entry* e) { return e == nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.room) + " " + c.clicks.back());
        open_menu(c.room);
        for (const char* id : c.clicks) click(id);
        EXPECT_FALSE(shown("room-menu"));
        // Nothing changes in advance: the room list waits for the server.
        EXPECT_FALSE(c.done(entry(c.room)));
        ASSERT_TRUE(run_until([&] { return c.done(entry(c.room)); }, kServerWaitMs));
        if (&c == &cases.front()) {
            // Pinned, Team Chat moves among the favourites, after the invitations and before the older one.
            EXPECT_EQ(row_names()[2], "Team Chat");
            EXPECT_EQ(row_names()[3], "Избранное");
        }
    }
    EXPECT_EQ(row_names()[0], "Team Chat");  // the only favourite, no invitation left
    // Marking read took the room's toasts away first; the badge went with the echo.
    EXPECT_EQ(cleared_toasts_, std::vector<std::string>{rooms_.at("Team Chat")});
    EXPECT_FALSE(shown("room-0-badge"));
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
        ASSERT_TRUE(run_until([&] { return log.starting("warning").size() > warnings; }, kServerWaitMs));
        const auto line = log.starting("warning").back();
        EXPECT_TRUE(line.starts_with(std::string("warning ") + c.title + ": ")) << line;
        EXPECT_NE(line.find("нельзя"), std::string::npos) << line;
        // A sync round later the room is as it was.
        send("Избранное", std::string("после ") + c.title);
        ASSERT_TRUE(run_until(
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
    ASSERT_TRUE(run_until([&] { return shown("folder-empty"); }, kServerWaitMs));
    const std::string team = rooms_.at("Team Chat");
    // Into "Пустая", out of "Работа": each click toggles one folder and closes the menu.
    open_menu("Team Chat");
    click("room-folders");
    click("room-folder-1");
    EXPECT_FALSE(shown("room-menu"));
    EXPECT_EQ(view_->folder_tabs()[1].toMap()["countText"].toString(), "1");  // at once, before any sync
    ASSERT_TRUE(
        run_until([&] { return folder_document()["folders"][1]["roomIDs"] == json::array({team}); }, kServerWaitMs));
    open_menu("Team Chat");
    EXPECT_EQ(find("room-folders")->property("trailing").toString(), "2");
    click("room-folders");
    EXPECT_TRUE(find("room-folder-0")->property("checked").toBool());
    EXPECT_TRUE(find("room-folder-1")->property("checked").toBool());
    click("room-folder-0");
    view_->select_folder("empty");
    EXPECT_EQ(row_names(), std::vector<std::string>{"Team Chat"});
    ASSERT_TRUE(run_until(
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
    ASSERT_TRUE(run_until([&] { return entry("Team Chat")->is_pinned; }, kServerWaitMs));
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
    ASSERT_TRUE(run_until([&] { return find("room-folders")->property("trailing").toString() == "3"; }, kServerWaitMs));
    EXPECT_TRUE(shown("room-menu"));
}

// The update banner over a local release feed, with the real updater.
class UpdateBanner : public MainViewTest {
protected:
    void SetUp() override {
        MainViewTest::SetUp();
        feed_ = dir_.path() / "feed";
        root_ = dir_.path() / "apps" / "Kivo";
        ASSERT_TRUE(kivo::create_dirs(feed_));
        for (const auto& f : kivo::test::installation("0.1.0", "old")) {
            if (f.type != '0') continue;
            ASSERT_TRUE(kivo::write_file_atomic(root_ / f.name, f.content, false));
        }
        kivo::updater::Updater::Options o;
        o.make_manager = [this]() -> kivo::Result<kivo::updater::UpdateManager> {
            kivo::updater::ManagerOptions m;
            m.feed = feed_.string();
            m.key = key_.public_key();
            m.install_root = root_;
            m.current_version = "0.1.0";
            m.restart = [this](const std::filesystem::path&) { ++restarts_; };
            return kivo::updater::UpdateManager::create(std::move(m));
        };
        o.up_to_date_hold = std::chrono::milliseconds(1500);
        kivo::updater::Updater::init(owner_.handle(), o);
    }
    void TearDown() override {
        delete kivo::updater::Updater::instance();
        MainViewTest::TearDown();
    }
    void publish(const std::string& package) {
        const auto manifest = kivo::test::manifest("0.2.0", "kivo-0.2.0.tar.gz", package);
        ASSERT_TRUE(kivo::write_file_atomic(feed_ / "kivo-0.2.0.tar.gz", package));
        ASSERT_TRUE(kivo::write_file_atomic(feed_ / "release.json", manifest));
        ASSERT_TRUE(kivo::write_file_atomic(feed_ / "release.json.sig", key_.sign(manifest)));
    }
    std::string banner_text() const {
        auto* item = find("banner-update-text");
        return item && item->isVisible() ? item->property("plain").toString().toStdString() : "<none>";
    }

    std::filesystem::path feed_, root_;
    kivo::test::SigningKey key_;
    std::atomic<int> restarts_ = 0;
};

TEST_F(UpdateBanner, FollowsTheUpdaterFromCheckToRestart) {
    open();
    wait_for_rooms(7);
    auto* updater = kivo::updater::Updater::instance();
    // Nothing on the feed: no banner until a manual check says so, for a moment, without an action.
    QTest::qWait(300);
    EXPECT_FALSE(shown("banner-update"));
    updater->check_now();
    ASSERT_TRUE(run_until([&] { return shown("banner-update"); }, 10000));
    EXPECT_EQ(banner_text(), "Установлена последняя версия.");
    EXPECT_FALSE(shown("update-now"));
    ASSERT_TRUE(run_until([&] { return !shown("banner-update"); }, 10000));

    // A release: the banner offers it, above the unverified-device banner.
    const auto good = kivo::test::pack(kivo::test::installation("0.2.0", "new"));
    publish(good);
    updater->check_now();
    ASSERT_TRUE(run_until([&] { return shown("update-now"); }, 10000));
    EXPECT_EQ(banner_text(), "Доступна версия 0.2.0. После обновления приложение перезапустится.");
    EXPECT_EQ(text("update-now"), "Обновить");
    ASSERT_TRUE(shown("banner-verify"));
    kivo::test::polish_chain(find("banner-verify"));
    EXPECT_LT(find("banner-update")->y(), find("banner-verify")->y());
    shoot("main-update");

    // The package changes after the check: the install fails and says why.
    ASSERT_TRUE(kivo::write_file_atomic(feed_ / "kivo-0.2.0.tar.gz",
                                        kivo::test::pack(kivo::test::installation("0.2.0", "evil"))));
    // Every state is shown as it comes, however quickly the next one follows.
    std::vector<std::string> seen;
    QObject watching;  // ends the connection with this scope
    QObject::connect(view_.get(), &MainView::bannersChanged, &watching, [&] {
        if (seen.empty() || seen.back() != banner_text()) seen.push_back(banner_text());
    });
    click("update-now");
    ASSERT_TRUE(run_until([&] { return banner_text().starts_with("Обновление не установилось. "); }, 10000))
        << banner_text();
    EXPECT_EQ(seen, (std::vector<std::string>{"Обновляем… Приложение перезапустится само.",
                                              "Обновление не установилось. " + updater->current().error}));
    EXPECT_FALSE(shown("update-now"));

    // The good package again: the install goes through to the restart.
    publish(good);
    updater->check_now();
    ASSERT_TRUE(run_until([&] { return shown("update-now"); }, 10000));
    click("update-now");
    ASSERT_TRUE(run_until([&] { return restarts_ == 1; }, 10000));
    EXPECT_EQ(kivo::read_file(root_ / "bin/kivo").value_or("?"), "new");
    // It stays at downloading until the new program takes over.
    QTest::qWait(100);
    EXPECT_EQ(banner_text(), "Обновляем… Приложение перезапустится само.");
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
    ASSERT_TRUE(run_until([&] { return shown("folder-work") && shown("folder-books"); }, kServerWaitMs));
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
    ASSERT_TRUE(run_until([&] { return row_names().front() == "Книжный клуб"; }, kServerWaitMs))
        << testing::PrintToString(row_names());
    ASSERT_TRUE(run_until([&] { return shown("room-0-badge"); }, 5000));
    EXPECT_EQ(text("room-0-badge"), QString::number(before + 1));
}
