// Sync status, toasts and the banners above the room area.
#include "main_view_fixture.h"

using namespace main_view_test;

TEST_F(MainViewTest, SyncStatusDrivesTheDotTheBannerAndTheFirstSyncTitle) {
    open();
    auto* dot = find("status-dot");
    ASSERT_NE(dot, nullptr);
    ASSERT_TRUE(kivo::test::wait_until([&] { return view_->sync_status() == 1; }, kServerWaitMs));
    EXPECT_EQ(dot->property("dot").value<QColor>(), theme_.green());
    EXPECT_FALSE(shown("banner-sync"));
    wait_for_rooms(7);

    // The connection goes: the offline banner names the server; it goes when the sync is back.
    server_->request("POST", "/_test/fail",
                     {{"path_prefix", "/_matrix/client/v3/sync"}, {"count", 4}, {"drop_connection", true}});
    send("Team Chat", "разбуди");
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("banner-sync"); }, 30000));
    EXPECT_EQ(find("banner-sync-text")->property("plain").toString().toStdString(),
              "Нет соединения с " + server_->server_name() + ". Сообщения отправятся, когда сеть вернётся.");
    EXPECT_EQ(dot->property("dot").value<QColor>(), theme_.warning_text());
    EXPECT_TRUE(shown("welcome"));  // the rooms stay; no placeholders come back
    EXPECT_FALSE(shown("loading-rows"));
    shoot("main-offline");
    ASSERT_TRUE(kivo::test::wait_until([&] { return !shown("banner-sync"); }, 30000));
    EXPECT_EQ(view_->sync_status(), 1);
}

// The store's database has no room for one more page, as on a full disk: the sync banner says the
// disk is full (not that the network is), the log keeps the whole line with the cause, and once
// there is room again the sync goes on and the banner goes.
TEST_F(MainViewTest, AFullDiskIsNamedInTheSyncBanner) {
    LogCapture log("kivo::matrix::sync");
    open();
    wait_for_rooms(7);
    ASSERT_TRUE(kivo::test::wait_until([&] { return view_->sync_status() == 1; }, kServerWaitMs));
    auto store = session_->client->state_store();
    auto* executor = session_->client->store_executor();
    ASSERT_TRUE(store && executor);
    // SQLite keeps the limit at the pages the file has when asked for fewer.
    auto set_max_pages = [&](const std::string& pages) {
        auto set = executor->run_blocking(
            [store, pages] { return store->database().exec("PRAGMA max_page_count = " + pages); });
        ASSERT_TRUE(set) << set.error().display();
    };
    set_max_pages("1");
    std::string large;
    while (large.size() < 60000) large += "длинное сообщение ";
    send("Team Chat", large);

    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("banner-sync"); }, kServerWaitMs));
    EXPECT_EQ(find("banner-sync-text")->property("plain").toString().toStdString(),
              "Диск заполнен. Новые сообщения не сохраняются и не приходят, пока на диске не освободится место. "
              "Пробуем снова…");
    const auto failures = log.starting("warning sync: error (");
    ASSERT_FALSE(failures.empty()) << testing::PrintToString(log.lines());
    std::string line = failures.back();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    EXPECT_TRUE(line.ends_with("database or disk is full)")) << line;
    shoot("main-disk-full");

    set_max_pages("1073741823");
    ASSERT_TRUE(kivo::test::wait_until([&] { return !shown("banner-sync"); }, kServerWaitMs));
    EXPECT_EQ(view_->sync_status(), 1);
    ASSERT_TRUE(kivo::test::wait_until(
        [&] {
            const auto* room = entry("Team Chat");
            return room && room->preview.view().find("длинное сообщение") != std::string_view::npos;
        },
        kServerWaitMs));
}

// A server whose own disk is full says so in its error: that is no reason to say this computer's
// disk is full.
TEST_F(MainViewTest, AServersFullDiskIsNoFullDiskHere) {
    open();
    wait_for_rooms(7);
    ASSERT_TRUE(kivo::test::wait_until([&] { return view_->sync_status() == 1; }, kServerWaitMs));
    server_->request("POST", "/_test/fail",
                     {{"path_prefix", "/_matrix/client/v3/sync"},
                      {"count", 6},
                      {"status", 500},
                      {"error", "database or disk is full"}});
    send("Team Chat", "разбуди");
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("banner-sync"); }, kServerWaitMs));
    EXPECT_EQ(find("banner-sync-text")->property("plain").toString().toStdString(),
              "Не удаётся синхронизироваться. Показаны сохранённые чаты, новые сообщения могут не приходить. "
              "Пробуем снова…");
    ASSERT_TRUE(kivo::test::wait_until([&] { return !shown("banner-sync"); }, kServerWaitMs));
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
    ASSERT_TRUE(kivo::test::wait_until([&] { return !toasts_.empty(); }, kServerWaitMs));
    EXPECT_EQ(toasts_[0].title, "Team Chat");
    EXPECT_EQ(toasts_[0].body, "Новое сообщение");  // no preview: nothing of the text
    EXPECT_EQ(toasts_[0].room_id, rooms_.at("Team Chat"));
    clicks_[0]();
    ASSERT_TRUE(kivo::test::wait_until([&] { return activations_ == 1; }));
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Team Chat"));
    EXPECT_TRUE(shown("room"));
}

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
    cross_sign_alice_elsewhere();  // this device then waits to be verified
    open();
    wait_for_rooms(7);
    auto* updater = kivo::updater::Updater::instance();
    // Nothing on the feed: no banner until a manual check says so, for a moment, without an action.
    QTest::qWait(300);
    EXPECT_FALSE(shown("banner-update"));
    updater->check_now();
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("banner-update"); }, 10000));
    EXPECT_EQ(banner_text(), "Установлена последняя версия.");
    EXPECT_FALSE(shown("update-now"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return !shown("banner-update"); }, 10000));

    // A release: the banner offers it, above the unverified-device banner.
    const auto good = kivo::test::pack(kivo::test::installation("0.2.0", "new"));
    publish(good);
    updater->check_now();
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("update-now"); }, 10000));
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
    ASSERT_TRUE(
        kivo::test::wait_until([&] { return banner_text().starts_with("Обновление не установилось. "); }, 10000))
        << banner_text();
    EXPECT_EQ(seen, (std::vector<std::string>{"Обновляем… Приложение перезапустится само.",
                                              "Обновление не установилось. " + updater->current().error}));
    EXPECT_FALSE(shown("update-now"));

    // The good package again: the install goes through to the restart.
    publish(good);
    updater->check_now();
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("update-now"); }, 10000));
    click("update-now");
    ASSERT_TRUE(kivo::test::wait_until([&] { return restarts_ == 1; }, 10000));
    EXPECT_EQ(kivo::read_file(root_ / "bin/kivo").value_or("?"), "new");
    // It stays at downloading until the new program takes over.
    QTest::qWait(100);
    EXPECT_EQ(banner_text(), "Обновляем… Приложение перезапустится само.");
}

// The demo account of scripts/run --demo: its rooms, folders and unread counts, live.
