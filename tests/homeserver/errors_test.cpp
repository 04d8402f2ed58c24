// Bad requests get the Matrix error the API defines, and injected failures look like the real thing.
#include "client.h"

#include <httplib.h>

#include <chrono>

namespace hs_test {
namespace {

// Takes the base's default argument, so each test gets a server of its own, started with no extra
// options. That is why each test here can register "alice" again without meeting M_USER_IN_USE.
class homeserver_errors : public ServerTest {};

// Chooses the token a row sends: none, that of one of the two registered users, or a fixed text
// that no registration returned.
enum class Auth { None, Alice, Bob, Bogus };

// One row is one request and the refusal expected for it. The path and body are std::string
// because some rows build them by concatenation and the loop edits a copy of the path.
struct ErrorCase {
  const char* name;
  const char* method;
  // Everything but the placeholder is sent as written, so ids in it are already percent-encoded:
  // "%21nope%3Alocalhost" stands for "!nope:localhost".
  std::string path;  // "{room}" is replaced by alice's room
  std::string body;  // sent raw; empty for none
  Auth auth;
  int status;
  const char* errcode;
};

// All rows run in order against one server and one room, so a row must not change what a later one
// relies on. Bob is registered but never invited, which the "send when not joined" and "join
// uninvited" rows need.
TEST_F(homeserver_errors, bad_requests_answer_the_defined_error) {
  RegisteredUser alice = server.register_user("alice", "alice-pw");
  RegisteredUser bob = server.register_user("bob", "bob-pw");
  // Encoded once here because the id is spliced into paths as a single segment. The room is
  // created with an empty body and no topic is set, so the "missing state" row finds nothing.
  std::string room = encode_segment(create_room(alice));

  // Rows that look alike tell different errors apart. "{nope" cannot be parsed and gives
  // M_NOT_JSON, while the 5000-deep array is well-formed and gives M_BAD_JSON. A token in the
  // query gives M_MISSING_TOKEN rather than M_UNKNOWN_TOKEN, so it counts as not sent at all.
  const std::vector<ErrorCase> cases = {
      {"body not json", "POST", "/_matrix/client/v3/login", "{nope", Auth::None, 400, "M_NOT_JSON"},
      {"absurdly nested body", "PUT", "/_matrix/client/v3/user/%40alice%3Alocalhost/account_data/x",
       "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}", Auth::Alice, 400, "M_BAD_JSON"},
      {"body not an object", "POST", "/_matrix/client/v3/login", "[1]", Auth::None, 400, "M_BAD_JSON"},
      {"field of wrong type", "POST", "/_matrix/client/v3/register",
       R"({"username":5,"password":"p","auth":{"type":"m.login.dummy"}})", Auth::None, 400, "M_BAD_JSON"},
      {"no token", "GET", "/_matrix/client/v3/account/whoami", "", Auth::None, 401, "M_MISSING_TOKEN"},
      {"unknown token", "GET", "/_matrix/client/v3/account/whoami", "", Auth::Bogus, 401, "M_UNKNOWN_TOKEN"},
      {"token in query", "GET", "/_matrix/client/v3/account/whoami?access_token=abc", "", Auth::None, 401,
       "M_MISSING_TOKEN"},
      {"wrong password", "POST", "/_matrix/client/v3/login",
       R"({"type":"m.login.password","identifier":{"type":"m.id.user","user":"alice"},"password":"x"})", Auth::None,
       403, "M_FORBIDDEN"},
      {"unknown user login", "POST", "/_matrix/client/v3/login",
       R"({"type":"m.login.password","identifier":{"type":"m.id.user","user":"nobody"},"password":"x"})", Auth::None,
       403, "M_FORBIDDEN"},
      {"name taken", "POST", "/_matrix/client/v3/register",
       R"({"username":"alice","password":"p","auth":{"type":"m.login.dummy"}})", Auth::None, 400, "M_USER_IN_USE"},
      {"bad user name", "POST", "/_matrix/client/v3/register",
       R"({"username":"Alice!","password":"p","auth":{"type":"m.login.dummy"}})", Auth::None, 400,
       "M_INVALID_USERNAME"},
      {"guest registration", "POST", "/_matrix/client/v3/register?kind=guest", "{}", Auth::None, 403, "M_FORBIDDEN"},
      {"unknown path", "GET", "/_matrix/client/v3/thirdparty/protocols", "", Auth::Alice, 404, "M_UNRECOGNIZED"},
      {"wrong method", "POST", "/_matrix/client/versions", "{}", Auth::None, 405, "M_UNRECOGNIZED"},
      {"bad since", "GET", "/_matrix/client/v3/sync?since=garbage", "", Auth::Alice, 400, "M_INVALID_PARAM"},
      {"send when not joined", "PUT", "/_matrix/client/v3/rooms/{room}/send/m.room.message/t1", "{}", Auth::Bob, 403,
       "M_FORBIDDEN"},
      {"join uninvited", "POST", "/_matrix/client/v3/rooms/{room}/join", "{}", Auth::Bob, 403, "M_FORBIDDEN"},
      // An unknown room is answered per endpoint as real servers answer it.
      {"messages of unknown room", "GET", "/_matrix/client/v3/rooms/%21nope%3Alocalhost/messages", "", Auth::Alice, 403,
       "M_FORBIDDEN"},
      {"state of unknown room", "GET", "/_matrix/client/v3/rooms/%21nope%3Alocalhost/state", "", Auth::Alice, 403,
       "M_FORBIDDEN"},
      {"members of unknown room", "GET", "/_matrix/client/v3/rooms/%21nope%3Alocalhost/members", "", Auth::Alice, 403,
       "M_FORBIDDEN"},
      {"send to unknown room", "PUT", "/_matrix/client/v3/rooms/%21nope%3Alocalhost/send/m.room.message/t2", "{}",
       Auth::Alice, 403, "M_FORBIDDEN"},
      {"invite into unknown room", "POST", "/_matrix/client/v3/rooms/%21nope%3Alocalhost/invite",
       R"({"user_id":"@bob:localhost"})", Auth::Alice, 403, "M_FORBIDDEN"},
      {"join unknown room", "POST", "/_matrix/client/v3/join/%21nope%3Alocalhost", "{}", Auth::Alice, 404, "M_UNKNOWN"},
      {"knock on unknown room", "POST", "/_matrix/client/v3/knock/%21nope%3Alocalhost", "{}", Auth::Alice, 404,
       "M_UNKNOWN"},
      {"leave unknown room", "POST", "/_matrix/client/v3/rooms/%21nope%3Alocalhost/leave", "{}", Auth::Alice, 404,
       "M_UNKNOWN"},
      {"event of unknown room", "GET", "/_matrix/client/v3/rooms/%21nope%3Alocalhost/event/%24nope", "", Auth::Alice,
       404, "M_NOT_FOUND"},
      {"unknown alias", "POST", "/_matrix/client/v3/join/%23nope%3Alocalhost", "{}", Auth::Alice, 404, "M_NOT_FOUND"},
      {"missing state", "GET", "/_matrix/client/v3/rooms/{room}/state/m.room.topic/", "", Auth::Alice, 404,
       "M_NOT_FOUND"},
      {"unknown event", "GET", "/_matrix/client/v3/rooms/{room}/event/%24nope", "", Auth::Alice, 404, "M_NOT_FOUND"},
      {"other user's account data", "GET", "/_matrix/client/v3/user/%40bob%3Alocalhost/account_data/m.direct", "",
       Auth::Alice, 403, "M_FORBIDDEN"},
      {"unset account data", "GET", "/_matrix/client/v3/user/%40alice%3Alocalhost/account_data/m.direct", "",
       Auth::Alice, 404, "M_NOT_FOUND"},
      {"no backup", "GET", "/_matrix/client/v3/room_keys/version", "", Auth::Alice, 404, "M_NOT_FOUND"},
      {"delete server push rule", "DELETE", "/_matrix/client/v3/pushrules/global/override/.m.rule.master", "",
       Auth::Alice, 400, "M_INVALID_PARAM"},
      {"device keys of another device", "POST", "/_matrix/client/v3/keys/upload",
       R"({"device_keys":{"user_id":"@bob:localhost","device_id":"X","keys":{}}})", Auth::Alice, 400,
       "M_INVALID_PARAM"},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    // Replaces the first placeholder only; 6 is the length of "{room}". Rows without one keep
    // their path unchanged.
    if (auto at = path.find("{room}"); at != std::string::npos) path.replace(at, 6, room);
    std::string token = c.auth == Auth::Alice   ? alice.access_token
                        : c.auth == Auth::Bob   ? bob.access_token
                        : c.auth == Auth::Bogus ? "syt_bogus"
                                                : "";
    // The raw form is needed because some bodies are deliberately not JSON, which a json argument
    // could not carry. A row with an empty body also names no content type.
    HttpAnswer a = server.request_raw(c.method, path, QByteArray::fromStdString(c.body),
                                      c.body.empty() ? "" : "application/json", token);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw.toStdString();
    // Fatal, unlike the checks around it: value() throws on anything but an object. A failure here
    // ends the whole table, so the rows after it do not run.
    ASSERT_TRUE(a.body.is_object()) << c.name;
    // A missing errcode reads as "", which no row expects. The default makes value() return a
    // std::string, so the text is compared and not the pointers.
    EXPECT_EQ(a.body.value("errcode", ""), c.errcode) << c.name;
  }
}

// The rule is set once with a count of 2, so the first two matching requests fail and the third
// gets through.
TEST_F(homeserver_errors, injected_failures_apply_to_matching_requests_only_count_times) {
  RegisteredUser alice = server.register_user("alice", "alice-pw");
  ASSERT_EQ(server
                .request("POST", "/_test/fail",
                         {{"path_prefix", "/_matrix/client/v3/account/whoami"},
                          {"count", 2},
                          {"status", 429},
                          {"errcode", "M_LIMIT_EXCEEDED"},
                          {"retry_after_ms", 1500}})
                .status,
            200);
  // Other paths are untouched.
  EXPECT_EQ(get("/_matrix/client/v3/devices", alice).status, 200);
  for (int i = 0; i < 2; ++i) {
    HttpAnswer a = get("/_matrix/client/v3/account/whoami", alice);
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.body.value("errcode", ""), "M_LIMIT_EXCEEDED");
    EXPECT_EQ(a.body.value("retry_after_ms", 0), 1500);
  }
  // The third request succeeds with the same token, which also shows that the two failures left
  // alice's login intact.
  EXPECT_EQ(get("/_matrix/client/v3/account/whoami", alice).status, 200);

