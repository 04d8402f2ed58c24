/*
 * Answers questions about a RoleTable with its unsaved edits included, and writes nothing back to
 * it. Levels come from the plan that recompute_levels builds, while role lookups, pending choices
 * and editing rights are read from the table and its context. The colour check at the end stands
 * apart and works on text alone.
 */
#include "roles/roles_queries.h"

#include <algorithm>

#include "core/unicode.h"

namespace kivo::roles {

// A role is read-only when its planned level is strictly below the level needed to send: with
// sending at 50, a role at 0 is read-only and one at 50 is not. A failed plan or an unknown role
// gives false.
bool RoleTable::is_read_only_role(std::string_view role_id) const {
    auto plan = recompute_levels();
    if (!plan) return false;
    auto level = plan->find(std::string(role_id));
    if (level == plan->end()) return false;
    const PermissionKey send{PermissionKind::TopLevel, "events_default"};
    std::optional<Level> needed;
    if (auto sender = permission_role(send)) {
        if (auto p = plan->find(*sender); p != plan->end()) needed = p->second;
    }
    if (!needed) {
        // No planned role holds the send permission, so the raw value decides; a missing or
        // unreadable one counts as 0.
        const Json& pl = context.power_levels;
        needed = pl.is_object() && pl.contains("events_default") ? read_level(pl["events_default"]).value_or(0) : 0;
    }
    return level->second < *needed;
}

std::string role_reach_label(const std::optional<std::string>& role_id, const RoleTable& table) {
    const Role* role = role_id ? table.find_role(*role_id) : nullptr;
    if (!role) return "—";
    if (table.roles.back().id == role->id) return "Все";
    return role->display_name() + " и выше";
}

std::optional<std::string> effective_permission_role(bool encrypted, const PermissionKey& key, const RoleTable& table) {
    if (encrypted && key == PermissionKey{PermissionKind::TopLevel, "events_default"}) {
        // A choice not yet saved wins over the encrypted-event level, so the row shows what was
        // just picked.
        if (table.pending_permissions.contains(key)) return table.permission_role(key);
        if (table.context.event_levels().contains("m.room.encrypted")) {
            return table.permission_role(PermissionKey{PermissionKind::MessageEvent, "m.room.encrypted"});
        }
    }
    return table.permission_role(key);
}

bool permission_is_pending(const RoleTable& table, const PermissionKey& key) {
    return table.pending_permissions.contains(key);
}

bool member_candidate_filter(const RoleTable& table, std::string_view role_id, std::string_view search,
                             const MemberName& member) {
    if (table.role_of_member(member.user_id) == role_id) return false;
    if (!table.context.can_edit_member(member.user_id)) return false;
    // An empty search is found at position 0 and so matches everyone who passed the checks above.
    if (unicode::to_lower(member.display_name).find(search) != std::string::npos) return true;
    return unicode::to_lower(member.user_id).find(search) != std::string::npos;
}

std::vector<std::string> member_display_names(const std::vector<std::string>& user_ids,
                                              const std::vector<MemberName>& members) {
    std::vector<std::string> out;
    out.reserve(user_ids.size());
    for (const auto& id : user_ids) {
        // The result keeps the order and length of user_ids; for a repeated id the first list
        // entry wins.
        auto it = std::find_if(members.begin(), members.end(), [&](const MemberName& m) { return m.user_id == id; });
        out.push_back(it == members.end() ? id : it->display_name);
    }
    return out;
}

}  // namespace kivo::roles

namespace kivo::roles {

std::optional<std::string> checked_color(const std::optional<std::string>& color) {
    if (!color) return std::nullopt;
    std::string text = unicode::trim_white_space(*color);
    // Seven characters means "#" plus six digits: " #A1b2C3 " comes back trimmed with its case
    // kept, "#fff" gives nullopt.
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    const bool hex = std::all_of(text.begin() + 1, text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (!hex) return std::nullopt;
    return text;
}

}  // namespace kivo::roles
