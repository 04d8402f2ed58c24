// Rooms: transaction ids, routing of encoded segments, permissions, redaction, profiles, push rules, seed.
#include <set>

#include "client.h"

namespace hs_test {
namespace {

// Drives a homeserver through HTTP requests and checks the status codes and JSON that rooms give
// back. Tests register users, build a room with `create_room`, change it with one access token and
// often read it with another, so a rule is judged by what each user or device can do or see.
// Requests build on the state left by earlier ones in the same test, so their order matters. The
// fixture at the end starts the server with seed data, and its test also resets the server.
class homeserver_rooms : public ServerTest {};

TEST_F(homeserver_rooms, transaction_ids_are_idempotent_per_device) {
  RegisteredUser alice = server.register_user("alice", "pw");
  // A second login gives the same user another device with its own access token. The user id is
  // equal on both, so only the device can tell the two uses of "same" apart.
  RegisteredUser alice2 = server.login("alice", "pw");
  std::string room = create_room(alice);
  std::string first = send_text(alice, room, "once", "same");
  EXPECT_EQ(send_text(alice, room, "once", "same"), first);
  EXPECT_NE(send_text(alice2, room, "once", "same"), first);  // another device's own transaction

  // Three sends made two events. Read backwards, chunk[0] is the event of alice2 and chunk[1] is
  // `first`; an event added by the retry would stand between them and push `first` out of the
  // page.
  HttpAnswer page = get(rooms_path(room) + "/messages?dir=b&limit=2", alice);
  ASSERT_EQ(page.body["chunk"].size(), 2u);
  EXPECT_EQ(page.body["chunk"][1]["event_id"], first);
  EXPECT_EQ(page.body["chunk"][1]["unsigned"]["transaction_id"], "same");  // to the sending device
  // This holds as well when `unsigned` is missing altogether: operator[] on a non-const json then
  // gives null, and contains() on null is false.
  HttpAnswer other_view = get(rooms_path(room) + "/messages?dir=b&limit=2", alice2);
  EXPECT_FALSE(other_view.body["chunk"][1]["unsigned"].contains("transaction_id"));
}

TEST_F(homeserver_rooms, encoded_segments_are_routed_as_one_segment) {
  RegisteredUser alice = server.register_user("alice", "pw");
  std::string room = create_room(alice);
  // '!' left raw and ':' encoded, as peers send it; a state key holding an encoded '/'.
  std::string raw_room = "/_matrix/client/v3/rooms/" + room.substr(0, room.find(':')) + "%3A" +
                         room.substr(room.find(':') + 1);
  // The key is "a/b" after decoding. The path must be split at its slashes before its segments are
  // decoded, or the key would fall apart into two segments and miss this route.
  ASSERT_EQ(put(raw_room + "/state/m.custom/a%2Fb", {{"v", 1}}, alice).status, 200);
  // The write went through `raw_room` and the read goes through `rooms_path`, so both spellings of
  // the id must lead to the same room.
  HttpAnswer got = get(rooms_path(room) + "/state/m.custom/a%2Fb", alice);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body["v"], 1);
  // With a raw slash the path has one segment more and must not find the key "a/b". Which error
  // comes back is left open.
  EXPECT_NE(get(rooms_path(room) + "/state/m.custom/a/b", alice).status, 200);
  // An empty state key with and without the trailing slash.
  ASSERT_EQ(put(rooms_path(room) + "/state/m.room.topic", {{"topic", "T"}}, alice).status, 200);
  EXPECT_EQ(get(rooms_path(room) + "/state/m.room.topic/", alice).body["topic"], "T");
}

TEST_F(homeserver_rooms, power_levels_guard_moderation_and_state) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  RegisteredUser carol = server.register_user("carol", "pw");
  std::string room = create_room(alice, json::object(), {bob, carol});
  // `path` is what follows the room's own path. `who` points at the users above, which outlive the
  // table.
  struct Case {
    const char* name;
    const RegisteredUser* who;
    std::string method, path;
    json body;
    int status;
  };
  // The whole table is built before the first request of the loop runs. The redaction row
  // therefore sends carol's message here, while she is still a member; sent after the ban row had
  // run, it would come from a banned user.
  std::vector<Case> cases = {
      {"member cannot kick", &bob, "POST", "/kick", {{"user_id", carol.user_id}}, 403},
      {"member cannot rename", &bob, "PUT", "/state/m.room.name/", {{"name", "x"}}, 403},
      {"member cannot set another's membership",
       &bob,
       "PUT",
       "/state/m.room.member/" + encode_segment(carol.user_id),
       {{"membership", "leave"}},
       403},
      {"member cannot redact another's event", &bob, "PUT",
       "/redact/" + encode_segment(send_text(carol, room, "c")) + "/r1", json::object(), 403},
      {"admin bans", &alice, "POST", "/ban", {{"user_id", carol.user_id}}, 200},
      {"banned cannot join", &carol, "POST", "/join", json::object(), 403},
      {"member cannot ban the admin", &bob, "POST", "/ban", {{"user_id", alice.user_id}}, 403},
  };
  // The rows share one room and run in order: "banned cannot join" depends on the ban in the row
  // before it. The refused kick earlier must leave carol in the room.
  for (const auto& c : cases) {
    HttpAnswer a = server.request(c.method, rooms_path(room) + c.path, c.body, c.who->access_token);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw.toStdString();
  }
}

