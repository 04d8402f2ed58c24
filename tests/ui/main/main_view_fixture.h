#pragma once
// The main view in a real window offscreen, signed in to tools/homeserver as Alice with a seed of
// rooms of every kind: the fixture the main view's tests by area share.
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
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "release_kit.h"
#include "session/login.h"
#include "shell/prefs.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"
#include "support/view_harness.h"
#include "ui/components/theme.h"
#include "ui/main/main_view.h"
#include "ui/room/room_view.h"
#include "updater/updater.h"

namespace main_view_test {

// Whether `item` is `outer` or lies inside it.
inline bool inside(const QQuickItem* outer, const QQuickItem* item) {
    for (; item; item = item->parentItem())
        if (item == outer) return true;
    return false;
}

using kivo::test::TestHomeserver;
using kivo::ui::main_view::MainView;
using json = nlohmann::ordered_json;

// A change that goes through the server and comes back with a sync. The waits end as soon as it
// arrives; the bound is for the sanitizer build on a loaded machine, ten times slower than usual.
constexpr int kServerWaitMs = 60000;

constexpr const char* kPassword = "alice-secret";

inline const bool kPrivateKeys = kivo::test::use_private_keyring();

// Bob's rooms with Alice, newest activity last in this list; "Шумная" holds 1000 messages.
inline json seed() {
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

    // Alice's account gets its cross-signing identity from another device of hers, as an account in
    // use has: a sign-in then leaves this device unverified (a first sign-in would set it up and
    // start verified). That device signs out again; the identity stays at the server.
    void cross_sign_alice_elsewhere() {
        QObject holder;
        std::optional<kivo::Result<void>> done;
        kivo::view_task(&holder, [&]() -> kivo::ViewCoroutine {
            auto job = [dir = dir_.path() / "elsewhere", url = server_->base_url()] { return cross_sign(dir, url); };
            auto task = owner_.handle().spawn(std::move(job));
            done = co_await std::move(task);
        });
        ASSERT_TRUE(kivo::test::wait_until([&] { return done.has_value(); }, 20000));
        ASSERT_TRUE(*done) << done->error().display();
    }
    // Each call is made before its co_await: g++ 12 mishandles temporaries inside a co_await.
    static QCoro::Task<kivo::Result<void>> cross_sign(std::filesystem::path dir, QUrl url) {
        mx::ClientBuilder builder;
        builder.homeserver_url(url).sqlite_store(dir, mx::SecretString("elsewhere"));
        auto building = builder.build();
        auto client = co_await std::move(building);
        if (!client) co_return std::unexpected(client.error());
        auto signing_in = (*client)->login_password("alice", mx::SecretString(kPassword), "elsewhere");
        auto signed_in = co_await std::move(signing_in);
        if (!signed_in) co_return std::unexpected(signed_in.error());
        auto starting = mx::E2eeDriver::start(*client);
        auto driver = co_await std::move(starting);
        if (!driver) co_return std::unexpected(driver.error());
        auto making = (*driver)->bootstrap_cross_signing_if_needed(
            mx::auth::Password{(*client)->user_id()->str(), mx::SecretString(kPassword), std::nullopt});
        auto made = co_await std::move(making);
        auto closing = (*client)->shutdown();
        co_await std::move(closing);
        co_return made;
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
        ASSERT_TRUE(kivo::test::wait_until([&] { return result.has_value(); }, 20000));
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
        // The first sign-in of an account shows its new recovery key until it is kept.
        const bool new_key = session_->encryption.new_recovery_key.has_value();
        // Compiling and creating the view's QML handles no event, so the checks in `at_start` see
        // the view before any batch arrived.
        view_ = std::make_unique<MainView>(owner_.handle(), session_, fresh_login, prefs_.get(), hooks, sync);
        // A fresh sign-in opens the security dialog's onboarding page; its own tests cover it.
        if (fresh_login) view_->security()->cancel_flow();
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
        if (new_key) {  // after `at_start`: the wait handles events
            auto* security = view_->security();
            ASSERT_TRUE(kivo::test::wait_until([&] { return !security->new_recovery_key().isEmpty(); }));
            security->set_new_key_kept(true);
            security->finish_new_key();
        }
    }
    // The view with the seed's seven rooms listed, in the active window: shortcuts reach only that one.
    void open_active() {
        open();
        wait_for_rooms(7);
        ASSERT_NO_FATAL_FAILURE(activate());
    }
    // Shortcuts and key focus reach only the active window.
    void activate() {
        ui_.window()->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(ui_.window()));
    }
    // A room of the seed open in the room area, its timeline there and its composer shown.
    void open_room(const std::string& name) {
        view_->open_room(QString::fromStdString(rooms_.at(name)));
        ASSERT_TRUE(kivo::test::wait_until(
            [&] {
                return view_->room_view() &&
                       view_->room_view()->open_state() == kivo::ui::room::RoomView::OpenState::Open &&
                       view_->room_view()->has_timeline();
            },
            kServerWaitMs));
        ASSERT_TRUE(ui_.wait_shown("composer-input"));
    }
    // The id of the open room's newest message row, empty when it shows none.
    std::string newest_message() const {
        std::string newest;
        for (const auto& r : view_->room_view()->rows())
            if (std::holds_alternative<kivo::content::TimelineEntry::Message>(r.kind)) newest = r.id.str();
        return newest;
    }
    void wait_for_rooms(int n) {
        ASSERT_TRUE(kivo::test::wait_until([&] { return view_->visible_count() == n; }, 20000))
            << view_->visible_count();
    }
    // The seeded folder tabs come with the folder store's first fetch, which may follow the rooms;
    // clicks and row positions need their row laid out.
    void wait_for_folder_tabs() {
        ASSERT_TRUE(kivo::test::wait_until(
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
    // A room's row in the sidebar, by the room's name in the seed.
    QString row(const std::string& room) const { return "room-" + QString::fromStdString(rooms_.at(room)); }
    // Right button down on a room's row: its menu opens at the pointer.
    void open_menu(const std::string& room) {
        const auto names = row_names();
        const auto at = std::find(names.begin(), names.end(), room);
        ASSERT_NE(at, names.end()) << room;
        ASSERT_TRUE(kivo::test::wait_until([&] { return shown(row(room)); })) << room;
        click(row(room), Qt::RightButton);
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
    explicit LogCapture(const char* logger = "kivo::ui::main_view")
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), logger_(kivo::log::get(logger)) {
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

}  // namespace main_view_test
