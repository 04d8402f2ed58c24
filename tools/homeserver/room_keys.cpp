// Server-side key backup: versions and the keys stored under each.
#include "server.h"

namespace hs {

namespace {

// Searches from the highest number down and skips deleted versions. With 1 and 2 stored and 2
// deleted, version 1 is current again.
std::optional<int> current_version(const User& u) {
  for (auto it = u.backups.rbegin(); it != u.backups.rend(); ++it)
    if (!it->second.deleted) return it->first;
  return std::nullopt;
}

json version_json(int v, const Backup& b) {
  return {{"algorithm", b.algorithm},
          {"auth_data", b.auth_data},
          {"version", std::to_string(v)},
          {"count", b.count()},
          {"etag", std::to_string(b.etag)}};
}

// Text that is not a number, or too large for an int, gets the same 404 as an unknown or deleted
// version. The lines after each fail call count on it not returning. The result refers to the
// entry inside u.backups, so changes through it are stored directly.
Backup& backup_or_404(User& u, const std::string& version) {
  int v = 0;
  try {
    v = std::stoi(version);
  } catch (...) {
    fail(404, "M_NOT_FOUND", "Unknown backup version.");
  }
  auto it = u.backups.find(v);
  if (it == u.backups.end() || it->second.deleted) fail(404, "M_NOT_FOUND", "Unknown backup version.");
  return it->second;
}

// The stored key survives unless the new one is better: verified beats unverified, then a lower first
// message index, then fewer forwards.
bool better(const json& candidate, const json& existing) {
  // Absent fields count as unverified, index 0 and no forwards. For example, with equal
  // verification, a candidate at index 3 with 5 forwards beats an existing key at index 7 with
  // none, because forwards are compared only when the indexes are equal.
  bool cv = candidate.value("is_verified", false), ev = existing.value("is_verified", false);
  if (cv != ev) return cv;
  int64_t ci = candidate.value("first_message_index", int64_t{0}),
          ei = existing.value("first_message_index", int64_t{0});
  if (ci != ei) return ci < ei;
  // The comparison is strict, so a full tie keeps the stored key and uploading the same key again
  // changes nothing.
  return candidate.value("forwarded_count", int64_t{0}) < existing.value("forwarded_count", int64_t{0});
}

// Key uploads go through here, as they may only touch the current version. An unknown or deleted
// version fails first with 404; a live but older one gets 403 along with the current number. With
// 1 and 2 both live, writing to 1 reports current_version "2".
Backup& writable(Ctx& c) {
  User& u = c.me();
  std::string v = c.q("version").value_or("");
  Backup& b = backup_or_404(u, v);
  auto current = current_version(u);
  if (!current || std::to_string(*current) != v)
    fail(403, "M_WRONG_ROOM_KEYS_VERSION", "Wrong backup version.",
         {{"current_version", current ? std::to_string(*current) : ""}});
  return b;
}

void put_session(Backup& b, const std::string& room, const std::string& session, const json& data) {
  // Checked before b.keys[room], which would otherwise create an entry for the room even when the
  // data is refused.
  if (!data.is_object() || !data.contains("session_data")) fail(400, "M_BAD_JSON", "Missing session_data.");
  auto& sessions = b.keys[room];
  auto it = sessions.find(session);
  if (it == sessions.end() || better(data, it->second)) {
    sessions[session] = data;
    // Moves only when a key is really stored, so an upload that loses to the existing key leaves
    // the etag as it was.
    ++b.etag;
  }
}

void put_room(Backup& b, const std::string& room, const json& body) {
  // Kept in a named variable because items() refers to the object it is called on; a temporary
  // would be gone while the loop still ran.
  const json field_sessions = body.value("sessions", json::object());
  for (const auto& [session, data] : field_sessions.items()) put_session(b, room, session, data);
}

json sessions_json(const std::map<std::string, json>& sessions) {
  json out = json::object();
  for (const auto& [id, data] : sessions) out[id] = data;
  return out;
}

}  // namespace

void register_room_keys(Server& s) {
  s.route("POST", "/_matrix/client/v3/room_keys/version", true, [](Ctx& c) {
    json body = c.body();
    if (!body.contains("algorithm") || !body.contains("auth_data"))
      fail(400, "M_MISSING_PARAM", "Missing algorithm or auth_data.");
    User& u = c.me();
    // Deleted versions stay in the map and count here, so a number is not handed out twice: after
    // 1 and a deleted 2, the next is 3.
    int v = u.backups.empty() ? 1 : u.backups.rbegin()->first + 1;
    u.backups[v] = Backup{body["algorithm"].get<std::string>(), body["auth_data"], 0, false, {}};
    return Reply{200, {{"version", std::to_string(v)}}};
  });
  s.route("GET", "/_matrix/client/v3/room_keys/version", true, [](Ctx& c) {
    User& u = c.me();
    auto v = current_version(u);
    if (!v) fail(404, "M_NOT_FOUND", "No current backup version.");
    return Reply{200, version_json(*v, u.backups[*v])};
  });
  s.route("GET", "/_matrix/client/v3/room_keys/version/{version}", true, [](Ctx& c) {
    Backup& b = backup_or_404(c.me(), c.p("version"));
    // stoi cannot throw at this point, since backup_or_404 has already parsed the same text.
    return Reply{200, version_json(std::stoi(c.p("version")), b)};
  });
  s.route("PUT", "/_matrix/client/v3/room_keys/version/{version}", true, [](Ctx& c) {
    json body = c.body();
    Backup& b = backup_or_404(c.me(), c.p("version"));
    // Compared as JSON against a string, so a numeric 2 in the body does not equal "2" in the path
    // and is refused.
    if (body.contains("version") && body["version"] != c.p("version"))
      fail(400, "M_INVALID_PARAM", "Version in body does not match the path.");
    if (body.contains("algorithm") && body["algorithm"] != b.algorithm)
      fail(400, "M_INVALID_PARAM", "The algorithm cannot change.");
    // Only auth_data can change. The stored keys are untouched, so the etag stays as it is.
    if (body.contains("auth_data")) b.auth_data = body["auth_data"];
    return Reply{};
  });
  s.route("DELETE", "/_matrix/client/v3/room_keys/version/{version}", true, [](Ctx& c) {
    // Marks the version instead of erasing it, which keeps its number taken. current_version then
    // falls back to the next lower live version, if there is one.
    backup_or_404(c.me(), c.p("version")).deleted = true;
    return Reply{};
  });

  // Keys: the whole backup, one room, or one session.
  s.route("PUT", "/_matrix/client/v3/room_keys/keys", true, [](Ctx& c) {
    json body = c.body();
    Backup& b = writable(c);
    const json field_rooms = body.value("rooms", json::object());
    for (const auto& [room, data] : field_rooms.items()) put_room(b, room, data);
    return Reply{200, {{"count", b.count()}, {"etag", std::to_string(b.etag)}}};
  });
  s.route("PUT", "/_matrix/client/v3/room_keys/keys/{roomId}", true, [](Ctx& c) {
    json body = c.body();
    Backup& b = writable(c);
    put_room(b, c.p("roomId"), body);
    return Reply{200, {{"count", b.count()}, {"etag", std::to_string(b.etag)}}};
  });
  s.route("PUT", "/_matrix/client/v3/room_keys/keys/{roomId}/{sessionId}", true, [](Ctx& c) {
    json body = c.body();
    Backup& b = writable(c);
    put_session(b, c.p("roomId"), c.p("sessionId"), body);
    return Reply{200, {{"count", b.count()}, {"etag", std::to_string(b.etag)}}};
  });
  s.route("GET", "/_matrix/client/v3/room_keys/keys", true, [](Ctx& c) {
    Backup& b = backup_or_404(c.me(), c.q("version").value_or(""));
    json rooms = json::object();
    // Deleting single sessions can leave a room with an empty map; such rooms are left out of the
    // reply.
    for (const auto& [room, sessions] : b.keys)
      if (!sessions.empty()) rooms[room] = {{"sessions", sessions_json(sessions)}};
    return Reply{200, {{"rooms", rooms}}};
  });
  s.route("GET", "/_matrix/client/v3/room_keys/keys/{roomId}", true, [](Ctx& c) {
    Backup& b = backup_or_404(c.me(), c.q("version").value_or(""));
    auto it = b.keys.find(c.p("roomId"));
    // A room without keys gives an empty sessions object, whereas asking for one missing session
    // gives 404.
    return Reply{200, {{"sessions", it == b.keys.end() ? json::object() : sessions_json(it->second)}}};
  });
  s.route("GET", "/_matrix/client/v3/room_keys/keys/{roomId}/{sessionId}", true, [](Ctx& c) {
    Backup& b = backup_or_404(c.me(), c.q("version").value_or(""));
    auto it = b.keys.find(c.p("roomId"));
    if (it == b.keys.end() || !it->second.contains(c.p("sessionId"))) fail(404, "M_NOT_FOUND", "No such key.");
    return Reply{200, it->second.at(c.p("sessionId"))};
  });
  // Serves all three DELETE routes; the path parameters present decide whether everything, one
  // room or one session goes. It uses backup_or_404 rather than writable, so keys can also be
  // deleted from an older live version.
  auto del = [](Ctx& c) {
    Backup& b = backup_or_404(c.me(), c.q("version").value_or(""));
    if (!c.params.contains("roomId")) {
      b.keys.clear();
    } else if (!c.params.contains("sessionId")) {
      b.keys.erase(c.p("roomId"));
    } else if (auto it = b.keys.find(c.p("roomId")); it != b.keys.end()) {
      it->second.erase(c.p("sessionId"));
    }
    // Raised even when there was nothing to remove, unlike in put_session.
    ++b.etag;
    return Reply{200, {{"count", b.count()}, {"etag", std::to_string(b.etag)}}};
  };
  s.route("DELETE", "/_matrix/client/v3/room_keys/keys", true, del);
  s.route("DELETE", "/_matrix/client/v3/room_keys/keys/{roomId}", true, del);
  s.route("DELETE", "/_matrix/client/v3/room_keys/keys/{roomId}/{sessionId}", true, del);
}

}  // namespace hs