TEST_F(homeserver_rooms, knocking_needs_the_knock_rule_and_syncs_as_knock) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  std::string closed = create_room(alice);
  // The extra braces around the event make `initial_state` an array with one object in it.
  // `closed` gets no such event and so keeps the join rule of a default room.
  std::string open = create_room(
      alice,
      {{"initial_state", {{{"type", "m.room.join_rules"}, {"state_key", ""}, {"content", {{"join_rule", "knock"}}}}}}});
  std::string knock = "/_matrix/client/v3/knock/";
  // A room that exists but does not allow knocking answers 403, an unknown one 404, so a client
  // can tell the two apart.
  EXPECT_EQ(post(knock + encode_segment(closed), json::object(), bob).status, 403);
  EXPECT_EQ(post(knock + encode_segment("!nowhere:localhost"), json::object(), bob).status, 404);
  HttpAnswer knocked = post(knock + encode_segment(open), {{"reason", "let me in"}}, bob);
  ASSERT_EQ(knocked.status, 200);
  EXPECT_EQ(knocked.body["room_id"], open);
  json synced = sync(bob);
  ASSERT_TRUE(synced["rooms"]["knock"].contains(open)) << synced.dump();
  // Starts false, so the check below also fails when bob's own member event is missing from the
  // knock state.
  bool own_member = false;
  for (const auto& ev : synced["rooms"]["knock"][open]["knock_state"]["events"])
    if (ev["type"] == "m.room.member" && ev["state_key"] == bob.user_id)
      own_member = ev["content"]["membership"] == "knock" && ev["content"]["reason"] == "let me in";
  EXPECT_TRUE(own_member);
  // The room's members see the knock and may let the knocker in.
  EXPECT_EQ(get(rooms_path(open) + "/state/m.room.member/" + encode_segment(bob.user_id), alice).body["membership"],
            "knock");
  ASSERT_EQ(post(rooms_path(open) + "/invite", {{"user_id", bob.user_id}}, alice).status, 200);
  // The invite has replaced bob's knock as his membership. He can now join, and a new knock is
  // refused although the room's rule still allows knocking.
  EXPECT_EQ(post(knock + encode_segment(open), json::object(), bob).status, 403);
}

TEST_F(homeserver_rooms, forget_needs_the_room_left_first) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  std::string room = create_room(alice, json::object(), {bob});
  HttpAnswer joined = post(rooms_path(room) + "/forget", json::object(), alice);
  EXPECT_EQ(joined.status, 400);
  EXPECT_EQ(joined.body["errcode"], "M_UNKNOWN");
  EXPECT_EQ(post(rooms_path(room) + "/forget", json::object(), bob).status, 400);  // joined too
  // Only alice leaves here. Her next request is the same as the one refused above, so the changed
  // membership alone turns 400 into 200.
  ASSERT_EQ(post(rooms_path(room) + "/leave", json::object(), alice).status, 200);
  EXPECT_EQ(post(rooms_path(room) + "/forget", json::object(), alice).status, 200);
  // As real servers: a room it does not know is nothing to forget, and no error.
  EXPECT_EQ(post(rooms_path("!nowhere:localhost") + "/forget", json::object(), alice).status, 200);
}

