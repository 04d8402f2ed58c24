/*
 * Folds one room's section of a sync response into its RoomData and hands back a RoomDelta with
 * the state rows and accepted timeline events. Each apply function works on the room in place;
 * joined and left rooms run summary, then state, then timeline, because later steps build on
 * earlier ones. Events are shared pointers to const JSON, so the state, the recent window and the
 * delta can hold one event, and changing an event means putting a new one in its place.
 * to_record() and from_record() carry the room's smaller fields to and from one JSON record, while
 * state events and recent events come back as separate arguments. RecentEvents keeps its window in
 * blocks that copies can share and that are duplicated before a write.
 */
#include "matrix/client/room_data.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "matrix/core/ids.h"
#include "matrix/core/json.h"

namespace mx {

namespace {

// Upper limit for an event's compact JSON text, inclusive: exactly 65536 bytes still passes
// acceptable().
constexpr std::size_t kMaxEventBytes = 65536;

// Missing members and numbers stored as floating point give nullopt, so callers keep the value
// they had. An unsigned 18446744073709551615 comes back as INT64_MAX instead of -1.
std::optional<std::int64_t> int_at(const json& obj, std::string_view key) {
    const json* v = find_member(obj, key);
    // Unsigned first: is_number_integer() is true for unsigned too and would wrap huge counts negative.
    if (v && v->is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), INT64_MAX));
    if (v && v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

// Falls back to one static empty array, so callers can loop without a null check. Otherwise the
// reference points into `section` and lives only as long as it does.
const json& events_of(const json& section, std::string_view key) {
    static const json empty = json::array();
    const json* part = find_member(section, key);
    if (!part) return empty;
    const json* events = find_member(*part, "events");
    return events && events->is_array() ? *events : empty;
}

// Sets the state event; records a store row when the room keeps its state in the store.
// Callers pass accepted events only (string type and state key).
void put_state(RoomData& room, const json& event, RoomDelta& delta, std::shared_ptr<const json> shared = nullptr) {
    auto type = get_string(event, "type");
    auto key = get_string(event, "state_key");
    if (!type || !key) return;
    // One event for the room's state and the store's row.
    if (!shared) shared = std::make_shared<const json>(event);
    // The state takes its copy of the pointer first, because the next line moves `shared` into the
    // delta row.
    room.state[*type][*key] = StateEvent(shared);
    delta.state_rows.push_back({room.room_id, std::move(*type), std::move(*key), std::move(shared)});
}

// The last senders found valid while checking one section's events: a room's events come from
// a few users, whose ids need not be parsed again for each event. The views point into the
// section, which outlives the check.
struct KnownSenders {
    // Two slots filled in turn: after valid senders A, B and C they hold C and B, and A is parsed
    // again when it returns.
    std::array<std::string_view, 2> ids;
    std::size_t next = 0;
    bool valid(std::string_view id) {
        // An unused slot is an empty view and would match an empty id, so that match has to count
        // as invalid.
        if (id == ids[0] || id == ids[1]) return !id.empty();
        if (!UserId::parse(id)) return false;
        ids[next] = id;
        next = 1 - next;
        return true;
    }
};

bool acceptable(const json& event, bool stripped, KnownSenders* senders);

// Runs one item's update; a malformed item that still throws is dropped, the rest goes on.
template <class F>
void guarded(RoomDelta& delta, F&& apply) {
    // What `apply` changed before it threw stays in the room; nothing is rolled back.
    try {
        apply();
    } catch (const std::exception&) {
        ++delta.dropped;
    }
}

}  // namespace

namespace {

// The target inside "content" wins over the one at the event's top level; nullopt when neither is
// a string.
std::optional<std::string> redaction_target(const json& redaction) {
    std::optional<std::string> target;
    if (const json* c = find_member(redaction, "content")) target = get_string(*c, "redacts");
    if (!target) target = get_string(redaction, "redacts");
    return target;
}

// Works on its own copy because held events are const and shared: other holders of the old pointer
// go on seeing the unredacted event. Type, sender and ids stay, the content becomes an empty
// object.
json redacted(json e, const json& redaction) {
    e["content"] = json::object();
    // The server's "unsigned" may be anything; ours is an object holding the redaction.
    auto u = e.find("unsigned");
    if (u == e.end() || !u->is_object()) {
        e["unsigned"] = json::object();
        // Looked up again, since the insertion can move the object's members and the earlier
        // iterator may be stale or at the end.
        u = e.find("unsigned");
    }
    (*u)["redacted_because"] = redaction;
    return e;
}

}  // namespace

// Only events already in the window are reached; a redaction whose target is not held changes
// nothing here. The caller handles `latest_kept` on its own.
void RecentEvents::apply_redaction(const json& redaction) {
    auto target = redaction_target(redaction);
    if (!target) return;
    for (std::size_t i = 0; i < size(); ++i) {
        if (event_id(i) != target) continue;
        // Index i counts from the oldest held event, while blocks are addressed from the start of
        // the first block, hence the offset. Going through own_block() keeps the change out of
        // copies that share the block.
        const std::size_t at = first_ + i;
        own_block(at).entries[at % kBlock] = Entry(std::make_shared<const json>(redacted((*this)[i], redaction)));
        return;
    }
}

namespace {

// The newest latest-event candidate among the held events, kept when they leave the window.
void keep_latest_of_window(RoomData& room, const std::string& own) {
    // Walks from newest to oldest. The test comes before the decrement, so an empty window does no
    // step. When no candidate is found, an earlier `latest_kept` stays.
    for (std::size_t i = room.recent.size(); i-- > 0;)
        if (latest_candidate(room.recent[i], own, {})) {
            room.latest_kept = room.recent.shared(i);
            return;
        }
}

void apply_state_and_timeline(RoomData& room, const json& section, const std::string& own, RoomDelta& delta,
                              const StoredEventIds* stored, const TakenEvents* taken) {
    KnownSenders senders;
    // State goes in before the timeline, so a state event in the timeline replaces the one listed
    // here. Unacceptable events are skipped without raising `dropped`, unlike those of the
    // timeline.
    for (const auto& ev : events_of(section, "state"))
        if (acceptable(ev, false, &senders) && find_member(ev, "state_key"))
            guarded(delta, [&] { put_state(room, ev, delta); });

    const json* timeline = find_member(section, "timeline");
    if (timeline && timeline->is_object()) {
        const bool limited = get_bool(*timeline, "limited").value_or(false);
        if (limited) {
            // Must run before clear(), or the newest candidate would be lost with the window.
            keep_latest_of_window(room, own);
            room.recent.clear();
            room.recent_gappy = true;
        }
        // A limited timeline starts the chain anew: nothing in it is a repeat.
        if (limited) stored = nullptr;
        if (auto pb = get_string(*timeline, "prev_batch")) room.prev_batch = pb;
        // Entries held before this response. The repeat check scans at most this many, so it does
        // not grow with the response; after a limited timeline it is 0 and the scan is skipped.
        const std::size_t known = room.recent.size();
        TakenEvents copied;
        // When the caller took the events out beforehand, the section holds only moved-from values
        // and must not be read for them. `copied` is declared outside the branch because `taken`
        // points at it for the whole loop.
        if (!taken) {
            for (const auto& ev : events_of(section, "timeline")) copied.push_back(std::make_shared<const json>(ev));
            taken = &copied;
        }
        for (const auto& taken_event : *taken) {
            // One event serves the recent events, the event cache and the live timelines.
            auto shared = taken_event;
            const json& ev = *shared;
            if (!acceptable(ev, false, &senders)) {
                ++delta.dropped;
                continue;
            }
            // Recorded before the repeat checks, so the delta also lists events that the room
            // itself then skips.
            delta.accepted_timeline.push_back(shared);
            guarded(delta, [&] {
                // event_acceptable made sure of a string event id.
                const std::string_view id = find_member(ev, "event_id")->get_ref<const std::string&>();
                // A response can come twice (its token was not saved); an event we hold is skipped.
                const std::size_t held = std::min(known, room.recent.size());
                // A return here leaves only the lambda; the loop goes on with the next event.
                for (std::size_t i = 0; i < held; ++i)
                    if (room.recent.event_id(i) == id) return;
                // Catches repeats that the scan of the window cannot find because the room no
                // longer holds them.
                if (stored && stored->contains(id)) return;
                // Comes after the repeat checks, so a replayed old state event cannot overwrite
                // newer state.
                if (find_member(ev, "state_key")) put_state(room, ev, delta, shared);
                if (get_string(ev, "type") == "m.room.redaction") {
                    // Done before the redaction itself is appended, so the search covers only the
                    // events that came before it.
                    room.recent.apply_redaction(ev);
                    if (auto target = redaction_target(ev);
                        target && room.latest_kept && target == get_string(*room.latest_kept, "event_id"))
                        room.latest_kept = std::make_shared<const json>(redacted(*room.latest_kept, ev));
                }
                // `ev` stays valid after this move because the list being looped over still holds
                // the same event.
                room.recent.push_back(std::move(shared));
                if (room.recent.window_size() > RoomData::kRecentEvents) {
                    // Oldest first: a candidate leaving is newer than any kept before it.
                    if (room.recent.holds_whole_window() && latest_candidate(room.recent.front(), own, {}))
                        room.latest_kept = room.recent.shared(0);
                    // pop_front() first uses up entries that are counted but not held. In that
                    // case no event leaves, which is why the front one is kept as a candidate only
                    // when the whole window is held.
                    room.recent.pop_front();
                    room.recent_gappy = true;
                }
            });
        }
        // Kept only while the window holds no candidate of its own (the usual newest event is one).
        if (room.latest_kept)
            for (std::size_t i = room.recent.size(); i-- > 0;)
                if (latest_candidate(room.recent[i], own, {})) {
                    room.latest_kept.reset();
                    break;
                }
    }
}

// Fields missing from the summary leave the known values alone, while a present hero list replaces
// the old one even when it is empty. Negative counts are ignored; zero is taken.
void apply_summary(RoomData& room, const json& section) {
    const json* s = find_member(section, "summary");
    if (!s || !s->is_object()) return;
    if (const json* h = find_member(*s, "m.heroes"); h && h->is_array()) {
        std::vector<std::string> heroes;
        for (const auto& id : *h)
            if (id.is_string() && UserId::parse(id.get<std::string>())) heroes.push_back(id.get<std::string>());
        room.summary.heroes = std::move(heroes);
    }
    if (auto n = int_at(*s, "m.joined_member_count"); n && *n >= 0)
        room.summary.joined = static_cast<std::uint64_t>(*n);
    if (auto n = int_at(*s, "m.invited_member_count"); n && *n >= 0)
        room.summary.invited = static_cast<std::uint64_t>(*n);
}

void apply_ephemeral(RoomData& room, const json& section, const std::string& own, RoomDelta& delta) {
    for (const auto& ev : events_of(section, "ephemeral")) {
        const json* content = get_object(ev, "content");
        if (!content) continue;
        auto type = get_string(ev, "type");
        guarded(delta, [&] {
            if (type == "m.typing") {
                // Each typing event carries the full list, so it replaces the old one; a missing
                // or empty "user_ids" clears it.
                std::vector<std::string> users;
                if (const json* ids = get_array(*content, "user_ids"))
                    for (const auto& id : *ids)
                        if (id.is_string() && id.get<std::string>() != own) users.push_back(id.get<std::string>());
                room.typing = std::move(users);
            } else if (type == "m.receipt") {
                // The content nests event id, then receipt type, then user id. Only our own user's
                // entry is read, and other users' receipts leave the room unchanged.
                for (const auto& [event_id, by_type] : content->items()) {
                    if (!by_type.is_object() || !EventId::parse(event_id)) continue;
                    for (const auto& [receipt_type, users] : by_type.items()) {
                        const json* mine = get_object(users, own);
                        if (!mine) continue;
                        // Thread receipts do not move the room's read position.
                        auto thread = get_string(*mine, "thread_id");
                        // A receipt without "thread_id" counts the same as one for "main".
                        if (thread && *thread != "main") continue;
                        if (receipt_type == "m.read") room.own_read_receipt = event_id;
                        else if (receipt_type == "m.read.private") room.own_private_receipt = event_id;
                    }
                }
            }
        });
    }
}

void apply_room_account_data(RoomData& room, const json& section) {
    for (const auto& ev : events_of(section, "account_data")) {
        auto type = get_string(ev, "type");
        const json* content = find_member(ev, "content");
        if (!type || !content || !content->is_object()) continue;
        // Replaces the whole content of this type; types not named in the section keep theirs.
        room.account_data[*type] = *content;
    }
}

void apply_unread(RoomData& room, const json& section) {
    const json* u = find_member(section, "unread_notifications");
    if (!u || !u->is_object()) return;
    // A missing or negative count keeps the previous one, so a section without counts does not
    // reset them to zero.
    if (auto n = int_at(*u, "notification_count"); n && *n >= 0)
        room.server_notification_count = static_cast<std::uint64_t>(*n);
    if (auto n = int_at(*u, "highlight_count"); n && *n >= 0)
        room.server_highlight_count = static_cast<std::uint64_t>(*n);
}

// Bytes each character takes in the compact text: two for the short escapes, six for \u00XX.
constexpr std::array<std::uint8_t, 256> kEscapedBytes = [] {
    std::array<std::uint8_t, 256> t{};
    // This loop has to run before the next: a newline gets 6 here and is then lowered to 2, a
    // quote gets 1 and is raised to 2. Bytes of multi-byte characters count one each, as they are
    // written unescaped.
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = c < 0x20 ? 6 : 1;
    for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) t[c] = 2;
    return t;
}();

std::size_t escaped_size(const std::string& str) {
    // For the three bytes a, newline, b the result is 2 + 1 + 2 + 1 = 6.
    std::size_t n = 2;  // quotes
    for (unsigned char c : str) n += kEscapedBytes[c];
    return n;
}

template <class Int>
std::size_t decimal_size(Int v) {
    // The longest 64-bit values take 20 characters, sign included, so the buffer always suffices
    // and the error code need not be looked at.
    char buf[24];
    return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

// The length of the compact serialisation, counted without building it; stops counting once
// past `limit` (the event is dropped then anyway).
std::size_t serialized_size(const json& j, std::size_t limit) {
    switch (j.type()) {
        case json::value_t::object: {
            // For {"a":[1,20]} the object starts at 2, the key and colon add 3 + 1, and the array
            // adds 2 + 1 comma + 1 + 2 = 6, which makes 12.
            std::size_t n = 2 + (j.empty() ? 0 : j.size() - 1);  // braces, commas
            for (const auto& [k, v] : j.get_ref<const json::object_t&>()) {
                n += escaped_size(k) + 1 + serialized_size(v, limit);
                // A result above `limit` may be a partial count, so it only tells that the limit
                // was passed. Each level compares its own sum, and an inner value that stopped
                // early pushes its parents over as well.
                if (n > limit) return n;
            }
            return n;
        }
        case json::value_t::array: {
            std::size_t n = 2 + (j.empty() ? 0 : j.size() - 1);
            for (const auto& v : j) {
                n += serialized_size(v, limit);
                if (n > limit) return n;
            }
            return n;
        }
        case json::value_t::string: return escaped_size(j.get_ref<const std::string&>());
        case json::value_t::boolean: return j.get<bool>() ? 4 : 5;
        case json::value_t::null: return 4;
        case json::value_t::number_integer: return decimal_size(j.get<std::int64_t>());
        case json::value_t::number_unsigned: return decimal_size(j.get<std::uint64_t>());
        // The length of a floating point number depends on how the library prints it, so it is
        // printed and measured.
        default: return j.dump().size();
    }
}

// At least the length of the compact serialisation (no byte of a string takes more than six),
// found without reading the strings' bytes; stops once past `limit`.
std::size_t serialized_size_bound(const json& j, std::size_t limit) {
    switch (j.type()) {
        case json::value_t::object: {
            std::size_t n = 2 + (j.empty() ? 0 : j.size() - 1);
            for (const auto& [k, v] : j.get_ref<const json::object_t&>()) {
                // Two quotes and the colon make 3. The key "type" counts 3 + 24 = 27 here against
                // 7 in the exact count.
                n += 3 + 6 * k.size() + serialized_size_bound(v, limit);
                if (n > limit) return n;
            }
            return n;
        }
        case json::value_t::array: {
            std::size_t n = 2 + (j.empty() ? 0 : j.size() - 1);
            for (const auto& v : j) {
                n += serialized_size_bound(v, limit);
                if (n > limit) return n;
            }
            return n;
        }
        // Can be far too high: 20000 plain letters give 120002, over the event limit, though the
        // exact size is 20002. A bound above the limit therefore rejects nothing by itself.
        case json::value_t::string: return 2 + 6 * j.get_ref<const std::string&>().size();
        case json::value_t::number_integer:
        // Twenty characters is the longest 64-bit integer, and the 5 below is the length of
        // "false", the longest of those words.
        case json::value_t::number_unsigned: return 20;
        case json::value_t::boolean:
        case json::value_t::null: return 5;
        default: return serialized_size(j, limit);
    }
}

// Decides whether an event may enter the room; later code relies on it for a string type, an
// object content and, when present, a string state key. `stripped` waives the event id. `senders`
// may be null, and then the sender is parsed each time.
bool acceptable(const json& event, bool stripped, KnownSenders* senders) {
    if (!event.is_object()) return false;
    // The members looked at, found in one pass (the first of a name, as find_member finds it).
    const json *type = nullptr, *sender = nullptr, *state_key = nullptr, *content = nullptr, *id = nullptr;
    for (const auto& [name, value] : event.get_ref<const json::object_t&>()) {
        const std::string_view n = name;
        const json** slot = nullptr;
        // The five names differ in length, so the length picks the one name to compare with.
        switch (n.size()) {
            case 4: slot = n == "type" ? &type : nullptr; break;
            case 6: slot = n == "sender" ? &sender : nullptr; break;
            case 7: slot = n == "content" ? &content : nullptr; break;
            case 8: slot = n == "event_id" ? &id : nullptr; break;
            case 9: slot = n == "state_key" ? &state_key : nullptr; break;
            default: break;
        }
        if (slot && !*slot) *slot = &value;
    }
    if (!type || !type->is_string()) return false;
    if (!sender || !sender->is_string()) return false;
    const std::string& sender_id = sender->get_ref<const std::string&>();
    // The cache stores views into the event's sender string, so it must not outlive the events
    // checked with it.
    if (senders ? !senders->valid(sender_id) : !UserId::parse(sender_id)) return false;
    if (state_key && !state_key->is_string()) return false;
    if (!content || !content->is_object()) return false;
    if (!stripped && (!id || !id->is_string() || !EventId::parse(id->get_ref<const std::string&>()))) return false;
    // Nearly every event is far below the limit, which the bound shows without the exact count.
    return serialized_size_bound(event, kMaxEventBytes) <= kMaxEventBytes ||
           serialized_size(event, kMaxEventBytes) <= kMaxEventBytes;
}

}  // namespace

bool event_acceptable(const json& event, bool stripped) { return acceptable(event, stripped, nullptr); }

const json* RoomData::state_event(std::string_view type, std::string_view state_key) const {
    // find() is used because operator[] would add an empty entry for an unknown type.
    auto t = state.find(type);
    if (t == state.end()) return nullptr;
    auto k = t->second.find(state_key);
    return k == t->second.end() ? nullptr : &k->second.get();
}

const json* RoomData::state_content(std::string_view type, std::string_view state_key) const {
    const json* ev = state_event(type, state_key);
    if (!ev) return nullptr;
    const json* c = find_member(*ev, "content");
    // Content that is not an object counts as absent, so callers may look up members without
    // checking again.
    return c && c->is_object() ? c : nullptr;
}

// Empties the section: its event array keeps its length but the elements are moved out. The result
// has to be passed on to the apply function, which would otherwise read those leftovers. A missing
// or malformed timeline gives an empty list.
TakenEvents take_timeline_events(json& section) {
    TakenEvents out;
    if (!section.is_object()) return out;
    auto timeline = section.find("timeline");
    if (timeline == section.end() || !timeline->is_object()) return out;
    auto events = timeline->find("events");
    if (events == timeline->end() || !events->is_array()) return out;
    out.reserve(events->size());
    for (auto& ev : *events) out.push_back(std::make_shared<const json>(std::move(ev)));
    return out;
}

RoomDelta apply_joined_room(RoomData& room, const json& joined, const std::string& own, const StoredEventIds* stored,
                            const TakenEvents* timeline) {
    RoomDelta delta;
    delta.changed = true;
    // Only a real transition sets `membership_changed`, while `changed` is set for every section,
    // even an empty one. The invite preview has no use once joined.
    if (room.membership != RoomState::Joined) {
        room.membership = RoomState::Joined;
        room.invite_state.clear();
        delta.membership_changed = true;
    }
    apply_summary(room, joined);
    apply_state_and_timeline(room, joined, own, delta, stored, timeline);
    apply_ephemeral(room, joined, own, delta);
    apply_room_account_data(room, joined);
    apply_unread(room, joined);
    return delta;
}

namespace {
// Invites and knocks carry only a stripped state preview; both replace it wholesale.
RoomDelta apply_stripped_room(RoomData& room, const json& section, RoomState state, const char* key) {
    RoomDelta delta;
    delta.changed = true;
    // Compared before the assignment below, which would hide the change.
    if (room.membership != state) delta.membership_changed = true;
    room.membership = state;
    // Knocks share this field with invites. Only the preview is replaced; room state and recent
    // events from an earlier stay are left as they are.
    room.invite_state.clear();
    for (const auto& ev : events_of(section, key))
        if (event_acceptable(ev, true) && find_member(ev, "state_key")) room.invite_state.push_back(ev);
    return delta;
}
}  // namespace

// The stripped sections have no use for the last three parameters; they give this function and the
// knock one the same signature as the joined and left ones.
RoomDelta apply_invited_room(RoomData& room, const json& invited, const std::string& /*own*/,
                             const StoredEventIds* /*stored*/, const TakenEvents* /*timeline*/) {
    return apply_stripped_room(room, invited, RoomState::Invited, "invite_state");
}

RoomDelta apply_knocked_room(RoomData& room, const json& knocked, const std::string& /*own*/,
                             const StoredEventIds* /*stored*/, const TakenEvents* /*timeline*/) {
    return apply_stripped_room(room, knocked, RoomState::Knocked, "knock_state");
}

RoomDelta apply_left_room(RoomData& room, const json& left, const std::string& own, const StoredEventIds* stored,
                          const TakenEvents* timeline) {
    RoomDelta delta;
    delta.changed = true;
    apply_summary(room, left);
    apply_state_and_timeline(room, left, own, delta, stored, timeline);
    apply_room_account_data(room, left);
    // Needs the state applied above: a ban arrives as our own member event in this same section.
    // With "ban" there the room becomes Banned; with "leave", or without a member event, it is
    // Left.
    RoomState next = RoomState::Left;
    if (const json* me = room.state_content("m.room.member", own))
        if (get_string(*me, "membership") == "ban") next = RoomState::Banned;
    if (room.membership != next) delta.membership_changed = true;
    room.membership = next;
    room.invite_state.clear();
    // Ephemeral events are not applied for left rooms, so a typing list from before would
    // otherwise stay.
    room.typing.clear();
    return delta;
}

// Turns user-to-rooms into room-to-users: user A listing rooms R and S and user B listing R give R
// the users A and B, and S the user A. Invalid user ids and entries that are not strings are
// skipped.
std::map<std::string, std::vector<std::string>> invert_direct(const json& content) {
    std::map<std::string, std::vector<std::string>> out;
    if (!content.is_object()) return out;
    for (const auto& [user, rooms] : content.items()) {
        if (!rooms.is_array() || !UserId::parse(user)) continue;
        for (const auto& r : rooms)
            if (r.is_string()) {
                auto& users = out[r.get<std::string>()];
                // Keeps a user once per room even when the list names the room twice.
                if (std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
            }
    }
    return out;
}

namespace {
// These words are written into the stored record and read back by membership_from(), so both
// functions must change together.
const char* membership_text(RoomState s) {
    switch (s) {
        case RoomState::Joined: return "join";
        case RoomState::Invited: return "invite";
        case RoomState::Left: return "leave";
        case RoomState::Knocked: return "knock";
        case RoomState::Banned: return "ban";
    }
    return "join";
}
RoomState membership_from(std::string_view s) {
    if (s == "invite") return RoomState::Invited;
    if (s == "leave") return RoomState::Left;
    if (s == "knock") return RoomState::Knocked;
    if (s == "ban") return RoomState::Banned;
    // Any unknown text is read as Joined, as is "join" itself.
    return RoomState::Joined;
}
}  // namespace

// Optional fields are left out when unset, and from_record() then leaves them unset. Typing users
// are not written, so a restored room starts with none.
json RoomData::to_record() const {
    json r = json::object();
    // Room for every member up front: the members are a vector, and growing it copies the keys.
    // The names are distinct, so each is added without a search for it first.
    auto& members = r.get_ref<json::object_t&>();
    // At most eleven members are added below, so twelve slots avoid any regrowth. Raise it when
    // adding fields beyond that.
    members.reserve(12);
    // Appends without looking for the name, so using a name twice would leave two members with it.
    auto add = [](json::object_t& to, const char* name, json value) { to.emplace_back(name, std::move(value)); };
    add(members, "membership", membership_text(membership));
    if (!invite_state.empty()) add(members, "invite_state", invite_state);
    json s = json::object();
    if (summary.heroes) add(s.get_ref<json::object_t&>(), "heroes", *summary.heroes);
    if (summary.joined) add(s.get_ref<json::object_t&>(), "joined", *summary.joined);
    if (summary.invited) add(s.get_ref<json::object_t&>(), "invited", *summary.invited);
    add(members, "summary", std::move(s));
    json ad = json::object();
    ad.get_ref<json::object_t&>().reserve(account_data.size());
    for (const auto& [k, v] : account_data) ad.get_ref<json::object_t&>().emplace_back(k, v);
    add(members, "account_data", std::move(ad));
    add(members, "notification_count", server_notification_count);
    add(members, "highlight_count", server_highlight_count);
    add(members, "recent_gappy", recent_gappy);
    if (prev_batch) add(members, "prev_batch", *prev_batch);
    if (own_read_receipt) add(members, "read_receipt", *own_read_receipt);
    if (own_private_receipt) add(members, "private_receipt", *own_private_receipt);
    if (latest_kept) add(members, "latest_kept", *latest_kept);
    return r;
}

namespace {
// Gives a mutable pointer so that from_record() can move large values out of the record instead of
// copying them.
json* member_to_take(json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}
}  // namespace

// Takes its arguments by value to move their contents into the room. A missing or wrongly typed
// field keeps its default, so a damaged record still yields a room.
RoomData RoomData::from_record(const std::string& room_id, json r, std::vector<json> state_events,
                               RecentEvents recent) {
    RoomData d;
    d.recent = std::move(recent);
    d.room_id = room_id;
    if (auto m = get_string(r, "membership")) d.membership = membership_from(*m);
    if (json* is = member_to_take(r, "invite_state"); is && is->is_array())
        for (auto& e : *is) d.invite_state.push_back(std::move(e));
    if (const json* s = find_member(r, "summary"); s && s->is_object()) {
        if (const json* h = find_member(*s, "heroes"); h && h->is_array()) {
            std::vector<std::string> heroes;
            for (const auto& x : *h)
                if (x.is_string()) heroes.push_back(x.get<std::string>());
            d.summary.heroes = std::move(heroes);
        }
        if (auto n = int_at(*s, "joined")) d.summary.joined = static_cast<std::uint64_t>(*n);
        if (auto n = int_at(*s, "invited")) d.summary.invited = static_cast<std::uint64_t>(*n);
    }
    if (json* ad = member_to_take(r, "account_data"); ad && ad->is_object())
        for (auto& [k, v] : ad->get_ref<json::object_t&>()) d.account_data[k] = std::move(v);
    d.server_notification_count = static_cast<std::uint64_t>(int_at(r, "notification_count").value_or(0));
    d.server_highlight_count = static_cast<std::uint64_t>(int_at(r, "highlight_count").value_or(0));
    if (const json* g = find_member(r, "recent_gappy"); g && g->is_boolean()) d.recent_gappy = g->get<bool>();
    d.prev_batch = get_string(r, "prev_batch");
    d.own_read_receipt = get_string(r, "read_receipt");
    d.own_private_receipt = get_string(r, "private_receipt");
    // Checked in full again, event id included; an event that fails is left out and the room has
    // no kept candidate.
    if (json* kept = member_to_take(r, "latest_kept"); kept && event_acceptable(*kept))
        d.latest_kept = std::make_shared<const json>(std::move(*kept));
    for (auto& ev : state_events) {
        auto type = get_string(ev, "type");
        auto key = get_string(ev, "state_key");
        // Events without a string type and state key are skipped; of two with the same pair, the
        // later one stays.
        if (type && key) d.state[*type][*key] = std::move(ev);
    }
    return d;
}

// `at` counts slots from the start of the first block, and that block must already exist.
// Duplicating a block copies its entries but not the events they point to.
RecentEvents::Block& RecentEvents::own_block(std::size_t at) {
    auto& block = blocks_[at / kBlock];
    // Another copy still reads this block: change one of our own.
    if (block.use_count() > 1) block = std::make_shared<Block>(*block);
    return *block;
}

void RecentEvents::push_back(Ptr event) {
    const std::size_t at = first_ + size_;
    // The next free slot lies just past the last block: with first_ at 3 and size_ at kBlock - 3,
    // `at` equals kBlock, so a second block is added and its slot 0 filled.
    if (at / kBlock == blocks_.size()) blocks_.push_back(std::make_shared<Block>());
    own_block(at).entries[at % kBlock] = Entry(std::move(event));
    ++size_;
}

void RecentEvents::pop_front() {
    // Events counted but not held are older than the held ones, so they leave first and only their
    // number changes.
    if (not_held_ > 0) {
        --not_held_;
        return;
    }
    if (size_ == 0) return;
    // An entry of a block another copy shares stays there until the block is left behind.
    if (blocks_.front().use_count() == 1) blocks_.front()->entries[first_] = Entry{};
    ++first_;
    --size_;
    // The first block is used up. Removing it lowers every later slot number by kBlock, which
    // resetting first_ to 0 matches.
    if (first_ == kBlock) {
        blocks_.erase(blocks_.begin());
        first_ = 0;
    }
    if (size_ == 0) clear();
}

RecentEvents::Entry::Entry(Ptr e) : event(std::move(e)) {
    // The pointer must not be null, as it is read here. An event without a string id leaves `id`
    // at its default.
    if (const json* v = find_member(*event, "event_id"); v && v->is_string()) id = v->get_ref<const std::string&>();
}

RecentEvents RecentEvents::from_stored(std::vector<json> events, std::size_t window) {
    RecentEvents r;
    // With a window of 50 and 20 stored events, 30 count as not held, and the first 30 pops use up
    // that number before an event goes. More events than the window gives 0, not a wrapped
    // difference.
    r.not_held_ = window > events.size() ? window - events.size() : 0;
    for (auto& e : events) {
        // As when it arrived: a redaction blanks the events before it.
        if (const json* type = find_member(e, "type"); type && *type == "m.room.redaction") r.apply_redaction(e);
        // Events must come oldest first, since the order of appending is the order of the window
        // and redactions reach only what was added before them.
        r.push_back(std::move(e));
    }
    return r;
}

}  // namespace mx
