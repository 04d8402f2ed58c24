#pragma once
// The roles model: a room's power levels ("m.room.power_levels") and role tags
// ("in.cinny.room.power_level_tags") as an ordered list of named roles, one per distinct level, with
// the pending edits of the access dialog and the request that saves them. Pure values, no I/O.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::roles {

using Json = nlohmann::ordered_json;
using Level = std::int64_t;

// A JSON value read as a power level: integers (saturated), whole floats (saturated), trimmed decimal
// strings with an optional sign; anything else is no level.
std::optional<Level> read_level(const Json& value);

// The decimal rule for member names of the tags content, applied without trimming.
std::optional<Level> read_level_key(std::string_view name);

// Members of `object` whose values read as levels; empty when `object` is not an object.
std::map<std::string, Level> level_entries(const Json& object);

enum class PermissionKind : std::uint8_t { TopLevel = 0, MessageEvent = 1, StateEvent = 2, Notification = 3 };

struct PermissionKey {
    PermissionKind kind = PermissionKind::TopLevel;
    std::string text;

    bool operator==(const PermissionKey&) const = default;
    auto operator<=>(const PermissionKey&) const = default;
};

struct PermissionKeyHash {
    std::size_t operator()(const PermissionKey& k) const noexcept {
        return std::hash<std::string>{}(k.text) * 31u + static_cast<std::size_t>(k.kind);
    }
};

struct PowerLevelContext {
    Json power_levels = Json::object();
    Json role_tags = Json::object();
    std::string own_user_id;
    std::set<std::string> creators;  // owners: above every level (room version 12)
    // False when fetching the tags failed (as opposed to the room having none). Their content is then
    // unknown, and a save must not replace it with one rebuilt from nothing.
    bool role_tags_loaded = true;

    Level top_level_value(std::string_view key) const;
    std::map<std::string, Level> event_levels() const;
    Level state_event_level(std::string_view event_type) const;
    std::optional<Level> user_level(std::string_view user_id) const;  // absent for an owner
    bool can_edit_member(std::string_view member) const;
    Level required_level(const PermissionKey& key) const;
};

struct Role {
    std::optional<Level> level;  // absent for a role added in the dialog until it is saved
    std::string id;              // "level:<n>" or "new:<n>"
    std::string name;            // as stored, not trimmed
    std::optional<std::string> color;
    Json tag = Json::object();  // the rest of the role's tag, without "name" and "color"
    bool is_standard = false;
    bool above_me = false;
    bool at_or_above_me = false;
    bool has_tag = false;

    // Plain text from room state: views must show it without interpreting markup.
    std::string display_name() const;
};

enum class RoleEditError : std::uint8_t {
    AboveOwnRole = 0,
    NoRoomBetween = 1,
    CannotChangePermissions = 2,
    CannotRenameRoles = 3,
    RoleTagsNotLoaded = 4,
};

std::string_view message(RoleEditError error);

// Role id -> level, one entry per role of the table.
using LevelPlan = std::unordered_map<std::string, Level>;

struct PowerLevelSaveRequest {
    std::vector<std::string> raised_users;  // sorted by bytes
    std::optional<Json> power_levels;       // absent when unchanged
    std::optional<Json> role_tags;          // absent when unchanged
    bool lowers_own_level = false;
    // The new power levels leave the user below the level that sends the tags: they go first.
    bool tags_first = false;
    // Message types whose levels follow the send-messages permission in this save.
    std::vector<std::string> co_set_events;
    // The contents the edits were made on; a save merges the changes into the server's newest ones.
    Json base_power_levels = Json::object();
    Json base_role_tags = Json::object();
};

// `latest` with the members `ours` changed against `base` (set or removed) at the top level and,
// for the objects "users", "events" and "notifications", member by member; everything another
// writer changed meanwhile stays theirs.
Json merge_power_levels(const Json& base, const Json& ours, const Json& latest);
// The same for the tags content, one role (top-level member) at a time.
Json merge_role_tags(const Json& base, const Json& ours, const Json& latest);

// The power levels a room without the event behaves as: its creator at 100, state events open to
// everyone. Saving edits made on it keeps the creator's rights.
Json implied_power_levels(std::string_view room_creator);

// A role colour as the views may use it: the trimmed text when it is "#" and six hexadecimal digits;
// anything else (another client's text, markup, a colour name) is no colour.
std::optional<std::string> checked_color(const std::optional<std::string>& color);

struct RoleTable {
    PowerLevelContext context;
    std::vector<Role> roles;                                       // highest first
    std::unordered_map<std::string, std::string> pending_members;  // user id -> role id
    std::unordered_map<Level, std::string> deleted_levels;         // level -> heir role id
    std::unordered_map<PermissionKey, std::string, PermissionKeyHash> pending_permissions;
    std::uint64_t new_role_counter = 0;

    RoleTable() = default;
    explicit RoleTable(PowerLevelContext context);

    std::optional<std::string> role_of_member(std::string_view member) const;
    std::optional<std::string> default_role_id() const;
    std::optional<std::string> permission_role(const PermissionKey& key) const;

    // Edits. Those that may be refused change nothing when they are.
    void set_permission(const PermissionKey& key, std::string_view role_id);
    void reset_permissions();
    void assign_member(std::string_view member, std::string_view role_id);
    void delete_role(std::string_view role_id);
    std::expected<std::string, RoleEditError> add_role(std::string_view name);
    std::expected<void, RoleEditError> move_role(std::string_view role_id, std::int64_t index);
    void set_role_color(std::string_view role_id, std::optional<std::string> color);

    std::expected<LevelPlan, RoleEditError> recompute_levels() const;
    std::expected<PowerLevelSaveRequest, RoleEditError> build_save_request() const;

    bool is_read_only_role(std::string_view role_id) const;

    const Role* find_role(std::string_view role_id) const;
};

std::vector<Role> build_roles(const std::vector<Level>& levels, const std::map<Level, Json>& tags,
                              std::optional<Level> own_level);

std::expected<void, RoleEditError> plan_role_levels(std::span<const Role> run, std::optional<Level> lower,
                                                    std::optional<Level> upper, LevelPlan& plan);

// n levels strictly between the bounds (or stepping by 10 away from the one bound); nothing when
// they do not fit in signed 64 bits.
std::optional<std::vector<Level>> spread_levels(std::uint64_t n, std::optional<Level> lower,
                                                std::optional<Level> upper);

// Copies the tags entries whose keys are not levels into `accumulator`, in order.
Json fold_tag_entries(const Json& tags, Json accumulator);

struct PermissionRow {
    PermissionKey key;
    std::string label;
    std::optional<std::string> hint;
    Level standard_level = 0;
    bool follows_messages = false;
};

struct PermissionGroup {
    std::string title;
    std::vector<PermissionRow> rows;
};

std::vector<PermissionGroup> permission_groups();

}  // namespace kivo::roles