// Users who left, were kicked or were banned read the room as it was when they went, nothing later.
TEST_F(homeserver_rooms, departed_users_read_nothing_after_they_went) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser leaver = server.register_user("leaver", "pw");
  RegisteredUser kicked = server.register_user("kicked", "pw");
  RegisteredUser banned = server.register_user("banned", "pw");
  RegisteredUser later = server.register_user("later", "pw");
  std::string room = create_room(alice, {{"name", "Before"}, {"preset", "public_chat"}}, {leaver, kicked, banned});
  std::string before = send_text(alice, room, "before");
  ASSERT_EQ(post(rooms_path(room) + "/leave", json::object(), leaver).status, 200);
  ASSERT_EQ(post(rooms_path(room) + "/kick", {{"user_id", kicked.user_id}}, alice).status, 200);
  ASSERT_EQ(post(rooms_path(room) + "/ban", {{"user_id", banned.user_id}}, alice).status, 200);
  // From here on come three kinds of change the departed must not see: a new message, a state
  // event that replaces an older one, and a state event under a new key, the membership of
  // `later`.
  std::string after = send_text(alice, room, "after");
  ASSERT_EQ(put(rooms_path(room) + "/state/m.room.name/", {{"name", "After"}}, alice).status, 200);
  ASSERT_EQ(post("/_matrix/client/v3/join/" + encode_segment(room), json::object(), later).status, 200);

  // Collects event ids in a set, so count() gives 0 or 1 whatever the order. An event without an
  // id adds an empty string instead of throwing.
  auto ids = [](const json& events) {
    std::set<std::string> out;
    for (const auto& e : events) out.insert(e.value("event_id", ""));
    return out;
  };
  struct Case {
    const char* name;
    const RegisteredUser* who;
    bool departed;
  };
  // Alice is the control: she must see each later change. Without her, the zeros expected for the
  // departed would also pass if the server showed those changes to nobody.
  for (const Case& c : {Case{"left", &leaver, true}, Case{"kicked", &kicked, true}, Case{"banned", &banned, true},
                        Case{"still joined", &alice, false}}) {
    SCOPED_TRACE(c.name);
    HttpAnswer back = get(rooms_path(room) + "/messages?dir=b&limit=100", *c.who);
    ASSERT_EQ(back.status, 200);
    EXPECT_EQ(ids(back.body["chunk"]).count(after), c.departed ? 0u : 1u);
    EXPECT_EQ(ids(back.body["chunk"]).count(before), 1u);
    // Reading forwards must stop at the same point as reading backwards, although here the walk
    // starts on the old side and meets the departure before the later events.
    HttpAnswer forward = get(rooms_path(room) + "/messages?dir=f&from=t0&limit=100", *c.who);
    EXPECT_EQ(ids(forward.body["chunk"]).count(after), c.departed ? 0u : 1u);
    // A later event exists but is not theirs to see: refused, as real servers do.
    EXPECT_EQ(get(rooms_path(room) + "/event/" + encode_segment(after), *c.who).status, c.departed ? 403 : 200);
    EXPECT_EQ(get(rooms_path(room) + "/context/" + encode_segment(after), *c.who).status, c.departed ? 403 : 200);
    // The event asked for is one they may see, so the request itself succeeds. The cut has to be
    // made inside the answer, in `events_after`.
    HttpAnswer context = get(rooms_path(room) + "/context/" + encode_segment(before) + "?limit=100", *c.who);
    EXPECT_EQ(ids(context.body["events_after"]).count(after), c.departed ? 0u : 1u);
    EXPECT_EQ(get(rooms_path(room) + "/state/m.room.name/", *c.who).body["name"], c.departed ? "Before" : "After");
    // The body is a plain array of state events. A member event has the user id as its state key,
    // so finding the id of `later` among the keys means that the later join leaked into the state.
    HttpAnswer state = get(rooms_path(room) + "/state", *c.who);
    std::set<std::string> state_keys;
    for (const auto& e : state.body) state_keys.insert(e.value("state_key", ""));
    EXPECT_EQ(state_keys.count(later.user_id), c.departed ? 0u : 1u);
    HttpAnswer members = get(rooms_path(room) + "/members", *c.who);
    std::set<std::string> member_ids;
    for (const auto& e : members.body["chunk"]) member_ids.insert(e.value("state_key", ""));
    EXPECT_EQ(member_ids.count(later.user_id), c.departed ? 0u : 1u);
    EXPECT_EQ(get(rooms_path(room) + "/joined_members", *c.who).body["joined"].contains(later.user_id), !c.departed);
  }
}

