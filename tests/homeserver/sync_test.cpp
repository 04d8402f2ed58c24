// /sync: since tokens, limited timelines with their gap state, to-device acknowledgement, long-polls.
#include "client.h"

#include <httplib.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace hs_test {
namespace {

// Checks what /sync hands to a client from one request to the next. Most tests take a `next_batch`
// token, cause some events and sync again from that token, so each answer can be compared with
// exactly what happened in between. Reusing an older token plays a client that lost an answer, and
// a timeout turns the request into a long poll. A second fixture builds a larger room for lazy
// loaded members. Tokens have to be taken before the events they are meant to bracket.
class homeserver_sync : public ServerTest {};

// Takes the object of one room, not the whole answer, and returns message texts in timeline order.
// State events are skipped, so callers can compare the result without listing joins or renames.
// Each message needs a string body.
std::vector<std::string> timeline_bodies(const json& room) {
  std::vector<std::string> out;
  for (const auto& e : room["timeline"]["events"])
    if (e["type"] == "m.room.message") out.push_back(e["content"]["body"].get<std::string>());
  return out;
}

TEST_F(homeserver_sync, incremental_sync_carries_only_what_happened_after_since) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  std::string room = create_room(alice, {{"name", "Room"}}, {bob});
  send_text(alice, room, "before");

  json first = sync(bob);
  // A reference into `first`, which has to stay alive and unchanged while `joined` is used.
  const json& joined = first["rooms"]["join"][room];
  EXPECT_EQ(timeline_bodies(joined), std::vector<std::string>{"before"});
  EXPECT_EQ(joined["summary"]["m.joined_member_count"], 2);
  // Only alice's message counts. The events that set up the room are not unread messages.
  EXPECT_EQ(joined["unread_notifications"]["notification_count"], 1);
  EXPECT_FALSE(first.contains("device_lists"));  // not on initial sync
  EXPECT_EQ(first["device_one_time_keys_count"]["signed_curve25519"], 0);
  EXPECT_EQ(first["device_unused_fallback_key_types"], json::array());

  // Nothing new: an empty answer that keeps the position.
  json idle = sync(bob, first["next_batch"]);
  EXPECT_TRUE(idle["rooms"]["join"].empty());
  EXPECT_EQ(idle["next_batch"], first["next_batch"]);

  send_text(alice, room, "after");
  json next = sync(bob, first["next_batch"]);
  EXPECT_EQ(timeline_bodies(next["rooms"]["join"][room]), std::vector<std::string>{"after"});
  EXPECT_EQ(next["rooms"]["join"][room]["timeline"]["limited"], false);
  // The count covers everything since bob's last receipt, not since the token: "before" is still
  // unread, so it is 2 although this answer carries one message.
  EXPECT_EQ(next["rooms"]["join"][room]["unread_notifications"]["notification_count"], 2);

  // A read receipt clears the count and reaches the other member as ephemeral data.
  std::string last = next["rooms"]["join"][room]["timeline"]["events"].back()["event_id"];
  ASSERT_EQ(post(rooms_path(room) + "/receipt/m.read/" + encode_segment(last), json::object(), bob).status, 200);
  json after_receipt = sync(bob, next["next_batch"]);
  EXPECT_EQ(after_receipt["rooms"]["join"][room]["unread_notifications"]["notification_count"], 0);
  // Alice uses a token from bob's sync. It marks a position in the server's stream just before the
  // receipt, so the receipt is the news she gets.
  json alice_view = sync(alice, next["next_batch"]);
  const json& eph = alice_view["rooms"]["join"][room]["ephemeral"]["events"];
  ASSERT_EQ(eph.size(), 1u);
  EXPECT_TRUE(eph[0]["content"][last]["m.read"].contains(bob.user_id));

  // A mention counts as a highlight; bob's own messages never count.
  put(rooms_path(room) + "/send/m.room.message/mention",
      {{"msgtype", "m.text"}, {"body", "bob?"}, {"m.mentions", {{"user_ids", {bob.user_id}}}}}, alice);
  send_text(bob, room, "mine");
  json mentioned = sync(bob, after_receipt["next_batch"]);
  // The receipt had brought the count to 0. The mention adds one to both numbers, and bob's own
  // message after it adds nothing.
  EXPECT_EQ(mentioned["rooms"]["join"][room]["unread_notifications"],
            (json{{"notification_count", 1}, {"highlight_count", 1}}));
}

