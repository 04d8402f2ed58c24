/*
 * Turns a room's raw power-level and tag JSON into levels and an ordered list of roles.
 * PowerLevelContext keeps the JSON as received and reads it on each question through
 * member_or_null and read_level, so a missing member or an unreadable value ends in a default, not
 * an error. The RoleTable constructor gathers the levels found there into a set, pairs them with
 * their tags and passes both to build_roles. The resulting list is a snapshot: changing the
 * context afterwards does not rebuild it. Member lookups consult the pending edits before the
 * stored levels.
 */
#include "roles/roles.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/unicode.h"

namespace kivo::roles {
namespace {

constexpr Level kMax = std::numeric_limits<Level>::max();
constexpr Level kMin = std::numeric_limits<Level>::min();

// Returns a shared null for a missing key or a non-object, so calls can be nested: with no "users"
// object, the inner call gives null and the outer one gives null again. Otherwise the reference
// points into the object and must not outlive it.
const Json& member_or_null(const Json& object, std::string_view key) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(std::string(key));
    return it == object.end() ? null : *it;
}

}  // namespace

// Out-of-range text gives no level here, whereas oversized JSON numbers are saturated by
// read_level. Different spellings can meet at one level: "50", "+50" and "050" all read as 50.
std::optional<Level> read_level_key(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // A lone sign must stop here, since the loop would not run and it would read as 0.
    if (s.empty()) return std::nullopt;
    Level value = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const Level digit = ch - '0';
        // Negative numbers accumulate downward so that the lowest level itself is accepted.
        if (__builtin_mul_overflow(value, Level{10}, &value)) return std::nullopt;
        // For "-12" the value goes 0, -1, -10, -12.
        if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

std::optional<Level> read_level(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_integer: return v.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            // The comparison is made unsigned, before the cast, so that a huge value cannot turn
            // negative.
            return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<Level>(u);
        }
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // 50.0 passes and 50.5 does not. Infinities equal their own rounding, so they pass too
            // and are saturated below.
            if (std::isnan(d) || std::round(d) != d) return std::nullopt;
            // The bounds are 2^63 and -2^63, which a double holds exactly. The upper test includes
            // equality because 2^63 is already one past the highest level, while -2^63 is itself
            // the lowest. Casting a double outside the range would be undefined behaviour.
            if (d >= 9223372036854775808.0) return kMax;
            if (d < -9223372036854775808.0) return kMin;
            return static_cast<Level>(d);
        }
        case Json::value_t::string: return read_level_key(unicode::trim_white_space(v.get_ref<const std::string&>()));
        default: return std::nullopt;
    }
}

std::map<std::string, Level> level_entries(const Json& object) {
    std::map<std::string, Level> out;
    if (!object.is_object()) return out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (auto level = read_level(it.value())) out.emplace(it.key(), *level);
    }
    return out;
}

// The views point at string literals, so callers may keep them. A value outside the enum gives an
// empty view.
std::string_view message(RoleEditError error) {
    switch (error) {
        case RoleEditError::AboveOwnRole: return "Роль не может стоять выше вашей собственной.";
        case RoleEditError::NoRoomBetween:
            return "Между соседними ролями не осталось места. Передвиньте роль в другое место.";
        case RoleEditError::CannotChangePermissions: return "Ваша роль не позволяет менять права в этой комнате.";
        case RoleEditError::CannotRenameRoles: return "Ваша роль не позволяет менять названия ролей в этой комнате.";
        case RoleEditError::RoleTagsNotLoaded:
            return "Названия и цвета ролей не загрузились, поэтому их нельзя сохранить. Откройте окно заново.";
    }
    return {};
}

// The defaults also cover a member that is present but unreadable: "ban" set to true counts as 50,
// "invite" set to true as 0.
Level PowerLevelContext::top_level_value(std::string_view key) const {
    if (auto level = read_level(member_or_null(power_levels, key))) return *level;
    if (key == "ban" || key == "kick" || key == "redact" || key == "state_default") return 50;
    return 0;
}

std::map<std::string, Level> PowerLevelContext::event_levels() const {
    return level_entries(member_or_null(power_levels, "events"));
}

Level PowerLevelContext::state_event_level(std::string_view event_type) const {
    return required_level(PermissionKey{PermissionKind::StateEvent, std::string(event_type)});
}

// An empty result means an owner, who outranks any number, and not an unknown user. Owners are
// tested first, so an entry for one under "users" has no effect. Anyone else without a readable
// entry falls back to "users_default", then to 0.
std::optional<Level> PowerLevelContext::user_level(std::string_view user_id) const {
    if (creators.contains(std::string(user_id))) return std::nullopt;
    if (auto level = read_level(member_or_null(member_or_null(power_levels, "users"), user_id))) return *level;
    return read_level(member_or_null(power_levels, "users_default")).value_or(0);
}

// With own level 50 and 50 required to change power levels, a member at 49 can be edited and
// another one at 50 cannot.
bool PowerLevelContext::can_edit_member(std::string_view member) const {
    const auto own = user_level(own_user_id);
    if (own && *own < state_event_level("m.room.power_levels")) return false;
    if (creators.contains(std::string(member))) return false;
    // This must precede the comparison below, as nobody is strictly lower than themselves.
    if (member == own_user_id) return true;
    const auto m = user_level(member);
    return !own || (m && *m < *own);
}

