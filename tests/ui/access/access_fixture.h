#pragma once
// The access dialog's tests share one room against tools/homeserver: bob owns it, alice (signed in
// through the session layer) joined it and is an admin (100), and bob plays the other admin.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QTest>

#include <memory>
#include <string>

#include "backend/signed_in_test.h"
#include "backend/timeline.h"
#include "matrix/http/endpoint.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"
#include "ui/access/access_view.h"

namespace kivo::test {

using json = nlohmann::ordered_json;
using kivo::ui::access::AccessView;

// The path as Qt puts it on the wire for a request to `endpoint`: the rules of the test server
// match it.
inline std::string wire_path(const mx::http::Endpoint& endpoint) {
    return endpoint.url(QUrl("http://h")).path(QUrl::FullyEncoded).toStdString();
}

inline const bool kPrivateKeys = kivo::test::use_private_keyring();

inline constexpr int kWait = 15000;

class AccessFixture : public kivo::test::SignedInTest {
protected:
    json call(const std::string& method, const std::string& path, const json& body, const std::string& token) {
        auto answer = server_.request(method, path, body, token);
        EXPECT_EQ(answer.status, 200) << method << " " << path << ": " << answer.raw.toStdString();
        return answer.body;
    }
    std::string levels_path() const { return state_path("m.room.power_levels"); }
    std::string tags_path() const { return state_path("in.cinny.room.power_level_tags"); }
    std::string state_path(const char* type) const {
        return wire_path(mx::http::Endpoint::client_v3({"rooms", room_id_, "state", type, ""}));
    }
    json levels() { return call("GET", levels_path(), nullptr, bob_.access_token); }
    void put_levels(const json& content) { call("PUT", levels_path(), content, bob_.access_token); }
    void fail_next(const std::string& method, const std::string& prefix, int status, const std::string& errcode) {
        call("POST", "/_test/fail",
             json{{"method", method}, {"path_prefix", prefix}, {"count", 1}, {"status", status}, {"errcode", errcode}},
             "");
    }
    // A room of bob's in which alice is an admin (100), known to our client as joined.
    void SetUp() override {
        SignedInTest::SetUp();
        room_id_ = call("POST", "/_matrix/client/v3/createRoom", json{{"invite", json::array({alice_})}},
                        bob_.access_token)["room_id"];
        call("POST", "/_matrix/client/v3/join/" + encode_segment(room_id_), json::object(), alice2_.access_token);
        auto content = levels();
        content["users"][alice_] = 100;
        put_levels(content);
        room_ = wait_for_room(room_id_);
        ASSERT_TRUE(room_);
    }
    std::shared_ptr<mx::Room> wait_for_room(const std::string& id) {
        std::shared_ptr<mx::Room> found;
        auto client = client_;
        (void)QTest::qWaitFor(
            [&] {
                found = run([client, id]() -> QCoro::Task<std::shared_ptr<mx::Room>> {
                    auto room = kivo::backend::find_room(*client, id);
                    co_return room && (*room)->state() == mx::RoomState::Joined ? *room : nullptr;
                });
                return found != nullptr;
            },
            kWait);
        return found;
    }
    std::unique_ptr<AccessView> open(AccessView::Tab tab = AccessView::Tab::Roles) {
        auto view = std::make_unique<AccessView>(rt(), room_, tab, about_);
        return view;
    }
    static void wait_loaded(const AccessView& view) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.load_state() != AccessView::Load::Loading; }, kWait));
    }
    static void wait_saved(const AccessView& view) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view.saving(); }, kWait));
    }

    std::string room_id_;
    std::shared_ptr<mx::Room> room_;
    kivo::ui::access::AccessRoom about_;
};

}  // namespace kivo::test
