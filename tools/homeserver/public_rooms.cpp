// The public room directory: /publicRooms and publishing a room with /directory/list/room.
#include <algorithm>
#include <cctype>

#include "rooms.h"

namespace hs {

namespace {

// Folds one byte at a time, so a multi-byte UTF-8 letter is not folded as a whole. The cast to
// unsigned char is needed because std::tolower is undefined for negative values, which such bytes
// can be where char is signed.
std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Reads from the room's current state event of this type with an empty state key. A missing event,
// content that is not an object, and a missing or non-string member all give "", so callers cannot
// tell these apart from an empty string.
std::string state_string(const Room& room, const char* type, const char* key) {
  const Event* e = room.state_event(type);
  if (!e || !e->j["content"].is_object()) return "";
  auto it = e->j["content"].find(key);
  return it != e->j["content"].end() && it->is_string() ? it->get<std::string>() : "";
}

// One PublishedRoomsChunk: the required members always, the optional ones when the room has them.
json chunk_entry(const Room& room) {
  json out = json::object();
  out["room_id"] = room.id;
  out["num_joined_members"] = room.members_with("join").size();
  // A room without the state event gives "" here and so reports false; the same holds for guest
  // access below.
  out["world_readable"] = state_string(room, "m.room.history_visibility", "history_visibility") == "world_readable";
  out["guest_can_join"] = state_string(room, "m.room.guest_access", "guest_access") == "can_join";
  for (auto [member, type, key] :
       {std::tuple{"name", "m.room.name", "name"}, std::tuple{"topic", "m.room.topic", "topic"},
        std::tuple{"canonical_alias", "m.room.canonical_alias", "alias"},
        std::tuple{"avatar_url", "m.room.avatar", "url"}, std::tuple{"join_rule", "m.room.join_rules", "join_rule"},
        std::tuple{"room_type", "m.room.create", "type"}}) {
    std::string value = state_string(room, type, key);
    // An empty value counts as absent: a room whose name was set to "" has no name member in its
    // entry.
    if (!value.empty()) out[member] = value;
  }
  return out;
}

// The term matches as a case-insensitive substring of the name, topic or canonical alias, or as
// the exact, case-sensitive room id. Part of a room id finds nothing.
bool matches(const Room& room, const std::string& term) {
  if (term.empty()) return true;
  std::string needle = lower(term);
  if (room.id == term) return true;
  for (auto [type, key] : {std::pair{"m.room.name", "name"}, std::pair{"m.room.topic", "topic"},
                           std::pair{"m.room.canonical_alias", "alias"}})
    if (lower(state_string(room, type, key)).find(needle) != std::string::npos) return true;
  return false;
}

// Pagination tokens are "p<offset>" into the ordered list.
size_t parse_since(const std::optional<std::string>& since) {
  // No token or an empty one means the first page.
  if (!since || since->empty()) return 0;
  if ((*since)[0] != 'p') fail(400, "M_INVALID_PARAM", "Invalid since token.");
  try {
    size_t used = 0;
    long long n = std::stoll(since->substr(1), &used);
    // stoll stops at the first character it cannot use, so the count of characters read must cover
    // all that follows the "p": "p5x" reads one of two and is refused, as is "p-1".
    if (n < 0 || used != since->size() - 1) fail(400, "M_INVALID_PARAM", "Invalid since token.");
    return static_cast<size_t>(n);
  } catch (const std::logic_error&) {
    // Reached when there are no digits, as in "p", or the number overflows; both exceptions stoll
    // throws derive from std::logic_error.
    fail(400, "M_INVALID_PARAM", "Invalid since token.");
  }
}

Reply directory_page(Model& m, std::optional<int64_t> limit, const std::optional<std::string>& since,
                     const std::string& term) {
  if (limit && *limit < 0) fail(400, "M_INVALID_PARAM", "limit must not be negative.");
  // These point into the model's room map, so no room may be erased while the page is built.
  std::vector<const Room*> listed;
  for (const auto& [id, room] : m.rooms)
    if (room.published && matches(room, term)) listed.push_back(&room);
  // Largest rooms first, as real directories list them; the id keeps the order stable.
  std::stable_sort(listed.begin(), listed.end(), [](const Room* a, const Room* b) {
    return a->members_with("join").size() > b->members_with("join").size();
  });
  // An offset past the end is clamped to the list size, which gives an empty page and keeps the
  // subtractions below from wrapping around.
  size_t from = std::min(parse_since(since), listed.size());
  size_t count = limit ? std::min(static_cast<size_t>(*limit), listed.size() - from) : listed.size() - from;
  json chunk = json::array();
  for (size_t i = from; i < from + count; ++i) chunk.push_back(chunk_entry(*listed[i]));
  json out = json::object();
  out["chunk"] = std::move(chunk);
  // With 45 rooms, limit 20 and since "p20", the page holds indices 20 to 39, next_batch is "p40"
  // and prev_batch is "p0". From "p40" five rooms remain and next_batch is left out.
  if (from + count < listed.size()) out["next_batch"] = "p" + std::to_string(from + count);
  if (from > 0) {
    // Steps back no further than the start: from offset 10 with limit 20 it gives "p0". Without a
    // limit it goes straight to "p0".
    size_t back = limit ? std::min(from, static_cast<size_t>(*limit)) : from;
    out["prev_batch"] = "p" + std::to_string(from - back);
  }
  // Counts every published room that matches the term, not just those on this page.
  out["total_room_count_estimate"] = listed.size();
  return Reply{200, out};
}

}  // namespace

void register_public_rooms(Server& s) {
  s.route("GET", "/_matrix/client/v3/publicRooms", false, [](Ctx& c) {
    std::optional<int64_t> limit;
    if (auto l = c.q("limit")) {
      try {
        size_t used = 0;
        limit = std::stoll(*l, &used);
        // Refuses trailing characters, as in "10abc". A negative number passes here and is refused
        // in directory_page.
        if (used != l->size()) fail(400, "M_INVALID_PARAM", "Invalid limit.");
      } catch (const std::logic_error&) {
        fail(400, "M_INVALID_PARAM", "Invalid limit.");
      }
    }
    return directory_page(c.m, limit, c.q("since"), "");
  });
  s.route("POST", "/_matrix/client/v3/publicRooms", true, [](Ctx& c) {
    json body = c.body();
    std::optional<int64_t> limit;
    // A member that is present but null fails the type check and is refused, not treated as
    // absent.
    if (body.contains("limit")) {
      if (!body["limit"].is_number_integer()) fail(400, "M_BAD_JSON", "limit must be an integer.");
      limit = body["limit"].get<int64_t>();
    }
    std::optional<std::string> since;
    if (body.contains("since")) {
      if (!body["since"].is_string()) fail(400, "M_BAD_JSON", "since must be a string.");
      since = body["since"].get<std::string>();
    }
    // Stays empty without a filter or search term, which makes matches accept every published
    // room.
    std::string term;
    if (body.contains("filter")) {
      const json& filter = body["filter"];
      if (!filter.is_object()) fail(400, "M_BAD_JSON", "filter must be an object.");
      if (filter.contains("generic_search_term")) {
        if (!filter["generic_search_term"].is_string())
          fail(400, "M_BAD_JSON", "generic_search_term must be a string.");
        term = filter["generic_search_term"].get<std::string>();
      }
    }
    return directory_page(c.m, limit, since, term);
  });

  s.route("GET", "/_matrix/client/v3/directory/list/room/{roomId}", false, [](Ctx& c) {
    Room* room = c.m.find_room(c.p("roomId"));
    if (!room) fail(404, "M_NOT_FOUND", "Unknown room");
    return Reply{200, {{"visibility", room->published ? "public" : "private"}}};
  });
  s.route("PUT", "/_matrix/client/v3/directory/list/room/{roomId}", true, [](Ctx& c) {
    json body = c.body();
    Room* room = c.m.find_room(c.p("roomId"));
    if (!room) fail(400, "M_UNKNOWN", "Unknown room");
    // A body without visibility publishes the room.
    std::string visibility = body.value("visibility", "public");
    if (visibility != "public" && visibility != "private") fail(400, "M_INVALID_PARAM", "Invalid visibility.");
    // Who may name the room may list it.
    if (room->membership(c.user_id) != "join" ||
        room->user_level(c.user_id) < room->required_level("m.room.canonical_alias", true))
      fail(403, "M_FORBIDDEN", "This user is not permitted to edit the room directory.");
    // Only the flag changes: no event is appended and the stream position does not move. Later
    // directory pages pick it up because they filter on it.
    room->published = visibility == "public";
    return Reply{};
  });
}

}  // namespace hs
