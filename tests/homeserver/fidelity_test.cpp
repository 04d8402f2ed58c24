// Where a client can tell the test server from a real one: unread counts follow the push rules and
// intentional mentions, invite previews, left rooms with their state, /notifications, the private
// presets' guest access, what an invited user may read, and the public room directory.
#include "client.h"

namespace hs_test {
namespace {

class homeserver_fidelity : public ServerTest {};

// The tests below pass this text as the third argument of sync: the filter travels inline as JSON,
// so none has to be stored on the server first.
std::string filter_json(const json& j) { return j.dump(); }

// Alice sends eight events while Bob reads nothing, so the counts add up over the whole table and
// are checked once at the end. Adding or changing a row therefore changes the totals 5 and 3, and
// possibly which message /notifications lists first.
TEST_F(homeserver_fidelity, unread_counts_follow_the_push_rules) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  RegisteredUser carol = server.register_user("carol", "pw");
  // The display name differs from the user name so that two separate rules are tried: "Bobby look"
  // does not contain "bob" as a whole word, so only the display name rule can highlight it.
  ASSERT_EQ(
      put("/_matrix/client/v3/profile/" + encode_segment(bob.user_id) + "/displayname", {{"displayname", "Bobby"}}, bob)
          .status,
      200);
  // Carol makes it a room of three. With two members the push rules for one-to-one rooms would
  // apply instead of the ones for group rooms.
  std::string room = create_room(alice, {{"name", "Three"}}, {bob, carol});
  // Marks the point to count from. It comes after the joins and before the first message, so the
  // later sync from this token covers exactly the messages sent below.
  json start = sync(bob);

