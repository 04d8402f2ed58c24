// Key distribution, device-list changes, one-time and fallback keys, interactive auth, key backup.
#include "client.h"

#include <algorithm>

namespace hs_test {
namespace {

// Adds a builder for device key uploads and a list search to the per-test server.
class homeserver_e2ee : public ServerTest {
 protected:
  // The result depends only on the user, the device and key, so two calls with the same arguments
  // give identical uploads. Another key changes both entries: the default gives "curvekey" and
  // "ed-curvekey", while "other" gives "other" and "ed-other".
  json device_keys(const RegisteredUser& u, const std::string& key = "curvekey") {
    return {{"user_id", u.user_id},
            {"device_id", u.device_id},
            {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
            {"keys", {{"curve25519:" + u.device_id, key}, {"ed25519:" + u.device_id, "ed-" + key}}},
            {"signatures", {{u.user_id, {{"ed25519:" + u.device_id, "sig"}}}}}};
  }
  // A missing list arrives here as null, which iterates as empty, so the answer is false and not
  // an error.
  static bool contains(const json& list, const std::string& user) {
    return std::find(list.begin(), list.end(), json(user)) != list.end();
  }
};

TEST_F(homeserver_e2ee, device_list_changes_reach_users_sharing_a_room) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  RegisteredUser carol = server.register_user("carol", "pw");
  std::string room = create_room(alice, json::object(), {bob});
  // Taken after the room exists and bob has joined, so the following syncs report only what the
  // steps below cause. Each step then continues from the next_batch of the one before.
  std::string since = sync(alice)["next_batch"];

  // A key upload by a room member.
  ASSERT_EQ(post("/_matrix/client/v3/keys/upload", {{"device_keys", device_keys(bob)}}, bob).status, 200);
  json s1 = sync(alice, since);
  EXPECT_TRUE(contains(s1["device_lists"]["changed"], bob.user_id)) << s1["device_lists"].dump();
  // Carol shares no room with bob and hears nothing.
  json carol_start = sync(carol);
  // Carol's range begins at carol_start, after bob's device keys went up, so it holds just this
  // one-time key upload.
  ASSERT_EQ(post("/_matrix/client/v3/keys/upload", {{"one_time_keys", {{"signed_curve25519:A", {{"key", "k"}}}}}}, bob)
                .status,
            200);
  EXPECT_TRUE(sync(carol, carol_start["next_batch"])["device_lists"]["changed"].empty());

  // A signature upload on bob's device.
  json signed_device = device_keys(bob);
  // Bob's own signature is dropped from the upload and only alice's is sent. Finding "sig" in the
  // stored copy later therefore shows that the server kept it.
  signed_device["signatures"] = {{alice.user_id, {{"ed25519:ALICEKEY", "alice-sig"}}}};
  HttpAnswer sig = post("/_matrix/client/v3/keys/signatures/upload", {{bob.user_id, {{bob.device_id, signed_device}}}},
                        alice);
  ASSERT_EQ(sig.status, 200);
  EXPECT_TRUE(sig.body["failures"].empty());
  json s2 = sync(alice, s1["next_batch"]);
  EXPECT_TRUE(contains(s2["device_lists"]["changed"], bob.user_id));
  HttpAnswer q = post("/_matrix/client/v3/keys/query", {{"device_keys", {{bob.user_id, json::array()}}}}, alice);
  // The reference points into q.body, so q has to outlive it.
  const json& stored = q.body["device_keys"][bob.user_id][bob.device_id];
  EXPECT_EQ(stored["signatures"][alice.user_id]["ed25519:ALICEKEY"], "alice-sig");
  EXPECT_EQ(stored["signatures"][bob.user_id]["ed25519:" + bob.device_id], "sig");  // merged, not replaced
  EXPECT_TRUE(stored["unsigned"].contains("device_display_name"));

  // A new member of a shared room.
  ASSERT_EQ(post(rooms_path(room) + "/invite", {{"user_id", carol.user_id}}, alice).status, 200);
  ASSERT_EQ(post("/_matrix/client/v3/join/" + encode_segment(room), json::object(), carol).status, 200);
  // Carol's join falls between s2 and s3. It must list her as changed for alice, although she has
  // uploaded no keys.
  json s3 = sync(alice, s2["next_batch"]);
  EXPECT_TRUE(contains(s3["device_lists"]["changed"], carol.user_id));