TEST_F(homeserver_rooms, redaction_strips_content_and_records_the_cause) {
  RegisteredUser alice = server.register_user("alice", "pw");
  std::string room = create_room(alice);
  std::string id = send_text(alice, room, "secret");
  HttpAnswer r = put(rooms_path(room) + "/redact/" + encode_segment(id) + "/r1", {{"reason", "oops"}}, alice);
  ASSERT_EQ(r.status, 200);
  HttpAnswer ev = get(rooms_path(room) + "/event/" + encode_segment(id), alice);
  EXPECT_EQ(ev.body["content"], json::object());
  // The cause is the whole redaction event, not just its id: the id must match the answer to the
  // redaction, and the reason given there is found in its content.
  EXPECT_EQ(ev.body["unsigned"]["redacted_because"]["event_id"], r.body["event_id"]);
  EXPECT_EQ(ev.body["unsigned"]["redacted_because"]["content"]["reason"], "oops");

  // Power levels keep their level keys.
  HttpAnswer pl = get(rooms_path(room) + "/state/m.room.power_levels/?format=event", alice);
  // The event id is needed for the redaction, and `format=event` gives the whole event. Without it
  // the endpoint answers with the content alone, which is what `pl_after` reads below.
  std::string pl_id = pl.body["event_id"];
  put(rooms_path(room) + "/redact/" + encode_segment(pl_id) + "/r2", json::object(), alice);
  // A redacted message loses all its content, but these keys must survive: without `users` and
  // `ban` the room would forget who may moderate it.
  json pl_after = get(rooms_path(room) + "/state/m.room.power_levels/", alice).body;
  EXPECT_TRUE(pl_after.contains("users"));
  EXPECT_TRUE(pl_after.contains("ban"));
}

TEST_F(homeserver_rooms, profile_changes_reach_joined_rooms_and_the_directory) {
  RegisteredUser alice = server.register_user("alice", "pw");
  std::string room = create_room(alice);
  ASSERT_EQ(put("/_matrix/client/v3/profile/" + encode_segment(alice.user_id) + "/displayname",
                {{"displayname", "Алиса"}}, alice)
                .status,
            200);
  HttpAnswer members = get(rooms_path(room) + "/joined_members", alice);
  EXPECT_EQ(members.body["joined"][alice.user_id]["display_name"], "Алиса");
  // The search term is in lower case and only the start of the name, so matching has to ignore
  // case for Cyrillic letters too, not just for ASCII.
  HttpAnswer found = post("/_matrix/client/v3/user_directory/search", {{"search_term", "али"}}, alice);
  ASSERT_EQ(found.body["results"].size(), 1u);
  EXPECT_EQ(found.body["results"][0]["user_id"], alice.user_id);
}

TEST_F(homeserver_rooms, push_rule_changes_sync_as_account_data) {
  RegisteredUser alice = server.register_user("alice", "pw");
  json start = sync(alice);
  bool has_rules = false;
  for (const auto& e : start["account_data"]["events"]) has_rules = has_rules || e["type"] == "m.push_rules";
  EXPECT_TRUE(has_rules);

  std::string rule = "/_matrix/client/v3/pushrules/global/room/" + encode_segment("!r:localhost");
  ASSERT_EQ(put(rule, {{"actions", json::array()}}, alice).status, 200);
  // The token is from before the change, so exactly one account data event is due.
  json next = sync(alice, start["next_batch"]);
  ASSERT_EQ(next["account_data"]["events"].size(), 1u);
  const json& global = next["account_data"]["events"][0]["content"]["global"];
  EXPECT_EQ(global["room"][0]["rule_id"], "!r:localhost");
  // The event carries the full rule set, not just the changed rule: the built-in override rule is
  // there next to the new room rule.
  EXPECT_EQ(global["override"][0]["rule_id"], ".m.rule.master");
  EXPECT_EQ(server.request("DELETE", rule, nullptr, alice.access_token).status, 200);
  EXPECT_EQ(server.request("DELETE", rule, nullptr, alice.access_token).status, 404);
}

