/*
 * Turns room state into display names. An explicit room name wins, then a parseable alias, then a
 * name calculated from up to a few members, the heroes. For the calculated case MemberNames
 * indexes the members once and counts the names in use, so that each hero can be disambiguated
 * before join_hero_names builds the sentence. Invites take the same path:
 * room_name_inputs_from_invite shapes the stripped events so that the calculation ends at the
 * inviter.
 */
#include "matrix/core/display_name.h"

#include <algorithm>

namespace mx {

namespace {

bool is_active(Membership m) { return m == Membership::Join || m == Membership::Invite; }

constexpr std::size_t kMaxHeroes = 5;

}  // namespace

std::optional<Membership> membership_from_string(std::string_view s) {
    if (s == "join") return Membership::Join;
    if (s == "invite") return Membership::Invite;
    if (s == "leave") return Membership::Leave;
    if (s == "ban") return Membership::Ban;
    if (s == "knock") return Membership::Knock;
    return std::nullopt;
}

// Blank and missing names both give nullopt, so callers need one test. A usable name comes back
// untrimmed: " Bob " keeps its spaces and counts as different from "Bob".
std::optional<std::string> usable_display_name(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    const bool blank = std::all_of(name->begin(), name->end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
    if (blank) return std::nullopt;
    return name;
}

MemberNames::MemberNames(std::vector<MemberInfo> members) : members_(std::move(members)) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
        // A later entry for the same user replaces the earlier one, so find returns the last.
        by_user_[members_[i].user_id.str()] = i;
        if (!is_active(members_[i].membership)) continue;
        // Members who left or were banned are not counted, so their old names do not make a
        // present member ambiguous.
        if (auto name = usable_display_name(members_[i].display_name)) ++active_name_counts_[*name];
    }
}

const MemberInfo* MemberNames::find(const UserId& user) const {
    auto it = by_user_.find(user.str());
    return it == by_user_.end() ? nullptr : &members_[it->second];
}

std::string MemberNames::display_name(const UserId& user) const {
    const MemberInfo* m = find(user);
    if (m)
        if (auto name = usable_display_name(m->display_name)) return *name;
    return user.str();
}

bool MemberNames::is_ambiguous(const UserId& user) const {
    const MemberInfo* m = find(user);
    if (!m) return false;
    const auto name = usable_display_name(m->display_name);
    if (!name) return false;
    auto it = active_name_counts_.find(*name);
    const std::size_t holders = it == active_name_counts_.end() ? 0 : it->second;
    // The user's own entry is in the count only if they are active, and then the constructor has
    // counted it, so this cannot go below zero. Two joined Bobs give 2 - 1 = 1, ambiguous; a Bob
    // who left beside one joined Bob gives 1 - 0 = 1, also ambiguous.
    const std::size_t others = holders - (is_active(m->membership) ? 1 : 0);
    return others > 0;
}

std::string MemberNames::disambiguated_name(const UserId& user) const {
    std::string name = display_name(user);
    if (is_ambiguous(user)) name += " (" + user.str() + ")";
    return name;
}

// With others, the names get only commas and the final "and" is kept for the count. The names must
// not be empty then, or the text would start with " and"; compute_room_display_name returns before
// that can happen.
std::string join_hero_names(const std::vector<std::string>& names, std::uint64_t others) {
    std::string out;
    if (others > 0) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += names[i];
        }
        out += " and " + std::to_string(others) + (others == 1 ? " other" : " others");
        return out;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += (i + 1 == names.size()) ? " and " : ", ";
        out += names[i];
    }
    return out;
}

