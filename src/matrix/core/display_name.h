#pragma once
// Member and room display names. Pure: the caller collects the room's state.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "matrix/core/ids.h"
#include "matrix/core/json.h"

namespace mx {

enum class Membership { Join, Invite, Leave, Ban, Knock };
std::optional<Membership> membership_from_string(std::string_view s);

struct MemberInfo {
    UserId user_id;
    std::optional<std::string> display_name;  // the member event's "displayname"
    Membership membership = Membership::Join;
};

// Names of a room's members. A display name shared with another joined or invited member is
// ambiguous; its disambiguated form is "<name> (<user id>)".
class MemberNames {
public:
    explicit MemberNames(std::vector<MemberInfo> members);

    const MemberInfo* find(const UserId& user) const;
    // The usable display name, else the user id.
    std::string display_name(const UserId& user) const;
    bool is_ambiguous(const UserId& user) const;
    std::string disambiguated_name(const UserId& user) const;

    const std::vector<MemberInfo>& members() const { return members_; }

private:
    std::vector<MemberInfo> members_;
    std::unordered_map<std::string, std::size_t> by_user_;
    std::unordered_map<std::string, std::size_t> active_name_counts_;  // joined + invited
};

// A display name is usable when it has something besides whitespace.
std::optional<std::string> usable_display_name(const std::optional<std::string>& name);

enum class RoomDisplayNameKind { Named, Aliased, Calculated, EmptyWas, Empty };

struct RoomDisplayName {
    RoomDisplayNameKind kind = RoomDisplayNameKind::Empty;
    std::string text;
    friend bool operator==(const RoomDisplayName&, const RoomDisplayName&) = default;
};

struct RoomNameInputs {
    UserId own_user_id;
    std::optional<std::string> name;             // m.room.name "name" (state key "")
    std::optional<std::string> canonical_alias;  // m.room.canonical_alias "alias"
    std::optional<std::vector<UserId>> heroes;   // summary "m.heroes"
    std::optional<std::uint64_t> joined_count;   // summary "m.joined_member_count"
    std::optional<std::uint64_t> invited_count;  // summary "m.invited_member_count"
    std::vector<MemberInfo> members;             // the members we know
    bool left = false;                           // we left the room: heroes are the last members
};

RoomDisplayName compute_room_display_name(const RoomNameInputs& in);

// Inputs for an invite from its stripped state: name, alias, members, and the inviter as hero.
RoomNameInputs room_name_inputs_from_invite(const json& invite_state_events, const UserId& own_user_id);

// "A", "A and B", "A, B and C"; with others: "A, B, C and 3 others" ("1 other").
std::string join_hero_names(const std::vector<std::string>& names, std::uint64_t others);

}  // namespace mx