TEST_F(homeserver_sync, limited_timeline_gives_prev_batch_and_the_gap_state) {
  RegisteredUser alice = server.register_user("alice", "pw");
  std::string room = create_room(alice, {{"name", "Old name"}});
  // This position comes before all 13 events sent below: six "gap" messages, the rename and six
  // "tail" messages.
  json start = sync(alice);
  for (int i = 0; i < 6; ++i) send_text(alice, room, "gap " + std::to_string(i));
  ASSERT_EQ(put(rooms_path(room) + "/state/m.room.name/", {{"name", "New name"}}, alice).status, 200);
  for (int i = 0; i < 6; ++i) send_text(alice, room, "tail " + std::to_string(i));

  // With room for 4 of the 13 events, the timeline keeps "tail 2" to "tail 5" and leaves out nine.
  // The rename is among those nine, so the client can learn of it only from `state`.
  json next = sync(alice, start["next_batch"], R"({"room":{"timeline":{"limit":4}}})");
  const json& r = next["rooms"]["join"][room];
  EXPECT_EQ(r["timeline"]["limited"], true);
  EXPECT_EQ(timeline_bodies(r), (std::vector<std::string>{"tail 2", "tail 3", "tail 4", "tail 5"}));
  bool name_in_state = false;
  for (const auto& e : r["state"]["events"])
    if (e["type"] == "m.room.name") name_in_state = e["content"]["name"] == "New name";
  EXPECT_TRUE(name_in_state) << r["state"].dump();

  // prev_batch continues exactly where the timeline starts.
  HttpAnswer page = get(rooms_path(room) + "/messages?dir=b&limit=3&from=" +
                            encode_segment(r["timeline"]["prev_batch"].get<std::string>()),
                        alice);
  ASSERT_EQ(page.status, 200);
  // Type and body are joined into one string for comparison. The rename has no body, so it becomes
  // "m.room.name:" with nothing after the colon.
  std::vector<std::string> types;
  for (const auto& e : page.body["chunk"])
    types.push_back(e["type"].get<std::string>() + ":" + e["content"].value("body", ""));
  EXPECT_EQ(types, (std::vector<std::string>{"m.room.message:tail 1", "m.room.message:tail 0", "m.room.name:"}));
  ASSERT_TRUE(page.body.contains("end"));

  // Paging to the very start ends without an end token.
  HttpAnswer all = get(
      rooms_path(room) + "/messages?dir=b&limit=100&from=" + encode_segment(page.body["end"].get<std::string>()),
      alice);
  EXPECT_FALSE(all.body.contains("end"));
  // Backwards paging puts the oldest event last, so ending on the create event shows that nothing
  // before it was cut off.
  EXPECT_EQ(all.body["chunk"].back()["type"], "m.room.create");
}

TEST_F(homeserver_sync, to_device_messages_are_delivered_until_acknowledged_then_never_again) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  RegisteredUser bob2 = server.login("bob", "pw");
  // Both devices take their position before anything is sent, so whatever each one gets later was
  // sent after its own token.
  json start = sync(bob);
  json start2 = sync(bob2);
  // The nesting is user id, then device id, then content. Naming bob's first device keeps this
  // message away from the second one.
  json messages = {{"messages", {{bob.user_id, {{bob.device_id, {{"n", 1}}}}}}}};
  ASSERT_EQ(put("/_matrix/client/v3/sendToDevice/m.test/t1", messages, alice).status, 200);
  // The same transaction again is not a second message.
  ASSERT_EQ(put("/_matrix/client/v3/sendToDevice/m.test/t1", messages, alice).status, 200);
  ASSERT_EQ(
      put("/_matrix/client/v3/sendToDevice/m.test/t2", {{"messages", {{bob.user_id, {{"*", {{"n", 2}}}}}}}}, alice)
          .status,
      200);

  json got = sync(bob, start["next_batch"]);
  const json& events = got["to_device"]["events"];
  // Three requests leave two messages, as the repeated t1 is dropped. They arrive in the order
  // sent.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["content"]["n"], 1);
  EXPECT_EQ(events[0]["sender"], alice.user_id);
  EXPECT_EQ(events[0]["type"], "m.test");
  EXPECT_EQ(events[1]["content"]["n"], 2);

  // A retry with the same since (the answer was lost) gets them again...
  EXPECT_EQ(sync(bob, start["next_batch"])["to_device"]["events"].size(), 2u);
  // ...and the next request acknowledges them.
  EXPECT_TRUE(sync(bob, got["next_batch"])["to_device"]["events"].empty());
  // Even the old token brings nothing back: the request before acknowledged the messages and they
  // are gone for this device, not merely hidden by a newer position.
  EXPECT_TRUE(sync(bob, start["next_batch"])["to_device"]["events"].empty());

  // The wildcard reached the other device too, the first message did not.
  json other = sync(bob2, start2["next_batch"]);
  ASSERT_EQ(other["to_device"]["events"].size(), 1u);
  EXPECT_EQ(other["to_device"]["events"][0]["content"]["n"], 2);
}

