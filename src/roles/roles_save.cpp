// Turns a role table with pending edits into the new contents of the two room state events.
#include <algorithm>
#include <initializer_list>
#include <map>
#include <unordered_map>

#include "core/unicode.h"
#include "roles/roles.h"

namespace kivo::roles {
namespace {

// Equality that ignores the order of object members at any depth; arrays compare in order.
bool same_content(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // With equal sizes and unique keys, finding each member of a in b is enough; b cannot hold
        // an extra one. It also keeps `at` from running past the end of b.
        if (a.size() != b.size()) return false;
        // Members usually keep their places; look a member up only where the orders differ.
        auto at = b.begin();
        for (auto it = a.begin(); it != a.end(); ++it, ++at) {
            auto other = at.key() == it.key() ? at : b.find(it.key());
            if (other == b.end() || !same_content(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_content(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

// The fallback is static so that the returned reference stays valid after the call. A reference to
// a found member lives only as long as the object it came from.
const Json& member_or_empty(const Json& object, const std::string& key) {
    static const Json empty = Json::object();
    if (!object.is_object()) return empty;
    auto it = object.find(key);
    return it == object.end() ? empty : *it;
}

// Three-way merge of one object; `nested` names the members merged one level further down.
Json merge_object(const Json& base, const Json& ours, const Json& latest, std::initializer_list<const char*> nested) {
    // The result starts from the latest content, so whatever others wrote meanwhile survives
    // unless a change of ours touches the same key. If ours is not an object, the latest content
    // is returned as it is.
    Json out = latest.is_object() ? latest : Json::object();
    if (!ours.is_object()) return out;
    static const Json empty = Json::object();
    const Json& old = base.is_object() ? base : empty;
    for (auto it = ours.begin(); it != ours.end(); ++it) {
        const std::string& key = it.key();
        auto before = old.find(key);
        if (before != old.end() && same_content(*before, it.value())) continue;  // not ours to write
        const bool deep = std::any_of(nested.begin(), nested.end(), [&](const char* n) { return key == n; });
        auto theirs = out.find(key);
        // Merging deeper needs objects on all sides that have the member; otherwise our value
        // replaces it whole. A member missing from latest merges into an empty object: base {x:50,
        // y:50} and ours {x:0, y:50} then give just {x:0}.
        if (deep && it->is_object() && (theirs == out.end() || theirs->is_object()) &&
            (before == old.end() || before->is_object())) {
            // The empty list stops the descent here, so each entry inside is taken whole. Base
            // {a:50}, ours {a:100} and latest {a:50, b:25} give {a:100, b:25}.
            out[key] = merge_object(member_or_empty(old, key), it.value(), member_or_empty(out, key), {});
        } else {
            // If both sides changed this key, our value wins.
            out[key] = it.value();
        }
    }
    for (auto it = old.begin(); it != old.end(); ++it) {
        if (ours.contains(it.key())) continue;
        // Removed by us; a value another writer set meanwhile wins over the removal.
        if (auto theirs = out.find(it.key()); theirs != out.end() && same_content(*theirs, it.value())) {
            unicode::take_member(out, it.key());
        }
    }
    return out;
}

}  // namespace

// The three named members are maps in which different writers may change different entries, so
// they are merged entry by entry; other members are replaced whole.
Json merge_power_levels(const Json& base, const Json& ours, const Json& latest) {
    return merge_object(base, ours, latest, {"users", "events", "notifications"});
}

// Nothing is nested here: a tag changed on both sides becomes ours entirely, without mixing its
// fields.
Json merge_role_tags(const Json& base, const Json& ours, const Json& latest) {
    return merge_object(base, ours, latest, {});
}

Json implied_power_levels(std::string_view room_creator) {
    Json levels = Json::object();
    // Written out because Matrix reads a power levels event without this field as 50, while a room
    // with no such event lets level 0 send state.
    levels["state_default"] = 0;
    if (!room_creator.empty()) levels["users"] = Json{{std::string(room_creator), 100}};
    return levels;
}

// Copies just the entries whose key is not a level, overwriting equal keys in the accumulator.
// build_save_request uses it to carry foreign entries over while it rebuilds the level entries
// from the roles.
Json fold_tag_entries(const Json& tags, Json accumulator) {
    if (!tags.is_object()) return accumulator;
    for (auto it = tags.begin(); it != tags.end(); ++it) {
        if (!read_level_key(it.key())) accumulator[it.key()] = it.value();
    }
    return accumulator;
}

// Works on a copy of the current content in a fixed order: old levels are moved, explicit
// permission choices are laid over them, then members and tags follow. The rights checks come last
// because they apply just to the parts that really changed.
std::expected<PowerLevelSaveRequest, RoleEditError> RoleTable::build_save_request() const {
    auto planned = recompute_levels();
    if (!planned) return std::unexpected(planned.error());
    const LevelPlan& plan = *planned;
    // When this is empty, the checks against the own level below are skipped.
    const auto own = context.user_level(context.own_user_id);

    // Maps each old level to its new one. If a role moves from 50 to 60, a "ban" of 50 becomes 60.
    // Each value is looked up once by its old level, so moves 50 to 60 and 60 to 70 do not chain.
    std::map<Level, Level> moved;
    for (const auto& r : roles) {
        // A role without a level is not yet referred to by any number in the content.
        if (!r.level) continue;
        if (auto p = plan.find(r.id); p != plan.end() && p->second != *r.level) moved[*r.level] = p->second;
    }
    // Permissions that stood at a deleted role's level go to its heir's planned level.
    for (const auto& [level, heir] : deleted_levels) {
        if (auto p = plan.find(heir); p != plan.end() && p->second != level) moved[level] = p->second;
    }

    // Whether a write would give a right or a level above the own one. The planner keeps new and
    // moved roles below it, but heirs of deleted roles and the default level can still point higher.
    bool above_own = false;
    // Keeping an existing value is allowed even above the own level: with own 50, rewriting 100 as
    // 100 passes, but changing 40 to 60 sets above_own.
    auto write = [&](Json& object, const std::string& key, Level w) {
        auto old = object.find(key);
        if (own && w > *own && (old == object.end() || read_level(*old) != w)) above_own = true;
        object[key] = w;
    };
    // The key must exist already, since indexing would insert it. Unreadable values and levels
    // that did not move stay as they are.
    auto remap = [&](Json& object, const std::string& key) {
        if (auto old = read_level(object[key])) {
            if (auto m = moved.find(*old); m != moved.end()) write(object, key, m->second);
        }
    };

    Json content = context.power_levels.is_object() ? context.power_levels : Json::object();
    for (const char* key : {"ban", "kick", "redact", "invite", "events_default", "state_default", "users_default"}) {
        if (content.contains(key)) remap(content, key);
    }
    for (const char* nested : {"events", "notifications"}) {
        auto it = content.find(nested);
        if (it == content.end() || !it->is_object()) continue;
        std::vector<std::string> keys;
        for (auto m = it->begin(); m != it->end(); ++m) keys.push_back(m.key());
        for (const auto& k : keys) remap(*it, k);
    }

    PowerLevelSaveRequest request;
    std::vector<std::pair<PermissionKey, std::string>> choices(pending_permissions.begin(), pending_permissions.end());
    // Sorting makes the order of added keys and of co_set_events independent of how the map
    // iterates.
    std::sort(choices.begin(), choices.end());
    for (const auto& [key, role_id] : choices) {
        auto p = plan.find(role_id);
        if (p == plan.end()) continue;
        const Level w = p->second;
        if (key.kind == PermissionKind::TopLevel) {
            write(content, key.text, w);
            if (key.text == "events_default") {
                if (auto events = content.find("events"); events != content.end() && events->is_object()) {
                    // An explicit event level overrides events_default. Raising the default to 50
                    // while "m.room.message" stays at 0 would still let level 0 send messages, so
                    // existing entries follow the choice; missing ones are not added.
                    for (const char* type : {"m.room.message", "m.room.encrypted"}) {
                        auto current = events->find(type);
                        if (current == events->end()) continue;
                        const auto level = read_level(*current);
                        // A level above the own one cannot be changed by this user at all.
                        if (own && level && *level > *own) continue;
                        // Reports just the entries whose value really changes.
                        if (level != w) request.co_set_events.emplace_back(type);
                        write(*events, type, w);
                    }
                }
            }
            continue;
        }
        const char* nested = key.kind == PermissionKind::Notification ? "notifications" : "events";
        if (!content.contains(nested)) content[nested] = Json::object();
        Json& target = content[nested];
        if (target.is_object()) write(target, key.text, w);
    }

    // Read after the moves and choices above, so this is the default as it will be saved;
    // current_default below is the one in force now.
    const Level default_level = content.contains("users_default") ? read_level(content["users_default"]).value_or(0)
                                                                  : 0;
    const bool had_users = content.contains("users");
    // Another client's "users" that is not an object is neither read nor replaced.
    const bool users_writable = !had_users || content["users"].is_object();
    Json users = had_users && users_writable ? content["users"] : Json::object();
    // Indexes for the member pass: it runs on every render and "users" can be long, while lookups in
    // an order-keeping JSON object are linear.
    std::map<std::string, Level> current_levels;
    if (context.power_levels.is_object() && context.power_levels.contains("users")) {
        current_levels = level_entries(context.power_levels["users"]);
    }
    const Level current_default = context.top_level_value("users_default");
    std::unordered_map<Level, std::string> role_at_level;
    for (auto it = roles.rbegin(); it != roles.rend(); ++it) {
        if (it->level) role_at_level[*it->level] = it->id;  // the first from the top wins
    }
    std::unordered_map<std::string, std::optional<Level>> listed;
    // An unreadable level is stored as nullopt, which never equals a planned level, so such an
    // entry is rewritten if its user gets a role below.
    for (auto it = users.begin(); it != users.end(); ++it) listed.emplace(it.key(), read_level(it.value()));

    std::set<std::string> members;
    if (users_writable) {
        // Users with neither an entry nor a pending role are left out: they follow users_default
        // without a write. The set also removes duplicates and fixes the order.
        for (const auto& [user, level] : current_levels) members.insert(user);
        for (const auto& [user, role] : pending_members) members.insert(user);
    }
    for (const auto& member : members) {
        std::optional<Level> current;
        // A creator has no current level here, so without a pending role the loop skips them.
        if (!context.creators.contains(member)) {
            auto found = current_levels.find(member);
            current = found != current_levels.end() ? found->second : current_default;
        }
        std::optional<std::string> role_id;
        if (auto pending = pending_members.find(member); pending != pending_members.end()) {
            role_id = pending->second;
        } else if (current) {
            // A level that no role stands at, say 37, yields no role, and the entry stays
            // untouched.
            if (auto r = role_at_level.find(*current); r != role_at_level.end()) role_id = r->second;
        }
        if (!role_id) continue;
        auto p = plan.find(*role_id);
        if (p == plan.end()) continue;
        const Level w = p->second;
        // With a default of 0, a member moved from 50 to the role at 0 loses the entry. Without a
        // pending change an entry equal to the default is kept.
        if (pending_members.contains(member) && w == default_level) {
            // Falling back to the default is no write of a level: a default above the own level
            // raises the member, which the raised-users confirmation covers.
            unicode::take_member(users, member);
            if (own && member == context.own_user_id && w > *own) above_own = true;
        } else if (auto l = listed.find(member); l == listed.end() || l->second != w) {
            if (own && w > *own) above_own = true;
            users[member] = w;
        }
        if (current && *current != w) {
            if (member == context.own_user_id && w < *current) request.lowers_own_level = true;
            // Lists others who climb from below the own level to it or higher, since Matrix then
            // no longer lets this user lower them. With own 50, a move from 0 to 50 counts, one
            // from 0 to 40 does not.
            if (own && member != context.own_user_id && w >= *own && *current < *own) {
                request.raised_users.push_back(member);
            }
        }
    }
    // Adding an empty "users" where there was none would look like a change and cause a needless
    // write.
    if (users_writable && (had_users || !users.empty())) content["users"] = std::move(users);

    // Level entries are rebuilt from the roles, so a tag for a level where no role ends up
    // disappears.
    Json tags = fold_tag_entries(context.role_tags, Json::object());
    for (const auto& r : roles) {
        auto p = plan.find(r.id);
        if (p == plan.end()) continue;
        // Starting from the role's existing tag keeps fields not edited here; a blank name leaves
        // the old one in place.
        Json entry = r.tag.is_object() ? r.tag : Json::object();
        if (auto name = unicode::trim_white_space(r.name); !name.empty()) entry["name"] = name;
        if (r.color) entry["color"] = *r.color;
        if (!entry.empty()) tags[std::to_string(p->second)] = std::move(entry);
    }

    std::sort(request.raised_users.begin(), request.raised_users.end());
    // An absent value means nothing to write, so unchanged tags are dropped again.
    if (request.role_tags = tags; same_content(tags, context.role_tags)) request.role_tags.reset();
    if (!same_content(content, context.power_levels)) {
        PowerLevelContext after = context;
        after.power_levels = content;
        const auto own_after = after.user_level(context.own_user_id);
        // If the new levels leave this user too low to write tags, the tags must go out first. An
        // own level falling from 100 to 50 with tags requiring 100 is such a case.
        request.tags_first = request.role_tags && own_after &&
                             *own_after < after.state_event_level("in.cinny.room.power_level_tags");
        request.power_levels = std::move(content);
    }
    // The contents the edits were made against travel along, since a three-way merge needs them as
    // its base.
    request.base_power_levels = context.power_levels;
    request.base_role_tags = context.role_tags;

    // Compared with the levels in force now, not the new ones, and just when there is something to
    // write. The first failing check decides the error.
    if (request.power_levels && own && *own < context.state_event_level("m.room.power_levels")) {
        return std::unexpected(RoleEditError::CannotChangePermissions);
    }
    if (request.role_tags && own && *own < context.state_event_level("in.cinny.room.power_level_tags")) {
        return std::unexpected(RoleEditError::CannotRenameRoles);
    }
    if (request.power_levels && above_own) return std::unexpected(RoleEditError::AboveOwnRole);
    // Tags built without the loaded ones would overwrite entries that were never seen.
    if (request.role_tags && !context.role_tags_loaded) return std::unexpected(RoleEditError::RoleTagsNotLoaded);
    return request;
}

}  // namespace kivo::roles