RoomDisplayName compute_room_display_name(const RoomNameInputs& in) {
    // An empty name counts as no name and falls through to the alias.
    if (in.name && !in.name->empty()) return {RoomDisplayNameKind::Named, *in.name};
    // The parse only checks the form of the alias; the text is returned as given.
    if (in.canonical_alias && RoomAliasId::parse(*in.canonical_alias))
        return {RoomDisplayNameKind::Aliased, *in.canonical_alias};

    const MemberNames names(in.members);

    std::uint64_t joined = 0, invited = 0;
    for (const auto& m : in.members) {
        if (m.membership == Membership::Join) ++joined;
        else if (m.membership == Membership::Invite) ++invited;
    }
    // Counts from the summary replace the local ones, since the known members may be only part of
    // the room.
    if (in.joined_count) joined = *in.joined_count;
    if (in.invited_count) invited = *in.invited_count;
    const std::uint64_t total = joined + invited;

    std::vector<UserId> heroes;
    if (in.heroes) {
        for (const auto& h : *in.heroes)
            if (h != in.own_user_id) heroes.push_back(h);
    }
    // No usable heroes from the server: pick them from the members we know.
    if (heroes.empty()) {
        // These point into in.members, which stays unchanged while they are in use.
        std::vector<const MemberInfo*> candidates;
        for (const auto& m : in.members)
            if (m.user_id != in.own_user_id && is_active(m.membership)) candidates.push_back(&m);
        if (candidates.empty() && in.left) {
            // Nobody is left but the room once had people: name it after them.
            for (const auto& m : in.members)
                if (m.user_id != in.own_user_id) candidates.push_back(&m);
        }
        // Ordering by user id keeps the room's name the same whatever order the members arrive in.
        std::sort(candidates.begin(), candidates.end(),
                  [](const MemberInfo* a, const MemberInfo* b) { return a->user_id < b->user_id; });
        for (std::size_t i = 0; i < candidates.size() && i < kMaxHeroes; ++i) heroes.push_back(candidates[i]->user_id);
    }

    std::vector<std::string> hero_names;
    // A hero without a member entry is shown by user id.
    for (const auto& h : heroes) hero_names.push_back(names.disambiguated_name(h));

    // Nobody to name the room after (also when the counts say otherwise but no member is known).
    if (total <= 1 || hero_names.empty()) {
        // The total includes our own user while we are in the room, so 1 means alone.
        if (hero_names.empty()) return {RoomDisplayNameKind::Empty, "Empty Room"};
        return {RoomDisplayNameKind::EmptyWas, "Empty Room (was " + join_hero_names(hero_names, 0) + ")"};
    }
    const std::uint64_t others_needed = total - 1;
    // The comparison also guards the unsigned subtraction below. With 5 joined and 1 invited, 5
    // others are needed; 3 heroes leave 5 - 3 = 2, giving "A, B, C and 2 others".
    if (hero_names.size() >= others_needed) return {RoomDisplayNameKind::Calculated, join_hero_names(hero_names, 0)};
    return {RoomDisplayNameKind::Calculated, join_hero_names(hero_names, others_needed - hero_names.size())};
}

RoomNameInputs room_name_inputs_from_invite(const json& events, const UserId& own_user_id) {
    RoomNameInputs in;
    in.own_user_id = own_user_id;
    std::optional<UserId> inviter;
    if (!events.is_array()) return in;
    for (const auto& ev : events) {
        const auto type = get_string(ev, "type");
        const auto state_key = get_string(ev, "state_key");
        const json* content = get_object(ev, "content");
        if (!type || !state_key || !content) continue;
        if (*type == "m.room.name" && state_key->empty()) {
            in.name = get_string(*content, "name");
        } else if (*type == "m.room.canonical_alias" && state_key->empty()) {
            // A later event of the same type overwrites the value, even with nullopt when the
            // field is absent.
            in.canonical_alias = get_string(*content, "alias");
        } else if (*type == "m.room.member") {
            auto user = UserId::parse(*state_key);
            auto membership = membership_from_string(get_string(*content, "membership").value_or(""));
            if (!user || !membership) continue;
            in.members.push_back({*user, get_string(*content, "displayname"), *membership});
            if (*user == own_user_id && *membership == Membership::Invite) {
                // The inviter is the sender of our own invite event, not the user it is about.
                if (auto sender = UserId::parse(get_string(ev, "sender").value_or(""))) inviter = *sender;
            }
        }
    }
    if (inviter && *inviter != own_user_id) {
        in.heroes = std::vector<UserId>{*inviter};
        // The inviter must count as joined: our invite plus their join makes a total of 2, so the
        // room is named after them. With a total of 1 it would read "Empty Room (was ...)".
        const bool known = std::any_of(in.members.begin(), in.members.end(), [&](const MemberInfo& m) {
            return m.user_id == *inviter && m.membership == Membership::Join;
        });
        // Stripped state often leaves out the inviter's own member event; they are in the room.
        if (!known) in.members.push_back({*inviter, std::nullopt, Membership::Join});
    }
    return in;
}

}  // namespace mx
