#pragma once
// The room view against tools/homeserver: a seeded server, Bob signed in there to act as the other
// side, Alice signed in through the program's own sign-in for the view's session, and the real room
// screen when a test asks for it. The room view's tests by area share it.
#include <gtest/gtest.h>

#include <QObject>
#include <QSize>
#include <QUrl>
#include <QVariant>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "shell/prefs.h"
#include "support/client_thread.h"
#include "support/private_keyring.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"
#include "support/view_harness.h"
#include "ui/room/room_view.h"

namespace room_server_test {

using json = nlohmann::ordered_json;
using kivo::test::encode_segment;
using kivo::test::TestHomeserver;
using kivo::test::wait_until;
using kivo::ui::room::RoomView;

// Waits that end as soon as the change arrives; the bound is for a loaded machine.
constexpr int kServerWaitMs = 60000;
constexpr const char* kApi = "/_matrix/client/v3/";
constexpr const char* kPassword = "alice-secret";

inline const bool kPrivateKeys = kivo::test::use_private_keyring();

// Alice, whose session the view has, and Bob Stone, who acts at the server; `others` follow them.
inline json alice_and_bob(const std::vector<json>& others = {}) {
    json users = json::array({json{{"localpart", "alice"}, {"password", kPassword}, {"display_name", "Alice"}},
                              json{{"localpart", "bob"}, {"password", "bob-secret"}, {"display_name", "Bob Stone"}}});
    for (const auto& u : others) users.push_back(u);
    return users;
}

// "Наша": Alice created it, so she may pin, moderate and end her polls; Bob is in it. Bob says
// "привет", then Alice says `own`.
inline json our_room(const std::string& own) {
    return {{"name", "Наша"},
            {"creator", "alice"},
            {"members", {"bob"}},
            {"messages",
             {{{"sender", "bob"}, {"body", "привет"}, {"ago_ms", 9000}},
              {{"sender", "alice"}, {"body", own}, {"ago_ms", 8000}}}}};
}

class RoomServerTest : public ::testing::Test {
protected:
    // Starts the server with `seed`, signs Bob in there and names the rooms he is in.
    void start_server(const json& seed, const std::string& bob_password = "bob-secret") {
        std::ofstream(dir_.path() / "seed.json") << seed.dump();
        server_ = std::make_unique<TestHomeserver>(
            QStringList{"--seed", QString::fromStdString((dir_.path() / "seed.json").string())});
        ASSERT_TRUE(server_->start()) << server_->error();
        bob_ = server_->login("bob", bob_password);
        const auto joined = bob("GET", std::string(kApi) + "joined_rooms", nullptr);
        for (const auto& id : joined.body["joined_rooms"]) {
            const auto name = bob("GET", room_path(id) + "/state/m.room.name/", nullptr);
            rooms_[name.body.value("name", "")] = id.get<std::string>();
        }
    }
    // Alice's session, made by the program's sign-in in the test's folder.
    void sign_in() {
        prefs_ = std::make_unique<kivo::prefs::PrefsStore>(dir_.path(), kivo::prefs::Prefs{});
        auto result = kivo::test::sign_in_on_client(owner_.handle(), dir_.path(), server_->base_url_string(), "alice",
                                                    kPassword, "", kServerWaitMs);
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(*result) << result->error().display();
        session_ = **result;
    }
    void TearDown() override {
        screen_.reset();
        view_.reset();
        session_.reset();
    }

