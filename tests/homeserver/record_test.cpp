// Recording of request bodies: tests read back exactly the bytes a client sent.
#include "client.h"

namespace hs_test {
namespace {

class homeserver_record : public ServerTest {};

TEST_F(homeserver_record, keeps_raw_bodies_under_the_prefix_until_read) {
  RegisteredUser alice = server.register_user("alice", "pw");
  ASSERT_EQ(server.request("POST", "/_test/record", {{"path_prefix", "/_matrix/client/v3/createRoom"}}).status, 200);
  // Spacing and member order as sent: the record is the text, not a re-serialised object.
  const QByteArray sent = R"({ "name":"Р",  "initial_state":[], "is_direct":false })";
  ASSERT_EQ(
      server.request_raw("POST", "/_matrix/client/v3/createRoom", sent, "application/json", alice.access_token).status,
      200);
  ASSERT_EQ(server.request("POST", "/_test/fail", {{"path_prefix", "/_matrix/client/v3/createRoom"}}).status, 200);
  EXPECT_EQ(
      server.request("POST", "/_matrix/client/v3/createRoom?x=%21", {{"name", "refused"}}, alice.access_token).status,
      500);
  EXPECT_EQ(get("/_matrix/client/v3/account/whoami", alice).status, 200);  // outside the prefix

  json requests = server.request("GET", "/_test/recorded").body["requests"];
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/_matrix/client/v3/createRoom");
  EXPECT_EQ(requests[0]["query"], "");
  EXPECT_EQ(requests[0]["body"], sent.toStdString());
  EXPECT_EQ(json::parse(requests[1]["body"].get<std::string>())["name"], "refused");  // refused ones too
  EXPECT_EQ(requests[1]["query"], "x=%21");                                           // as sent, still encoded
  EXPECT_TRUE(server.request("GET", "/_test/recorded").body["requests"].empty());

  // A prefix may name an id as written; the record keeps the path as the client sent it.
  const std::string profile = "/_matrix/client/v3/profile/";
  ASSERT_EQ(server.request("POST", "/_test/record", {{"path_prefix", profile + alice.user_id}}).status, 200);
  EXPECT_EQ(put(profile + encode_segment(alice.user_id) + "/displayname", {{"displayname", "A"}}, alice).status, 200);
  requests = server.request("GET", "/_test/recorded").body["requests"];
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  EXPECT_EQ(requests[0]["path"], profile + encode_segment(alice.user_id) + "/displayname");

  EXPECT_EQ(server.request("POST", "/_test/record", json::object()).status, 400);
  EXPECT_EQ(server.request("POST", "/_test/record", {{"path_prefix", ""}}).status, 400);
}

}  // namespace
}  // namespace hs_test
