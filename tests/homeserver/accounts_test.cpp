// Registration, login, logout and the loopback-only listener.
#include "client.h"

namespace hs_test {
namespace {

// gtest builds a new fixture for each test, so every test here starts its own server without extra
// arguments and registers the users it needs.
class homeserver_accounts : public ServerTest {};

// Without auth the request is only a question: the 401 carries the flows and a session. It must
// not claim the name either, because register_user takes dora right afterwards.
TEST_F(homeserver_accounts, registration_offers_the_dummy_stage_and_honours_the_switch) {
  HttpAnswer probe = server.request("POST", "/_matrix/client/v3/register", {{"username", "dora"}, {"password", "pw"}});
  EXPECT_EQ(probe.status, 401);
  EXPECT_EQ(probe.body["flows"][0]["stages"], json::array({"m.login.dummy"}));
  EXPECT_TRUE(probe.body["session"].is_string());

  RegisteredUser dora = server.register_user("dora", "pw", "DORAPHONE");
  EXPECT_EQ(dora.user_id, "@dora:localhost");
  EXPECT_EQ(dora.device_id, "DORAPHONE");

  // The switch is flipped only now, since dora had to register first. The next request already
  // carries the dummy stage, so its 403 comes from the switch and not from an unfinished stage,
  // which would give 401.
  server.request("POST", "/_test/flags", {{"registration", "closed"}});
  HttpAnswer closed = server.request("POST", "/_matrix/client/v3/register",
                                     {{"username", "eve"}, {"password", "pw"}, {"auth", {{"type", "m.login.dummy"}}}});
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(closed.body["errcode"], "M_FORBIDDEN");
}

TEST_F(homeserver_accounts, login_with_a_known_device_id_replaces_its_token) {
  RegisteredUser first = server.register_user("alice", "pw");
  // This login names the user by full id and passes the existing device id, so the server has to
  // reuse that device and give it a new token.
  RegisteredUser again = server.login("@alice:localhost", "pw", first.device_id);
  EXPECT_EQ(again.device_id, first.device_id);
  // whoami serves as the token check throughout: 401 means the token no longer works.
  EXPECT_EQ(get("/_matrix/client/v3/account/whoami", first).status, 401);
  HttpAnswer who = get("/_matrix/client/v3/account/whoami", again);
  EXPECT_EQ(who.body["device_id"], first.device_id);
  // One entry shows that the second login reused the device. A login that added a device would
  // give 2.
  EXPECT_EQ(get("/_matrix/client/v3/devices", again).body["devices"].size(), 1u);
}

TEST_F(homeserver_accounts, logout_removes_the_device_with_its_keys) {
  RegisteredUser alice = server.register_user("alice", "pw");
  // No device id is passed, so phone becomes a second device and alice's first token stays usable
  // for the checks after phone logs out.
  RegisteredUser phone = server.login("alice", "pw");
  json keys = {
      {"user_id", alice.user_id}, {"device_id", phone.device_id}, {"keys", {{"ed25519:" + phone.device_id, "k"}}}};
  // The keys have to be stored before the logout, otherwise their absence from the later query
  // would prove nothing.
  ASSERT_EQ(post("/_matrix/client/v3/keys/upload", {{"device_keys", keys}}, phone).status, 200);
  ASSERT_EQ(post("/_matrix/client/v3/logout", json::object(), phone).status, 200);
  EXPECT_EQ(get("/_matrix/client/v3/account/whoami", phone).status, 401);
  // An empty device array asks for all devices of the user. The query runs with alice's token
  // because the phone's is gone by now.
  HttpAnswer q = post("/_matrix/client/v3/keys/query", {{"device_keys", {{alice.user_id, json::array()}}}}, alice);
  EXPECT_FALSE(q.body["device_keys"][alice.user_id].contains(phone.device_id));

  ASSERT_EQ(post("/_matrix/client/v3/logout/all", json::object(), alice).status, 200);
  EXPECT_EQ(get("/_matrix/client/v3/account/whoami", alice).status, 401);
}

TEST_F(homeserver_accounts, the_browser_fallback_completes_the_password_stage) {
  RegisteredUser alice = server.register_user("alice", "pw with spaces");
  RegisteredUser phone = server.login("alice", "pw with spaces");
  // The same body is sent several times: first without auth to obtain a session, then with only
  // that session to ask whether the web page has completed the stage.
  json body = {{"devices", {phone.device_id}}};
  HttpAnswer asked = post("/_matrix/client/v3/delete_devices", body, alice);
  ASSERT_EQ(asked.status, 401);
  std::string session = asked.body["session"];
  std::string page = "/_matrix/client/v3/auth/m.login.password/fallback/web";
  HttpAnswer form = server.request("GET", page + "?session=" + session);
  ASSERT_EQ(form.status, 200);
  // The page has to contain the session id, because the form post must send it back.
  EXPECT_NE(form.raw.indexOf(QByteArray::fromStdString(session)), -1);
  EXPECT_EQ(server.request("GET", page + "?session=unknown").status, 400);

  // The password is put into the form body unescaped, so callers pass it already form-encoded.
  auto submit = [&](const std::string& password) {
    return server.request_raw("POST", page, QByteArray::fromStdString("session=" + session + "&password=" + password),
                              "application/x-www-form-urlencoded");
  };
  // Acknowledging before the page was completed is refused, and so is a wrong password on the page.
  body["auth"] = {{"session", session}};
  EXPECT_EQ(post("/_matrix/client/v3/delete_devices", body, alice).status, 401);
  // A wrong password still answers 200 on the page, so the status tells nothing. The refusal shows
  // in the next request, which stays at 401 with an empty completed list.
  ASSERT_EQ(submit("wrong").status, 200);
  HttpAnswer still = post("/_matrix/client/v3/delete_devices", body, alice);
  EXPECT_EQ(still.status, 401);
  EXPECT_TRUE(still.body["completed"].empty());
  // In form encoding a plus stands for a space, so the server must decode this to "pw with spaces"
  // for the stage to complete.
  ASSERT_EQ(submit("pw+with+spaces").status, 200);
  EXPECT_EQ(post("/_matrix/client/v3/delete_devices", body, alice).status, 200);
  EXPECT_EQ(get("/_matrix/client/v3/account/whoami", phone).status, 401);
}

TEST_F(homeserver_accounts, interactive_auth_follows_the_offered_flows_stage_by_stage) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser phone = server.login("alice", "pw");
  // Two flows are offered, password then sso, or sso then dummy. The test walks the first, so the
  // password counts as progress but does not finish the request.
  server.request("POST", "/_test/flags",
                 {{"uia_flows", json::array({json::array({"m.login.password", "m.login.sso"}),
                                             json::array({"m.login.sso", "m.login.dummy"})})}});
  const std::string path = "/_matrix/client/v3/devices/" + phone.device_id;
  HttpAnswer asked = server.request("DELETE", path, json::object(), alice.access_token);
  ASSERT_EQ(asked.status, 401);
  EXPECT_EQ(asked.body["flows"].size(), 2u);
  EXPECT_EQ(asked.body["flows"][0]["stages"], json::array({"m.login.password", "m.login.sso"}));
  const std::string session = asked.body["session"];
  // auth is taken by value, so adding the session leaves the caller's object alone. An empty
  // object turns into a bare acknowledgement that carries just the session.
  auto with_auth = [&](json auth) {
    auth["session"] = session;
    return server.request("DELETE", path, {{"auth", auth}}, alice.access_token);
  };
  // The password alone is one stage of two: accepted, and the next one is still owed.
  HttpAnswer half = with_auth({{"type", "m.login.password"},
                               {"identifier", {{"type", "m.id.user"}, {"user", alice.user_id}}},
                               {"password", "pw"}});
  ASSERT_EQ(half.status, 401);
  EXPECT_EQ(half.body["completed"], json::array({"m.login.password"}));
  // Progress and failure both answer 401. Here the stage is listed as completed and there is no
  // errcode, which marks an accepted step.
  EXPECT_FALSE(half.body.contains("errcode"));
  EXPECT_EQ(with_auth(json::object()).status, 401) << "the single sign-on page was not confirmed yet";

