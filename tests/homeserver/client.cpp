/*
 * Builds rooms, messages and syncs for the tests out of the fixture's get, post and put, which add
 * the user's token. Failed statuses are reported with EXPECT, because gtest's ASSERT macros cannot
 * be used in functions that return a value, so a test carries on with whatever came back.
 */
#include "client.h"

namespace hs_test {

std::string ServerTest::create_room(const RegisteredUser& creator, const json& body,
                                    const std::vector<RegisteredUser>& joiners) {
  json b = body;
  // If the body has no invite list, push_back turns the new null value into an array.
  for (const auto& j : joiners) b["invite"].push_back(j.user_id);
  HttpAnswer a = post("/_matrix/client/v3/createRoom", b, creator);
  EXPECT_EQ(a.status, 200) << a.raw.toStdString();
  std::string room_id = a.body.value("room_id", "");
  for (const auto& j : joiners) {
    HttpAnswer joined = post("/_matrix/client/v3/join/" + encode_segment(room_id), json::object(), j);
    EXPECT_EQ(joined.status, 200) << joined.raw.toStdString();
  }
  return room_id;
}

std::string ServerTest::send_text(const RegisteredUser& u, const std::string& room_id, const std::string& text,
                                  const std::string& txn) {
  // Generated ids start at txn1 and differ within a test; passing txn lets a caller repeat one.
  std::string t = txn.empty() ? "txn" + std::to_string(++txn_counter) : txn;
  HttpAnswer a = put(rooms_path(room_id) + "/send/m.room.message/" + t, {{"msgtype", "m.text"}, {"body", text}}, u);
  EXPECT_EQ(a.status, 200) << a.raw.toStdString();
  return a.body.value("event_id", "");
}

json ServerTest::sync(const RegisteredUser& u, const std::string& since, const std::string& filter, int timeout_ms) {
  std::string path = "/_matrix/client/v3/sync?timeout=" + std::to_string(timeout_ms);
  if (!since.empty()) path += "&since=" + encode_segment(since);
  if (!filter.empty()) path += "&filter=" + encode_segment(filter);
  HttpAnswer a = get(path, u);
  EXPECT_EQ(a.status, 200) << a.raw.toStdString();
  return a.body;
}

}  // namespace hs_test