// Lazy loading as a client meets it: bob shares a room with carol, who is none of his heroes (five
// others joined before her), and each answer carries only the newest event.
class homeserver_lazy_members : public ServerTest {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so it has to call it, and does so before using
    // `server`.
    ServerTest::SetUp();
    alice = server.register_user("alice", "pw");
    bob = server.register_user("bob", "pw");
    carol = server.register_user("carol", "pw");
    // The order of this list is the order of joining: bob, four early users, then carol. From
    // bob's view alice and the early four come before her, which fills the five places for heroes.
    std::vector<RegisteredUser> joiners{bob};
    for (int i = 0; i < 4; ++i) joiners.push_back(server.register_user("early" + std::to_string(i), "pw"));
    joiners.push_back(carol);
    room = create_room(alice, json::object(), joiners);
    // With a timeline limit of 1 this message is the only event shown in an initial sync. It comes
    // from alice, so nothing in that answer calls for carol's member event.
    send_text(alice, room, "welcome");
  }

  // The user ids of the member events in the room's `state` (not its timeline).
  std::set<std::string> state_members(const json& answer) const {
    std::set<std::string> out;
    for (const auto& e : answer["rooms"]["join"][room]["state"]["events"])
      if (e["type"] == "m.room.member") out.insert(e["state_key"].get<std::string>());
    return out;
  }

  static constexpr const char* lazy =
      R"({"room":{"state":{"lazy_load_members":true},"timeline":{"limit":1,"lazy_load_members":true}}})";
  RegisteredUser alice, bob, carol;
  std::string room;
};

TEST_F(homeserver_lazy_members, members_come_with_their_senders_and_an_idle_long_poll_waits) {
  json first = sync(bob, {}, lazy);
  ASSERT_TRUE(first["rooms"]["join"].contains(room));
  EXPECT_FALSE(state_members(first).contains(carol.user_id));

  // Nothing new: the poll waits its time out and carries no room.
  auto started = std::chrono::steady_clock::now();
  // The poll asks for 700 ms and the check below accepts 600, which leaves some room for timer
  // differences while still ruling out an answer given at once.
  json idle = sync(bob, first["next_batch"], lazy, 700);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
  EXPECT_TRUE(idle["rooms"]["join"].empty()) << idle["rooms"].dump();

  // A new message brings its sender's member event, nobody else's.
  send_text(carol, room, "hi");
  // Starts from the first token again, since the idle poll brought nothing that would need a newer
  // one.
  json next = sync(bob, first["next_batch"], lazy);
  // Member events may come in `state` or in the timeline. Both are put together, so the test does
  // not depend on which one the server uses.
  std::set<std::string> members = state_members(next);
  for (const auto& e : next["rooms"]["join"][room]["timeline"]["events"])
    if (e["type"] == "m.room.member") members.insert(e["state_key"].get<std::string>());
  EXPECT_EQ(members, std::set<std::string>{carol.user_id});
}

