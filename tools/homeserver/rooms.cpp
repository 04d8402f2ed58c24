// Room creation, membership, sending, state, redaction, receipts, typing and aliases.
#include "rooms.h"

namespace hs {

namespace {

// The local part "tea" on server "localhost" becomes "#tea:localhost", the form used as the key in
// m.aliases.
std::string full_alias(const Model& m, const std::string& local) { return "#" + local + ":" + m.server_name; }

// A level equal to the needed one passes. fail never returns, so the code after a call runs only
// when the user has enough power.
void check_level(const Room& room, const std::string& user, int needed) {
  if (room.user_level(user) < needed) fail(403, "M_FORBIDDEN", "Insufficient power level.");
}

// Only a leading '#' triggers the alias lookup. Any other text, an empty string included, comes
// back unchanged and may name no room, so the caller still has to look the result up.
std::string resolve_room(Model& m, const std::string& id_or_alias) {
  if (!id_or_alias.empty() && id_or_alias[0] == '#') {
    auto it = m.aliases.find(id_or_alias);
    if (it == m.aliases.end()) fail(404, "M_NOT_FOUND", "Room alias not found.");
    return it->second;
  }
  return id_or_alias;
}

// Applies a redaction to the target event, keeping only the content the event type allows.
void apply_redaction(Room& room, const std::string& target_id, const json& redaction_event) {
  auto idx = room.find_event(target_id);
  if (!idx) return;
  // This refers to the stored event, so the edits below change what later reads of the room's
  // history return.
  json& target = room.events[*idx].j;
  target["content"] = redact_content(target["type"].get<std::string>(), target["content"]);
  json because = redaction_event;
  // The redaction event is nested inside the target's own unsigned block, so its copy goes in
  // without one.
  because.erase("unsigned");
  target["unsigned"]["redacted_because"] = because;
  // Counts only redactions that reached an event; the early return above leaves the counter alone.
  ++room.redactions;
}

// Two levels are checked: the one for sending an m.room.redaction event, and the "redact" action
// level when the target is someone else's event. Only then is the redaction appended and the
// target stripped, so a refused request changes nothing in the room.
std::string redact(Ctx& c, Room& room, const std::string& target_id, json content, const std::string& txn_id) {
  auto idx = room.find_event(target_id);
  if (!idx) fail(404, "M_NOT_FOUND", "Event not found.");
  const std::string target_sender = room.events[*idx].sender();
  check_level(room, c.user_id, room.required_level("m.room.redaction", false));
  if (target_sender != c.user_id) check_level(room, c.user_id, room.action_level("redact"));
  // Overwrites whatever target the client put in the content, so that the content and the
  // top-level field below name the same event.
  content["redacts"] = target_id;
  json ev = json::object();
  ev["event_id"] = c.m.new_event_id();
  ev["type"] = "m.room.redaction";
  ev["sender"] = c.user_id;
  ev["origin_server_ts"] = now_ms();
  ev["content"] = content;
  ev["redacts"] = target_id;  // older room versions read it here
  Event& e = c.m.append(room, ev, txn_id, c.device_id);
  json redaction = e.j;
  std::string id = e.id();
  apply_redaction(room, target_id, redaction);
  return id;
}

// Keeps one receipt per user and type; a later call replaces the earlier one. The bump gives each
// update a new stream position, even when the event id is unchanged.
void set_receipt(Model& m, Room& room, const std::string& user, const std::string& type, const std::string& event_id,
                 const std::string& thread_id) {
  if (!room.find_event(event_id)) fail(404, "M_NOT_FOUND", "Event not found.");
  room.receipts[user][type] = Receipt{event_id, now_ms(), m.bump(), thread_id};
}

// The marker is kept as the user's account data for the room, not as a receipt. It is stored
// without checking the event id, so callers must first make sure that the event exists.
void set_fully_read(Model& m, User& u, const std::string& room_id, const std::string& event_id) {
  u.room_account_data[room_id]["m.fully_read"] = AccountData{{{"event_id", event_id}}, m.bump()};
}

}  // namespace

// Tests existence only. The alias removal route, which calls it, checks membership and level
// itself.
Room& room_or_404(Model& m, const std::string& room_id) {
  Room* r = m.find_room(room_id);
  if (!r) fail(404, "M_NOT_FOUND", "Room not found.");
  return *r;
}

Room& joined_room(Ctx& c, const std::string& room_id) {
  // Real servers cannot tell a room they do not know from one the user is not in: both are 403.
  Room* r = c.m.find_room(room_id);
  if (!r) fail(403, "M_FORBIDDEN", "Unknown room.");
  // Only a current "join" passes; an invite or a pending knock is refused like any other
  // membership.
  if (r->membership(c.user_id) != "join") fail(403, "M_FORBIDDEN", "You are not joined to this room.");
  return *r;
}

// Profile fields go only into joins and invites. Other memberships, such as "knock", get the
// membership alone, and so does a target with no user record. Empty profile fields are left out
// rather than sent as empty strings.
json member_content(Model& m, const std::string& target, const std::string& membership) {
  json content = {{"membership", membership}};
  if (membership == "join" || membership == "invite") {
    if (User* u = m.find_user(target)) {
      if (!u->display_name.empty()) content["displayname"] = u->display_name;
      if (!u->avatar_url.empty()) content["avatar_url"] = u->avatar_url;
    }
  }
  return content;
}

// Joining twice succeeds without a second event. A ban is tested before the rules, so it also
// holds in a public room. After that, either an invite or the public rule is enough: in a room
// with rule "invite", an invited user gets in and one who has left gets a 403.
void do_join(Model& m, Room& room, const std::string& user) {
  std::string current = room.membership(user);
  if (current == "join") return;
  if (current == "ban") fail(403, "M_FORBIDDEN", "You are banned from this room.");
  const Event* rules = room.state_event("m.room.join_rules");
  // A room without a join rules event, or whose event has no join_rule, counts as not public.
  bool is_public = rules && rules->j["content"].value("join_rule", "") == "public";
  if (current != "invite" && !is_public) fail(403, "M_FORBIDDEN", "You are not invited to this room.");
  m.send(room, user, "m.room.member", member_content(m, user, "join"), user);
}

// The sender must be joined and reach the "invite" level before anything about the target is
// looked at. A target who is already invited is not refused: a new invite event is sent.
void do_invite(Model& m, Room& room, const std::string& sender, const std::string& target, bool is_direct) {
  if (room.membership(sender) != "join") fail(403, "M_FORBIDDEN", "You are not joined to this room.");
  check_level(room, sender, room.action_level("invite"));
  if (!m.find_user(target)) fail(404, "M_NOT_FOUND", "Unknown user.");
  std::string current = room.membership(target);
  if (current == "join") fail(403, "M_FORBIDDEN", "User is already in the room.");
  if (current == "ban") fail(403, "M_FORBIDDEN", "User is banned from the room.");
  json content = member_content(m, target, "invite");
  // The flag is written only when true; an ordinary invite carries no is_direct key.
  if (is_direct) content["is_direct"] = true;
  m.send(room, sender, "m.room.member", content, target);
}

// Also serves to turn down an invite or withdraw a knock. Leaving again is a silent success, while
// a banned user is refused, so nobody can swap a ban for a plain leave.
void do_leave(Model& m, Room& room, const std::string& user) {
  std::string current = room.membership(user);
  if (current == "leave") return;
  if (current != "join" && current != "invite" && current != "knock")
    fail(403, "M_FORBIDDEN", "You are not a member of this room.");
  m.send(room, user, "m.room.member", json{{"membership", "leave"}}, user);
}

// The version, alias, preset and invited users are checked before the room is added to the model.
// The events then follow in a fixed order: create, creator's join, power levels, alias, preset
// rules, the client's initial state, name, topic and invites. Later steps rely on earlier ones, so
// keep that order.
std::string create_room(Model& m, const std::string& creator, const json& body) {
  std::string version = body.value("room_version", "10");
  int vnum = 0;
  try {
    vnum = std::stoi(version);
  } catch (...) {
  }
  // stoi stops at the first non-digit, so "10abc" would give 10 and "07" would give 7; comparing
  // with the text form rejects both. Text that is not a number leaves vnum at 0 and fails the
  // range test.
  if (vnum < 1 || vnum > 12 || std::to_string(vnum) != version)
    fail(400, "M_UNSUPPORTED_ROOM_VERSION", "Unsupported room version.");
  std::string alias;
  if (body.contains("room_alias_name")) {
    alias = full_alias(m, body["room_alias_name"].get<std::string>());
    if (m.aliases.contains(alias)) fail(400, "M_ROOM_IN_USE", "Room alias already taken.");
  }
  // An explicit preset wins over the visibility, which otherwise picks the default. Visibility
  // "public" with preset "private_chat" gives a room that is published but can be joined by invite
  // only.
  std::string preset = body.value("preset",
                                  body.value("visibility", "private") == "public" ? "public_chat" : "private_chat");
  if (preset != "public_chat" && preset != "private_chat" && preset != "trusted_private_chat")
    fail(400, "M_INVALID_PARAM", "Unknown preset.");
  std::vector<std::string> invites;
  for (const auto& i : body.value("invite", json::array())) invites.push_back(i.get<std::string>());
  // Every invited user is looked up now, so an unknown one stops the request before a room exists.
  for (const auto& i : invites)
    if (!m.find_user(i)) fail(404, "M_NOT_FOUND", "Unknown user " + i);

  json create_content = body.value("creation_content", json::object());
  if (!create_content.is_object()) fail(400, "M_BAD_JSON", "creation_content must be an object.");
  // Set after the client's creation_content is taken over, so a room_version given in there cannot
  // differ from the validated one.
  create_content["room_version"] = version;
  // Room versions before 11 name the creator in the content; from 11 on the create event's sender
  // tells it.
  if (vnum < 11) create_content["creator"] = creator;
  if (vnum < 12) create_content.erase("additional_creators");
  json create = json::object();
  create["event_id"] = m.new_event_id();
  create["type"] = "m.room.create";
  create["sender"] = creator;
  create["origin_server_ts"] = now_ms();
  create["content"] = create_content;
  create["state_key"] = "";

  std::string room_id;
  if (vnum == 12) {
    // The create event's id names the room; both come from a hash of the event itself.
    json hashed = create;
    // The id set above is only a placeholder here and must stay out of the hash. The event and the
    // room then share one hash and differ in the first character, '$' or '!'; this form of room id
    // has no server name.
    hashed.erase("event_id");
    std::string hash = base64url_unpadded(sha256(hashed.dump()));
    create["event_id"] = "$" + hash;
    room_id = "!" + hash;
  } else {
    // Draws again while the id is taken, because indexing m.rooms with an existing id would return
    // that room instead of a new one.
    do room_id = "!" + random_letters(18) + ":" + m.server_name;
    while (m.rooms.contains(room_id));
  }
  Room& room = m.rooms[room_id];
  room.id = room_id;
  room.version = version;
  room.published = body.value("visibility", "private") == "public";
  // Appended as built, not sent through m.send, so that it keeps the event id set above; in
  // version 12 the room id is derived from the same hash.
  m.append(room, create);
  // do_join would refuse the creator here: there is no invite and no join rules event yet. The
  // join is therefore sent directly.
  m.send(room, creator, "m.room.member", member_content(m, creator, "join"), creator);

  json users = json::object();
  // In version 12 creators hold their power through the create event and must not be listed in
  // users.
  if (vnum < 12) users[creator] = 100;
  if (preset == "trusted_private_chat")
    for (const auto& i : invites) users[i] = 100;
  // With these defaults a member at level 0 can send messages and invite. Changing the name,
  // kicking, banning or redacting others' events takes 50, and changing the power levels or
  // turning on encryption takes 100.
  json pl = {{"users", users},
             {"users_default", 0},
             {"events",
              {{"m.room.name", 50},
               {"m.room.power_levels", 100},
               {"m.room.history_visibility", 100},
               {"m.room.canonical_alias", 50},
               {"m.room.avatar", 50},
               {"m.room.tombstone", 100},
               {"m.room.server_acl", 100},
               {"m.room.encryption", 100}}},
             {"events_default", 0},
             {"state_default", 50},
             {"ban", 50},
             {"kick", 50},
             {"redact", 50},
             {"invite", 0}};
  // Each override replaces a whole top-level key; nothing is merged inside it. {"invite": 50}
  // changes one number, but {"events": {"m.room.name": 0}} also drops the other seven event
  // entries, and a "users" override drops the creator's 100 unless it repeats it.
  if (body.contains("power_level_content_override") && body["power_level_content_override"].is_object())
    for (const auto& [k, v] : body["power_level_content_override"].items()) pl[k] = v;
  m.send(room, creator, "m.room.power_levels", pl, "");
  if (!alias.empty()) {
    m.aliases[alias] = room_id;
    m.send(room, creator, "m.room.canonical_alias", {{"alias", alias}}, "");
  }
  m.send(room, creator, "m.room.join_rules", {{"join_rule", preset == "public_chat" ? "public" : "invite"}}, "");
  m.send(room, creator, "m.room.history_visibility", {{"history_visibility", "shared"}}, "");
  if (preset != "public_chat") m.send(room, creator, "m.room.guest_access", {{"guest_access", "can_join"}}, "");
  // Sent after the preset's events, so an entry with the same type and state key takes their
  // place: a history visibility of "joined" given here wins over "shared". The state key defaults
  // to the empty string.
  for (const auto& st : body.value("initial_state", json::array())) {
    if (!st.is_object() || !st.contains("type") || !st["type"].is_string())
      fail(400, "M_BAD_JSON", "initial_state entries need a type.");
    m.send(room, creator, st["type"].get<std::string>(), st.value("content", json::object()),
           st.value("state_key", ""));
  }
  // Name and topic follow initial_state, so the top-level fields win when both are given.
  if (body.contains("name")) m.send(room, creator, "m.room.name", {{"name", body["name"]}}, "");
  if (body.contains("topic")) m.send(room, creator, "m.room.topic", {{"topic", body["topic"]}}, "");
  // do_invite requires the creator's join and reads the power levels, so it can run only once both
  // are in the room.
  for (const auto& i : invites) do_invite(m, room, creator, i, body.value("is_direct", false));
  return room_id;
}

// Makes retries harmless: a repeated transaction id from the same device in the same room returns
// the first event's id, before any level check and without looking at the new content. With an
// empty transaction id every call sends.
std::string send_event(Ctx& c, Room& room, const std::string& type, json content, const std::string& txn_id) {
  Device& dev = c.my_device();
  // The "send" prefix keeps these entries apart from those of the redact endpoint, which shares
  // the device's map.
  std::string key = "send\n" + room.id + "\n" + txn_id;
  if (!txn_id.empty()) {
    auto it = dev.txns.find(key);
    if (it != dev.txns.end()) return it->second;
  }
  std::string id;
  // A redaction may also arrive as an ordinary send. It has to go through redact, or the target
  // event would keep its content.
  if (type == "m.room.redaction" && content.contains("redacts") && content["redacts"].is_string()) {
    std::string target = content["redacts"].get<std::string>();
    id = redact(c, room, target, content, txn_id);
  } else {
    check_level(room, c.user_id, room.required_level(type, false));
    // No state key makes this a message event; state events pass a string, even if it is empty.
    id = c.m.send(room, c.user_id, type, std::move(content), std::nullopt, txn_id, c.device_id).id();
  }
  // Recorded only after success, so a send that failed can be retried with the same transaction
  // id.
  if (!txn_id.empty()) dev.txns[key] = id;
  return id;
}

// The bool given to each route is its auth flag. The handlers rely on it for c.user_id, which is
// set only on authenticated routes; looking up an alias is the one route here that works without a
// login.
void register_rooms(Server& s) {
  s.route("POST", "/_matrix/client/v3/createRoom", true, [](Ctx& c) {
    json body = c.body();
    return Reply{200, {{"room_id", create_room(c.m, c.user_id, body)}}};
  });

  auto join = [](Ctx& c) {
    // The result is dropped; the call is there to reject a body that is not a JSON object.
    c.body();
    std::string id = resolve_room(c.m, c.p("room"));
    Room* room = c.m.find_room(id);
    // A server asks the other servers in the room for a room it does not know; we know none.
    if (!room) fail(404, "M_UNKNOWN", "No known servers");
    do_join(c.m, *room, c.user_id);
    return Reply{200, {{"room_id", id}}};
  };
  // Both patterns must call the parameter {room}: the shared handler reads it with p(), which
  // throws for a name the pattern does not have. Either path takes a room id or an alias.
  s.route("POST", "/_matrix/client/v3/join/{room}", true, join);
  s.route("POST", "/_matrix/client/v3/rooms/{room}/join", true, join);

  s.route("POST", "/_matrix/client/v3/knock/{room}", true, [](Ctx& c) {
    json body = c.body();
    std::string id = resolve_room(c.m, c.p("room"));
    Room* room = c.m.find_room(id);
    if (!room) fail(404, "M_UNKNOWN", "No known servers");
    std::string current = room->membership(c.user_id);
    if (current == "ban") fail(403, "M_FORBIDDEN", "You are banned from this room.");
    if (current == "join" || current == "invite") fail(403, "M_FORBIDDEN", "You are already in the room.");
    const Event* rules = room->state_event("m.room.join_rules");
    // A missing rule becomes an empty string and is refused below, so knocking has to be switched
    // on by the room.
    std::string rule = rules ? rules->j["content"].value("join_rule", "") : "";
    if (rule != "knock" && rule != "knock_restricted")
      fail(403, "M_FORBIDDEN", "You are not allowed to knock on this room.");
    json content = member_content(c.m, c.user_id, "knock");
    if (body.contains("reason") && body["reason"].is_string()) content["reason"] = body["reason"];
    c.m.send(*room, c.user_id, "m.room.member", content, c.user_id);
    return Reply{200, {{"room_id", id}}};
  });

  s.route("POST", "/_matrix/client/v3/rooms/{roomId}/leave", true, [](Ctx& c) {
    c.body();
    Room* room = c.m.find_room(c.p("roomId"));
    if (!room) fail(404, "M_UNKNOWN", "Not a known room");
    do_leave(c.m, *room, c.user_id);
    return Reply{};
  });
  s.route("POST", "/_matrix/client/v3/rooms/{roomId}/forget", true, [](Ctx& c) {
    // As real servers: a room is forgotten only after leaving it; an unknown room is nothing to forget.
    Room* room = c.m.find_room(c.p("roomId"));
    if (!room) return Reply{};
    // A banned user passes this test, as does one who has left.
    std::string membership = room->membership(c.user_id);
    if (membership == "join" || membership == "invite" || membership == "knock")
      fail(400, "M_UNKNOWN", "User " + c.user_id + " is in room " + c.p("roomId"));
    return Reply{};
  });
  s.route("POST", "/_matrix/client/v3/rooms/{roomId}/invite", true, [](Ctx& c) {
    json body = c.body();
    if (!body.contains("user_id")) fail(400, "M_MISSING_PARAM", "Missing user_id.");
    Room* room = c.m.find_room(c.p("roomId"));
    // do_invite checks the sender's membership itself, so only the room's existence is tested
    // here.
    if (!room) fail(403, "M_FORBIDDEN", "Unknown room.");
    do_invite(c.m, *room, c.user_id, body["user_id"].get<std::string>(), false);
    return Reply{};
  });

  // kick, ban and unban share the checks: the sender's level must reach the action's and beat the target's.
  for (const std::string action : {"kick", "ban", "unban"}) {
    // The action is captured by value because the stored handler outlives the loop variable.
    s.route("POST", "/_matrix/client/v3/rooms/{roomId}/" + action, true, [action](Ctx& c) {
      json body = c.body();
      if (!body.contains("user_id")) fail(400, "M_MISSING_PARAM", "Missing user_id.");
      std::string target = body["user_id"].get<std::string>();
      Room& room = joined_room(c, c.p("roomId"));
      // There is no separate level for unbanning; it uses the one for "ban".
      check_level(room, c.user_id, room.action_level(action == "kick" ? "kick" : "ban"));
      // Equal levels are not enough: a user at 50 can kick one at 0 but not another at 50.
      // Unbanning skips this comparison.
      if (action != "unban" && room.user_level(c.user_id) <= room.user_level(target))
        fail(403, "M_FORBIDDEN", "Your power level must be above the target's.");
      // Kick and unban need a fitting current membership. A ban has no such condition, so it also
      // works on someone who is not in the room.
      std::string current = room.membership(target);
      if (action == "kick" && current != "join" && current != "invite" && current != "knock")
        fail(403, "M_FORBIDDEN", "The user is not in the room.");
      if (action == "unban" && current != "ban") fail(403, "M_FORBIDDEN", "The user is not banned.");
      // Kick and unban both end in "leave". An unbanned user is therefore not put back in the room
      // and has to join or be invited again.
      json content = {{"membership", action == "ban" ? "ban" : "leave"}};
      if (body.contains("reason")) content["reason"] = body["reason"];
      c.m.send(room, c.user_id, "m.room.member", content, target);
      return Reply{};
    });
  }

  s.route("PUT", "/_matrix/client/v3/rooms/{roomId}/send/{type}/{txnId}", true, [](Ctx& c) {
    json body = c.body();
    Room& room = joined_room(c, c.p("roomId"));
    return Reply{200, {{"event_id", send_event(c, room, c.p("type"), body, c.p("txnId"))}}};
  });

  auto put_state = [](Ctx& c) {
    json body = c.body();
    Room& room = joined_room(c, c.p("roomId"));
    const std::string& type = c.p("type");
    // The route without a state key has no such parameter, and asking p() for it would throw; it
    // stands for the empty key.
    std::string key = c.params.contains("stateKey") ? c.p("stateKey") : "";
    if (type == "m.room.member") {
      // Only one's own profile can be changed this way; invites, kicks and bans have their own endpoints.
      if (key != c.user_id || body.value("membership", "") != "join")
        fail(403, "M_FORBIDDEN", "Use the membership endpoints.");
    }
    check_level(room, c.user_id, room.required_level(type, true));
    // The alias must already be registered for this very room. Content without an alias string
    // skips the test, which lets a client clear the canonical alias.
    if (type == "m.room.canonical_alias" && body.contains("alias") && body["alias"].is_string()) {
      auto it = c.m.aliases.find(body["alias"].get<std::string>());
      if (it == c.m.aliases.end() || it->second != room.id)
        fail(400, "M_BAD_ALIAS", "The alias does not point to this room.");
    }
    return Reply{200, {{"event_id", c.m.send(room, c.user_id, type, body, key).id()}}};
  };
  s.route("PUT", "/_matrix/client/v3/rooms/{roomId}/state/{type}/{stateKey}", true, put_state);
  s.route("PUT", "/_matrix/client/v3/rooms/{roomId}/state/{type}", true, put_state);

  s.route("PUT", "/_matrix/client/v3/rooms/{roomId}/redact/{eventId}/{txnId}", true, [](Ctx& c) {
    json body = c.body();
    Room& room = joined_room(c, c.p("roomId"));
    Device& dev = c.my_device();
    std::string key = "redact\n" + room.id + "\n" + c.p("txnId");
    // A repeat is answered from the device's map before redact runs, so the target is not redacted
    // a second time.
    if (auto it = dev.txns.find(key); it != dev.txns.end()) return Reply{200, {{"event_id", it->second}}};
    std::string id = redact(c, room, c.p("eventId"), body, c.p("txnId"));
    dev.txns[key] = id;
    return Reply{200, {{"event_id", id}}};
  });

  s.route("POST", "/_matrix/client/v3/rooms/{roomId}/receipt/{type}/{eventId}", true, [](Ctx& c) {
    json body = c.body();
    Room& room = joined_room(c, c.p("roomId"));
    const std::string& type = c.p("type");
    if (type == "m.fully_read") {
      // set_fully_read does not check the event, so it is done here; set_receipt in the other
      // branch does its own check.
      if (!room.find_event(c.p("eventId"))) fail(404, "M_NOT_FOUND", "Event not found.");
      set_fully_read(c.m, c.me(), room.id, c.p("eventId"));
    } else if (type == "m.read" || type == "m.read.private") {
      set_receipt(c.m, room, c.user_id, type, c.p("eventId"), body.value("thread_id", ""));
    } else {
      fail(400, "M_INVALID_PARAM", "Unknown receipt type.");
    }
    return Reply{};
  });

  s.route("POST", "/_matrix/client/v3/rooms/{roomId}/read_markers", true, [](Ctx& c) {
    json body = c.body();
    Room& room = joined_room(c, c.p("roomId"));
    // Each marker is optional, and the ones left out keep their stored value.
    if (body.contains("m.fully_read")) {
      std::string ev = body["m.fully_read"].get<std::string>();
      if (!room.find_event(ev)) fail(404, "M_NOT_FOUND", "Event not found.");
      set_fully_read(c.m, c.me(), room.id, ev);
    }
    for (const std::string type : {"m.read", "m.read.private"})
      if (body.contains(type)) set_receipt(c.m, room, c.user_id, type, body[type].get<std::string>(), "");
    return Reply{};
  });

  s.route("PUT", "/_matrix/client/v3/rooms/{roomId}/typing/{userId}", true, [](Ctx& c) {
    json body = c.body();
    if (c.p("userId") != c.user_id) fail(403, "M_FORBIDDEN", "Cannot set another user's typing state.");
    Room& room = joined_room(c, c.p("roomId"));
    if (!body.contains("typing") || !body["typing"].is_boolean()) fail(400, "M_MISSING_PARAM", "Missing typing.");
    bool was = room.typing.contains(c.user_id);
    if (body["typing"].get<bool>()) {
      // The timeout is in milliseconds, 30000 if none is given, and is held between 0 and 120000:
      // a request for 500000 gets 120000, and -5 gets 0.
      int64_t timeout = std::clamp<int64_t>(body.value("timeout", int64_t{30000}), 0, 120000);
      room.typing[c.user_id] = Clock::now() + std::chrono::milliseconds(timeout);
      // Only a change between typing and not typing gets a new stream position. A repeated
      // "typing" just moves the deadline, and a "stopped" from someone who was not typing does
      // nothing.
      if (!was) room.typing_pos = c.m.bump();
    } else if (was) {
      room.typing.erase(c.user_id);
      room.typing_pos = c.m.bump();
    }
    return Reply{};
  });

  s.route("GET", "/_matrix/client/v3/joined_rooms", true, [](Ctx& c) {
    json ids = json::array();
    // There is no index of rooms by user, so each call walks through all rooms and asks for the
    // caller's membership.
    for (const auto& [id, room] : c.m.rooms)
      if (room.membership(c.user_id) == "join") ids.push_back(id);
    return Reply{200, {{"joined_rooms", ids}}};
  });

  // Aliases.
  s.route("GET", "/_matrix/client/v3/directory/room/{alias}", false, [](Ctx& c) {
    auto it = c.m.aliases.find(c.p("alias"));
    if (it == c.m.aliases.end()) fail(404, "M_NOT_FOUND", "Room alias not found.");
    return Reply{200, {{"room_id", it->second}, {"servers", json::array({c.m.server_name})}}};
  });
  s.route("PUT", "/_matrix/client/v3/directory/room/{alias}", true, [](Ctx& c) {
    json body = c.body();
    const std::string& alias = c.p("alias");
    // The text after the first colon must be this server's name: on "localhost", "#tea:localhost"
    // passes and "#tea:other" does not. Without a colon, find gives npos, and npos + 1 wraps to 0,
    // so substr compares the whole alias instead of throwing; the last test also rejects that
    // case.
    if (alias.size() < 2 || alias[0] != '#' || alias.substr(alias.find(':') + 1) != c.m.server_name ||
        alias.find(':') == std::string::npos)
      fail(400, "M_INVALID_PARAM", "Invalid alias.");
    if (c.m.aliases.contains(alias)) fail(409, "M_UNKNOWN", "Room alias already exists.");
    std::string room_id = body.value("room_id", "");
    // Called for its check alone: it throws a 403 unless the caller is joined to the room, before
    // the alias is stored.
    joined_room(c, room_id);
    c.m.aliases[alias] = room_id;
    return Reply{};
  });
  s.route("DELETE", "/_matrix/client/v3/directory/room/{alias}", true, [](Ctx& c) {
    auto it = c.m.aliases.find(c.p("alias"));
    if (it == c.m.aliases.end()) fail(404, "M_NOT_FOUND", "Room alias not found.");
    Room& room = room_or_404(c.m, it->second);
    // Removal takes the level for changing m.room.canonical_alias, 50 by default. It does not
    // matter who registered the alias.
    if (room.membership(c.user_id) != "join" ||
        room.user_level(c.user_id) < room.required_level("m.room.canonical_alias", true))
      fail(403, "M_FORBIDDEN", "Not allowed to remove this alias.");
    c.m.aliases.erase(it);
    return Reply{};
  });
  s.route("GET", "/_matrix/client/v3/rooms/{roomId}/aliases", true, [](Ctx& c) {
    Room& room = joined_room(c, c.p("roomId"));
    json list = json::array();
    // Aliases are stored by name, so finding those of one room means going through the whole map.
    for (const auto& [alias, id] : c.m.aliases)
      if (id == room.id) list.push_back(alias);
    return Reply{200, {{"aliases", list}}};
  });
}

}  // namespace hs