    static std::string room_path(const json& id) { return std::string(kApi) + "rooms/" + encode_segment(id); }
    kivo::test::HttpAnswer as(const kivo::test::RegisteredUser& user, const std::string& method,
                              const std::string& path, const json& body) {
        return server_->request(method, path, body, user.access_token);
    }
    kivo::test::HttpAnswer bob(const std::string& method, const std::string& path, const json& body) {
        return as(bob_, method, path, body);
    }
    void record(const std::string& prefix) {
        ASSERT_EQ(server_->request("POST", "/_test/record", {{"path_prefix", prefix}}).status, 200);
    }
    // Every request recorded so far whose path holds `part`, with its body parsed. The server hands
    // each one over once, so they are kept here.
    std::vector<json> requests(const std::string& part, const std::string& method = {}) {
        // The answer is kept: a loop over a member of the temporary would read it after its end.
        auto recorded = server_->request("GET", "/_test/recorded");
        for (const auto& r : recorded.body["requests"]) {
            json copy = r;
            const auto body = r.value("body", std::string());
            copy["json"] = body.empty() ? json() : json::parse(body, nullptr, false);
            log_.push_back(std::move(copy));
        }
        std::vector<json> out;
        for (const auto& r : log_)
            if (r["path"].get<std::string>().find(part) != std::string::npos &&
                (method.empty() || r["method"] == method))
                out.push_back(r);
        return out;
    }
    // The next write to the room is refused, however the client spells the room id.
    void refuse_next_send(const std::string& room) {
        for (const std::string& id : {rooms_.at(room), encode_segment(rooms_.at(room))}) {
            ASSERT_EQ(server_
                          ->request("POST", "/_test/fail",
                                    {{"method", "PUT"},
                                     {"path_prefix", std::string(kApi) + "rooms/" + id + "/send/"},
                                     {"count", 1},
                                     {"status", 403},
                                     {"errcode", "M_FORBIDDEN"}})
                          .status,
                      200);
        }
    }

    // The room as the room list hands it over; a name the seed does not hold is taken as a room id.
    kivo::content::RoomEntry entry(const std::string& room) const {
        kivo::content::RoomEntry e;
        e.room_id = rooms_.count(room) ? rooms_.at(room) : room;
        e.name = room;
        e.member_count = 2;
        return e;
    }
    // The room's view alone; it opens the room by itself.
    void open(const std::string& room, kivo::ui::room::RoomViewOptions options = {}) {
        entry_ = entry(room);
        view_ = std::make_unique<RoomView>(owner_.handle(), session_, entry_, prefs_.get(), std::move(options));
    }
    // The room's view on the real room screen, once the room is open.
    void open_screen(const std::string& room, QSize size = {900, 640}, kivo::ui::room::RoomViewOptions options = {}) {
        open(room, std::move(options));
        screen_ = std::make_unique<kivo::test::ViewHarness>(size);
        ASSERT_TRUE(screen_->load(QUrl("qrc:/Kivo/Ui/Room/RoomView.qml"), {{"view", QVariant::fromValue(view_.get())}}))
            << screen_->error().toStdString();
        ASSERT_TRUE(screen_->show());
        ASSERT_TRUE(wait_until([&] { return view_->open_state() == RoomView::OpenState::Open; }, kServerWaitMs))
            << view_->notice().toStdString();
    }

    // The row id of the first message that matches; empty until it is loaded.
    QString row_where(const std::function<bool(const kivo::content::MessageEntry&)>& match) const {
        for (const auto& row : view_->rows())
            if (const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(&row.kind))
                if (match(*m->entry)) return QString::fromStdString(row.id.str());
        return {};
    }
    QString row_of_event(const std::string& event_id) const {
        return row_where([&](const auto& m) { return m.event_id && m.event_id->str() == event_id; });
    }
    QString row_of_text(const std::string& text) const {
        return row_where([&](const auto& m) { return m.plain_text && m.plain_text->str() == text; });
    }

    kivo::RuntimeOwner owner_;
    TempDir dir_;
    std::unique_ptr<TestHomeserver> server_;
    kivo::test::RegisteredUser bob_;
    std::map<std::string, std::string> rooms_;
    std::unique_ptr<kivo::prefs::PrefsStore> prefs_;
    std::shared_ptr<kivo::session::ActiveSession> session_;
    kivo::content::RoomEntry entry_;
    std::unique_ptr<RoomView> view_;
    std::unique_ptr<kivo::test::ViewHarness> screen_;
    std::vector<json> log_;
};

}  // namespace room_server_test