  // /keys/changes agrees with sync over the same range.
  HttpAnswer changes = get("/_matrix/client/v3/keys/changes?from=" + encode_segment(since) +
                               "&to=" + encode_segment(s3["next_batch"].get<std::string>()),
                           alice);
  EXPECT_TRUE(contains(changes.body["changed"], bob.user_id));
  EXPECT_TRUE(contains(changes.body["changed"], carol.user_id));
}

TEST_F(homeserver_e2ee, device_keys_cannot_be_swapped_for_the_same_device) {
  RegisteredUser bob = server.register_user("bob", "pw");
  ASSERT_EQ(post("/_matrix/client/v3/keys/upload", {{"device_keys", device_keys(bob)}}, bob).status, 200);
  // Repeating the identical keys is accepted, so a client may safely retry an upload.
  EXPECT_EQ(post("/_matrix/client/v3/keys/upload", {{"device_keys", device_keys(bob)}}, bob).status, 200);
  // Same user and device, but "other" changes both key values, and that is what the server must
  // refuse.
  HttpAnswer swapped = post("/_matrix/client/v3/keys/upload", {{"device_keys", device_keys(bob, "other")}}, bob);
  EXPECT_EQ(swapped.status, 400);
  EXPECT_EQ(swapped.body["errcode"], "M_INVALID_PARAM");
  // This upload is accepted and brings the count to 1. The clash is the next request, which reuses
  // the id A with key "2" in place of "1" and gets 400.
  HttpAnswer otk_clash = post("/_matrix/client/v3/keys/upload",
                              {{"one_time_keys", {{"signed_curve25519:A", {{"key", "1"}}}}}}, bob);
  EXPECT_EQ(otk_clash.body["one_time_key_counts"]["signed_curve25519"], 1);
  EXPECT_EQ(post("/_matrix/client/v3/keys/upload", {{"one_time_keys", {{"signed_curve25519:A", {{"key", "2"}}}}}}, bob)
                .status,
            400);
}

TEST_F(homeserver_e2ee, claim_takes_one_time_keys_oldest_first_then_the_fallback_key) {
  RegisteredUser alice = server.register_user("alice", "pw");
  RegisteredUser bob = server.register_user("bob", "pw");
  // B is listed before A on purpose: claims must follow upload order, not the alphabet. This
  // relies on json being ordered_json, which keeps insertion order, where the default nlohmann
  // type would sort A first.
  json upload = {{"one_time_keys", {{"signed_curve25519:B", {{"key", "b"}}}, {"signed_curve25519:A", {{"key", "a"}}}}},
                 {"fallback_keys", {{"signed_curve25519:F", {{"key", "f"}, {"fallback", true}}}}}};
  ASSERT_EQ(post("/_matrix/client/v3/keys/upload", upload, bob).status, 200);
  json start = sync(bob);
  EXPECT_EQ(start["device_one_time_keys_count"]["signed_curve25519"], 2);
  EXPECT_EQ(start["device_unused_fallback_key_types"], json::array({"signed_curve25519"}));

  json claim = {{"one_time_keys", {{bob.user_id, {{bob.device_id, "signed_curve25519"}}}}}};
  std::vector<std::string> claimed;
  // Four claims against two one-time keys and one fallback key: the first two use up B and A, the
  // third gets F, and the fourth gets F again because a fallback key is not used up.
  for (int i = 0; i < 4; ++i) {
    HttpAnswer a = post("/_matrix/client/v3/keys/claim", claim, alice);
    ASSERT_EQ(a.status, 200);
    for (const auto& [id, key] : a.body["one_time_keys"][bob.user_id][bob.device_id].items()) claimed.push_back(id);
  }
  EXPECT_EQ(claimed, (std::vector<std::string>{"signed_curve25519:B", "signed_curve25519:A", "signed_curve25519:F",
                                               "signed_curve25519:F"}));
  json after = sync(bob, start["next_batch"]);
  // The server has to send an explicit 0 here and an empty array below. A missing field would read
  // as null, which equals neither.
  EXPECT_EQ(after["device_one_time_keys_count"]["signed_curve25519"], 0);
  EXPECT_EQ(after["device_unused_fallback_key_types"], json::array());
}

TEST_F(homeserver_e2ee, deleting_a_device_walks_the_password_stage) {
  RegisteredUser alice = server.register_user("alice", "right-pw");
  RegisteredUser old_device = server.login("alice", "right-pw");
  std::string path = "/_matrix/client/v3/devices/" + old_device.device_id;

  HttpAnswer first = server.request("DELETE", path, json::object(), alice.access_token);
  ASSERT_EQ(first.status, 401);
  std::string session = first.body["session"];
  // The first DELETE only opens the session. The 401 names the password stage and has no errcode,
  // as nothing has been tried yet.
  EXPECT_EQ(first.body["flows"][0]["stages"], json::array({"m.login.password"}));
  EXPECT_FALSE(first.body.contains("errcode"));

  json auth = {{"type", "m.login.password"},
               {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
               {"password", "wrong"},
               {"session", session}};
  HttpAnswer wrong = server.request("DELETE", path, {{"auth", auth}}, alice.access_token);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body["errcode"], "M_FORBIDDEN");
  // A wrong password keeps the session alive, so the client can try again with the same id, as the
  // next request does.
  EXPECT_EQ(wrong.body["session"], session);

  auth["password"] = "right-pw";
  EXPECT_EQ(server.request("DELETE", path, {{"auth", auth}}, alice.access_token).status, 200);
  EXPECT_EQ(get("/_matrix/client/v3/account/whoami", old_device).status, 401);
  // A completed session cannot be replayed.
  HttpAnswer replay = post("/_matrix/client/v3/delete_devices", {{"devices", {alice.device_id}}, {"auth", auth}},
                           alice);
  EXPECT_EQ(replay.status, 401);
  EXPECT_NE(replay.body["session"], session);
}

// Walks the keys through first upload, identical repeat, added key and replacement; only the
// identical repeat goes through without the password.
TEST_F(homeserver_e2ee, every_cross_signing_change_needs_the_password) {
  RegisteredUser alice = server.register_user("alice", "pw");
  // The public part serves both as key id and as value, so pub "M1" gives "ed25519:M1" with the
  // value "M1".
  auto key = [&](const std::string& usage, const std::string& pub) {
    return json{{"user_id", alice.user_id}, {"usage", {usage}}, {"keys", {{"ed25519:" + pub, pub}}}};
  };
  // Takes the session from the 401 that was just received, so the password answers that request
  // and not an earlier one.
  auto auth_for = [&](const HttpAnswer& asked) {
    return json{{"type", "m.login.password"},
                {"identifier", {{"type", "m.id.user"}, {"user", alice.user_id}}},
                {"password", "pw"},
                {"session", asked.body["session"]}};
  };
  std::string path = "/_matrix/client/v3/keys/device_signing/upload";
  const json first = {{"master_key", key("master", "M1")}, {"self_signing_key", key("self_signing", "S1")}};
  // The first upload asks for the password too, and stores nothing until it is given.
  HttpAnswer asked = post(path, first, alice);
  ASSERT_EQ(asked.status, 401) << asked.raw.toStdString();
  EXPECT_EQ(asked.body["flows"], (json::array({{{"stages", {"m.login.password"}}}})));
  ASSERT_TRUE(asked.body["session"].is_string());
  // Queried between the refusal and the retry, the only moment at which a key stored too early
  // would show.
  HttpAnswer none = post("/_matrix/client/v3/keys/query", {{"device_keys", {{alice.user_id, json::array()}}}}, alice);
  EXPECT_FALSE(none.body["master_keys"].contains(alice.user_id));
  json with_auth = first;
  with_auth["auth"] = auth_for(asked);
  EXPECT_EQ(post(path, with_auth, alice).status, 200);
  EXPECT_EQ(post(path, {{"master_key", key("master", "M1")}}, alice).status, 200);              // identical: no auth
  EXPECT_EQ(post(path, {{"user_signing_key", key("user_signing", "U1")}}, alice).status, 401);  // a new key
  HttpAnswer replace = post(path, {{"master_key", key("master", "M2")}}, alice);
  ASSERT_EQ(replace.status, 401);
  // auth_for is given replace, not asked, because the session from asked was already spent on the
  // first upload.
  EXPECT_EQ(post(path, {{"master_key", key("master", "M2")}, {"auth", auth_for(replace)}}, alice).status, 200);
  HttpAnswer q = post("/_matrix/client/v3/keys/query", {{"device_keys", {{alice.user_id, json::array()}}}}, alice);
  EXPECT_EQ(q.body["master_keys"][alice.user_id]["keys"]["ed25519:M2"], "M2");
  // Only the master key was replaced, so S1 from the first upload must still be there.
  EXPECT_EQ(q.body["self_signing_keys"][alice.user_id]["keys"]["ed25519:S1"], "S1");

  // Signatures on a cross-signing key are found by its public part.
  json signed_master = key("master", "M2");
  signed_master["signatures"] = {{alice.user_id, {{"ed25519:DEV", "s"}}}};
  HttpAnswer sig = post("/_matrix/client/v3/keys/signatures/upload",
                        {{alice.user_id, {{"M2", signed_master}, {"UNKNOWN", signed_master}}}}, alice);
  EXPECT_EQ(sig.body["failures"][alice.user_id]["UNKNOWN"]["errcode"], "M_NOT_FOUND");
  EXPECT_FALSE(sig.body["failures"][alice.user_id].contains("M2"));
}

TEST_F(homeserver_e2ee, key_backup_keeps_the_better_key_and_guards_the_version) {
  RegisteredUser alice = server.register_user("alice", "pw");
  HttpAnswer v1 = post("/_matrix/client/v3/room_keys/version",
                       {{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"}, {"auth_data", {{"public_key", "p"}}}},
                       alice);
  ASSERT_EQ(v1.status, 200);
  std::string version = v1.body["version"];
  // session_data repeats the index, so the payloads differ along with the ranking fields.
  auto key = [](int index, bool verified) {
    return json{{"first_message_index", index},
                {"forwarded_count", 0},
                {"is_verified", verified},
                {"session_data", {{"i", index}}}};
  };
  // The room id is "!r:localhost" in percent-encoding. No such room is created in this test; the
  // backup is expected to take the key all the same. All puts go to this one session, so they
  // compete for a single slot.
  std::string session_path = "/_matrix/client/v3/room_keys/keys/%21r%3Alocalhost/S?version=" + version;
  HttpAnswer put1 = put(session_path, key(5, false), alice);
  EXPECT_EQ(put1.body["count"], 1);
  put(session_path, key(9, false), alice);  // worse: ignored
  EXPECT_EQ(get(session_path, alice).body["first_message_index"], 5);
  put(session_path, key(2, false), alice);  // lower index wins
  EXPECT_EQ(get(session_path, alice).body["first_message_index"], 2);
  // Verification outranks the index: 7 replaces 2 even though a lower index won just before.
  put(session_path, key(7, true), alice);  // verified beats unverified
  EXPECT_EQ(get(session_path, alice).body["first_message_index"], 7);

  HttpAnswer current = get("/_matrix/client/v3/room_keys/version", alice);
  EXPECT_EQ(current.body["version"], version);
  // Four puts reached the same session, so the count stays at 1.
  EXPECT_EQ(current.body["count"], 1);

  // Creating a second version makes the first one stale for writing.
  HttpAnswer v2 = post("/_matrix/client/v3/room_keys/version",
                       {{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"}, {"auth_data", json::object()}}, alice);
  // A verified key with index 1 would beat the stored 7 on both rules, so the 403 can only come
  // from the old version in the path. The error also names the current version, so a client can
  // tell which one to use.
  HttpAnswer stale = put(session_path, key(1, true), alice);
  EXPECT_EQ(stale.status, 403);
  EXPECT_EQ(stale.body["errcode"], "M_WRONG_ROOM_KEYS_VERSION");
  EXPECT_EQ(stale.body["current_version"], v2.body["version"]);
}

}  // namespace
}  // namespace hs_test