  // A dropped connection gives the client no usable answer.
  server.request("POST", "/_test/fail",
                 {{"path_prefix", "/_matrix/client/versions"}, {"count", 1}, {"drop_connection", true}});
  // A bare HTTP client is used because its result can be empty, which is how a connection closed
  // without a response shows up.
  httplib::Client raw(server.base_url_string());
  auto dropped = raw.Get("/_matrix/client/versions");
  // Either outcome of a drop is accepted: no response, or one with an empty body. The emptiness
  // test comes first, since an empty result must not be dereferenced.
  EXPECT_TRUE(!dropped || dropped->body.empty());
  EXPECT_EQ(server.request("GET", "/_matrix/client/versions").status, 200);
}

TEST_F(homeserver_errors, injected_failures_and_delays_match_ids_as_written_or_encoded_and_their_method) {
  RegisteredUser alice = server.register_user("alice", "alice-pw");
  // Requests always use this encoded form; only the spelling in the rule changes between the
  // passes.
  const std::string profile = "/_matrix/client/v3/profile/" + encode_segment(alice.user_id);
  // The client encodes "@" and ":"; a rule may name the id either way.
  for (const std::string& prefix : {"/_matrix/client/v3/profile/" + alice.user_id, profile}) {
    SCOPED_TRACE(prefix);
    // No status is given in the rule, and the matching PUT below then answers 500. Each pass uses
    // up its own rule, so the second spelling starts with none left over.
    ASSERT_EQ(server.request("POST", "/_test/fail", {{"method", "PUT"}, {"path_prefix", prefix}, {"count", 1}}).status,
              200);
    // Sent before the PUT on purpose: if a GET used up the count of 1, the next line would see 200
    // instead of 500.
    EXPECT_EQ(get(profile + "/displayname", alice).status, 200);  // another method: untouched
    EXPECT_EQ(put(profile + "/displayname", {{"displayname", "A"}}, alice).status, 500);
    EXPECT_EQ(put(profile + "/displayname", {{"displayname", "A"}}, alice).status, 200);
  }
  ASSERT_EQ(server
                .request("POST", "/_test/delay",
                         {{"method", "PUT"},
                          {"path_prefix", "/_matrix/client/v3/profile/" + alice.user_id},
                          {"count", 1},
                          {"ms", 400}})
                .status,
            200);
  // The read does not use the hold up: the write after it still waits.
  EXPECT_EQ(get(profile + "/displayname", alice).status, 200);
  // Started after the read, so only the PUT is timed.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(put(profile + "/displayname", {{"displayname", "B"}}, alice).status, 200);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
}

TEST_F(homeserver_errors, invalidated_token_reports_soft_logout) {
  RegisteredUser alice = server.register_user("alice", "alice-pw");
  // The answer is not checked here; if the call had no effect, whoami would still accept the token
  // and the 401 check would fail.
  server.request("POST", "/_test/invalidate_token",
                 {{"user_id", alice.user_id}, {"device_id", alice.device_id}, {"soft_logout", true}});
  HttpAnswer a = get("/_matrix/client/v3/account/whoami", alice);
  EXPECT_EQ(a.status, 401);
  // The same code as for a token that was never issued, so soft_logout alone tells the two apart.
  // It defaults to false below, so an answer without the flag fails.
  EXPECT_EQ(a.body.value("errcode", ""), "M_UNKNOWN_TOKEN");
  EXPECT_EQ(a.body.value("soft_logout", false), true);
}

}  // namespace
}  // namespace hs_test
