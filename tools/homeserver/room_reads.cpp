// Reading rooms: state, single events, /messages, /context and member lists.
#include "filters.h"
#include "rooms.h"

namespace hs {

json client_event(const Event& e, const std::string& room_id, const std::string& viewer_user,
                  const std::string& viewer_device, bool with_room_id) {
  // Works on a copy, so the per-viewer fields added below never reach the stored event.
  json out = e.j;
  if (with_room_id) out["room_id"] = room_id;
  json& u = out["unsigned"];
  if (!u.is_object()) u = json::object();
  // Clamped at 0 so that an event stamped ahead of the server's clock does not get a negative age.
  u["age"] = std::max<int64_t>(0, now_ms() - e.j.value("origin_server_ts", int64_t{0}));
  // Only the device that sent the event gets its transaction id back, which lets it pair the event
  // with its local echo. The sender's other devices see none.
  if (!e.txn_id.empty() && e.sender() == viewer_user && e.txn_device == viewer_device) u["transaction_id"] = e.txn_id;
  return out;
}

// Takes either inline JSON, recognised by its leading brace, or the id of a stored filter. No text
// means an empty filter, which restricts nothing.
json resolve_filter(Ctx& c, const std::string& text) {
  if (text.empty()) return json::object();
  if (text[0] == '{') {
    json f = parse_json_text(text, "M_INVALID_PARAM");
    if (!f.is_object()) fail(400, "M_INVALID_PARAM", "Invalid filter JSON.");
    return f;
  }
  User& u = c.me();
  size_t idx = 0;
  try {
    idx = std::stoul(text);
  } catch (...) {
    fail(400, "M_INVALID_PARAM", "Invalid filter id.");
  }
  // Ids are positions in u.filters: with two stored, "0" and "1" resolve, "2" gives 404 and "abc"
  // gives 400.
  if (idx >= u.filters.size()) fail(404, "M_NOT_FOUND", "Filter not found.");
  return u.filters[idx];
}

namespace {

// Anything but a real boolean true counts as off, including when f is not an object. Callers can
// therefore pass unchecked client JSON.
bool flag(const json& f, const char* key) {
  return f.is_object() && f.contains(key) && f[key].is_boolean() && f[key].get<bool>();
}

}  // namespace

bool event_filter_lazy(const json& f) { return flag(f, "lazy_load_members"); }

// Missing or wrongly typed parts are skipped, not refused, and leave the RoomFilter defaults in
// place.
RoomFilter sync_filter(const json& filter) {
  RoomFilter out;
  if (!filter.is_object() || !filter.contains("room") || !filter["room"].is_object()) return out;
  const json& room = filter["room"];
  if (room.contains("include_leave") && room["include_leave"].is_boolean())
    out.include_leave = room["include_leave"].get<bool>();
  if (room.contains("timeline") && room["timeline"].is_object()) {
    const json& t = room["timeline"];
    // Limits are forced into 1 to 1000, so 0 becomes 1 and 5000 becomes 1000.
    if (t.contains("limit") && t["limit"].is_number_integer())
      out.timeline_limit = static_cast<size_t>(std::clamp<int64_t>(t["limit"].get<int64_t>(), 1, 1000));
    out.lazy_load_members = out.lazy_load_members || event_filter_lazy(t);
    out.include_redundant_members = out.include_redundant_members || flag(t, "include_redundant_members");
  }
  if (room.contains("state")) {
    // Combined with the timeline's value by "or": either section can turn lazy loading on, and
    // neither can turn it off for the other.
    out.lazy_load_members = out.lazy_load_members || event_filter_lazy(room["state"]);
    out.include_redundant_members = out.include_redundant_members || flag(room["state"], "include_redundant_members");
  }
  if (room.contains("ephemeral") && room["ephemeral"].is_object() && room["ephemeral"].contains("types") &&
      room["ephemeral"]["types"].is_array()) {
    std::set<std::string> types;
    for (const auto& t : room["ephemeral"]["types"])
      if (t.is_string()) types.insert(t.get<std::string>());
    // An array with no strings still assigns an empty set, which is not the same as leaving the
    // field at its default when no list was given.
    out.ephemeral_types = types;
  }
  return out;
}

// Reads the current room state, whatever the viewer may see; readable_members is the variant
// limited to the viewer's view. Users without a member event are skipped, and the output follows
// the set's sorted order.
json member_events_of(const Room& room, const std::set<std::string>& users, const std::string& viewer_user,
                      const std::string& viewer_device, bool with_room_id) {
  json out = json::array();
  for (const auto& user : users)
    if (const Event* ev = room.state_event("m.room.member", user))
      out.push_back(client_event(*ev, room.id, viewer_user, viewer_device, with_room_id));
  return out;
}

namespace {

// A room with no history visibility event counts as not world readable.
bool world_readable(const Room& room) {
  const Event* e = room.state_event("m.room.history_visibility");
  return e && e->j["content"].value("history_visibility", "") == "world_readable";
}

// Whether the caller may read the room at all: members and former members may; an invited or
// knocking user only when the history is world readable, as real servers do.
bool may_read(const Room& room, const std::string& user) {
  std::string m = room.membership(user);
  if (m == "join" || m == "leave" || m == "ban") return true;
  // A user with no membership at all is refused even when the room is world readable.
  return !m.empty() && world_readable(room);
}

// A room the caller may read; an unknown room is refused like one the caller is not in.
Room& visible_room(Ctx& c, const std::string& room_id) {
  Room* room = c.m.find_room(room_id);
  if (!room || !may_read(*room, c.user_id)) fail(403, "M_FORBIDDEN", "You are not a member of this room.");
  return *room;
}

// How far the caller may read: everything while joined or invited; after a leave, kick or ban
// only up to and including that event.
size_t readable_end(const Room& room, const std::string& user) {
  // The result is an exclusive bound on indexes into room.events. If the caller's leave event is
  // at index 6 of 10 events, it is 7 and events 0 to 6 can be read. Without a member event it is
  // 0, so nothing can.
  auto own = room.state.find({"m.room.member", user});
  if (own == room.state.end()) return 0;
  std::string m = room.membership(user);
  if (m == "leave" || m == "ban") return own->second + 1;
  return room.events.size();
}

using StateMap = std::map<std::pair<std::string, std::string>, size_t>;

// The room state as the caller last saw it (the current state while they are in the room).
StateMap readable_state(const Room& room, const std::string& user) {
  size_t end = readable_end(room, user);
  // Also covers a caller whose own leave is the newest event, since nothing has changed after it.
  if (end >= room.events.size()) return room.state;
  StateMap out;
  // Replays the readable events in order; a later event overwrites the index stored for the same
  // type and state key, so the last one before the bound wins.
  for (size_t i = 0; i < end; ++i)
    if (room.events[i].is_state()) out[{room.events[i].type(), room.events[i].j["state_key"].get<std::string>()}] = i;
  return out;
}

// The pointer leads into room.events and not into the map, so it stays usable after a temporary
// StateMap passed as `state` is gone.
const Event* readable_state_event(const Room& room, const StateMap& state, const std::string& type,
                                  const std::string& key) {
  auto it = state.find({type, key});
  return it == state.end() ? nullptr : &room.events[it->second];
}

// Member events of `users` as the caller may read them.
json readable_members(const Room& room, const std::set<std::string>& users, const Ctx& c) {
  // Worked out once for all users, because for a former member it means replaying the room's
  // events.
  const StateMap state = readable_state(room, c.user_id);
  json out = json::array();
  for (const auto& user : users)
    if (const Event* ev = readable_state_event(room, state, "m.room.member", user))
      out.push_back(client_event(*ev, room.id, c.user_id, c.device_id, true));
  return out;
}

// "t<index>" room timeline tokens; sync tokens stand for the end of the room.
size_t parse_room_token(const std::string& token, const Room& room) {
  if (!token.empty() && token[0] == 's') return room.events.size();
  if (token.size() < 2 || token[0] != 't') fail(400, "M_INVALID_PARAM", "Invalid pagination token.");
  try {
    size_t idx = std::stoul(token.substr(1));
    // An index past the end is pulled back to it: "t99" in a room of 40 events becomes 40.
    return std::min(idx, room.events.size());
  } catch (...) {
    fail(400, "M_INVALID_PARAM", "Invalid pagination token.");
  }
}

// A token names a gap between events: "t5" lies after events[4] and before events[5]. Reading
// backwards from it starts with event 4, reading forwards with event 5.
std::string room_token(size_t idx) { return "t" + std::to_string(idx); }

}  // namespace

void register_room_reads(Server& s) {
  s.route("GET", "/_matrix/client/v3/rooms/{roomId}/state", true, [](Ctx& c) {
    Room& room = visible_room(c, c.p("roomId"));
    json out = json::array();
    for (const auto& [key, idx] : readable_state(room, c.user_id))
      out.push_back(client_event(room.events[idx], room.id, c.user_id, c.device_id, true));
    Reply r;
    r.body = out;
    return r;
  });
  // Serves the routes with and without a state key; without one, the empty key is looked up.
  auto get_state = [](Ctx& c) {
    Room& room = visible_room(c, c.p("roomId"));
    std::string key = c.params.contains("stateKey") ? c.p("stateKey") : "";
    const Event* ev = readable_state_event(room, readable_state(room, c.user_id), c.p("type"), key);
    if (!ev) fail(404, "M_NOT_FOUND", "Event not found.");
    // An absent format parameter compares unequal, so the default reply is the bare content and
    // not the whole event.
    if (c.q("format") == "event") return Reply{200, client_event(*ev, room.id, c.user_id, c.device_id, true)};
    return Reply{200, ev->j["content"]};
  };
  s.route("GET", "/_matrix/client/v3/rooms/{roomId}/state/{type}/{stateKey}", true, get_state);
  s.route("GET", "/_matrix/client/v3/rooms/{roomId}/state/{type}", true, get_state);

  s.route("GET", "/_matrix/client/v3/rooms/{roomId}/event/{eventId}", true, [](Ctx& c) {
    Room* room = c.m.find_room(c.p("roomId"));
    auto idx = room ? room->find_event(c.p("eventId")) : std::nullopt;
    // idx can only hold a value when the room was found, so room may be dereferenced after this
    // check.
    if (!idx) fail(404, "M_NOT_FOUND", "Event not found.");
    // A known event the caller may not see is a refusal, not an absence.
    if (!may_read(*room, c.user_id) || *idx >= readable_end(*room, c.user_id))
      fail(403, "M_FORBIDDEN", "You don't have permission to access that event.");
    return Reply{200, client_event(room->events[*idx], room->id, c.user_id, c.device_id, true)};
  });

  s.route("GET", "/_matrix/client/v3/rooms/{roomId}/messages", true, [](Ctx& c) {
    Room& room = visible_room(c, c.p("roomId"));
    // Only "f" reads forwards; a missing or any other value reads backwards.
    bool backwards = c.q("dir").value_or("b") != "f";
    size_t limit = 10;
    if (auto l = c.q("limit")) {
      try {
        limit = std::clamp<long>(std::stol(*l), 1, 1000);
      } catch (...) {
        fail(400, "M_INVALID_PARAM", "Invalid limit.");
      }
    }
    std::optional<std::string> from = c.q("from");
    const size_t end = readable_end(room, c.user_id);
    // Capping at `end` keeps a former member from starting beyond what they may read, whatever the
    // token says. With 50 events and a readable end of 20, a backward read without `from` starts
    // at 20 and returns event 19 first.
    size_t pos = std::min(from ? parse_room_token(*from, room) : (backwards ? room.events.size() : 0), end);
    // Lazy member loading is the only part of the filter that this handler applies.
    bool lazy = event_filter_lazy(resolve_filter(c, c.q("filter").value_or("")));
    json chunk = json::array();
    std::set<std::string> senders;
    json out = {{"start", room_token(pos)}};
    if (backwards) {
      size_t i = pos;
      // Newest first. From position 20 with limit 10 it returns events 19 down to 10 and leaves i
      // at 10, so the next page starts at "t10" with event 9.
      while (i > 0 && chunk.size() < limit) {
        --i;
        chunk.push_back(client_event(room.events[i], room.id, c.user_id, c.device_id, true));
        senders.insert(room.events[i].sender());
      }
      // No end token once event 0 has been returned, which tells the client there is nothing
      // further back.
      if (i > 0) out["end"] = room_token(i);
    } else {
      size_t i = pos;
      while (i < end && chunk.size() < limit) {
        chunk.push_back(client_event(room.events[i], room.id, c.user_id, c.device_id, true));
        senders.insert(room.events[i].sender());
        ++i;
      }
      // Left out when the caller has reached the end of what they may read, even if the room goes
      // on after that.
      if (i < end) out["end"] = room_token(i);
    }
    out["chunk"] = chunk;
    // Covers just the senders in this chunk, each once because they were gathered in a set.
    if (lazy) out["state"] = readable_members(room, senders, c);
    return Reply{200, out};
  });

  s.route("GET", "/_matrix/client/v3/rooms/{roomId}/context/{eventId}", true, [](Ctx& c) {
    Room* found = c.m.find_room(c.p("roomId"));
    auto idx = found ? found->find_event(c.p("eventId")) : std::nullopt;
    if (!idx) fail(404, "M_NOT_FOUND", "Event not found.");
    Room& room = *found;
    // Used twice: to refuse a target event beyond the caller's view, and to stop the events_after
    // loop at the same bound.
    const size_t end = readable_end(room, c.user_id);
    if (!may_read(room, c.user_id) || *idx >= end)
      fail(403, "M_FORBIDDEN", "You don't have permission to access that event.");
    size_t limit = 10;
    if (auto l = c.q("limit")) {
      try {
        // Unlike /messages, 0 is allowed here and returns the event without neighbours.
        limit = std::clamp<long>(std::stol(*l), 0, 1000);
      } catch (...) {
        fail(400, "M_INVALID_PARAM", "Invalid limit.");
      }
    }
    // An odd limit gives the extra event to the later side: 5 becomes 2 before and 3 after. If one
    // side runs short, the other is not extended.
    size_t before_n = limit / 2, after_n = limit - before_n;
    std::set<std::string> senders{room.events[*idx].sender()};
    json before = json::array(), after = json::array();
    size_t first = *idx;
    // Walks away from the event, so events_before is newest first, and `first` ends as the index
    // of the oldest event included.
    while (first > 0 && before.size() < before_n) {
      --first;
      before.push_back(client_event(room.events[first], room.id, c.user_id, c.device_id, true));
      senders.insert(room.events[first].sender());
    }
    // One past the newest event included. With the target at 20, limit 10 and enough events on
    // both sides, first is 15 and last is 26. Paging backwards from "t15" goes on with event 14
    // and forwards from "t26" with event 26, without gap or overlap.
    size_t last = *idx + 1;
    while (last < end && after.size() < after_n) {
      after.push_back(client_event(room.events[last], room.id, c.user_id, c.device_id, true));
      senders.insert(room.events[last].sender());
      ++last;
    }
    return Reply{200,
                 {{"event", client_event(room.events[*idx], room.id, c.user_id, c.device_id, true)},
                  {"events_before", before},
                  {"events_after", after},
                  {"start", room_token(first)},
                  {"end", room_token(last)},
                  {"state", readable_members(room, senders, c)}}};
  });

  s.route("GET", "/_matrix/client/v3/rooms/{roomId}/members", true, [](Ctx& c) {
    Room& room = visible_room(c, c.p("roomId"));
    auto only = c.q("membership");
    auto not_m = c.q("not_membership");
    const StateMap state = readable_state(room, c.user_id);
    json chunk = json::array();
    // member_order sets the order of the listing, while the membership comes from the caller's
    // view of the state. Someone who first appeared after the caller left has no entry there and
    // is skipped.
    for (const auto& user : room.member_order) {
      const Event* ev = readable_state_event(room, state, "m.room.member", user);
      if (!ev) continue;
      std::string m = ev->j["content"].value("membership", "");
      // When both filters are given, a member has to pass both.
      if ((only && m != *only) || (not_m && m == *not_m)) continue;
      chunk.push_back(client_event(*ev, room.id, c.user_id, c.device_id, true));
    }
    return Reply{200, {{"chunk", chunk}}};
  });

  s.route("GET", "/_matrix/client/v3/rooms/{roomId}/joined_members", true, [](Ctx& c) {
    Room& room = visible_room(c, c.p("roomId"));
    // A former member gets those who were joined when they left, not those joined now, and is not
    // listed themselves because their own leave is part of that state.
    const StateMap state = readable_state(room, c.user_id);
    json joined = json::object();
    for (const auto& user : room.member_order) {
      const Event* ev = readable_state_event(room, state, "m.room.member", user);
      if (!ev || ev->j["content"].value("membership", "") != "join") continue;
      const json& content = ev->j["content"];
      json entry = json::object();
      // The reply spells the key display_name, while the event content has displayname. Absent
      // fields are left out instead of being sent as null.
      if (content.contains("displayname")) entry["display_name"] = content["displayname"];
      if (content.contains("avatar_url")) entry["avatar_url"] = content["avatar_url"];
      joined[user] = entry;
    }
    return Reply{200, {{"joined", joined}}};
  });
}

}  // namespace hs