// An entry under "events" wins for both event kinds; the kind matters only for the fallback.
// Without an entry or a default, a state event needs 50 and a message event 0.
Level PowerLevelContext::required_level(const PermissionKey& key) const {
    switch (key.kind) {
        case PermissionKind::TopLevel: return top_level_value(key.text);
        case PermissionKind::MessageEvent:
        case PermissionKind::StateEvent: {
            if (auto level = read_level(member_or_null(member_or_null(power_levels, "events"), key.text)))
                return *level;
            const bool state = key.kind == PermissionKind::StateEvent;
            return read_level(member_or_null(power_levels, state ? "state_default" : "events_default"))
                .value_or(state ? 50 : 0);
        }
        case PermissionKind::Notification:
            return read_level(member_or_null(member_or_null(power_levels, "notifications"), key.text)).value_or(50);
    }
    return 0;
}

std::string Role::display_name() const {
    std::string t = unicode::trim_white_space(name);
    if (is_standard && level) {
        struct Standard {
            Level level;
            std::string_view english;
            std::string_view shown;
        };
        static constexpr Standard kStandard[] = {
            {100, "Admin", "Админ"}, {50, "Moderator", "Модератор"}, {0, "Member", "Участник"}};
        for (const auto& s : kStandard) {
            // Only an empty name or the English name belonging to this very level is translated.
            // "Moderator" at 50 is shown in Russian, while "Admin" at 50 stays as stored.
            if (*level == s.level && (t.empty() || t == s.english)) return std::string(s.shown);
        }
        return t;
    }
    return t.empty() ? std::string("Без названия") : t;
}

// Keeps the order of the levels it is given and derives ids from them, so the caller must pass
// distinct levels, highest first.
std::vector<Role> build_roles(const std::vector<Level>& levels, const std::map<Level, Json>& tags,
                              std::optional<Level> own) {
    std::vector<Role> out;
    out.reserve(levels.size());
    for (Level l : levels) {
        Role r;
        auto found = tags.find(l);
        Json tag = found != tags.end() ? found->second : Json::object();
        if (auto name = unicode::take_member(tag, "name"); name && name->is_string()) r.name = name->get<std::string>();
        if (auto color = unicode::take_member(tag, "color"); color && color->is_string())
            r.color = color->get<std::string>();
        r.id = "level:" + std::to_string(l);
        r.is_standard = l == 0 || l == 50 || l == 100;
        // For an owner both flags stay false. With own level 50, the role at 100 gets both, the
        // one at 50 only at_or_above_me, and the one at 0 neither.
        if (own) {
            r.above_me = *own < l;
            r.at_or_above_me = l >= *own;
        }
        r.has_tag = found != tags.end();
        r.level = l;
        r.tag = std::move(tag);
        out.push_back(std::move(r));
    }
    return out;
}

RoleTable::RoleTable(PowerLevelContext ctx) : context(std::move(ctx)) {
    // The three standard roles exist even when nothing in the room uses their levels.
    std::set<Level> levels{100, 50, 0};
    const Json& pl = context.power_levels;
    for (const auto& [user, level] : level_entries(member_or_null(pl, "users"))) levels.insert(level);
    for (std::string_view key :
         {"ban", "kick", "redact", "invite", "events_default", "state_default", "users_default"}) {
        // Reading through top_level_value brings in the implied defaults as well, so a permission
        // absent from the JSON still has a role at its level.
        levels.insert(context.top_level_value(key));
    }
    for (const auto& [type, level] : level_entries(member_or_null(pl, "events"))) levels.insert(level);
    for (const auto& [key, level] : level_entries(member_or_null(pl, "notifications"))) levels.insert(level);
    std::map<Level, Json> tags;
    if (context.role_tags.is_object()) {
        for (auto it = context.role_tags.begin(); it != context.role_tags.end(); ++it) {
            auto level = read_level_key(it.key());
            if (!level || !it.value().is_object()) continue;
            // When two keys spell the same level, the later one replaces the earlier.
            tags[*level] = it.value();
            levels.insert(*level);
        }
    }
    const auto own = context.user_level(context.own_user_id);
    // The set is sorted upward, so reverse iterators give the highest level first.
    roles = build_roles(std::vector<Level>(levels.rbegin(), levels.rend()), tags, own);
}

// The pointer refers into the roles vector and is invalidated when a role is inserted or erased.
const Role* RoleTable::find_role(std::string_view role_id) const {
    for (const auto& r : roles) {
        if (r.id == role_id) return &r;
    }
    return nullptr;
}

// Empty for an owner without a pending assignment, and for a level whose role is no longer in the
// table. Roles not yet saved have no level and can match only through a pending assignment.
std::optional<std::string> RoleTable::role_of_member(std::string_view member) const {
    if (auto it = pending_members.find(std::string(member)); it != pending_members.end()) return it->second;
    const auto m = context.user_level(member);
    if (!m) return std::nullopt;
    for (const auto& r : roles) {
        if (r.level == *m) return r.id;
    }
    return std::nullopt;
}

std::optional<std::string> RoleTable::default_role_id() const {
    const Level d = read_level(member_or_null(context.power_levels, "users_default")).value_or(0);
    for (const auto& r : roles) {
        if (r.level == d) return r.id;
    }
    return std::nullopt;
}

}  // namespace kivo::roles
