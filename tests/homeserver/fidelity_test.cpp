// Where a client can tell the test server from a real one: unread counts follow the push rules,
// invite previews, left rooms on request, /notifications, the private presets' guest access.
#include "client.h"

namespace hs_test {
namespace {

class homeserver_fidelity : public ServerTest {};

std::string filter_json(const json& j) { return j.dump(); }

TEST_F(homeserver_fidelity, unread_counts_follow_the_push_rules) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  RegisteredUser carol = server.register_user("carol", "pw");
  ASSERT_EQ(
      put("/_matrix/client/v3/profile/" + encode_segment(bob.user_id) + "/displayname", {{"displayname", "Bobby"}}, bob)
          .status,
      200);
  std::string room = create_room(alice, {{"name", "Three"}}, {bob, carol});
  json start = sync(bob);

  struct Case {
    json content;
    std::string type;
  };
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
  for (const auto& c : cases)
    ASSERT_EQ(put(rooms_path(room) + "/send/" + c.type + "/t" + std::to_string(++txn_counter), c.content, alice).status,
              200);
  json counted = sync(bob, start["next_batch"]);
  EXPECT_EQ(counted["rooms"]["join"][room]["unread_notifications"],
            (json{{"notification_count", 5}, {"highlight_count", 3}}));

  auto only = get("/_matrix/client/v3/notifications?only=highlight", bob);
  ASSERT_EQ(only.status, 200) << only.raw.toStdString();
  EXPECT_EQ(only.body["notifications"].size(), 3u);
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
  send_text(alice, room, "bob, are you there?");
  json muted = sync(bob, counted["next_batch"]);
  EXPECT_EQ(muted["rooms"]["join"][room]["unread_notifications"],
            (json{{"notification_count", 0}, {"highlight_count", 0}}));

  // The deprecated default rules are served, as real servers still do.
  auto rules = get("/_matrix/client/v3/pushrules/", bob);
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
  const json& state = invited["rooms"]["invite"][room]["invite_state"]["events"];
  bool topic = false, own = false;
  for (const auto& e : state) {
    if (e["type"] == "m.room.topic") topic = e["content"]["topic"] == "What we talk about";
    if (e["type"] == "m.room.member" && e["state_key"] == bob.user_id)
      own = e.contains("event_id") && e.contains("origin_server_ts") && e["origin_server_ts"].is_number_integer();
  }
  EXPECT_TRUE(topic);
  EXPECT_TRUE(own);

  ASSERT_EQ(post(rooms_path(room) + "/join", json::object(), bob).status, 200);
  ASSERT_EQ(post(rooms_path(room) + "/leave", json::object(), bob).status, 200);
  EXPECT_FALSE(sync(bob)["rooms"]["leave"].contains(room));
  json with_leave = sync(bob, {}, filter_json({{"room", {{"include_leave", true}}}}));
  EXPECT_TRUE(with_leave["rooms"]["leave"].contains(room));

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

}  // namespace
}  // namespace hs_test
