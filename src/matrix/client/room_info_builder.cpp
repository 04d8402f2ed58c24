// compute_room_info: everything the application shows about a room, from its synced data.
#include <algorithm>
#include <set>
#include <span>

#include "matrix/client/room_data.h"
#include "matrix/core/display_name.h"
#include "matrix/core/ids.h"
#include "matrix/core/json.h"
#include "matrix/core/notification_mode.h"
#include "matrix/core/unread.h"

namespace mx {

namespace {

// Takes a null object, so the result of a failed lookup can be passed straight in. A missing
// object, key or string all end as an empty optional, which compares unequal to a literal.
std::optional<std::string> string_at(const json* obj, std::string_view key) {
    return obj ? get_string(*obj, key) : std::nullopt;
}

// A string member without a copy.
const std::string* string_ref(const json& obj, std::string_view key) {
    // The pointer leads into obj itself, so it is good only while obj lives and is not changed.
    const json* v = find_member(obj, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Gives 0 when the timestamp is missing or is not an integer.
std::int64_t ts_of(const json& ev) {
    const json* t = find_member(ev, "origin_server_ts");
    if (t && t->is_number_integer()) return t->get<std::int64_t>();
    return 0;
}

bool is_edit(const json& ev) {
    const json* c = find_member(ev, "content");
    const json* rel = c ? find_member(*c, "m.relates_to") : nullptr;
    return rel && string_at(rel, "rel_type") == "m.replace";
}

}  // namespace

// Decides whether an event may stand as the room's latest one. recent_window_reach and
// compute_room_info both ask here, so the window that is loaded and the event picked from it
// follow the same rule; change it for both at once. Events without type or sender, and those of
// ignored users, are out.
bool latest_candidate(const json& ev, const std::string& own, const std::set<std::string>& ignored) {
    auto type = string_at(&ev, "type");
    auto sender = string_at(&ev, "sender");
    if (!type || !sender || ignored.count(*sender)) return false;
    // The presence of state_key makes a state event, even with an empty value. An m.room.message
    // carrying state_key "" therefore goes to the state rules below and is refused.
    bool state = find_member(ev, "state_key") != nullptr;
    const std::string& t = *type;
    if (!state) {
        if (t == "m.room.message") return !is_edit(ev);
        // Encrypted relations keep their relation in the clear: an edit, a reaction, a poll vote
        // or end is no message of its own. A thread reply is.
        if (t == "m.room.encrypted") {
            // A plain reply has a relation with m.in_reply_to but no rel_type, so it counts. An
            // m.annotation or m.reference gives false.
            const json* c = find_member(ev, "content");
            const json* rel = c ? find_member(*c, "m.relates_to") : nullptr;
            auto rel_type = rel ? string_at(rel, "rel_type") : std::nullopt;
            return !rel_type || *rel_type == "m.thread";
        }
        return t == "m.sticker" || t == "m.poll.start" || t == "org.matrix.msc3381.poll.start" ||
               t == "m.room.encrypted" || t == "m.call.invite" || t == "m.call.notify" ||
               t == "org.matrix.msc4075.rtc.notification";
    }
    if (t == "m.room.member") {
        if (string_at(&ev, "state_key") == own) return false;
        // Join to join changes only the profile (name, avatar): no news for the room.
        const json* u = find_member(ev, "unsigned");
        // With no prev_content to compare, a join counts as news. Invite to join gives true, join
        // to join gives false, and a leave gives true whatever came before it.
        const json* prev = u && u->is_object() ? find_member(*u, "prev_content") : nullptr;
        const json* now = find_member(ev, "content");
        return !(string_at(now, "membership") == "join" && prev && prev->is_object() &&
                 string_at(prev, "membership") == "join");
    }
    // Other state, such as m.room.power_levels, does not become the latest event.
    return t == "m.room.name" || t == "m.room.topic" || t == "m.room.avatar" || t == "m.room.create" ||
           t == "m.room.encryption" || t == "m.room.pinned_events";
}

// Tells how many of the newest events are needed to hold both the read position and the latest
// event. Index 0 is the newest: with a candidate at index 0 and our own message at index 3, the
// result is 4. An empty result means the span ended before both were found.
std::optional<std::size_t> recent_window_reach(const json& record, std::span<const json> newest_first,
                                               const std::string& own, const std::set<std::string>& ignored) {
    // Invites and knocks need no recent events: compute_room_info takes their latest event from
    // the stripped state and skips their unread counts.
    if (auto m = get_string(record, "membership"); m == "invite" || m == "knock") return 0;
    const std::string* read = string_ref(record, "read_receipt");
    const std::string* private_read = string_ref(record, "private_receipt");
    // A redaction never takes an event out of the candidates (its type stays, and a redacted edit
    // or relation counts), so the candidate found here, unredacted, is never newer than the one
    // the snapshot picks.
    bool anchor = false;
    // A kept latest event means the window holds no candidate of its own.
    const json* kept = find_member(record, "latest_kept");
    // Starting as true leaves just the read position to be found. A latest_kept that is not an
    // object counts as absent.
    bool latest = kept && kept->is_object();
    for (std::size_t i = 0; i < newest_first.size(); ++i) {
        const json& ev = newest_first[i];
        if (!anchor) {
            const std::string* id = string_ref(ev, "event_id");
            const std::string* sender = string_ref(ev, "sender");
            // Matches the test that compute_room_info uses to find where unread counting starts:
            // either receipt, or an event we sent. The two must stay in step, or the window could
            // be cut off before that position.
            anchor = (id && ((read && *id == *read) || (private_read && *id == *private_read))) ||
                     (sender && *sender == own);
        }
        if (!latest) latest = latest_candidate(ev, own, ignored);
        // A count, not an index. One event can meet both conditions: our own message at index 0
        // gives 1.
        if (anchor && latest) return i + 1;
    }
    return std::nullopt;
}

// The order of the blocks matters. Creators come before power levels, name and alias before the
// display name, members before heroes and counts, and encryption and counts before unread. memo
// may be null; push actions are then worked out afresh for each event that can count.
RoomInfo compute_room_info(const RoomData& room, const AccountContext& account, PushActionMemo* memo) {
    RoomInfo info;
    info.room_id = room.room_id;
    info.state = room.membership;
    const std::string& own = account.own_user_id;
    const bool invite_like = room.membership == RoomState::Invited || room.membership == RoomState::Knocked;

    // State as the room shows it: stripped state for invites, full state otherwise.
    auto event_of = [&](std::string_view type, std::string_view key = "") -> const json* {
        // The pointer returned leads into room and is used during this call only. Among duplicate
        // stripped events the first match wins, and one without a state_key matches nothing.
        if (invite_like) {
            for (const auto& ev : room.invite_state)
                if (get_string(ev, "type") == type && get_string(ev, "state_key") == key) return &ev;
            return nullptr;
        }
        return room.state_event(type, key);
    };
    // Null stands for a missing event as well as for missing content. string_at accepts that, so
    // the simple fields below need no check of their own.
    auto content_of = [&](std::string_view type, std::string_view key = "") -> const json* {
        const json* ev = event_of(type, key);
        return ev ? get_object(*ev, "content") : nullptr;
    };

    if (const json* create = content_of("m.room.create")) {
        if (auto v = string_at(create, "room_version")) info.version = *v;
        if (const json* pred = find_member(*create, "predecessor"))
            if (auto id = string_at(pred, "room_id")) info.predecessor = id;
        int numeric = 0;
        // stoi throws on a version that does not start with a number, or on one too large for int;
        // numeric then stays 0 and the version counts as below 12.
        try {
            numeric = std::stoi(info.version);
        } catch (...) {
        }
        // stoi stops at the first non-digit, so "12.custom" also yields 12; the digit check turns
        // such names away. Room version 12 brought in creators with special power, so for "11" the
        // list stays empty.
        if (numeric >= 12 && std::all_of(info.version.begin(), info.version.end(), ::isdigit)) {
            if (const json* ev = event_of("m.room.create"))
                if (auto s = string_at(ev, "sender")) info.creators.push_back(*s);
            if (const json* extra = find_member(*create, "additional_creators"); extra && extra->is_array())
                for (const auto& c : *extra)
                    if (c.is_string() && UserId::parse(c.get<std::string>()))
                        info.creators.push_back(c.get<std::string>());
        }
    }
    if (auto n = string_at(content_of("m.room.name"), "name")) info.name = *n;
    info.topic = string_at(content_of("m.room.topic"), "topic");
    info.avatar_url = string_at(content_of("m.room.avatar"), "url");
    // An alias that does not parse is dropped here, and so does not reach the display name inputs
    // either.
    if (auto alias = string_at(content_of("m.room.canonical_alias"), "alias"); alias && RoomAliasId::parse(*alias))
        info.canonical_alias = alias;
    // Content without an algorithm still marks the room as encrypted, with an empty algorithm
    // name.
    if (const json* enc = content_of("m.room.encryption")) {
        EncryptionSettings s;
        s.algorithm = string_at(enc, "algorithm").value_or("");
        if (auto v = get_int(*enc, "rotation_period_ms")) s.rotation_period_ms = *v;
        if (auto v = get_int(*enc, "rotation_period_msgs")) s.rotation_period_msgs = *v;
        info.encryption = s;
    } else if (!invite_like && !room.state.empty()) {
        // A missing encryption event proves something only when the full state is there. For an
        // invite, a knock or an empty state the field is left alone instead of claiming the room
        // is not encrypted.
        info.encryption = NotEncrypted{};
    }
    if (auto repl = string_at(content_of("m.room.tombstone"), "replacement_room"); repl && RoomId::parse(*repl))
        info.successor = repl;
    if (const json* pins = content_of("m.room.pinned_events")) {
        std::vector<std::string> ids;
        if (const json* list = find_member(*pins, "pinned"); list && list->is_array())
            for (const auto& p : *list)
                if (p.is_string()) ids.push_back(p.get<std::string>());
        // Assigned even when the list is missing or malformed, as an empty vector. Without the
        // pins event the field is not touched.
        info.pinned_event_ids = std::move(ids);
    }
    {
        std::string room_creator;
        if (const json* ev = event_of("m.room.create")) room_creator = string_at(ev, "sender").value_or("");
        // Needs info.creators from the create block above. The content pointer is null when the
        // room has no power levels event.
        info.power_levels = PowerLevels::from_state(content_of("m.room.power_levels"), room_creator, info.creators);
    }

    // Members, heroes and counts.
    auto own_id = UserId::parse(own);
    RoomNameInputs names_in;
    std::map<std::string, std::optional<std::string>> avatars;
    if (own_id) names_in.own_user_id = *own_id;
    if (invite_like) {
        json events = json::array();
        for (const auto& ev : room.invite_state) {
            events.push_back(ev);
            auto key = get_string(ev, "state_key");
            if (get_string(ev, "type") == "m.room.member" && key)
                avatars[*key] = string_at(find_member(ev, "content"), "avatar_url");
        }
        // Replaces names_in as a whole, including the own id set above. For that reason left, name
        // and alias are filled in after this branch.
        if (own_id) names_in = room_name_inputs_from_invite(events, *own_id);
    } else if (auto members = room.state.find("m.room.member"); members != room.state.end()) {
        names_in.members.reserve(members->second.size());
        for (const auto& [key, ev] : members->second) {
            auto user = UserId::parse(key);
            const json* c = find_member(ev, "content");
            auto ms = membership_from_string(string_at(c, "membership").value_or(""));
            // A member whose key is no valid user id, or whose membership is unknown, is left out
            // of names, heroes and counted totals alike.
            if (!user || !ms) continue;
            names_in.members.push_back({*user, string_at(c, "displayname"), *ms});
            avatars[key] = string_at(c, "avatar_url");
        }
    }
    names_in.left = room.membership == RoomState::Left || room.membership == RoomState::Banned;
    // An empty m.room.name is not passed on, so it counts as having no name.
    if (!info.name.empty()) names_in.name = info.name;
    names_in.canonical_alias = info.canonical_alias;
    if (!invite_like) {
        if (room.summary.heroes) {
            std::vector<UserId> heroes;
            for (const auto& h : *room.summary.heroes)
                if (auto id = UserId::parse(h)) heroes.push_back(*id);
            // A summary with an empty hero list still sets heroes, which keeps the member fallback
            // below from running.
            names_in.heroes = std::move(heroes);
        }
        names_in.joined_count = room.summary.joined;
        names_in.invited_count = room.summary.invited;
    }
    std::uint64_t joined = 0, invited = 0;
    for (const auto& m : names_in.members) {
        if (m.membership == Membership::Join) ++joined;
        else if (m.membership == Membership::Invite) ++invited;
    }
    // The summary's count wins, since the member events at hand may be just a part of the room.
    // With 250 in the summary and 12 joined members known, the result is 250.
    info.joined_members_count = names_in.joined_count.value_or(joined);
    info.invited_members_count = names_in.invited_count.value_or(invited);

    MemberNames member_names(names_in.members);
    std::vector<UserId> hero_ids;
    if (names_in.heroes) {
        hero_ids = *names_in.heroes;
    } else {
        // Up to five joined or invited members other than us by user id; after leaving, the
        // last members when nobody else is left.
        std::vector<const MemberInfo*> sorted;
        // These pointers lead into names_in.members, which must not change while sorted is in use.
        for (const auto& m : names_in.members) sorted.push_back(&m);
        std::sort(sorted.begin(), sorted.end(),
                  [](const MemberInfo* a, const MemberInfo* b) { return a->user_id < b->user_id; });
        for (const MemberInfo* m : sorted)
            if (m->user_id.str() != own && (m->membership == Membership::Join || m->membership == Membership::Invite) &&
                hero_ids.size() < 5)
                hero_ids.push_back(m->user_id);
        // This second pass drops the membership test, so people who left or were banned can serve
        // as heroes.
        if (hero_ids.empty() && names_in.left)
            for (const MemberInfo* m : sorted)
                if (m->user_id.str() != own && hero_ids.size() < 5) hero_ids.push_back(m->user_id);
    }
    for (const auto& id : hero_ids) {
        // Heroes from the summary have not been checked against our own id, unlike those picked
        // above.
        if (id.str() == own) continue;
        Hero h;
        h.user_id = id.str();
        // A hero with no member event stays in the list with the user id alone.
        if (member_names.find(id)) h.display_name = member_names.disambiguated_name(id);
        if (auto av = avatars.find(id.str()); av != avatars.end()) h.avatar_url = av->second;
        info.heroes.push_back(std::move(h));
    }
    info.display_name = compute_room_display_name(names_in);

    // Direct chats, tags, flags.
    if (invite_like) {
        if (const json* me = content_of("m.room.member", own))
            if (const json* d = find_member(*me, "is_direct"); d && d->is_boolean()) info.is_direct = d->get<bool>();
        if (const json* me = event_of("m.room.member", own)) {
            info.inviter = string_at(me, "sender");
            // The inviter becomes the direct target only if the invite itself says is_direct;
            // account data is not asked for invites.
            if (info.is_direct && info.inviter) info.direct_targets = {*info.inviter};
        }
    } else if (auto it = account.direct_targets_by_room.find(room.room_id);
               it != account.direct_targets_by_room.end()) {
        info.is_direct = true;
        info.direct_targets = it->second;
    }
    if (auto it = room.account_data.find("m.tag"); it != room.account_data.end()) {
        if (const json* tags = find_member(it->second, "tags"); tags && tags->is_object()) {
            for (const auto& [name, value] : tags->items()) {
                TagInfo t;
                // A tag without a numeric order is still recorded, and the favourite and low
                // priority flags go by its presence alone.
                if (const json* o = find_member(value, "order"); o && o->is_number()) t.order = o->get<double>();
                info.tags[name] = t;
            }
        }
    }
    info.is_favourite = info.tags.count("m.favourite") > 0;
    info.is_low_priority = info.tags.count("m.lowpriority") > 0;
    for (const char* type : {"m.marked_unread", "com.famedly.marked_unread"}) {
        auto it = room.account_data.find(type);
        if (it == room.account_data.end()) continue;
        if (const json* u = find_member(it->second, "unread"); u && u->is_boolean()) {
            info.is_marked_unread = u->get<bool>();
            // Stops at the first type that holds a boolean, so a false under m.marked_unread beats
            // a true under the other name. A malformed first entry falls through to the second.
            break;
        }
    }
    if (auto it = room.account_data.find("m.fully_read"); it != room.account_data.end())
        info.fully_read = string_at(&it->second, "event_id");
    info.own_read_receipt = room.own_read_receipt;
    if (auto rid = RoomId::parse(room.room_id))
        info.user_defined_notification_mode = user_defined_room_mode(account.push_rule_set, *rid);

    // Calls in progress: non-empty m.call.member state.
    for (const char* type : {"m.call.member", "org.matrix.msc3401.call.member"}) {
        auto t = room.state.find(type);
        if (t == room.state.end()) continue;
        for (const auto& [key, ev] : t->second) {
            const json* c = find_member(ev, "content");
            if (!c || !c->is_object() || c->empty()) continue;
            // One user may have several call member events, under different state keys or under
            // both types, and is listed once.
            if (auto s = string_at(&ev.get(), "sender");
                s && std::find(info.active_call_participants.begin(), info.active_call_participants.end(), *s) ==
                         info.active_call_participants.end())
                info.active_call_participants.push_back(*s);
        }
    }

    // Latest event and recency.
    if (invite_like) {
        latest::RemoteInvite inv;
        if (const json* me = event_of("m.room.member", own)) {
            inv.ts = ts_of(*me);
            inv.inviter = string_at(me, "sender");
            // The inviter's profile can be filled only if the stripped state includes their member
            // event.
            if (inv.inviter)
                if (const json* c = content_of("m.room.member", *inv.inviter)) {
                    inv.inviter_profile.display_name = string_at(c, "displayname");
                    inv.inviter_profile.avatar_url = string_at(c, "avatar_url");
                }
        }
        info.recency_stamp = inv.ts;
        info.latest_event = std::move(inv);
    } else {
        // `newer` is where the events that came after it start in the recent window.
        auto take_latest = [&](const json& ev, std::size_t newer) {
            latest::Remote r;
            r.ts = ts_of(ev);
            r.sender = string_at(&ev, "sender").value_or("");
            r.is_own = r.sender == own;
            if (const json* c = room.state_content("m.room.member", r.sender)) {
                r.sender_profile.display_name = string_at(c, "displayname");
                r.sender_profile.avatar_url = string_at(c, "avatar_url");
            }
            // A copy, so putting an edit's content in below leaves room.recent as it is.
            r.event = ev;
            // An edit of this event that arrived later replaces its content.
            for (std::size_t i = room.recent.size(); i-- > newer;) {
                const json& later = room.recent[i];
                const json* c = find_member(later, "content");
                const json* rel = c ? find_member(*c, "m.relates_to") : nullptr;
                if (rel && string_at(rel, "rel_type") == "m.replace" &&
                    string_at(rel, "event_id") == string_at(&ev, "event_id") &&
                    string_at(&later, "sender") == r.sender) {
                    if (const json* nc = find_member(*c, "m.new_content"); nc && nc->is_object())
                        r.event["content"] = *nc;
                    else if (string_at(&later, "type") == "m.room.encrypted")
                        r.edit = later;  // its new content is known once it is decrypted
                    break;
                }
            }
            // Uses the time of the original event, so an edit does not move the room up.
            info.recency_stamp = r.ts;
            info.latest_event = std::move(r);
        };
        bool found = false;
        for (std::size_t i = room.recent.size(); i-- > 0 && !found;)
            if (latest_candidate(room.recent[i], own, account.ignored_users)) {
                take_latest(room.recent[i], i + 1);
                found = true;
            }
        // The ignore list may have changed since this event was kept, so it is tested again. The 0
        // makes the whole window count as newer when looking for edits.
        if (!found && room.latest_kept && latest_candidate(*room.latest_kept, own, account.ignored_users))
            take_latest(*room.latest_kept, 0);
        // With no latest event, the time of our own member event places the room.
        if (std::holds_alternative<latest::None>(info.latest_event))
            if (const json* me = room.state_event("m.room.member", own)) info.recency_stamp = ts_of(*me);
    }

    // Unread counts: events after our newest read position. Push actions are only worked out
    // for events that can count, after the last event we know we have seen.
    if (!invite_like && own_id) {
        // Stays 0 when no read position is in the window, so all of it goes into the chain.
        std::size_t from = 0;
        for (std::size_t i = room.recent.size(); i-- > 0;) {
            const json& ev = room.recent[i];
            const std::string* id = string_ref(ev, "event_id");
            const std::string* sender = string_ref(ev, "sender");
            if ((id && (*id == room.own_read_receipt || *id == room.own_private_receipt)) ||
                (sender && *sender == own)) {
                // The event at the read position is part of the chain too. In a window of five,
                // with a receipt on index 2 and our own message at index 3, from is 3 and the
                // chain holds indexes 3 and 4.
                from = i;
                break;
            }
        }
        PushContext push_ctx;
        push_ctx.user_id = *own_id;
        if (const auto* me = member_names.find(*own_id))
            push_ctx.own_display_name_in_room = me->display_name.value_or("");
        push_ctx.joined_member_count = info.joined_members_count;
        // Stays empty without a memo, so a hit further down implies that memo is not null.
        decltype(PushActionMemo::actions) known;
        if (memo) {
            // The inputs besides the event that push actions depend on here. If one of them
            // differs, say a joined count going from 5 to 6, the old results are all dropped.
            PushActionMemo::Key key{account.push_rules_version, push_ctx.user_id.str(),
                                    push_ctx.own_display_name_in_room, push_ctx.joined_member_count};
            if (memo->key == key) known = std::move(memo->actions);
            memo->key = std::move(key);
            // Results are put back one by one as the loop meets their events, so those for events
            // now read or out of the window do not pile up.
            memo->actions.clear();
        }
        std::vector<UnreadItem> chain;
        chain.reserve(room.recent.size() - from);
        for (std::size_t i = from; i < room.recent.size(); ++i) {
            const json& ev = room.recent[i];
            // Holds a pointer into room.recent, not a copy. Our own events and those that cannot
            // count still join the chain, just without push actions.
            UnreadItem item{&ev};
            const std::string* sender = string_ref(ev, "sender");
            if (counts_as_unread(ev) && !(sender && *sender == own)) {
                if (auto hit = known.find(&ev); hit != known.end()) {
                    item.notify = hit->second.second.notify;
                    item.highlight = hit->second.second.highlight;
                    // Moves the entry over without copying it. The flags are read before this,
                    // because extract takes the node out of known.
                    memo->actions.insert(known.extract(hit));
                } else {
                    PushActions actions = account.push_rule_set.evaluate(ev, push_ctx);
                    item.notify = actions.notify;
                    item.highlight = actions.highlight;
                    // The event's address is the key, so a later hit needs the same object, not an
                    // equal one. The shared handle is stored beside the actions.
                    if (memo) memo->actions.emplace(&ev, std::pair(room.recent.shared(i), std::move(actions)));
                }
            }
            chain.push_back(item);
        }
        UnreadContext uctx;
        uctx.own_user_id = *own_id;
        uctx.read_receipt = room.own_read_receipt;
        uctx.private_read_receipt = room.own_private_receipt;
        // Events of ignored users were not filtered out of the chain; compute_unread gets the list
        // to deal with them.
        uctx.ignored_users.insert(account.ignored_users.begin(), account.ignored_users.end());
        uctx.encrypted_room = info.is_encrypted();
        uctx.server_notification_count = room.server_notification_count;
        uctx.server_highlight_count = room.server_highlight_count;
        info.unread = compute_unread(chain, uctx);
    }
    return info;
}

}  // namespace mx