TEST_F(homeserver_lazy_members, a_member_comes_once_per_device_and_again_when_its_answer_was_lost) {
  RegisteredUser bob_phone = server.login("bob", "pw");
  const std::string redundant =
      R"({"room":{"state":{"lazy_load_members":true,"include_redundant_members":true},"timeline":{"limit":1}}})";
  // These initial syncs give each device its own starting point, before carol has said anything.
  std::string start = sync(bob, {}, lazy)["next_batch"];
  std::string phone_start = sync(bob_phone, {}, lazy)["next_batch"];

  send_text(carol, room, "one");
  json first = sync(bob, start, lazy);
  EXPECT_EQ(state_members(first), std::set<std::string>{carol.user_id});
  // The client never got that answer and asks again from the same point: the member is sent again.
  json retried = sync(bob, start, lazy);
  EXPECT_EQ(state_members(retried), std::set<std::string>{carol.user_id});

  send_text(carol, room, "two");
  // Now the token from `retried` is used, which shows that the answer with carol's member event
  // arrived. Her second message therefore comes without it.
  json second = sync(bob, retried["next_batch"], lazy);
  ASSERT_TRUE(second["rooms"]["join"].contains(room));
  EXPECT_EQ(timeline_bodies(second["rooms"]["join"][room]), std::vector<std::string>{"two"});
  EXPECT_TRUE(state_members(second).empty()) << second["rooms"]["join"][room]["state"].dump();

  struct Case {
    const char* name;
    RegisteredUser who;
    std::string since;
    std::string filter;
  };
  // Two ways in which the memory of sent members must not apply: the phone has never been told
  // about carol, although it belongs to the same user, and the other filter asks for known members
  // again.
  for (const Case& c : {Case{"another device of the same user", bob_phone, phone_start, lazy},
                        Case{"redundant members asked for", bob, retried["next_batch"], redundant}}) {
    json answer = sync(c.who, c.since, c.filter);
    EXPECT_EQ(state_members(answer), std::set<std::string>{carol.user_id}) << c.name;
  }

  // A changed member event is news again, also when the change itself is beyond the timeline.
  HttpAnswer renamed = put("/_matrix/client/v3/profile/" + encode_segment(carol.user_id) + "/displayname",
                           {{"displayname", "Carol C"}}, carol);
  ASSERT_EQ(renamed.status, 200) << renamed.raw.toStdString();
  // This message fills the one timeline place and pushes the rename out of it. The new member
  // event can then reach bob only through `state`, although an older one was already sent to him.
  send_text(carol, room, "three");
  json third = sync(bob, second["next_batch"], lazy);
  ASSERT_EQ(state_members(third), std::set<std::string>{carol.user_id});
  for (const auto& e : third["rooms"]["join"][room]["state"]["events"]) {
    if (e["type"] == "m.room.member") {
      EXPECT_EQ(e["content"].value("displayname", ""), "Carol C");
    }
  }

  // A new sync sequence starts from nothing, and what its initial answer carried is not sent again.
  json fresh = sync(bob, {}, lazy);
  EXPECT_TRUE(state_members(fresh).contains(carol.user_id));
  send_text(carol, room, "four");
  json after = sync(bob, fresh["next_batch"], lazy);
  EXPECT_EQ(timeline_bodies(after["rooms"]["join"][room]), std::vector<std::string>{"four"});
  EXPECT_TRUE(state_members(after).empty()) << after["rooms"]["join"][room]["state"].dump();
}

TEST_F(homeserver_sync, many_long_polls_are_released_by_one_event) {
  RegisteredUser alice = server.register_user("alice", "pw");
  std::vector<RegisteredUser> readers;
  for (int i = 0; i < 24; ++i) readers.push_back(server.register_user("reader" + std::to_string(i), "pw"));
  std::string room = create_room(alice, {{"preset", "public_chat"}}, readers);
  std::vector<std::string> since;
  // Each reader's position is taken before the polls start, so the one message sent later is new
  // for all of them.
  for (const auto& r : readers) since.push_back(sync(r)["next_batch"]);

  std::vector<std::future<std::string>> polls;
  for (size_t i = 0; i < readers.size(); ++i) {
    // `i` is captured by value because the loop goes on while the task runs. The rest is captured
    // by reference, which holds because the futures in `polls` are destroyed first and wait for
    // their tasks.
    polls.push_back(std::async(std::launch::async, [&, i] {
      httplib::Client c(server.base_url_string());
      // The client waits longer than the 25 seconds of the poll, so a late answer is still
      // received instead of ending as a client timeout.
      c.set_read_timeout(60, 0);
      auto res = c.Get(("/_matrix/client/v3/sync?timeout=25000&since=" + since[i]).c_str(),
                       {{"Authorization", "Bearer " + readers[i].access_token}});
      // Problems come back as a string, so the comparison at the end tells a failed request from
      // an answer without a message.
      if (!res || res->status != 200) return std::string("failed");
      json body = json::parse(res->body);
      auto bodies = timeline_bodies(body["rooms"]["join"][room]);
      return bodies.empty() ? std::string("empty") : bodies[0];
    }));
  }
  // The polls are waiting: none has answered yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A wait of zero only looks at the state: `timeout` means the task is still running. An answer
  // that came early would be `ready` here.
  for (auto& p : polls) EXPECT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  send_text(alice, room, "wake up");
  for (auto& p : polls) EXPECT_EQ(p.get(), "wake up");
}

