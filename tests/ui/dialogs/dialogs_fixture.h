/*
 * Gives dialog tests a signed-in client, a second registered user and helpers for both ends of an
 * action. show() puts one QML dialog with its controller into a harness, the room helpers act over
 * HTTP with a chosen token, and the dump readers report what the server holds. Since the client
 * learns of changes later than the server, client_sees() waits for it to catch up before a test
 * relies on the room locally.
 */
#pragma once
// Alice signed in against tools/homeserver with bob and carol registered, one dialog drawn
// offscreen at a time, and what reached the server read back from its record and its dump.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <QVariantMap>

#include "backend/signed_in_test.h"
#include "backend/timeline.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"
#include "support/view_harness.h"

namespace kivo::test {

// Runs during static initialisation, so the environment is normally in place before a test starts.
// The directory is static inside the lambda and therefore lasts until the process exits, and
// inline keeps a single instance however many sources include the header.
inline const bool kPrivateKeyring = [] {
    static TempDir config;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    setenv("KIVO_KEYRING", "file", 1);
    return true;
}();

class DialogTest : public SignedInTest {
protected:
    using json = nlohmann::ordered_json;
    static constexpr const char* kApi = "/_matrix/client/v3/";

    void SetUp() override {
        SignedInTest::SetUp();
        // A fatal assertion in the base SetUp() merely returns from it, so without this check the
        // registration would run on a half-built fixture.
        if (HasFatalFailure()) return;
        carol_ = server_.register_user("carol", kPassword);
    }
    void TearDown() override {
        // The view goes first, then the timelines, and the base teardown comes last, so neither is
        // still held when the base begins to clean up.
        ui_.reset();
        timelines_.clear();
        SignedInTest::TearDown();
    }

    // Draws `qml` with the controller as its `controller`.
    void show(const char* qml, QObject* controller) {
        ui_.reset();  // one window at a time: the new one takes the keyboard
        ui_ = std::make_unique<ViewHarness>();
        ASSERT_TRUE(ui_->load(QUrl(qml), {{"controller", QVariant::fromValue(controller)}}))
            << ui_->error().toStdString();
        ASSERT_TRUE(ui_->show());
    }

    std::string create_room(const std::string& token, json body) {
        return call("POST", std::string(kApi) + "createRoom", body, token)["room_id"].get<std::string>();
    }
    void join(const std::string& token, const std::string& room) {
        call("POST", std::string(kApi) + "join/" + encode_segment(room), json::object(), token);
    }
    // The user's membership as the server holds it ("" for none).
    std::string membership(const std::string& room, const std::string& user) {
        // The events are walked in dump order and a later match overwrites an earlier one, so the
        // last membership wins. An unknown room reads as null JSON, which iterates as empty and
        // yields "".
        std::string current;
        json dump = server_.request("GET", "/_test/dump").body;
        for (const auto& e : dump["rooms"][room]["events"])
            if (e["type"] == "m.room.member" && e.value("state_key", "") == user)
                current = e["content"].value("membership", "");
        return current;
    }
    std::vector<json> events_of_type(const std::string& room, const std::string& type) {
        std::vector<json> out;
        json dump = server_.request("GET", "/_test/dump").body;
        for (const auto& e : dump["rooms"][room]["events"])
            if (e.value("type", "") == type) out.push_back(e);
        return out;
    }
    // Polls until the client has the room in the given state; a room it does not know yet counts
    // as not there, so this also works right after an invitation.
    bool client_sees(const std::string& room_id, mx::RoomState state) {
        auto client = client_;
        return wait_until([&] {
            return run([client, room_id, state]() -> QCoro::Task<bool> {
                auto room = backend::find_room(*client, room_id);
                co_return room && (*room)->state() == state;
            });
        });
    }
    std::shared_ptr<mx::Room> room_of(const std::string& room_id) {
        auto client = client_;
        return run([client, room_id]() -> QCoro::Task<std::shared_ptr<mx::Room>> {
            auto room = backend::find_room(*client, room_id);
            co_return room ? *room : nullptr;
        });
    }
    // The rule carries a count of one, so a test can provoke a refusal and then let a retry
    // through.
    void inject(const std::string& method, const std::string& path_prefix, int status, const std::string& errcode) {
        json rule = {{"method", method}, {"path_prefix", path_prefix}, {"count", 1},
                     {"status", status}, {"errcode", errcode},         {"error", "Injected refusal"}};
        ASSERT_EQ(server_.request("POST", "/_test/fail", rule).status, 200);
    }
    void delay(const std::string& path_prefix, int ms) {
        json rule = {{"path_prefix", path_prefix}, {"ms", ms}, {"count", 1}};
        ASSERT_EQ(server_.request("POST", "/_test/delay", rule).status, 200);
    }
    std::shared_ptr<mx::Timeline> open_timeline(const std::string& room) {
        // Tests need the timeline itself and not its rows, so items map to an empty struct and the
        // batch callback stays empty.
        struct Row {};
        auto client = client_;
        auto opened = run([client, room]() -> QCoro::Task<Result<backend::BasicOpenedTimeline<Row>>> {
            backend::TimelineMapper<Row> map = [](const mx::TimelineItemPtr&, const std::string&) { return Row{}; };
            std::function<void(const backend::ListBatch<Row>&)> on_batch;
            co_return co_await backend::open_room_timeline<Row>(client, room, map, on_batch);
        });
        EXPECT_TRUE(opened) << opened.error().display();
        if (!opened) return nullptr;
        // Copied out before the next line moves from opened.
        auto timeline = opened->timeline;
        timelines_.push_back(std::make_shared<backend::BasicOpenedTimeline<Row>>(std::move(*opened)));
        return timeline;
    }

    RegisteredUser carol_;
    std::unique_ptr<ViewHarness> ui_;
    // Keeps opened timelines alive until TearDown(). Their row type is local to open_timeline(),
    // hence the void pointers; a shared_ptr<void> still runs the deleter of the real type.
    std::vector<std::shared_ptr<void>> timelines_;
};

}  // namespace kivo::test