TEST_F(homeserver_rooms, version_12_rooms_take_their_id_from_the_create_event_and_creators_rank_highest) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  // This preset gives invited users a power level of 100, which makes bob as strong as a level in
  // `users` normally makes an admin.
  std::string room = create_room(alice, {{"room_version", "12"}, {"preset", "trusted_private_chat"}}, {bob});
  EXPECT_EQ(room.size(), 44u);  // '!' and 43 characters of unpadded base64
  EXPECT_EQ(room.find(':'), std::string::npos);
  HttpAnswer create = get(rooms_path(room) + "/state/m.room.create/?format=event", alice);
  // Both ids carry the same hash and differ only in the first character, '!' for the room and '$'
  // for the event.
  EXPECT_EQ(create.body["event_id"], "$" + room.substr(1));
  json pl = get(rooms_path(room) + "/state/m.room.power_levels/", alice).body;
  // The creator's rank comes from the create event, so she has no entry in `users`, and no number
  // given there can equal hers.
  EXPECT_FALSE(pl["users"].contains(alice.user_id));
  EXPECT_EQ(pl["users"][bob.user_id], 100);
  // Bob's 100 does not reach the creator, the creator outranks bob.
  EXPECT_EQ(post(rooms_path(room) + "/kick", {{"user_id", alice.user_id}}, bob).status, 403);
  EXPECT_EQ(post(rooms_path(room) + "/kick", {{"user_id", bob.user_id}}, alice).status, 200);
}

TEST_F(homeserver_rooms, context_splits_the_limit_around_the_event) {
  RegisteredUser alice = server.register_user("alice", "pw");
  std::string room = create_room(alice);
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(send_text(alice, room, "m" + std::to_string(i)));
  // A limit of 4 is shared out as two events on each side: around ids[3] these are ids[2] and
  // ids[1] before, nearest first, and ids[4] and ids[5] after, in the order sent.
  HttpAnswer ctx = get(rooms_path(room) + "/context/" + encode_segment(ids[3]) + "?limit=4", alice);
  ASSERT_EQ(ctx.status, 200);
  EXPECT_EQ(ctx.body["event"]["event_id"], ids[3]);
  ASSERT_EQ(ctx.body["events_before"].size(), 2u);
  EXPECT_EQ(ctx.body["events_before"][0]["event_id"], ids[2]);  // nearest first
  ASSERT_EQ(ctx.body["events_after"].size(), 2u);
  EXPECT_EQ(ctx.body["events_after"][1]["event_id"], ids[5]);
  // The end token continues forwards right after the last event given.
  HttpAnswer more = get(rooms_path(room) + "/messages?dir=f&from=" + encode_segment(ctx.body["end"].get<std::string>()),
                        alice);
  // ids[5] was the last event given, so a token that pointed at it instead of past it would repeat
  // it here.
  EXPECT_EQ(more.body["chunk"][0]["event_id"], ids[6]);
}

class homeserver_seed : public ServerTest {
 protected:
  // The seed path is fixed when the tests are built and handed to the server as a command line
  // argument, so the users exist before the test sends its first request.
  homeserver_seed() : ServerTest({"--seed", QStringLiteral(KIVO_HOMESERVER_DEMO_SEED)}) {}
};

TEST_F(homeserver_seed, demo_seed_users_can_log_in_and_read_their_rooms) {
  RegisteredUser alice = server.login("alice", "alice-demo");
  json s = sync(alice);
  ASSERT_FALSE(s["rooms"]["join"].empty());
  // Counts over all joined rooms, since the test does not rely on which seeded room holds
  // messages. Each comparison adds 1 or 0.
  size_t messages = 0;
  for (const auto& [id, room] : s["rooms"]["join"].items())
    for (const auto& e : room["timeline"]["events"]) messages += e["type"] == "m.room.message";
  EXPECT_GT(messages, 0u);
  // Reset brings the seed back after changes.
  server.register_user("zed", "pw");
  ASSERT_EQ(server.request("POST", "/_test/reset", json::object()).status, 200);
  // `zed` was not in the seed, so the reset must have dropped him, while the seeded login works
  // again. A refused login shows up as an exception from the helper.
  EXPECT_THROW(server.login("zed", "pw"), std::runtime_error);
  EXPECT_NO_THROW(server.login("alice", "alice-demo"));
}

}  // namespace
}  // namespace hs_test