TEST_F(homeserver_sync, typing_notices_appear_and_expire_waking_the_long_poll) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  std::string room = create_room(alice, json::object(), {bob});
  std::string since = sync(bob)["next_batch"];
  ASSERT_EQ(
      put(rooms_path(room) + "/typing/" + encode_segment(alice.user_id), {{"typing", true}, {"timeout", 300}}, alice)
          .status,
      200);
  json typing = sync(bob, since);
  const json& eph = typing["rooms"]["join"][room]["ephemeral"]["events"];
  ASSERT_EQ(eph.size(), 1u);
  EXPECT_EQ(eph[0]["content"]["user_ids"], json::array({alice.user_id}));
  // The expiry itself is news: a long-poll wakes for it with nobody typing.
  json expired = sync(bob, typing["next_batch"], {}, 20000);
  const json& eph2 = expired["rooms"]["join"][room]["ephemeral"]["events"];
  ASSERT_EQ(eph2.size(), 1u);
  EXPECT_EQ(eph2[0]["content"]["user_ids"], json::array());
  // Alice is a member and may report her own typing, but not that of bob.
  EXPECT_EQ(put(rooms_path(room) + "/typing/" + encode_segment(bob.user_id), {{"typing", true}}, alice).status, 403);
}

TEST_F(homeserver_sync, joins_invites_and_leaves_show_in_their_sections) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  json start = sync(bob);
  std::string room = create_room(alice, {{"name", "Secret"}, {"invite", {bob.user_id}}, {"is_direct", true}});

  json invited = sync(bob, start["next_batch"]);
  ASSERT_TRUE(invited["rooms"]["invite"].contains(room));
  // Each flag stays true once a matching event was seen, so the order of the events and others
  // among them do not matter.
  bool saw_name = false, saw_invite = false;
  for (const auto& e : invited["rooms"]["invite"][room]["invite_state"]["events"]) {
    saw_name = saw_name || (e["type"] == "m.room.name" && e["content"]["name"] == "Secret");
    saw_invite = saw_invite || (e["type"] == "m.room.member" && e["state_key"] == bob.user_id &&
                                e["content"]["membership"] == "invite" && e["content"]["is_direct"] == true);
  }
  EXPECT_TRUE(saw_name && saw_invite) << invited["rooms"]["invite"].dump();

  ASSERT_EQ(post("/_matrix/client/v3/join/" + encode_segment(room), json::object(), bob).status, 200);
  // The token is newer than most of the room's history, yet the create event must come too: to bob
  // as a member the room is new.
  json joined = sync(bob, invited["next_batch"]);
  ASSERT_TRUE(joined["rooms"]["join"].contains(room));
  // A fresh join is sent like an initial sync: the create event is in the timeline or state.
  std::string all = joined["rooms"]["join"][room].dump();
  EXPECT_NE(all.find("m.room.create"), std::string::npos);

  ASSERT_EQ(post(rooms_path(room) + "/kick", {{"user_id", bob.user_id}, {"reason", "bye"}}, alice).status, 200);
  json left = sync(bob, joined["next_batch"]);
  ASSERT_TRUE(left["rooms"]["leave"].contains(room));
  // A kick is a member event with the membership "leave", and the first thing that happened in the
  // room after bob's last sync.
  EXPECT_EQ(left["rooms"]["leave"][room]["timeline"]["events"][0]["content"]["membership"], "leave");
  // The kick ended the only room bob shared with alice, so his client is told that it need not
  // follow her devices any more.
  EXPECT_TRUE(left["device_lists"]["left"].get<std::vector<std::string>>() == std::vector<std::string>{alice.user_id});
}

}  // namespace
}  // namespace hs_test