  const std::string page = "/_matrix/client/v3/auth/m.login.sso/fallback/web";
  EXPECT_EQ(server.request("GET", page + "?session=unknown").status, 400);
  HttpAnswer shown = server.request("GET", page + "?session=" + session);
  ASSERT_EQ(shown.status, 200);
  EXPECT_NE(shown.raw.indexOf(QByteArray::fromStdString(session)), -1);
  ASSERT_EQ(server
                .request_raw("POST", page, QByteArray::fromStdString("session=" + session),
                             "application/x-www-form-urlencoded")
                .status,
            200);
  // The session remembers the password stage from before, so once the page is confirmed the
  // session id alone completes the first flow.
  EXPECT_EQ(with_auth(json::object()).status, 200);
  EXPECT_EQ(get("/_matrix/client/v3/account/whoami", phone).status, 401);
}

// A plain TEST, because the ServerTest fixture asserts in SetUp that the server starts, and here
// the start has to fail. The list covers the IPv4 and IPv6 wildcard addresses and one private
// network address, each with its own server object.
TEST(homeserver_listener, refuses_addresses_other_than_loopback) {
  for (const char* address : {"0.0.0.0", "192.168.1.10", "::"}) {
    TestHomeserver server({"--bind", address});
    EXPECT_FALSE(server.start(5000)) << address;
  }
}

}  // namespace
}  // namespace hs_test
