// /sync: initial and incremental answers, long-polling, to-device delivery and acknowledgement.
#include "sync.h"

#include <algorithm>
#include <cstdint>

#include "filters.h"
#include "push_eval.h"
#include "server.h"

namespace hs {

namespace {

// Answers a client's sync by rebuilding the reply from the in-memory model each time. The sync
// route turns the query into a `SyncRequest`, and `build` walks the rooms, sends each to the
// builder for the user's current membership, then adds account data, to-device messages, key
// counts and device lists. A `since` token carries two positions, one for the event stream and one
// for the to-device inbox, and comparing stored positions with them decides what is new. If an
// incremental build finds nothing, the route waits for a change and builds again until its
// deadline. Between requests the code keeps state in `room.unread_marks`, the device's
// `members_sent` and its inbox, so calling `build` has side effects. The notifications route
// shares `first_unread` and the push evaluation with the unread counts.
constexpr size_t kToDeviceBatch = 100;
// Upper bound for a long-poll; a larger client timeout is clamped to it rather than rejected.
constexpr int64_t kMaxTimeoutMs = 30000;

// Picks up to five other users in `member_order`, joined or invited ones first choice. If there
// are none, the second pass ignores membership, so a room that everyone else has left still yields
// people to name it after.
std::vector<std::string> heroes(const Room& room, const std::string& user) {
  std::vector<std::string> out;
  for (const auto& u : room.member_order) {
    std::string m = room.membership(u);
    if (u != user && (m == "join" || m == "invite") && out.size() < 5) out.push_back(u);
  }
  if (out.empty())
    for (const auto& u : room.member_order)
      if (u != user && out.size() < 5) out.push_back(u);
  return out;
}

json summary(const Room& room, const std::string& user) {
  return {{"m.heroes", heroes(room, user)},
          {"m.joined_member_count", room.members_with("join").size()},
          {"m.invited_member_count", room.members_with("invite").size()}};
}

// The event that made us a member (a later profile change is a join too, but keeps counting):
// unread never starts before it. Found again only when our member event changed.
size_t joined_from(const Room& room, const std::string& user) {
  // SIZE_MAX stands for "no member event" and serves as a cache key like a real index does.
  auto current = room.state.find({"m.room.member", user});
  const size_t member = current == room.state.end() ? SIZE_MAX : current->second;
  // `unread_marks` is writable through a const `Room`, so this read-only looking function updates
  // a cache. `unread` uses the same entry for its own fields.
  Room::UnreadMarks& marks = room.unread_marks[user];
  if (marks.member_index == member) return marks.joined_from;
  size_t from = 0;
  // Starts at the current member event and walks back, stopping at the newest own event that is
  // not a join following a join. Say we joined at index 4 and renamed ourselves at 9: index 9 is
  // join after join and is passed over, index 4 has no earlier join, so the result is 5. With no
  // member event the loop does not run and the result is 0.
  for (size_t i = member == SIZE_MAX ? 0 : member + 1; i-- > 0;) {
    const Event& e = room.events[i];
    if (e.type() != "m.room.member" || e.j.value("state_key", "") != user) continue;
    std::string before;
    if (e.j.contains("unsigned") && e.j["unsigned"].contains("prev_content"))
      before = e.j["unsigned"]["prev_content"].value("membership", "");
    if (e.j["content"].value("membership", "") != "join" || before != "join") {
      from = i + 1;
      break;
    }
  }
  marks.member_index = member;
  marks.joined_from = from;
  return from;
}

// Unread starts after our receipt, and never before we joined.
size_t first_unread(const Room& room, const std::string& user) {
  // The furthest receipt wins whatever its type, so the order of the map does not matter, and
  // receipts for events the room cannot find are ignored. Joined from 5 with a receipt on index 11
  // gives 12.
  size_t from = joined_from(room, user);
  auto mine = room.receipts.find(user);
  if (mine != room.receipts.end())
    for (const auto& [type, r] : mine->second)
      if (type != "m.fully_read")
        if (auto idx = room.find_event(r.event_id)) from = std::max(from, *idx + 1);
  return from;
}

// As real servers count: the events after our receipt that the push rules make notify (a
// muted room counts nothing; mentions of our name, display name or @room highlight). Each event
// is judged once, when a sync first sees it; a receipt that moves only moves where counting starts.
json unread(const Model& m, const Room& room, const std::string& user, const json& rules) {
  const User* u = const_cast<Model&>(m).find_user(user);
  if (!u) return {{"notification_count", 0}, {"highlight_count", 0}};
  const size_t from = first_unread(room, user);
  auto rules_at = u->account_data.find("m.push_rules");
  const int64_t rules_pos = rules_at == u->account_data.end() ? 0 : rules_at->second.pos;
  Room::UnreadMarks& marks = room.unread_marks[user];
  // The cached verdicts hold only for one version of the push rules and one redaction count. They
  // also start at `marks.from`, so a start that moves below it needs events that were never
  // judged. In each of these cases the cache is emptied and judging restarts at `from`.
  if (marks.rules_pos != rules_pos || marks.redactions != room.redactions || from < marks.from) {
    marks.rules_pos = rules_pos;
    marks.redactions = room.redactions;
    marks.from = from;
    marks.evaluated = from;
    marks.notify.clear();
    marks.highlight.clear();
  }
  // Indexes are appended in ascending order, which the binary search below relies on. Only indexes
  // of notifying events are stored, so a later sync does not evaluate the push rules for them
  // again.
  for (size_t i = std::max(marks.evaluated, from); i < room.events.size(); ++i) {
    const Event& e = room.events[i];
    if (e.sender() == user) continue;
    PushResult r = evaluate_push(room, e, *u, rules);
    if (!r.notify) continue;
    marks.notify.push_back(i);
    if (r.highlight) marks.highlight.push_back(i);
  }
  marks.evaluated = std::max(marks.evaluated, room.events.size());
  // Counts the stored indexes at or after `from`. With notify holding 6, 9 and 14 and `from` at
  // 10, the search lands on 14 and the count is 1; the receipt moved without any event being
  // judged again.
  auto after = [from](const std::vector<size_t>& v) {
    return static_cast<int64_t>(v.end() - std::lower_bound(v.begin(), v.end(), from));
  };
  return {{"notification_count", after(marks.notify)}, {"highlight_count", after(marks.highlight)}};
}

// Builds the nested form event id, then receipt type, then reader. Without `since` it takes the
// receipts regardless of position, otherwise those strictly above it. An empty object tells the
// caller to leave the receipt event out.
json receipts_content(const Room& room, const std::string& user, std::optional<int64_t> since) {
  json content = json::object();
  for (const auto& [reader, by_type] : room.receipts)
    for (const auto& [type, r] : by_type) {
      if (since && r.pos <= *since) continue;
      // A private receipt goes back to its own reader alone; other users in the room must not
      // learn of it.
      if (type == "m.read.private" && reader != user) continue;
      json entry = {{"ts", r.ts}};
      if (!r.thread_id.empty()) entry["thread_id"] = r.thread_id;
      content[r.event_id][type][reader] = entry;
    }
  return content;
}

// An entry carries the position of its last change, so an incremental answer holds just the types
// changed after `since`, and a missing `since` selects them all.
json account_data_events(const std::map<std::string, AccountData>& data, std::optional<int64_t> since) {
  json events = json::array();
  for (const auto& [type, ad] : data)
    if (!since || ad.pos > *since) events.push_back({{"type", type}, {"content", ad.content}});
  return events;
}

// Reduces an event to the four fields shown to someone who is not in the room. It needs a state
// event, because `state_key` is read without a check.
json stripped(const Event& e) {
  return {{"type", e.type()}, {"state_key", e.j["state_key"]}, {"sender", e.sender()}, {"content", e.j["content"]}};
}

// The parsed query, unchanged while a long-poll builds again and again. An empty `since` means an
// initial sync; `full_state` asks for whole rooms even when `since` is set.
struct SyncRequest {
  std::string user;
  std::string device;
  std::optional<SyncToken> since;
  RoomFilter filter;
  bool full_state = false;
};

// First index whose stream position is above `since`.
size_t first_after(const Room& room, int64_t since) {
  // Scans from the end, since new events sit there and positions rise with the index. For
  // positions 5, 12, 20, 27 and `since` 20 it returns 3; when nothing is newer it returns the
  // event count, which makes the caller's range empty.
  size_t i = room.events.size();
  while (i > 0 && room.events[i - 1].pos > since) --i;
  return i;
}

using StateMap = std::map<std::pair<std::string, std::string>, size_t>;

// The room's state after its first `end` events.
StateMap state_before(const Room& room, size_t end) {
  // When the range covers the whole room, the current state is already the answer and the replay
  // is skipped. Otherwise later events overwrite earlier ones under the same type and state key,
  // leaving the last index below `end`.
  if (end >= room.events.size()) return room.state;
  StateMap out;
  for (size_t i = 0; i < end; ++i)
    if (room.events[i].is_state()) out[{room.events[i].type(), room.events[i].j["state_key"].get<std::string>()}] = i;
  return out;
}

// The user's membership at stream position `pos` ("" when none).
std::string membership_at(const Room& room, const std::string& user, int64_t pos) {
  // Reads the events in order and keeps the last matching membership. Stopping at the first later
  // event is right only because events are ordered by position.
  std::string out;
  for (const Event& e : room.events) {
    if (e.pos > pos) break;
    if (e.type() == "m.room.member" && e.j.value("state_key", "") == user) out = e.j["content"].value("membership", "");
  }
  return out;
}

// A room we left, were kicked or banned from, as real servers send it: the timeline up to our
// leave and the state at that point, so the room keeps its name and version.
json left_room(const Room& room, const SyncRequest& r, const Event& me) {
  // One past our leave: nothing that happened in the room afterwards may reach this user. `me`
  // must be an event of this room, as the lookup result is used unchecked.
  const size_t end = *room.find_event(me.id()) + 1;
  const StateMap state_map = state_before(room, end);
  // A client that did not have the room as joined at `since`, for instance one that held just an
  // invite, has no base to add to and gets the state from scratch.
  bool fresh = !r.since || r.full_state || membership_at(room, r.user, r.since->stream) != "join";
  bool ever_joined = false;
  for (size_t i = 0; i < end && !ever_joined; ++i)
    ever_joined = room.events[i].type() == "m.room.member" && room.events[i].j.value("state_key", "") == r.user &&
                  room.events[i].j["content"].value("membership", "") == "join";
  // Someone who never joined sees no history, only their own leave.
  size_t first_new = 0;
  if (!ever_joined) first_new = end - 1;
  else if (!fresh) first_new = first_after(room, r.since->stream);
  // Keeps the newest events within the limit. With `first_new` 4, `end` 10 and a limit of 3,
  // `start` is 7, so events 4 to 6 are cut and the timeline is marked limited. For incremental
  // answers `build` passes only leaves newer than `since`, which keeps `first_new` below `end` and
  // the unsigned subtraction from wrapping.
  size_t start = end - std::min(end - first_new, r.filter.timeline_limit);
  json timeline = json::array();
  for (size_t i = start; i < end; ++i)
    timeline.push_back(client_event(room.events[i], room.id, r.user, r.device, false));
  std::set<std::pair<std::string, std::string>> keys;
  if (fresh) {
    for (const auto& [key, idx] : state_map) keys.insert(key);
  } else {
    // State changes cut from the timeline would otherwise be lost. Their keys are collected here
    // and looked up in `state_map`, so a key changed several times is sent once, with its latest
    // value.
    for (size_t i = first_new; i < start; ++i)
      if (room.events[i].is_state())
        keys.insert({room.events[i].type(), room.events[i].j["state_key"].get<std::string>()});
  }
  json state = json::array();
  for (const auto& key : keys) {
    auto it = state_map.find(key);
    if (it == state_map.end() || it->second >= start) continue;  // covered by the timeline
    state.push_back(client_event(room.events[it->second], room.id, r.user, r.device, false));
  }
  json t = object_of("events", std::move(timeline), "limited", start > first_new);
  // The token holds the index of the first timeline event, and is left out when there is nothing
  // older to page back to.
  if (start > 0) append(t, "prev_batch", "t" + std::to_string(start));
  return object_of("timeline", std::move(t), "state", object_of("events", std::move(state)), "account_data",
                   object_of("events", json::array()));
}

// `dev` remembers the lazy-loaded members sent; `answer_pos` is the stream position this answer ends at.
std::optional<json> joined_room(const Model& m, const Room& room, const SyncRequest& r, const json& rules, Device& dev,
                                int64_t answer_pos) {
  // `build` has already checked that this event exists, so it is used without a null test.
  const Event* me = room.state_event("m.room.member", r.user);
  std::optional<int64_t> since = r.since ? std::optional(r.since->stream) : std::nullopt;
  bool fresh = !since || r.full_state;
  // A join that follows something other than a join means the client lacks the room, so it gets
  // the full state although `since` is set. A display name change is a join after a join and stays
  // incremental.
  if (!fresh && me->pos > *since) {
    std::string before;
    if (me->j.contains("unsigned") && me->j["unsigned"].contains("prev_content"))
      before = me->j["unsigned"]["prev_content"].value("membership", "");
    fresh = before != "join";
  }
  const size_t n = room.events.size();
  // With 120 events, a fresh answer and a limit of 20, `start` is 100, the timeline is limited and
  // `prev_batch` becomes t100. An incremental answer with 5 new events starts at 115 and is not
  // limited.
  size_t first_new = fresh ? 0 : first_after(room, *since);
  size_t start = n - std::min(n - first_new, r.filter.timeline_limit);
  bool limited = start > first_new;

  json timeline = json::array();
  std::set<std::string> senders{r.user};
  // Decides whether the summary, and with lazy loading the heroes' member events, are sent.
  bool membership_changed = fresh;
  for (size_t i = start; i < n; ++i) {
    timeline.push_back(client_event(room.events[i], room.id, r.user, r.device, false));
    senders.insert(room.events[i].sender());
  }
  // Starts at `first_new`, not `start`, so a membership change cut off by the timeline limit still
  // refreshes the member counts.
  for (size_t i = first_new; i < n; ++i)
    if (room.events[i].type() == "m.room.member") membership_changed = true;

  // State the client cannot learn from the timeline.
  std::set<std::pair<std::string, std::string>> keys;
  if (fresh) {
    for (const auto& [key, idx] : room.state) keys.insert(key);
  } else {
    for (size_t i = first_new; i < start; ++i)
      if (room.events[i].is_state())
        keys.insert({room.events[i].type(), room.events[i].j["state_key"].get<std::string>()});
  }
  if (r.filter.lazy_load_members) {
    // The members the client needs to show what this answer carries: its timeline senders, and the
    // heroes when the summary comes. The user's own member event only in a fresh answer: adding it every
    // time would make every incremental answer non-empty, and a long-poll would return at once.
    std::set<std::string> wanted;
    if (fresh) wanted = senders;
    else
      for (size_t i = start; i < n; ++i) wanted.insert(room.events[i].sender());
    if (membership_changed)
      for (const auto& h : heroes(room, r.user)) wanted.insert(h);
    // Drops member events the client does not need yet; other state is untouched. The loop after
    // it then adds wanted members that have not changed since `since`, because a lazy-loading
    // client may never have received them.
    std::erase_if(keys, [&](const auto& k) { return k.first == "m.room.member" && !wanted.contains(k.second); });
    const auto sent_here = dev.members_sent.find(room.id);
    for (const auto& u : wanted) {
      auto it = room.state.find({"m.room.member", u});
      if (it == room.state.end()) continue;
      // As real servers do, a member event this device has already received is not sent again: the
      // answer that carried it was taken up once the client syncs from its position or later.
      if (!fresh && !r.filter.include_redundant_members && sent_here != dev.members_sent.end()) {
        // Suppose the member event went out in an answer ending at 40. A client that retries from
        // 35 may have missed that answer and gets the event again; one that syncs from 40 has it.
        // A changed profile gives a new event id and is sent in any case.
        auto known = sent_here->second.find(u);
        if (known != sent_here->second.end() && known->second.event_id == room.events[it->second].id() &&
            known->second.answer_pos <= *since)
          continue;
      }
      keys.insert({"m.room.member", u});
    }
  }
  json state = json::array();
  for (const auto& key : keys) {
    auto it = room.state.find(key);
    if (it == room.state.end() || it->second >= start) continue;  // covered by the timeline
    state.push_back(client_event(room.events[it->second], room.id, r.user, r.device, false));
  }
  if (r.filter.lazy_load_members) {
    // Remember what this answer gives the device, in its state or its timeline (rooms with nothing
    // new get no entry).
    auto remember = [&](const std::string& user, const Event& e) {
      dev.members_sent[room.id][user] = {e.id(), answer_pos};
    };
    for (const auto& key : keys)
      if (key.first == "m.room.member")
        if (auto it = room.state.find(key); it != room.state.end() && it->second < start)
          remember(key.second, room.events[it->second]);
    // Runs in ascending order, so when one user has several member events in the timeline, the
    // last one is remembered.
    for (size_t i = start; i < n; ++i)
      if (room.events[i].type() == "m.room.member")
        remember(room.events[i].j["state_key"].get<std::string>(), room.events[i]);
  }

  json ephemeral = json::array();
  auto wants = [&](const std::string& type) {
    return !r.filter.ephemeral_types || r.filter.ephemeral_types->contains(type);
  };
  // In an incremental answer the position decides, not the list: when the last person stops
  // typing, the client must receive an empty list to clear its display. A fresh client has nothing
  // to clear, so an empty list is skipped.
  if (wants("m.typing") && (fresh ? !room.typing.empty() : room.typing_pos > *since)) {
    json ids = json::array();
    for (const auto& [u, until] : room.typing) ids.push_back(u);
    ephemeral.push_back({{"type", "m.typing"}, {"content", {{"user_ids", ids}}}});
  }
  if (wants("m.receipt")) {
    json content = receipts_content(room, r.user, fresh ? std::nullopt : since);
    if (!content.empty()) ephemeral.push_back({{"type", "m.receipt"}, {"content", content}});
  }

  json account_data = json::array();
  if (const User* u = const_cast<Model&>(m).find_user(r.user)) {
    auto it = u->room_account_data.find(room.id);
    if (it != u->room_account_data.end()) account_data = account_data_events(it->second, fresh ? std::nullopt : since);
  }

  // Leaving a quiet room out is what lets `build` report an empty answer and the long-poll go on
  // waiting. Returning here also skips the unread count for such rooms. A fresh room is sent even
  // if it has little to show.
  if (!fresh && timeline.empty() && state.empty() && ephemeral.empty() && account_data.empty()) return std::nullopt;

  json t = reserved_object(3);
  append(t, "events", std::move(timeline));
  append(t, "limited", limited);
  if (start > 0) append(t, "prev_batch", "t" + std::to_string(start));
  json out = reserved_object(6);
  append(out, "timeline", std::move(t));
  append(out, "state", object_of("events", std::move(state)));
  append(out, "ephemeral", object_of("events", std::move(ephemeral)));
  append(out, "account_data", object_of("events", std::move(account_data)));
  append(out, "unread_notifications", unread(m, room, r.user, rules));
  if (membership_changed) append(out, "summary", summary(room, r.user));
  return out;
}

// Gives a knocking user a few stripped state events to show the room by, followed by their own
// knock. That member event must exist; `build` calls this only after finding it.
json knock_state(const Room& room, const std::string& user) {
  json events = json::array();
  for (const char* type : {"m.room.create", "m.room.join_rules", "m.room.name", "m.room.avatar",
                           "m.room.canonical_alias", "m.room.encryption"})
    if (const Event* e = room.state_event(type)) events.push_back(stripped(*e));
  events.push_back(stripped(*room.state_event("m.room.member", user)));
  return {{"knock_state", {{"events", events}}}};
}

json invite_state(const Room& room, const std::string& user) {
  json events = json::array();
  for (const char* type : {"m.room.create", "m.room.join_rules", "m.room.name", "m.room.topic", "m.room.avatar",
                           "m.room.canonical_alias", "m.room.encryption"})
    if (const Event* e = room.state_event(type)) events.push_back(stripped(*e));
  const Event* invite = room.state_event("m.room.member", user);
  // The pointer comparison keeps the user's own member event from being listed twice when sender
  // and target are the same. An inviter without a member event is left out.
  if (const Event* inviter = room.state_event("m.room.member", invite->sender()); inviter && inviter != invite)
    events.push_back(stripped(*inviter));
  // Like real servers, our own invite keeps its id and time (clients show when it came).
  json own = stripped(*invite);
  own["event_id"] = invite->id();
  own["origin_server_ts"] = invite->j.value("origin_server_ts", int64_t{0});
  events.push_back(std::move(own));
  return {{"invite_state", {{"events", events}}}};
}

// `empty` tells the sync route whether it may keep waiting; the body is complete either way, so it
// can be sent when the time runs out.
struct Built {
  json body;
  bool empty = true;
};

Built build(Model& m, const SyncRequest& r) {
  Built b;
  User& user = *m.find_user(r.user);
  // Throws if the device is gone, which is why the sync route calls `c.my_device()` before each
  // build.
  Device& dev = user.devices.at(r.device);
  // A new sync sequence: the client keeps nothing of what was sent before.
  if (!r.since) dev.members_sent.clear();
  std::optional<int64_t> since = r.since ? std::optional(r.since->stream) : std::nullopt;

  // The thousands of rooms an initial answer may hold get their room up front.
  json join = reserved_object(m.rooms.size()), invite = json::object(), leave = json::object(), knock = json::object();
  const json rules = push_rules_global(user);
  for (const auto& [id, room] : m.rooms) {
    const Event* me = room.state_event("m.room.member", r.user);
    if (!me) continue;
    std::string membership = room.membership(r.user);
    // The current membership picks one section per room. Joined rooms decide for themselves
    // whether they have news. Invites, knocks, leaves and bans appear in an incremental answer
    // only if their member event is newer than `since`, so they are not repeated; an initial
    // answer includes left rooms just when the filter asks for them.
    if (membership == "join") {
      if (auto jr = joined_room(m, room, r, rules, dev, m.stream)) join[id] = std::move(*jr);
    } else if (membership == "invite") {
      if (!since || me->pos > *since) invite[id] = invite_state(room, r.user);
    } else if (membership == "knock") {
      if (!since || me->pos > *since) knock[id] = knock_state(room, r.user);
    } else if ((membership == "leave" || membership == "ban") &&
               ((since && me->pos > *since) || (!since && r.filter.include_leave))) {
      leave[id] = left_room(room, r, *me);
    }
  }

  json account_data = account_data_events(user.account_data, since);

  // Messages at or below the acknowledged position were delivered; drop them before answering.
  int64_t acked = r.since ? r.since->to_device : 0;
  while (!dev.inbox.empty() && dev.inbox.front().pos <= acked) dev.inbox.pop_front();
  json to_device = json::array();
  // This position comes back in the next `since` and acknowledges messages, so it must not pass
  // one that was held back. With 250 messages waiting at positions 1 to 250, this answer carries
  // 100 and the token says 100; the next request drops those and gets the following batch.
  // Messages sent now stay in the inbox until then, so a lost answer can be repeated.
  int64_t td_pos = m.to_device;
  for (const auto& msg : dev.inbox) {
    if (to_device.size() == kToDeviceBatch) break;
    to_device.push_back(msg.msg);
    if (to_device.size() == kToDeviceBatch && dev.inbox.size() > kToDeviceBatch) td_pos = msg.pos;
  }

  // Starts with an explicit zero, so a client whose one-time keys have run out is told so rather
  // than finding no entry.
  json otk_counts = {{"signed_curve25519", 0}};
  for (const auto& [key_id, key] : dev.one_time_keys) {
    // The algorithm is the part of the key id before the colon; keys are counted per algorithm.
    std::string algorithm = key_id.substr(0, key_id.find(':'));
    otk_counts[algorithm] = otk_counts.value(algorithm, 0) + 1;
  }
  json fallback_types = json::array();
  if (!dev.fallback.is_null() && !dev.fallback_used) fallback_types.push_back("signed_curve25519");

  // Whether anything is new is read before the parts move into the answer.
  bool nothing = join.empty() && invite.empty() && leave.empty() && account_data.empty() && to_device.empty();
  bool lists_changed = false;
  json device_lists;
  // An initial answer has no earlier position to compare with and carries no device lists.
  // `lists_changed` has to be read before the sets are moved from.
  if (since) {
    DeviceListDelta d = device_list_changes(m, r.user, *since, m.stream);
    lists_changed = !d.changed.empty() || !d.left.empty();
    device_lists = object_of("changed", std::move(d.changed), "left", std::move(d.left));
  }
  b.body = reserved_object(7);
  // Uses the same `m.stream` that `joined_room` received as `answer_pos`. When the client returns
  // this token, the comparison in `members_sent` shows that it took up this answer.
  append(b.body, "next_batch", format_sync_token({m.stream, td_pos}));
  append(b.body, "rooms",
         object_of("join", std::move(join), "invite", std::move(invite), "leave", std::move(leave), "knock",
                   std::move(knock)));
  append(b.body, "account_data", object_of("events", std::move(account_data)));
  append(b.body, "to_device", object_of("events", std::move(to_device)));
  append(b.body, "device_one_time_keys_count", std::move(otk_counts));
  append(b.body, "device_unused_fallback_key_types", std::move(fallback_types));
  if (since) append(b.body, "device_lists", std::move(device_lists));
  b.empty = nothing && !lists_changed;
  return b;
}

}  // namespace

// Accepts the form written by `format_sync_token`, such as s42_7, and gives nullopt for anything
// malformed.
std::optional<SyncToken> parse_sync_token(const std::string& s) {
  if (s.size() < 4 || s[0] != 's') return std::nullopt;
  size_t us = s.find('_');
  if (us == std::string::npos) return std::nullopt;
  try {
    size_t used1 = 0, used2 = 0;
    SyncToken t{std::stoll(s.substr(1, us - 1), &used1), std::stoll(s.substr(us + 1), &used2)};
    // `std::stoll` stops quietly at the first non-digit, so the consumed lengths are compared: in
    // s42x_7 it uses 2 of 3 characters and the token is refused. Missing or overflowing numbers
    // throw and end in the catch below.
    if (used1 != us - 1 || used2 != s.size() - us - 1 || t.stream < 0 || t.to_device < 0) return std::nullopt;
    return t;
  } catch (...) {
    return std::nullopt;
  }
}

std::string format_sync_token(const SyncToken& t) {
  return "s" + std::to_string(t.stream) + "_" + std::to_string(t.to_device);
}

// Combines two sources: key changes by users who share a room with `user` now, and member events
// within the range. People touched by a member event are sorted by whether they share a room at
// present, not at the time of the event: those who do count as changed, the others as left.
DeviceListDelta device_list_changes(const Model& m, const std::string& user, int64_t from, int64_t to) {
  DeviceListDelta d;
  std::set<std::string> sharing = m.sharing_users(user);
  for (const auto& [pos, who] : m.key_changes)
    if (pos > from && pos <= to && sharing.contains(who)) d.changed.insert(who);
  for (const auto& [id, room] : m.rooms) {
    if (room.membership(user).empty()) continue;
    // Walks back from the newest event and stops at `from`, so the work depends on how much is new
    // rather than on the length of the room. Events above `to` are passed over without ending the
    // scan.
    for (size_t i = room.events.size(); i-- > 0;) {
      const Event& e = room.events[i];
      if (e.pos <= from) break;
      if (e.pos > to || e.type() != "m.room.member") continue;
      std::string target = e.j["state_key"].get<std::string>();
      std::vector<std::string> affected;
      if (target == user) affected = room.member_order;  // our own membership changed: everyone in the room is affected
      else affected.push_back(target);
      for (const auto& other : affected) {
        if (other == user) continue;
        if (sharing.contains(other)) d.changed.insert(other);
        else d.left.insert(other);
      }
    }
  }
  for (const auto& u : d.changed) d.left.erase(u);
  return d;
}

void register_sync(Server& s) {
  // What the push rules made notify, newest first, across the user's joined rooms.
  s.route("GET", "/_matrix/client/v3/notifications", true, [](Ctx& c) {
    User* user = c.m.find_user(c.user_id);
    if (!user) fail(404, "M_NOT_FOUND", "Unknown user.");
    size_t limit = 50, skip = 0;
    try {
      // Out-of-range numbers are pulled into 1 to 1000 for the limit and to at least 0 for the
      // offset; text that is not a number throws and becomes a 400.
      if (auto l = c.q("limit")) limit = static_cast<size_t>(std::clamp<long>(std::stol(*l), 1, 1000));
      if (auto f = c.q("from"); f && !f->empty()) skip = static_cast<size_t>(std::max<long>(std::stol(*f), 0));
    } catch (...) {
      fail(400, "M_INVALID_PARAM", "Invalid limit or from.");
    }
    bool only_highlight = c.q("only") == std::optional<std::string>("highlight");
    struct Item {
      int64_t ts;
      int64_t pos;
      json body;
    };
    std::vector<Item> items;
    const json rules = push_rules_global(*user);
    for (const auto& [id, room] : c.m.rooms) {
      if (room.membership(c.user_id) != "join") continue;
      size_t read_up_to = first_unread(room, c.user_id);
      // Goes through the whole room, read events included, because each entry reports whether it
      // was read. The cached marks in `unread` cover just the part after the receipt, so the rules
      // are evaluated afresh here.
      for (size_t i = 0; i < room.events.size(); ++i) {
        const Event& e = room.events[i];
        if (e.sender() == c.user_id) continue;
        PushResult r = evaluate_push(room, e, *user, rules);
        if (!r.notify || (only_highlight && !r.highlight)) continue;
        json actions = json::array({"notify"});
        if (r.highlight) actions.push_back({{"set_tweak", "highlight"}});
        int64_t ts = e.j.value("origin_server_ts", int64_t{0});
        items.push_back({ts,
                         e.pos,
                         {{"actions", actions},
                          {"event", client_event(e, id, c.user_id, c.device_id, true)},
                          {"read", i < read_up_to},
                          {"room_id", id},
                          {"ts", ts}}});
      }
    }
    // Items were collected room by room; stream positions give them one order across rooms.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.pos > b.pos; });
    json out = json::array();
    for (size_t i = skip; i < items.size() && out.size() < limit; ++i) out.push_back(items[i].body);
    json body = {{"notifications", out}};
    // The token is a plain offset into the sorted list. With 120 items and a limit of 50, the
    // pages start at 0, 50 and 100, and the last one has no token.
    if (skip + out.size() < items.size()) body["next_token"] = std::to_string(skip + out.size());
    return Reply{200, body};
  });

  s.route("GET", "/_matrix/client/v3/sync", true, [](Ctx& c) {
    SyncRequest r;
    r.user = c.user_id;
    r.device = c.device_id;
    // An empty `since` counts as absent and starts an initial sync, while an unreadable one is
    // refused.
    if (auto since = c.q("since"); since && !since->empty()) {
      r.since = parse_sync_token(*since);
      if (!r.since) fail(400, "M_INVALID_PARAM", "Invalid since token.");
    }
    r.filter = sync_filter(resolve_filter(c, c.q("filter").value_or("")));
    r.full_state = c.q("full_state") == "true";
    int64_t timeout = 0;
    if (auto t = c.q("timeout")) {
      try {
        timeout = std::clamp<int64_t>(std::stoll(*t), 0, kMaxTimeoutMs);
      } catch (...) {
        fail(400, "M_INVALID_PARAM", "Invalid timeout.");
      }
    }
    // Fixed once before the loop, so wakeups for unrelated changes do not extend the wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    while (true) {
      // The device may have been logged out while we waited.
      c.my_device();
      // Repeating this with the same request does no harm: the same messages count as
      // acknowledged, and a build that came out empty has remembered no members as sent.
      Built b = build(c.m, r);
      // An initial sync is answered at once even when empty, since the client needs the token. At
      // the deadline or on shutdown the empty body goes out with a usable `next_batch`.
      if (!b.empty || !r.since || timeout == 0 || Clock::now() >= deadline || c.srv.stopping())
        return Reply{200, std::move(b.body)};
      // A wakeup says only that something changed, perhaps for another user; the loop builds again
      // to find out and goes back to waiting if there is still nothing.
      c.srv.changed().wait_until(c.lock, deadline);
    }
  });
}

}  // namespace hs