namespace hs_test {
namespace {

// The counts are kept as events come and receipts move, not worked out afresh at each sync:
// they must still follow every receipt, new event, rule change and redaction, mentions by body
// (without m.mentions, in a long body too) included.
TEST_F(homeserver_sync, unread_counts_follow_receipts_new_events_rules_and_redactions) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  std::string room = create_room(alice, {{"name", "Room"}}, {bob});
  // Syncs without a token each time, so the totals are read as they stand. A missing count turns
  // into -1 and cannot pass for a real 0.
  auto counts = [&] {
    json body = sync(bob);
    const json& n = body["rooms"]["join"][room]["unread_notifications"];
    return std::make_pair(n.value("notification_count", -1), n.value("highlight_count", -1));
  };
  // A failed ASSERT only leaves this lambda, not the test, and it needs a function that returns
  // void.
  auto receipt = [&](const std::string& type, const std::string& event_id) {
    ASSERT_EQ(post(rooms_path(room) + "/receipt/" + type + "/" + encode_segment(event_id), json::object(), bob).status,
              200);
  };
  std::vector<std::string> ids;
  // Bob is named at 0, 5, 10 and 15, which makes four highlights among 20 messages. The index in
  // `ids` equals the number of the message, and the receipts below rely on that.
  for (int i = 0; i < 20; ++i) ids.push_back(send_text(alice, room, i % 5 == 0 ? "hi bob " + std::to_string(i) : "hi"));
  // 64 KiB of words with the name at the very end, no m.mentions: a highlight.
  std::string long_body;
  while (long_body.size() < (64u << 10)) long_body += "lorem ipsum dolor ";
  // The filler ends in a space, so "bob" stands as a word of its own. This is ids[20] and the
  // fifth highlight, hence 21 and 5.
  ids.push_back(send_text(alice, room, long_body + "bob"));
  EXPECT_EQ(counts(), std::make_pair(21, 5));

  struct Step {
    const char* what;
    std::function<void()> act;
    std::pair<int, int> expected;
  };
  // The steps build on each other. The receipt on ids[7] leaves ids[8] to ids[20] unread, 13
  // messages with highlights at 10, 15 and 20. The lambdas look up `ids` only when they run, so
  // ids[21] can be named here before it exists.
  const Step steps[] = {
      {"receipt on the 8th", [&] { receipt("m.read", ids[7]); }, {13, 3}},
      {"an older private receipt changes nothing", [&] { receipt("m.read.private", ids[2]); }, {13, 3}},
      {"new events count on",
       [&] {
         // This becomes ids[21], a highlight. The id of "x" is not kept, so ids.back() stays on
         // "bob!" and the last receipt leaves "x" unread, giving 1 and 0. After the receipt on
         // ids[15], six messages in `ids` and "x" remain, which makes 7.
         ids.push_back(send_text(alice, room, "bob!"));
         send_text(alice, room, "x");
       },
       {15, 4}},
      {"bob's own events never count", [&] { send_text(bob, room, "me"); }, {15, 4}},
      {"the private receipt passes the public one", [&] { receipt("m.read.private", ids[15]); }, {7, 2}},
      // The name rule comes before the room's rule.
      {"a muted room counts only what names bob",
       [&] {
         // An empty list of actions silences the room. What is left are the two unread messages
         // that name bob, ids[20] and ids[21], so both counts become 2.
         ASSERT_EQ(
             put("/_matrix/client/v3/pushrules/global/room/" + encode_segment(room), {{"actions", json::array()}}, bob)
                 .status,
             200);
       },
       {2, 2}},
      {"unmuted, the same events count again",
       [&] {
         ASSERT_EQ(server
                       .request("DELETE", "/_matrix/client/v3/pushrules/global/room/" + encode_segment(room), nullptr,
                                bob.access_token)
                       .status,
                   200);
       },
       {7, 2}},
      {"a redacted mention no longer highlights",
       [&] {
         // The redacted event still counts as unread, so the total stays at 7. Its text is gone,
         // and only the long message at ids[20] still highlights.
         ASSERT_EQ(put(rooms_path(room) + "/redact/" + encode_segment(ids[21]) + "/r1", json::object(), alice).status,
                   200);
       },
       {7, 1}},
      {"read to the end", [&] { receipt("m.read", ids.back()); }, {1, 0}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // The counts are read after each step, so a wrong number points to the step named in the trace
    // and not just to the end result.
    s.act();
    EXPECT_EQ(counts(), s.expected);
  }
}

}  // namespace
}  // namespace hs_test
