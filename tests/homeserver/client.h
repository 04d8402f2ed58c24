// Small helpers over the shared fixture for the homeserver's protocol tests.
#pragma once

#include "support/test_homeserver.h"

#include <gtest/gtest.h>

#include <string>

namespace hs_test {

using json = nlohmann::ordered_json;
using kivo::test::encode_segment;
using kivo::test::HttpAnswer;
using kivo::test::RegisteredUser;
using kivo::test::TestHomeserver;

// A started server per test; subclasses may pass extra arguments.
class ServerTest : public testing::Test {
 protected:
  explicit ServerTest(QStringList args = {}) : server(std::move(args)) {}
  void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }

  HttpAnswer get(const std::string& path, const RegisteredUser& u) {
    return server.request("GET", path, nullptr, u.access_token);
  }
  HttpAnswer post(const std::string& path, const json& body, const RegisteredUser& u) {
    return server.request("POST", path, body, u.access_token);
  }
  HttpAnswer put(const std::string& path, const json& body, const RegisteredUser& u) {
    return server.request("PUT", path, body, u.access_token);
  }

  // Creates a room; `invite` users are invited and then join.
  std::string create_room(const RegisteredUser& creator, const json& body = json::object(),
                          const std::vector<RegisteredUser>& joiners = {});
  std::string send_text(const RegisteredUser& u, const std::string& room_id, const std::string& text,
                        const std::string& txn = {});
  // One /sync; `since` empty for an initial sync.
  json sync(const RegisteredUser& u, const std::string& since = {}, const std::string& filter = {}, int timeout_ms = 0);

  static std::string rooms_path(const std::string& room_id) {
    return "/_matrix/client/v3/rooms/" + encode_segment(room_id);
  }

  TestHomeserver server;
  int txn_counter = 0;
};

}  // namespace hs_test