  struct Case {
    json content;
    std::string type;
  };
  // The event id is kept because the reaction and the edit in the table both have to relate to an
  // existing event.
  std::string hello = send_text(alice, room, "hello everyone");  // notifies
  const std::vector<Case> cases = {
      {{{"msgtype", "m.text"}, {"body", "hey bob, how are you"}}, "m.room.message"},  // user name: highlight
      {{{"msgtype", "m.text"}, {"body", "Bobby look"}}, "m.room.message"},            // display name: highlight
      {{{"msgtype", "m.text"}, {"body", "@room attention"}}, "m.room.message"},       // room mention by a moderator
      {{{"msgtype", "m.notice"}, {"body", "bot says bob"}}, "m.room.message"},        // notices are quiet
      {{{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", hello}, {"key", "x"}}}}, "m.reaction"},
      {{{"msgtype", "m.text"},
        {"body", "* bob"},
        {"m.new_content", {{"msgtype", "m.text"}, {"body", "bob"}}},
        {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", hello}}}},
       "m.room.message"},  // edits are quiet
      {{{"msgtype", "m.text"}, {"body", "bobcat is not a mention"}}, "m.room.message"},
  };
  // The counter gives every send a new transaction id. A repeated id from the same user would
  // count as a retry of the earlier request and add no event.
  for (const auto& c : cases)
    ASSERT_EQ(put(rooms_path(room) + "/send/" + c.type + "/t" + std::to_string(++txn_counter), c.content, alice).status,
              200);
  json counted = sync(bob, start["next_batch"]);
  // Five notify: the hello, the user name, the display name, @room and "bobcat". The notice, the
  // reaction and the edit add nothing. Three of the five highlight, since "bobcat" holds "bob"
  // only as part of a longer word and so stays an ordinary notification.
  EXPECT_EQ(counted["rooms"]["join"][room]["unread_notifications"],
            (json{{"notification_count", 5}, {"highlight_count", 3}}));

  // The same three highlights must come back here, so the list and the counter in sync have to
  // agree.
  auto only = get("/_matrix/client/v3/notifications?only=highlight", bob);
  ASSERT_EQ(only.status, 200) << only.raw.toStdString();
  EXPECT_EQ(only.body["notifications"].size(), 3u);
  // Two of five fit the limit, which is why a next_token must be offered. The size is asserted,
  // not just expected, because the lines after it index the first entry.
  auto all = get("/_matrix/client/v3/notifications?limit=2", bob);
  ASSERT_EQ(all.body["notifications"].size(), 2u);
  EXPECT_EQ(all.body["notifications"][0]["event"]["content"]["body"], "bobcat is not a mention");  // newest first
  EXPECT_EQ(all.body["notifications"][0]["room_id"], room);
  EXPECT_FALSE(all.body["notifications"][0]["read"].get<bool>());
  EXPECT_TRUE(all.body.contains("next_token"));

  // A muted room counts nothing.
  ASSERT_EQ(put("/_matrix/client/v3/pushrules/global/override/" + encode_segment(room),
                {{"actions", json::array()},
                 {"conditions", {{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", room}}}}},
                bob)
                .status,
            200);
  // The text names Bob and would highlight without the mute. The five earlier messages are still
  // unread too, as Bob has sent no receipt, so a count of zero shows that the mute covers the
  // whole room and not just the new message.
  send_text(alice, room, "bob, are you there?");
  json muted = sync(bob, counted["next_batch"]);
  EXPECT_EQ(muted["rooms"]["join"][room]["unread_notifications"],
            (json{{"notification_count", 0}, {"highlight_count", 0}}));

  // The deprecated default rules are served, as real servers still do.
  auto rules = get("/_matrix/client/v3/pushrules/", bob);
  // Rule ids from both kinds go into one set, so the check below asks only whether a rule is
  // served, not under which of the two kinds.
  std::set<std::string> ids;
  for (const auto& kind : {"override", "content"})
    for (const auto& r : rules.body["global"][kind]) ids.insert(r["rule_id"]);
  for (const char* id : {".m.rule.contains_user_name", ".m.rule.contains_display_name", ".m.rule.roomnotif"})
    EXPECT_TRUE(ids.count(id)) << id;
}

TEST_F(homeserver_fidelity, invite_previews_left_rooms_and_private_presets) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  std::string room = create_room(alice, {{"name", "Topical"}, {"topic", "What we talk about"}});
  ASSERT_EQ(post(rooms_path(room) + "/invite", {{"user_id", bob.user_id}}, alice).status, 200);
  json invited = sync(bob);
  // If the room or its invite state were absent, the lookup would yield null. The loop then runs
  // zero times, both flags stay false and the expectations fail without a crash.
  const json& state = invited["rooms"]["invite"][room]["invite_state"]["events"];
  bool topic = false, own = false;
  for (const auto& e : state) {
    if (e["type"] == "m.room.topic") topic = e["content"]["topic"] == "What we talk about";
    // Stripped state needs only type, state_key, sender and content. Bob's own invite must also
    // carry its event id and an integer timestamp. The contains checks come first because
    // operator[] on a const json object must not be used with a missing key.
    if (e["type"] == "m.room.member" && e["state_key"] == bob.user_id)
      own = e.contains("event_id") && e.contains("origin_server_ts") && e["origin_server_ts"].is_number_integer();
  }
  EXPECT_TRUE(topic);
  EXPECT_TRUE(own);

  ASSERT_EQ(post(rooms_path(room) + "/join", json::object(), bob).status, 200);
  ASSERT_EQ(post(rooms_path(room) + "/leave", json::object(), bob).status, 200);
  // Bob has joined and left by now. A sync without a token leaves such rooms out by default; the
  // next one, also without a token, differs only in its filter and must list the room.
  EXPECT_FALSE(sync(bob)["rooms"]["leave"].contains(room));
  json with_leave = sync(bob, {}, filter_json({{"room", {{"include_leave", true}}}}));
  EXPECT_TRUE(with_leave["rooms"]["leave"].contains(room));

  // The two private presets write a guest access event with "can_join". public_chat writes none,
  // so asking for that state gives 404 and not some default value.
  for (const char* preset : {"private_chat", "trusted_private_chat", "public_chat"}) {
    std::string r = create_room(alice, {{"preset", preset}});
    auto guest = get(rooms_path(r) + "/state/m.room.guest_access/", alice);
    if (std::string(preset) == "public_chat") {
      EXPECT_EQ(guest.status, 404) << preset;
    } else {
      ASSERT_EQ(guest.status, 200) << preset;
      EXPECT_EQ(guest.body["guest_access"], "can_join") << preset;
    }
  }
}

// Once an event has m.mentions, even an empty one, the rules that search the body no longer apply.
// Each message still notifies once as an ordinary room message, so only the highlight count varies
// between the cases.
TEST_F(homeserver_fidelity, intentional_mentions_replace_the_body_rules) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  ASSERT_EQ(
      put("/_matrix/client/v3/profile/" + encode_segment(bob.user_id) + "/displayname", {{"displayname", "Bobby"}}, bob)
          .status,
      200);
  std::string room = create_room(alice, {{"name", "Three"}}, {bob, server.register_user("carol", "pw")});
  json start = sync(bob);
  struct Case {
    const char* name;
    json content;
    bool highlight;
  };
  // An empty object, not a missing key: "Bobby look" with it gives highlight 0, while the last
  // case sends the same body without m.mentions and gets 1.
  const json nobody = json::object();
  const std::vector<Case> cases = {
      {"display name, nobody mentioned", {{"body", "Bobby look"}, {"m.mentions", nobody}}, false},
      {"user name, nobody mentioned", {{"body", "hey bob"}, {"m.mentions", nobody}}, false},
      {"@room, no room mention", {{"body", "@room attention"}, {"m.mentions", nobody}}, false},
      {"mentioned by id", {{"body", "look"}, {"m.mentions", {{"user_ids", {bob.user_id}}}}}, true},
      {"someone else mentioned", {{"body", "Bobby"}, {"m.mentions", {{"user_ids", {"@carol:localhost"}}}}}, false},
      {"room mention", {{"body", "all"}, {"m.mentions", {{"room", true}}}}, true},
      {"no m.mentions: the body rules still apply", {{"body", "Bobby look"}}, true},
  };
  std::string since = start["next_batch"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and leaves out the message type, so a copy is completed here.
    json content = c.content;
    content["msgtype"] = "m.text";
    HttpAnswer sent = put(rooms_path(room) + "/send/m.room.message/m" + std::to_string(++txn_counter), content, alice);
    ASSERT_EQ(sent.status, 200);
    json counts = sync(bob, since)["rooms"]["join"][room]["unread_notifications"];
    EXPECT_EQ(counts["highlight_count"], c.highlight ? 1 : 0);
    EXPECT_EQ(counts["notification_count"], 1);
    // Read it, so every case counts alone.
    ASSERT_EQ(
        post(rooms_path(room) + "/receipt/m.read/" + encode_segment(sent.body["event_id"]), json::object(), bob).status,
        200);
    // Syncs again from the old token, now that the receipt is in, and moves on past both the
    // message and the receipt. Without the receipt the second case would see a notification count
    // of 2, not 1.
    since = sync(bob, since)["next_batch"];
  }
}

TEST_F(homeserver_fidelity, invited_users_read_nothing_of_the_room_before_joining) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  std::string room = create_room(alice, {{"name", "Private"}, {"preset", "private_chat"}});
  // Sent before the invite, so the event and context paths ask for something older than Bob's
  // membership. After his join he may still read it, because the visibility is then "shared".
  std::string message = send_text(alice, room, "not for guests");
  ASSERT_EQ(post(rooms_path(room) + "/invite", {{"user_id", bob.user_id}}, alice).status, 200);
  // The list is walked twice with the same user: each path must give 403 while Bob is only invited
  // and 200 once he has joined. That way a refusal can't be explained by a path the server doesn't
  // know.
  const std::vector<std::string> reads = {"/messages?dir=b",
                                          "/members",
                                          "/joined_members",
                                          "/state",
                                          "/state/m.room.name/",
                                          "/event/" + encode_segment(message),
                                          "/context/" + encode_segment(message)};
  for (const auto& path : reads) {
    SCOPED_TRACE(path);
    HttpAnswer a = get(rooms_path(room) + path, bob);
    EXPECT_EQ(a.status, 403) << a.raw.toStdString();
    EXPECT_EQ(a.body.value("errcode", ""), "M_FORBIDDEN");
  }
  // A world-readable history is open to anyone who may see the room, the invited included.
  ASSERT_EQ(
      put(rooms_path(room) + "/state/m.room.history_visibility/", {{"history_visibility", "world_readable"}}, alice)
          .status,
      200);
  EXPECT_EQ(get(rooms_path(room) + "/messages?dir=b", bob).status, 200);
  // Visibility goes back to "shared" before the join. Otherwise the reads at the end could succeed
  // because the room is world-readable, and would prove nothing about membership.
  ASSERT_EQ(
      put(rooms_path(room) + "/state/m.room.history_visibility/", {{"history_visibility", "shared"}}, alice).status,
      200);
  ASSERT_EQ(post(rooms_path(room) + "/join", json::object(), bob).status, 200);
  for (const auto& path : reads) EXPECT_EQ(get(rooms_path(room) + path, bob).status, 200) << path;
}

TEST_F(homeserver_fidelity, left_rooms_keep_their_state_as_it_was_at_the_leave) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  RegisteredUser carol = server.register_user("carol", "pw");
  // The room version is given explicitly so that the create event holds a known value to compare
  // with, whatever the server's default is.
  std::string room = create_room(alice, {{"name", "Archive"}, {"room_version", "11"}}, {bob, carol});
  send_text(alice, room, "while bob was here");
  // Taken after the first message and before the leave: an incremental sync from this token must
  // report the leave but not repeat that message.
  json before = sync(bob);
  ASSERT_EQ(post(rooms_path(room) + "/leave", json::object(), bob).status, 200);
  ASSERT_EQ(post(rooms_path(room) + "/kick", {{"user_id", carol.user_id}}, alice).status, 200);
  // The rename and the last message come after both departures. Neither Bob nor Carol may see
  // them, and the checks below look for exactly these two texts.
  ASSERT_EQ(put(rooms_path(room) + "/state/m.room.name/", {{"name", "Renamed later"}}, alice).status, 200);
  send_text(alice, room, "after they went");

  // The state a client needs to show the room: the latest of each key, from state and timeline.
  auto state_of = [](const json& entry) {
    // Keyed by event type and state key. The state part is read first and the timeline second, so
    // a later timeline event replaces the older value: a name in state followed by a new name in
    // the timeline leaves the new one.
    std::map<std::pair<std::string, std::string>, json> out;
    for (const char* part : {"state", "timeline"})
      for (const auto& e : entry[part]["events"])
        if (e.contains("state_key")) out[{e["type"], e["state_key"]}] = e["content"];
    return out;
  };
  auto bodies = [](const json& entry) {
    std::vector<std::string> out;
    for (const auto& e : entry["timeline"]["events"])
      if (e["type"] == "m.room.message") out.push_back(e["content"]["body"]);
    return out;
  };
  const std::string include_leave = filter_json({{"room", {{"include_leave", true}}}});
  // The entry is the room's part of "leave" from one sync, fetched while the table is built. All
  // three syncs thus run before the first check.
  struct Case {
    const char* name;
    const RegisteredUser* who;
    json entry;
  };
  // The incremental sync needs no filter, because a room left since the token is reported anyway.
  // Only the initial syncs must ask for left rooms.
  const std::vector<Case> cases = {
      {"left, initial sync", &bob, sync(bob, {}, include_leave)["rooms"]["leave"][room]},
      {"left, incremental sync", &bob, sync(bob, before["next_batch"])["rooms"]["leave"][room]},
      {"kicked, initial sync", &carol, sync(carol, {}, include_leave)["rooms"]["leave"][room]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A room missing from the answer shows up as null. The assertion stops here, before the
    // timeline of a null entry is looked up.
    ASSERT_TRUE(c.entry.is_object()) << c.entry.dump();
    // The timeline must end with the user's own departure. For Carol it was Alice who sent the
    // event, so the state key is compared and not the sender.
    const json& last = c.entry["timeline"]["events"].back();
    EXPECT_EQ(last["type"], "m.room.member");
    EXPECT_EQ(last["state_key"], c.who->user_id);
    EXPECT_EQ(last["content"]["membership"], "leave");
    auto state = state_of(c.entry);
    const std::pair<std::string, std::string> name{"m.room.name", ""}, create{"m.room.create", ""};
    // Name and create event did not change between the token and the leave, so an incremental
    // answer need not repeat them. Only the initial syncs have to bring them in full.
    if (std::string(c.name).find("incremental") == std::string::npos) {
      EXPECT_EQ(state[name], (json{{"name", "Archive"}}));
      EXPECT_EQ(state[create].value("room_version", ""), "11");
    }
    // This holds for all three cases: the name may be absent, but it must not be the later one.
    // Asking contains first keeps the map lookup from adding an empty entry.
    EXPECT_FALSE(state.contains(name) && state[name]["name"] == "Renamed later");
    auto said = bodies(c.entry);
    EXPECT_EQ(std::count(said.begin(), said.end(), "after they went"), 0);
  }
  // These two lines pick cases by position, 0 being Bob's initial and 1 his incremental sync, so
  // reordering the table means changing them as well.
  EXPECT_EQ(bodies(cases[0].entry), std::vector<std::string>{"while bob was here"});
  EXPECT_TRUE(bodies(cases[1].entry).empty());  // already synced before the leave
}

TEST_F(homeserver_fidelity, the_public_directory_lists_published_rooms_only) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  // Listed from its creation through "visibility". Bob joins as second member, which puts this
  // room ahead of the garden with its single member.
  std::string lobby = create_room(alice,
                                  {{"name", "Lobby"},
                                   {"topic", "Say hello"},
                                   {"visibility", "public"},
                                   {"preset", "public_chat"},
                                   {"room_alias_name", "lobby"}},
                                  {bob});
  std::string garden = create_room(alice, {{"name", "Garden"}, {"preset", "public_chat"}});  // open, not listed
  // Never published, so it must appear in neither the listing nor the search, even though its name
  // would match the term "secret".
  create_room(alice, {{"name", "Secret"}});
  std::string listing = "/_matrix/client/v3/directory/list/room/" + encode_segment(garden);
  EXPECT_EQ(server.request("GET", listing).body["visibility"], "private");
  // That anyone may join the garden does not let an outsider publish it. The refusal is followed
  // by the same request from Alice, a member, which succeeds.
  HttpAnswer refused = put(listing, {{"visibility", "public"}}, bob);  // bob is not in the room
  EXPECT_EQ(refused.status, 403);
  ASSERT_EQ(put(listing, {{"visibility", "public"}}, alice).status, 200);
  EXPECT_EQ(server.request("GET", listing).body["visibility"], "public");

  // Sent without a token: the listing can be read without logging in.
  HttpAnswer all = server.request("GET", "/_matrix/client/v3/publicRooms");
  ASSERT_EQ(all.status, 200) << all.raw.toStdString();
  ASSERT_EQ(all.body["chunk"].size(), 2u);
  EXPECT_EQ(all.body["total_room_count_estimate"], 2);
  const json& first = all.body["chunk"][0];  // the larger room first
  EXPECT_EQ(first["room_id"], lobby);
  EXPECT_EQ(first["name"], "Lobby");
  EXPECT_EQ(first["topic"], "Say hello");
  EXPECT_EQ(first["canonical_alias"], "#lobby:localhost");
  EXPECT_EQ(first["num_joined_members"], 2);
  EXPECT_EQ(first["join_rule"], "public");
  EXPECT_EQ(first["world_readable"], false);
  // Agrees with the preset test above: public_chat writes no guest access event, so guests can't
  // join.
  EXPECT_EQ(first["guest_can_join"], false);
  EXPECT_EQ(all.body["chunk"][1]["room_id"], garden);

  // Pages: next_batch leads on, prev_batch back.
  HttpAnswer page1 = server.request("GET", "/_matrix/client/v3/publicRooms?limit=1");
  ASSERT_EQ(page1.body["chunk"].size(), 1u);
  ASSERT_TRUE(page1.body["next_batch"].is_string());
  EXPECT_FALSE(page1.body.contains("prev_batch"));
  // The POST form takes limit and since in the JSON body, where GET has them in the query. A token
  // handed out by one form must work in the other.
  HttpAnswer page2 = post("/_matrix/client/v3/publicRooms", {{"limit", 1}, {"since", page1.body["next_batch"]}}, bob);
  ASSERT_EQ(page2.body["chunk"].size(), 1u);
  EXPECT_EQ(page2.body["chunk"][0]["room_id"], garden);
  EXPECT_FALSE(page2.body.contains("next_batch"));
  HttpAnswer back = server.request(
      "GET", "/_matrix/client/v3/publicRooms?limit=1&since=" + page2.body["prev_batch"].get<std::string>());
  EXPECT_EQ(back.body["chunk"][0]["room_id"], lobby);

  struct Search {
    const char* term;
    std::vector<std::string> rooms;
  };
  // "GARD" finds the name in spite of its case, "hello" the topic and "#lobby" the alias. An empty
  // term filters nothing. Whole vectors are compared, so the order counts too: the lobby comes
  // before the garden.
  for (const auto& c : {Search{"GARD", {garden}}, Search{"hello", {lobby}}, Search{"#lobby", {lobby}},
                        Search{"secret", {}}, Search{"", {lobby, garden}}}) {
    SCOPED_TRACE(c.term);
    HttpAnswer found = post("/_matrix/client/v3/publicRooms", {{"filter", {{"generic_search_term", c.term}}}}, bob);
    ASSERT_EQ(found.status, 200);
    std::vector<std::string> ids;
    for (const auto& r : found.body["chunk"]) ids.push_back(r["room_id"]);
    EXPECT_EQ(ids, c.rooms);
  }
  // A limit or filter of the wrong JSON type and an unknown paging token are all answered with
  // 400; none of them is silently ignored.
  EXPECT_EQ(post("/_matrix/client/v3/publicRooms", {{"limit", "ten"}}, bob).status, 400);
  EXPECT_EQ(post("/_matrix/client/v3/publicRooms", {{"filter", "x"}}, bob).status, 400);
  EXPECT_EQ(server.request("GET", "/_matrix/client/v3/publicRooms?since=bogus").status, 400);

  // Taking the garden off the list again leaves one room, the lobby, so publishing can be undone.
  ASSERT_EQ(put(listing, {{"visibility", "private"}}, alice).status, 200);
  EXPECT_EQ(server.request("GET", "/_matrix/client/v3/publicRooms").body["chunk"].size(), 1u);
}

}  // namespace
}  // namespace hs_test
