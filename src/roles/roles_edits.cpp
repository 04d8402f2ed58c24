// Pending edits of a role table and the level planning that gives new and moved roles their levels.
#include <algorithm>
#include <limits>

#include "roles/roles.h"

namespace kivo::roles {
namespace {

using Wide = __int128;  // level arithmetic is done wide and checked before narrowing

constexpr Wide kMax = std::numeric_limits<Level>::max();
constexpr Wide kMin = std::numeric_limits<Level>::min();

// A missing or unreadable value counts as 0, the same rule default_role_id applies, so both agree
// on which role is the default.
Level users_default(const PowerLevelContext& c) {
    if (c.power_levels.is_object()) {
        if (auto it = c.power_levels.find("users_default"); it != c.power_levels.end()) {
            return read_level(*it).value_or(0);
        }
    }
    return 0;
}

}  // namespace

// The result runs from highest to lowest, matching the order of the role list.
std::optional<std::vector<Level>> spread_levels(std::uint64_t n, std::optional<Level> lower,
                                                std::optional<Level> upper) {
    std::vector<Level> out;
    const Wide count = n;
    if (lower && upper) {
        const Wide l = *lower, u = *upper;
        // The left side is the number of free integers between the bounds: 50 and 53 leave two, so
        // three levels are refused. Reversed or equal bounds make it negative and are refused too.
        if (u - l - 1 < count) return std::nullopt;
        // Three levels between 0 and 100 become 75, 50 and 25. The check above makes the gap at
        // least count + 1 wide, so rounding can neither merge two levels nor reach a bound.
        for (Wide k = 1; k <= count; ++k) out.push_back(static_cast<Level>(u - (k * (u - l)) / (count + 1)));
        return out;
    }
    // With one bound or none the levels step by 10; past the 64-bit range they do not fit.
    Wide first, step;
    if (lower) {
        // Starts high enough for the last level to land 10 above the bound: three levels over 100
        // are 130, 120 and 110.
        first = Wide{*lower} + 10 * count;
        step = -10;
    } else if (upper) {
        first = Wide{*upper} - 10;
        step = -10;
    } else {
        // Without bounds the lowest level is 0, so three roles get 20, 10 and 0.
        first = 10 * (count - 1);
        step = -10;
    }
    const Wide last = first + step * (count - 1);
    // The sequence falls evenly, so checking both ends covers the levels between them. With no
    // levels wanted, the ends mean nothing and are ignored.
    if (count > 0 && (first > kMax || first < kMin || last > kMax || last < kMin)) return std::nullopt;
    out.reserve(n);
    for (Wide k = 0; k < count; ++k) out.push_back(static_cast<Level>(first + step * k));
    return out;
}

// The run must be ordered highest first, and its levels end up strictly between the bounds. The
// plan is written only after all of them are settled, so a failure adds nothing to it.
std::expected<void, RoleEditError> plan_role_levels(std::span<const Role> run, std::optional<Level> lower,
                                                    std::optional<Level> upper, LevelPlan& plan) {
    const std::size_t n = run.size();
    if (n == 0) return {};
    if (lower && upper && Wide{*upper} - Wide{*lower} - 1 < Wide{n}) {
        // Bounds in the right order, such as 50 and 51, are merely too close. A lower bound at or
        // over the upper one means the run sits above a role that already reaches the user's own
        // level.
        return std::unexpected(*lower < *upper ? RoleEditError::NoRoomBetween : RoleEditError::AboveOwnRole);
    }
    // Keep the levels that are already in order; fill the gaps between them.
    std::vector<std::optional<Level>> slots(n);
    // Follows the last level kept, so that later ones must be lower. Between 0 and 100, a run of
    // 30, 70, 20 keeps 30 and 20; the 70 is dropped and its slot is later filled with 25.
    std::optional<Level> u = upper;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& v = run[i].level;
        if (v && (!lower || *v > *lower) && (!u || *v < *u)) {
            slots[i] = *v;
            u = *v;
        }
    }
    bool filled = true;
    for (std::size_t i = 0; i < n && filled;) {
        if (slots[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && !slots[j]) ++j;
        const std::optional<Level> hi = i == 0 ? upper : slots[i - 1];
        const std::optional<Level> lo = j == n ? lower : slots[j];
        auto levels = spread_levels(j - i, lo, hi);
        if (!levels) {
            filled = false;
            break;
        }
        for (std::size_t k = i; k < j; ++k) slots[k] = (*levels)[k - i];
        i = j;
    }
    // One gap was too tight, so the kept levels are given up and the whole run is spread again.
    // Between 0 and 100, a new role placed between 51 and 50 has no room, and the three become 75,
    // 50 and 25.
    if (!filled) {
        auto levels = spread_levels(n, lower, upper);
        if (!levels) return std::unexpected(RoleEditError::NoRoomBetween);
        for (std::size_t k = 0; k < n; ++k) slots[k] = (*levels)[k];
    }
    for (std::size_t k = 0; k < n; ++k) plan[run[k].id] = *slots[k];
    return {};
}

// Standard roles and those at or above the user keep their levels and cut the list into runs. Each
// run is planned between the fixed role below it and the lowest limit met so far.
std::expected<LevelPlan, RoleEditError> RoleTable::recompute_levels() const {
    LevelPlan plan;
    std::vector<Role> run;
    // Starting from the user's own level keeps planned roles below it. An owner has no such limit.
    std::optional<Level> upper = context.user_level(context.own_user_id);
    for (const auto& role : roles) {
        const bool fixed = role.level && (role.is_standard || role.at_or_above_me);
        if (!fixed) {
            run.push_back(role);
            continue;
        }
        const Level f = *role.level;
        if (auto planned = plan_role_levels(run, f, upper, plan); !planned) return std::unexpected(planned.error());
        plan[role.id] = f;
        run.clear();
        // A fixed role above the user must not raise the limit: with own level 60, passing the
        // role at 100 leaves it at 60.
        upper = upper ? std::min(*upper, f) : f;
    }
    // The roles under the last fixed one have no lower bound and may go negative, such as -10
    // below 0.
    if (auto planned = plan_role_levels(run, std::nullopt, upper, plan); !planned) {
        return std::unexpected(planned.error());
    }
    return plan;
}

// Refusals are silent. The user must reach the level for changing power levels as well as the
// permission's present level, and may hand it to a role at their own level but not higher.
void RoleTable::set_permission(const PermissionKey& key, std::string_view role_id) {
    const auto own = context.user_level(context.own_user_id);
    if (own && *own < context.state_event_level("m.room.power_levels")) return;
    const Level required = context.required_level(key);
    if (own && *own < required) return;
    const Role* role = find_role(role_id);
    if (!role || role->above_me) return;
    for (const auto& r : roles) {
        if (r.level == required) {
            if (r.id == role_id) {
                // Choosing the role that already holds the permission cancels the edit, so no
                // change is left pending for it.
                pending_permissions.erase(key);
                return;
            }
            break;
        }
    }
    pending_permissions[key] = std::string(role_id);
}

// Goes through set_permission, so permissions beyond the user's reach stay as they are and those
// already at their standard level lose their pending edit.
void RoleTable::reset_permissions() {
    for (const auto& group : permission_groups()) {
        for (const auto& row : group.rows) {
            for (const auto& r : roles) {
                if (r.level == row.standard_level) {
                    set_permission(row.key, r.id);
                    break;
                }
            }
        }
    }
}

void RoleTable::assign_member(std::string_view member, std::string_view role_id) {
    if (!context.can_edit_member(member)) return;
    const Role* role = find_role(role_id);
    if (!role || role->above_me) return;
    pending_members[std::string(member)] = std::string(role_id);
}

std::expected<std::string, RoleEditError> RoleTable::add_role(std::string_view name) {
    // Counted before the copy is made, so a refused role still uses up its number and ids are not
    // repeated.
    ++new_role_counter;
    Role role;
    role.id = "new:" + std::to_string(new_role_counter);
    role.name = std::string(name);
    const Level d = users_default(context);
    auto at = std::find_if(roles.begin(), roles.end(), [&](const Role& r) { return r.level == d; });
    RoleTable copy = *this;
    // The new role goes directly above the default one, or to the end when no role has that level.
    copy.roles.insert(copy.roles.begin() + (at - roles.begin()), role);
    // The plan only proves that levels can be found and is then discarded; the new role still has
    // no level. Working on a copy leaves the role list as it was on failure.
    if (auto plan = copy.recompute_levels(); !plan) return std::unexpected(plan.error());
    *this = std::move(copy);
    return role.id;
}

// Members move to the next lower role while permissions move up, so that deleting a role gives
// nobody new rights where a suitable higher role exists.
void RoleTable::delete_role(std::string_view role_id) {
    const Level d = users_default(context);
    auto default_it = std::find_if(roles.begin(), roles.end(), [&](const Role& r) { return r.level == d; });
    auto it = std::find_if(roles.begin(), roles.end(), [&](const Role& r) { return r.id == role_id; });
    if (it == roles.end() || it->is_standard || it->at_or_above_me || it == default_it) return;
    const Role* member_heir = nullptr;
    if (std::next(it) != roles.end()) {
        member_heir = &*std::next(it);
    } else if (default_it != roles.end()) {
        member_heir = &*default_it;
    }
    if (!member_heir) return;
    const Role* permission_heir = nullptr;
    for (auto up = it; up != roles.begin();) {
        --up;
        if (!up->above_me) {
            permission_heir = &*up;
            break;
        }
    }
    // When the roles above are all out of the user's reach, the permissions go down with the
    // members.
    if (!permission_heir) permission_heir = member_heir;
    const std::string deleted = it->id;
    const std::string member_heir_id = member_heir->id;
    const std::string permission_heir_id = permission_heir->id;

    // Collected beforehand because the loop below inserts into pending_members, which could
    // invalidate an iteration over it. Both sources are needed, as a member may hold the role by
    // stored level or by pending edit.
    std::set<std::string> members;
    if (context.power_levels.is_object()) {
        if (auto users = context.power_levels.find("users"); users != context.power_levels.end()) {
            for (const auto& [user, level] : level_entries(*users)) members.insert(user);
        }
    }
    for (const auto& [user, role] : pending_members) members.insert(user);
    for (const auto& user : members) {
        if (role_of_member(user) == deleted) pending_members[user] = member_heir_id;
    }
    if (it->level) deleted_levels[*it->level] = permission_heir_id;
    // An earlier deletion may have named this role as heir. If 30 was handed to the role at 40 and
    // 40 now goes to 50, then 30 must lead to 50 too.
    for (auto& [level, heir] : deleted_levels) {
        if (heir == deleted) heir = permission_heir_id;
    }
    for (auto& [key, role] : pending_permissions) {
        if (role == deleted) role = permission_heir_id;
    }
    // Erased last: role_of_member has to find the role above, and the iterator is used until here.
    roles.erase(it);
}

std::expected<void, RoleEditError> RoleTable::move_role(std::string_view role_id, std::int64_t index) {
    auto it = std::find_if(roles.begin(), roles.end(),
                           [&](const Role& r) { return r.id == role_id && !r.is_standard && !r.at_or_above_me; });
    // An unknown, standard or too high role is left in place and reported as success.
    if (it == roles.end()) return {};
    RoleTable copy = *this;
    const auto from = it - roles.begin();
    Role role = std::move(copy.roles[static_cast<std::size_t>(from)]);
    copy.roles.erase(copy.roles.begin() + from);
    const auto size = static_cast<std::int64_t>(copy.roles.size());
    // The index counts positions after the role has been taken out, so with five roles the last
    // place is 4 and an index of 9 ends there.
    const std::int64_t at = std::clamp<std::int64_t>(index, 0, size);
    copy.roles.insert(copy.roles.begin() + at, std::move(role));
    if (auto plan = copy.recompute_levels(); !plan) return std::unexpected(plan.error());
    *this = std::move(copy);
    return {};
}

// A role at the user's own level may be recoloured, a higher one is skipped silently. An empty
// colour removes the present one.
void RoleTable::set_role_color(std::string_view role_id, std::optional<std::string> color) {
    for (auto& r : roles) {
        if (r.id == role_id && !r.above_me) {
            r.color = std::move(color);
            return;
        }
    }
}

}  // namespace kivo::roles
