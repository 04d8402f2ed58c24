/*
 * Checks how a room's power level and role tag contents become an ordered list of roles, how edits
 * are held, and how they turn back into contents to send. ctx() parses the JSON, a RoleTable is
 * built on it, edits collect in the table, and the result is read as planned levels or as a save
 * request. Edits add up, so the order of calls matters. A role read from the content has the id
 * level:N, an added one new:N and no level until a plan gives one. Where contents are compared
 * through dump(), member order counts.
 */
#include "roles/roles.h"
#include "roles/roles_queries.h"

#include <gtest/gtest.h>

#include <limits>

using namespace kivo::roles;

namespace {

constexpr Level kMax = std::numeric_limits<Level>::max();
constexpr Level kMin = std::numeric_limits<Level>::min();

// Unless a test says otherwise, @me:s acts, is no creator and, when the content does not list it,
// has the level of users_default. The content has to be valid JSON, since parse throws.
PowerLevelContext ctx(const char* power_levels, const char* tags = "{}", std::string own = "@me:s",
                      std::set<std::string> creators = {}) {
    return PowerLevelContext{Json::parse(power_levels), Json::parse(tags), std::move(own), std::move(creators)};
}

std::vector<std::optional<Level>> levels(const RoleTable& t) {
    std::vector<std::optional<Level>> out;
    for (const auto& r : t.roles) out.push_back(r.level);
    return out;
}

// Asks for the levels the table would write now and lists them in role order. A refused plan is
// recorded as a failure and gives an empty list; ASSERT cannot be used in a function that returns
// a value. at() throws if the plan leaves out a role.
std::vector<Level> planned(const RoleTable& t) {
    auto plan = t.recompute_levels();
    EXPECT_TRUE(plan);
    std::vector<Level> out;
    if (plan) {
        for (const auto& r : t.roles) out.push_back(plan->at(r.id));
    }
    return out;
}

const PermissionKey kSend{PermissionKind::TopLevel, "events_default"};

}  // namespace

TEST(RoleLevels, ReadLevel) {
    struct Case {
        const char* json;
        std::optional<Level> expected;
    };
    // A JSON number is taken when it is whole (12.0 gives 12, 12.5 nothing) and pulled to the
    // nearest limit when too large. A string is trimmed, non-breaking and wide spaces included,
    // may have one sign, and gives nothing when too large: 9223372036854775808 is kMax as a number
    // and nullopt as a string.
    const std::vector<Case> cases = {
        {"75", 75},
        {"-5", -5},
        {"12.0", 12},
        {"12.5", std::nullopt},
        {"1e20", kMax},
        {"-1e20", kMin},
        {"9223372036854775808", kMax},
        {"18446744073709551616", kMax},
        {"-9223372036854775809", kMin},
        {R"(" 30 ")", 30},
        {R"("\u00a0+7\u3000")", 7},
        {R"("-9223372036854775808")", kMin},
        {R"("9223372036854775808")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"("-")", std::nullopt},
        {R"("+-1")", std::nullopt},
        {R"("1 2")", std::nullopt},
        {R"("0x10")", std::nullopt},
        {R"("5.0")", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {R"({"a":1})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_level(Json::parse(c.json)), c.expected) << c.json;

    // Tag keys allow a sign and leading zeros but no spaces. 50, +50 and 050 are thus one level,
    // which is why several keys may meet in one role.
    EXPECT_EQ(read_level_key("+50"), 50);
    EXPECT_EQ(read_level_key("050"), 50);
    EXPECT_EQ(read_level_key(" 50"), std::nullopt) << "tag names are not trimmed";
    EXPECT_EQ(read_level_key("mod"), std::nullopt);
}

TEST(RoleTableBuild, EmptyContent) {
    RoleTable t(ctx("{}"));
    // The roles 100, 50 and 0 exist even when the content names no level. The own user stands at 0
    // here, so role 0 is at the own level without being above it.
    ASSERT_EQ(levels(t), (std::vector<std::optional<Level>>{100, 50, 0}));
    EXPECT_EQ(t.roles[0].display_name(), "Админ");
    EXPECT_EQ(t.roles[1].display_name(), "Модератор");
    EXPECT_EQ(t.roles[2].display_name(), "Участник");
    EXPECT_EQ(t.roles[1].id, "level:50");
    EXPECT_TRUE(t.roles[0].above_me && t.roles[1].above_me && !t.roles[2].above_me);
    EXPECT_TRUE(t.roles[0].at_or_above_me && t.roles[1].at_or_above_me && t.roles[2].at_or_above_me);
    EXPECT_EQ(t.default_role_id(), "level:0");
    // Changing power levels falls back to state_default, 50, which level 0 does not reach; hence
    // not even the own entry can be edited.
    EXPECT_FALSE(t.context.can_edit_member("@me:s"));
    EXPECT_FALSE(t.context.can_edit_member("@other:s"));
}

TEST(RoleTableBuild, LevelsFromEverySource) {
    RoleTable t(ctx(R"({"users":{"@a":75,"@b":" 30 ","@c":12.0,"@d":12.5,"@e":true},"users_default":"-5",
                        "events":{"m.x":"7"},"notifications":{"room":20},"ban":60})",
                    R"({"50":{"name":"first"},"+50":{"name":"Mods","color":"#f00","icon":"x"},
                        " 40":{"name":"ignored"},"40a":{"name":"ignored"},"75":"not an object","33":{"name":3}})"));
    // Where they come from: 75, 30 and 12 from users, 60 from ban, 33 from a tag, 20 from
    // notifications, 7 from events and -5 from users_default; 100, 50 and 0 are there anyway. 12.5
    // and true give no level, nor do the tag keys with a space or a letter.
    EXPECT_EQ(levels(t), (std::vector<std::optional<Level>>{100, 75, 60, 50, 33, 30, 20, 12, 7, 0, -5}));
    EXPECT_EQ(t.context.user_level("@d"), -5);
    EXPECT_EQ(t.context.user_level("@e"), -5);
    EXPECT_EQ(t.default_role_id(), "level:-5");
    // 50 and +50 both mean level 50, and the later entry replaces the earlier one. Its name and
    // color move into fields, and what is left, here icon, stays in tag so that a save can write
    // it back.
    const Role* mods = t.find_role("level:50");
    ASSERT_TRUE(mods);
    EXPECT_EQ(mods->name, "Mods");
    EXPECT_EQ(mods->color, "#f00");
    EXPECT_EQ(mods->tag, Json::parse(R"({"icon":"x"})"));
    EXPECT_TRUE(mods->has_tag);
    const Role* numeric = t.find_role("level:33");
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->name, "");
    EXPECT_TRUE(numeric->tag.empty());
    EXPECT_FALSE(t.find_role("level:75")->has_tag);
}

TEST(RoleTableBuild, TagRemovalMovesLastMemberIntoPlace) {
    RoleTable t(ctx("{}", R"({"50":{"a":1,"name":"N","b":2,"color":"c","z":3}})"));
    // Taking out name moves the last member z into its place: a, z, b, color. color is then last
    // and goes without moving anything.
    EXPECT_EQ(t.find_role("level:50")->tag.dump(), R"({"a":1,"z":3,"b":2})");
}

TEST(RoleTableBuild, DisplayNames) {
    struct Case {
        Level level;
        std::string name;
        std::string shown;
    };
    // The name is trimmed first. A standard English name is translated at its own level and in
    // this exact spelling, so admin at 100 and Moderator at 75 stay as written. A blank name gives
    // the standard name at 0 and, at a level without one, the text for an unnamed role.
    const std::vector<Case> cases = {
        {100, "Admin", "Админ"},          {100, "admin", "admin"},        {0, "  \t", "Участник"},
        {50, " Moderator ", "Модератор"}, {75, "Moderator", "Moderator"}, {75, "", "Без названия"},
        {0, " Гости ", "Гости"},
    };
    for (const auto& c : cases) {
        Role r = build_roles({c.level}, {{c.level, Json{{"name", c.name}}}}, 0).front();
        EXPECT_EQ(r.display_name(), c.shown) << c.level << " " << c.name;
    }
    Role added;
    added.name = "x";
    EXPECT_EQ(added.display_name(), "x");
}

TEST(RoleTableBuild, OwnerAndEditRights) {
    RoleTable owner(ctx(R"({"users":{"@x":100,"@y":10}})", "{}", "@me:s", {"@me:s", "@co:s"}));
    for (const auto& r : owner.roles) EXPECT_FALSE(r.above_me || r.at_or_above_me) << r.id;
    EXPECT_TRUE(owner.context.can_edit_member("@x"));
    EXPECT_TRUE(owner.context.can_edit_member("@nobody"));
    // Creators have no level to write, so neither the other creator nor the own user can be
    // edited, and they belong to no role of the table.
    EXPECT_FALSE(owner.context.can_edit_member("@co:s"));
    EXPECT_FALSE(owner.context.can_edit_member("@me:s"));
    EXPECT_EQ(owner.role_of_member("@co:s"), std::nullopt);

    // The own level is 50: strictly lower members can be edited (49, and 0 for the unlisted
    // @someone), equal or higher ones cannot. The own entry is the exception, so a member can step
    // down.
    RoleTable mod(ctx(R"({"users":{"@me:s":50,"@lo":49,"@eq":50,"@hi":70},"state_default":50})"));
    EXPECT_TRUE(mod.context.can_edit_member("@lo"));
    EXPECT_TRUE(mod.context.can_edit_member("@someone"));
    EXPECT_FALSE(mod.context.can_edit_member("@eq"));
    EXPECT_FALSE(mod.context.can_edit_member("@hi"));
    EXPECT_TRUE(mod.context.can_edit_member("@me:s"));
}

TEST(RoleTableBuild, RequiredLevels) {
    struct Case {
        const char* content;
        PermissionKey key;
        Level expected;
    };
    using K = PermissionKind;
    // An entry of its own counts first; if it is absent or unreadable, the fallback depends on the
    // kind: events_default or 0 for a message, state_default or 50 for a state event, 50 for a
    // notification, a fixed level for a top-level key. So 5.5 for m.reaction falls to
    // events_default 3, and invite as a state event does not look at the top-level 7.
    const std::vector<Case> cases = {
        {R"({"events":{"m.reaction":"5"}})", {K::MessageEvent, "m.reaction"}, 5},
        {R"({"events":{"m.reaction":5.5},"events_default":3})", {K::MessageEvent, "m.reaction"}, 3},
        {R"({"events":[1],"events_default":4,"state_default":40})", {K::MessageEvent, "m.x"}, 4},
        {R"({"events":[1],"events_default":4,"state_default":40})", {K::StateEvent, "m.x"}, 40},
        {R"({"events_default":10})", {K::MessageEvent, "m.sticker"}, 10},
        {R"({"events_default":10})", {K::StateEvent, "m.room.name"}, 50},
        {R"({"state_default":"high"})", {K::StateEvent, "m.room.name"}, 50},
        {R"({"notifications":{"room":20}})", {K::Notification, "room"}, 20},
        {R"({"notifications":5,"events_default":1,"state_default":2})", {K::Notification, "room"}, 50},
        {R"({})", {K::TopLevel, "invite"}, 0},
        {R"({})", {K::TopLevel, "redact"}, 50},
        {R"({})", {K::TopLevel, "other"}, 0},
        {R"({"invite":7})", {K::StateEvent, "invite"}, 50},
        {R"({"invite":7})", {K::TopLevel, "invite"}, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ctx(c.content).required_level(c.key), c.expected) << c.content << " " << c.key.text;
    }
}

TEST(PermissionCatalogue, ShapeAndDefaults) {
    const auto groups = permission_groups();
    std::vector<std::size_t> sizes;
    std::set<PermissionKey> keys;
    for (const auto& g : groups) {
        sizes.push_back(g.rows.size());
        for (const auto& r : g.rows) keys.insert(r.key);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{6, 1, 4, 4, 10}));
    // 25 different keys for 6 + 1 + 4 + 4 + 10 rows: no two rows share a key, as they would then
    // share one pending choice.
    EXPECT_EQ(keys.size(), 25u);
    EXPECT_EQ(groups[0].title, "Сообщения");
    EXPECT_TRUE(groups[0].rows[1].follows_messages && groups[0].rows[2].follows_messages);
    EXPECT_EQ(groups[4].rows.back().hint, "Всё, чего нет в списке выше");

    // In an empty content every row requires its standard level except these.
    const auto empty = ctx("{}");
    std::set<std::string> differing;
    for (const auto& g : groups) {
        for (const auto& r : g.rows) {
            if (empty.required_level(r.key) != r.standard_level) differing.insert(r.key.text);
        }
    }
    // Without an entry these seven fall back to state_default, 50, which is not their standard
    // level; they need a line of their own in events to have it.
    EXPECT_EQ(differing, (std::set<std::string>{"org.matrix.msc3401.call.member", "m.room.power_levels",
                                                "in.cinny.room.power_level_tags", "m.room.history_visibility",
                                                "m.room.encryption", "m.room.server_acl", "m.room.tombstone"}));
}

TEST(PermissionCatalogue, RoleOfAPermission) {
    RoleTable t(ctx(R"({"users":{"@me:s":100,"@x":60},"events":{"m.room.topic":60,"m.room.name":90}})"));
    const PermissionKey topic{PermissionKind::StateEvent, "m.room.topic"};
    EXPECT_EQ(t.permission_role(topic), "level:60");
    t.set_permission(topic, "level:60");
    EXPECT_FALSE(permission_is_pending(t, topic)) << "choosing the present role is no change";
    t.set_permission(topic, "level:50");
    EXPECT_EQ(t.permission_role(topic), "level:50");
    const PermissionKey message_topic{PermissionKind::MessageEvent, "m.room.topic"};
    EXPECT_FALSE(permission_is_pending(t, message_topic)) << "same text, other kind: another key";
    t.pending_permissions[topic] = "level:60";
    EXPECT_TRUE(permission_is_pending(t, topic)) << "a pending choice wins even when it names the implied role";
    t.pending_permissions.clear();
    t.delete_role("level:90");
    t.delete_role("level:60");
    EXPECT_EQ(t.permission_role(topic), "level:100") << "the lowest remaining role that reaches 60";

    RoleTable high(ctx(R"({"events":{"m.x":200}})", "{}", "@me:s", {"@me:s"}));
    // The highest role left is 100 and the permission needs 200, so no role has it until one
    // without a level is added.
    high.delete_role("level:200");
    const PermissionKey x{PermissionKind::StateEvent, "m.x"};
    EXPECT_EQ(high.permission_role(x), std::nullopt);
    auto added = high.add_role("R");
    ASSERT_TRUE(added);
    EXPECT_EQ(high.permission_role(x), *added) << "a role without a level reaches any level";
}

TEST(LevelPlanning, SpreadLevels) {
    using O = std::optional<Level>;
    struct Case {
        std::uint64_t n;
        O lower, upper;
        std::optional<std::vector<Level>> expected;
    };
    // Both bounds are excluded and the result runs from high to low. Between two bounds the gap is
    // divided evenly, rounded from the upper end: 50 - 16 = 34 and 50 - 33 = 17. With a bound open
    // the step is 10. No whole number left, or a step past the 64-bit limits, gives nullopt; zero
    // roles give an empty list, not a refusal.
    const std::vector<Case> cases = {
        {2, 0, 50, std::vector<Level>{34, 17}},
        {1, 0, 50, std::vector<Level>{25}},
        {1, 0, 1, std::nullopt},
        {3, 0, 4, std::vector<Level>{3, 2, 1}},
        {2, 100, std::nullopt, std::vector<Level>{120, 110}},
        {2, std::nullopt, 0, std::vector<Level>{-10, -20}},
        {3, std::nullopt, std::nullopt, std::vector<Level>{20, 10, 0}},
        {1, kMin, kMax, std::vector<Level>{0}},
        {1, kMax - 5, std::nullopt, std::nullopt},
        {1, std::nullopt, kMin + 5, std::nullopt},
        {0, std::nullopt, std::nullopt, std::vector<Level>{}},
    };
    for (const auto& c : cases) EXPECT_EQ(spread_levels(c.n, c.lower, c.upper), c.expected) << c.n;
}

TEST(LevelPlanning, AddAndMoveRoles) {
    RoleTable t(ctx(R"({"users":{"@me:s":100}})"));
    auto first = t.add_role("Новая роль");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "new:1");
    // A new role stands just above the default role. Levels are worked out anew from the order:
    // one role between 50 and 0 gets 25, and with a second one they become 34 and 17.
    EXPECT_EQ(planned(t), (std::vector<Level>{100, 50, 25, 0}));
    ASSERT_TRUE(t.add_role("Новая роль"));
    EXPECT_EQ(planned(t), (std::vector<Level>{100, 50, 34, 17, 0}));

    RoleTable owner(ctx("{}", "{}", "@me:s", {"@me:s"}));
    auto id = owner.add_role("x");
    // An index outside the list is pulled to its ends: -1 is the top, 99 the bottom. Above 100 and
    // below 0 there is no second bound, so the steps of 10 apply.
    ASSERT_TRUE(owner.move_role(*id, -1));
    EXPECT_EQ(owner.roles.front().id, *id);
    EXPECT_EQ(planned(owner).front(), 110);
    auto below = owner.add_role("y");
    ASSERT_TRUE(owner.move_role(*below, 99));
    auto below2 = owner.add_role("z");
    ASSERT_TRUE(owner.move_role(*below2, 99));
    EXPECT_EQ(planned(owner), (std::vector<Level>{110, 100, 50, 0, -10, -20}));

    RoleTable mod(ctx(R"({"users":{"@me:s":50,"@x":25}})"));
    const auto before = levels(mod);
    // The own role 50 is at index 1, so both targets would put the role above it or in its place.
    // The refusal leaves the order as it was.
    for (std::int64_t index : {0, 1}) {
        auto moved = mod.move_role("level:25", index);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), RoleEditError::AboveOwnRole);
        EXPECT_EQ(message(moved.error()), "Роль не может стоять выше вашей собственной.");
    }
    EXPECT_EQ(levels(mod), before);
    for (const char* id : {"level:50", "level:100", "nope"}) {
        EXPECT_TRUE(mod.move_role(id, 3)) << id << ": never moves, without refusal";
        EXPECT_EQ(levels(mod), before) << id;
    }

    // The free place lies between the own level 1 and 0, which has no whole number inside, and the
    // own level cannot be moved to make room.
    RoleTable tight(ctx(R"({"users":{"@me:s":1}})"));
    auto refused = tight.add_role("x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(message(refused.error()), "Между соседними ролями не осталось места. Передвиньте роль в другое место.");
    EXPECT_EQ(tight.roles.size(), 4u) << "100, 50, 1, 0 as before";
    EXPECT_EQ(tight.new_role_counter, 1u);

    RoleTable order(ctx(R"({"users":{"@me:s":100,"@a":75,"@b":60}})"));
    ASSERT_TRUE(order.move_role("level:75", 2));
    // The moved role gives up 75 and gets the middle of its new neighbours 60 and 50; the roles
    // that were not moved keep their levels.
    EXPECT_EQ(planned(order), (std::vector<Level>{100, 60, 55, 50, 0}));

    RoleTable gap(ctx(R"({"users":{"@me:s":100,"@a":1}})"));
    ASSERT_TRUE(gap.add_role("x"));
    // Same gap as in tight, but level 1 belongs to a role below the own one and may move: it
    // shares 50 to 0 with the new role, giving 34 and 17.
    EXPECT_EQ(planned(gap), (std::vector<Level>{100, 50, 34, 17, 0}));
}

TEST(LevelPlanning, ExtremeLevelsNeverWrap) {
    RoleTable low(ctx(R"({"users":{"@x":-9223372036854775800}})", "{}", "@me:s", {"@me:s"}));
    auto id = low.add_role("x");
    ASSERT_TRUE(low.move_role(*id, 99));
    // Below -9223372036854775800 there is no room for a step of 10, so that role is released and
    // both are placed below 0. The table high does the same upwards.
    EXPECT_EQ(planned(low), (std::vector<Level>{100, 50, 0, -10, -20}));

    RoleTable high(ctx(R"({"users":{"@x":9223372036854775807}})", "{}", "@me:s", {"@me:s"}));
    auto top = high.add_role("y");
    ASSERT_TRUE(high.move_role(*top, 0));
    EXPECT_EQ(planned(high), (std::vector<Level>{120, 110, 100, 50, 0}));

    RoleTable span(ctx(R"({"users":{"@me:s":9223372036854775807,"@x":-9223372036854775808}})"));
    ASSERT_TRUE(span.add_role("z"));
    auto plan = planned(span);
    EXPECT_TRUE(std::is_sorted(plan.rbegin(), plan.rend()));
}

TEST(RoleEdits, PermissionsAndMembers) {
    RoleTable t(ctx(R"({"users":{"@me:s":50,"@lo":10,"@hi":100},"events":{"m.room.power_levels":50}})"));
    // A choice is ignored without an error when its target is above the own level. The same holds
    // for a permission that itself needs more than the own level, as tombstone at 100 does in
    // higher.
    t.set_permission({PermissionKind::TopLevel, "kick"}, "level:100");
    EXPECT_FALSE(permission_is_pending(t, {PermissionKind::TopLevel, "kick"})) << "a role above the own one";
    t.set_permission({PermissionKind::StateEvent, "m.room.encryption"}, "level:0");
    EXPECT_TRUE(permission_is_pending(t, {PermissionKind::StateEvent, "m.room.encryption"}));
    t.set_permission({PermissionKind::StateEvent, "m.room.tombstone"}, "level:0");
    t.pending_permissions.clear();
    RoleTable higher(ctx(R"({"users":{"@me:s":50},"events":{"m.room.power_levels":50,"m.room.tombstone":100}})"));
    higher.set_permission({PermissionKind::StateEvent, "m.room.tombstone"}, "level:0");
    EXPECT_TRUE(higher.pending_permissions.empty()) << "a permission above the own level stays";

    higher.reset_permissions();
    for (const auto& g : permission_groups()) {
        for (const auto& row : g.rows) {
            auto it = higher.pending_permissions.find(row.key);
            if (it == higher.pending_permissions.end()) continue;
            EXPECT_EQ(it->second, "level:" + std::to_string(row.standard_level)) << row.label;
        }
    }
    EXPECT_TRUE(permission_is_pending(higher, {PermissionKind::StateEvent, "org.matrix.msc3401.call.member"}));
    EXPECT_FALSE(permission_is_pending(higher, {PermissionKind::StateEvent, "m.room.tombstone"}));

    // Of the four, two stay: @hi stands above the own level, and level:100 is a target above it.
    // Moving oneself down is allowed.
    t.assign_member("@lo", "level:50");
    t.assign_member("@hi", "level:0");
    t.assign_member("@lo2", "level:100");
    t.assign_member("@me:s", "level:0");
    EXPECT_EQ(t.pending_members,
              (std::unordered_map<std::string, std::string>{{"@lo", "level:50"}, {"@me:s", "level:0"}}));

    RoleTable member(ctx("{}"));
    member.assign_member("@me:s", "level:0");
    EXPECT_TRUE(member.pending_members.empty()) << "level 0 may not change power levels at all";

    RoleTable owner(ctx(R"({"users":{"@x":100}})", "{}", "@me:s", {"@me:s", "@co:s"}));
    owner.assign_member("@me:s", "level:0");
    owner.assign_member("@co:s", "level:0");
    owner.assign_member("@x", "level:0");
    EXPECT_EQ(owner.pending_members, (std::unordered_map<std::string, std::string>{{"@x", "level:0"}}))
        << "creators keep their place, the own one included";

    t.set_role_color("level:50", "#123");
    t.set_role_color("level:100", "#456");
    EXPECT_EQ(t.find_role("level:50")->color, "#123");
    EXPECT_EQ(t.find_role("level:100")->color, std::nullopt);
}

TEST(RoleEdits, DeleteRole) {
    RoleTable t(ctx(R"({"users":{"@me:s":100,"@c":25}})"));
    t.set_permission({PermissionKind::TopLevel, "invite"}, "level:25");
    // 100 is the own level and 0 the default role; 50 is a standard role and stays although it is
    // below the own level. An unknown id does nothing.
    for (const char* id : {"level:0", "level:50", "level:100", "nope"}) {
        t.delete_role(id);
        EXPECT_EQ(t.roles.size(), 4u) << id;
    }
    // An ordinary role at the own level and an ordinary default role stay too.
    RoleTable kept(ctx(R"({"users":{"@me:s":75,"@x":60},"users_default":-5,"events":{"m.room.power_levels":75}})"));
    for (const char* id : {"level:75", "level:-5"}) {
        kept.delete_role(id);
        EXPECT_TRUE(kept.find_role(id)) << id;
    }
    EXPECT_TRUE(kept.pending_members.empty() && kept.deleted_levels.empty());
    // Members go to the next role down, permissions to the next role up. Here @c falls from 25 to
    // 0, while what needed 25 needs 50, and the pending choice for invite moves along.
    t.delete_role("level:25");
    EXPECT_EQ(t.pending_members.at("@c"), "level:0");
    EXPECT_EQ(t.deleted_levels.at(25), "level:50");
    EXPECT_EQ(t.pending_permissions.at({PermissionKind::TopLevel, "invite"}), "level:50");

    // Permission heirs skip roles above the own level.
    RoleTable low(ctx(R"({"users":{"@me:s":40,"@c":25},"events":{"m.room.power_levels":40}})"));
    low.delete_role("level:25");
    EXPECT_EQ(low.deleted_levels.at(25), "level:40");
    RoleTable top(ctx(R"({"users":{"@c":200}})", "{}", "@me:s", {"@me:s"}));
    top.delete_role("level:200");
    EXPECT_EQ(top.deleted_levels.at(200), "level:100") << "no role above: the member heir";
    EXPECT_EQ(top.pending_members.at("@c"), "level:100");
}

TEST(SaveRequest, UnchangedTableSavesNothing) {
    RoleTable t(ctx(R"({"users":{"@me:s":100,"@x":"50"},"users_default":0})", R"({"word":1,"50":{"name":"Mods"}})"));
    auto r = t.build_save_request();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->power_levels);
    EXPECT_FALSE(r->role_tags);
    EXPECT_TRUE(r->raised_users.empty());
    EXPECT_FALSE(r->lowers_own_level);
}

TEST(SaveRequest, MembersAndPermissions) {
    RoleTable t(ctx(R"({"users":{"@me:s":100,"@a":50,"@b":0,"@c":50},"users_default":0,
                        "events":{"m.room.message":0,"m.room.name":50},"events_default":0})"));
    t.assign_member("@a", "level:0");     // to the default: removed, the last member takes its place
    t.assign_member("@b", "level:0");     // listed at the default without a change... but assigned: removed
    t.assign_member("@new", "level:50");  // appended
    t.assign_member("@me:s", "level:50");
    t.set_permission(kSend, "level:50");
    t.set_permission({PermissionKind::MessageEvent, "m.sticker"}, "level:50");
    auto r = t.build_save_request();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->power_levels);
    // Trace of users: @a leaves and @c takes its place, @b leaves as the last, @new is appended.
    // Raising events_default takes m.room.message along, as it is listed in events and would
    // otherwise stay at 0.
    EXPECT_EQ(r->power_levels->dump(),
              R"({"users":{"@me:s":50,"@c":50,"@new":50},"users_default":0,)"
              R"("events":{"m.room.message":50,"m.room.name":50,"m.sticker":50},"events_default":50})");
    EXPECT_TRUE(r->lowers_own_level);
    // raised_users holds members who reach the own level held before the save; @new gets 50 and
    // that level was 100.
    EXPECT_TRUE(r->raised_users.empty());
    EXPECT_FALSE(r->role_tags);

    RoleTable kept(ctx(R"({"users":{"@me:s":100,"@b":0}})"));
    auto untouched = kept.build_save_request();
    ASSERT_TRUE(untouched);
    EXPECT_FALSE(untouched->power_levels) << "a member listed at the default without an assignment stays";

    RoleTable noevents(ctx(R"({"users":{"@me:s":100},"ban":50})"));
    noevents.set_permission({PermissionKind::MessageEvent, "m.reaction"}, "level:50");
    noevents.set_permission(kSend, "level:100");
    auto created = noevents.build_save_request();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->power_levels->dump(),
              R"({"users":{"@me:s":100},"ban":50,"events_default":100,"events":{"m.reaction":50}})");

    RoleTable raise(ctx(R"({"users":{"@me:s":100,"@z":0,"@y":10}})"));
    raise.assign_member("@z", "level:100");
    raise.assign_member("@y", "level:100");
    auto raised = raise.build_save_request();
    ASSERT_TRUE(raised);
    // Sorted by id, though @z comes first in the content and in the calls.
    EXPECT_EQ(raised->raised_users, (std::vector<std::string>{"@y", "@z"}));

    RoleTable owner(ctx(R"({"users":{"@z":0}})", "{}", "@me:s", {"@me:s"}));
    owner.assign_member("@z", "level:100");
    auto by_owner = owner.build_save_request();
    ASSERT_TRUE(by_owner);
    EXPECT_TRUE(by_owner->raised_users.empty());
    EXPECT_FALSE(by_owner->lowers_own_level);
}

TEST(SaveRequest, DeletedRoleWorkedCase) {
    RoleTable t(ctx(R"({"users":{"@me:s":100,"@b":50,"@c":25},"users_default":0,"events":{"m.room.topic":25}})",
                    R"({"25":{"name":"Helpers"}})"));
    t.delete_role("level:25");
    auto r = t.build_save_request();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->power_levels);
    // @c falls to 0, the default, so the entry is removed; the topic level moves from 25 up to 50.
    // The tag of the deleted role goes too, and the empty object is still sent because it differs
    // from the loaded one.
    EXPECT_EQ(r->power_levels->dump(),
              R"({"users":{"@me:s":100,"@b":50},"users_default":0,"events":{"m.room.topic":50}})");
    ASSERT_TRUE(r->role_tags);
    EXPECT_EQ(r->role_tags->dump(), "{}");
    EXPECT_TRUE(r->raised_users.empty());
    EXPECT_FALSE(r->lowers_own_level);
}

TEST(SaveRequest, TagsContent) {
    RoleTable t(ctx(R"({"users":{"@me:s":100}})",
                    R"({"+50":{"name":" Mods ","icon":"i"},"group":{"x":1},"100":{"color":"#fff"}})"));
    auto id = t.add_role("Новая роль");
    ASSERT_TRUE(id);
    t.set_role_color(*id, "#0f0");
    t.set_role_color("level:100", std::nullopt);
    auto r = t.build_save_request();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->power_levels) << "nobody was given the new role";
    ASSERT_TRUE(r->role_tags);
    // group is no level and stays as it is. +50 is written back as 50 with its name trimmed, 100
    // disappears because nothing is left of it without its colour, and the new role is stored
    // under its planned level 25.
    EXPECT_EQ(r->role_tags->dump(),
              R"({"group":{"x":1},"50":{"icon":"i","name":"Mods"},"25":{"name":"Новая роль","color":"#0f0"}})");
}

TEST(SaveRequest, TagKeysAreWrittenInDecimal) {
    struct Case {
        const char* key;
        bool changed;
    };
    // The key alone decides: a spelling other than plain decimal counts as a change even without
    // an edit, so the next save rewrites it.
    const std::vector<Case> cases = {{"50", false}, {"+50", true}, {"050", true}, {"-0", true}};
    for (const auto& c : cases) {
        Json tags = Json::object();
        tags[c.key] = Json{{"name", "N"}};
        RoleTable t(PowerLevelContext{Json::parse(R"({"users":{"@me:s":100}})"), tags, "@me:s", {}});
        auto r = t.build_save_request();
        ASSERT_TRUE(r) << c.key;
        ASSERT_EQ(r->role_tags.has_value(), c.changed) << c.key;
        if (r->role_tags) {
            const char* level = std::string_view(c.key) == "-0" ? "0" : "50";
            Json expected = Json::object();
            expected[level] = Json{{"name", "N"}};
            EXPECT_EQ(*r->role_tags, expected) << c.key;
        }
    }
}

TEST(SaveRequest, Refusals) {
    const char* content = R"({"users":{"@me:s":50,"@x":25},"events":{"m.room.power_levels":100,
                              "in.cinny.room.power_level_tags":%d}})";
    // The own level 50 does not reach the 100 that power levels need; tags_level decides
    // separately whether names may be changed.
    auto make = [&](int tags_level) {
        char buf[256];
        std::snprintf(buf, sizeof buf, content, tags_level);
        return RoleTable(ctx(buf));
    };
    RoleTable members = make(50);
    members.delete_role("level:25");
    ASSERT_FALSE(members.build_save_request());
    EXPECT_EQ(message(members.build_save_request().error()), "Ваша роль не позволяет менять права в этой комнате.");

    RoleTable rename_ok = make(50);
    rename_ok.roles[2].name = "Модераторы";
    auto ok = rename_ok.build_save_request();
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->power_levels);
    EXPECT_TRUE(ok->role_tags);

    RoleTable rename_refused = make(100);
    rename_refused.roles[2].name = "Модераторы";
    ASSERT_FALSE(rename_refused.build_save_request());
    EXPECT_EQ(rename_refused.build_save_request().error(), RoleEditError::CannotRenameRoles);
}

TEST(SaveRequest, NeverGivesMoreThanTheOwnLevel) {
    // Deleting the lowest role hands its members to the default role, which here is above the own level.
    // That is no write of a level: the member is raised, which the save confirms with the user.
    RoleTable t(ctx(R"({"users":{"@me:s":50,"@x":-10},"users_default":100,"events":{"m.room.power_levels":50}})"));
    t.delete_role("level:-10");
    EXPECT_EQ(t.pending_members.at("@x"), "level:100");
    auto r = t.build_save_request();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raised_users, std::vector<std::string>{"@x"});
    // @x is now at users_default, so the entry is removed instead of being written as 100.
    EXPECT_EQ(r->power_levels->dump(),
              R"({"users":{"@me:s":50},"users_default":100,"events":{"m.room.power_levels":50}})");

    RoleTable at_own(ctx(R"({"users":{"@me:s":50,"@x":10},"events":{"m.room.power_levels":50}})"));
    at_own.assign_member("@x", "level:50");
    at_own.set_permission({PermissionKind::TopLevel, "invite"}, "level:50");
    EXPECT_TRUE(at_own.build_save_request()) << "up to the own level is allowed";
}

TEST(SaveRequest, TagsThatFailedToLoadAreNotOverwritten) {
    auto context = ctx(R"({"users":{"@me:s":100,"@x":0}})");
    context.role_tags_loaded = false;
    RoleTable assign(context);
    assign.assign_member("@x", "level:50");
    auto r = assign.build_save_request();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->power_levels);
    EXPECT_FALSE(r->role_tags);

    RoleTable named(context);
    named.roles[0].name = "Boss";
    auto refused = named.build_save_request();
    ASSERT_FALSE(refused);
    // A name needs a tags content, and writing one would replace tags that were not seen;
    // assigning a member leaves the tags out and can go on.
    EXPECT_EQ(refused.error(), RoleEditError::RoleTagsNotLoaded);
}

TEST(AccessQueries, ReadOnlyRolesAndLabels) {
    RoleTable open(ctx(R"({"users":{"@me:s":100}})"));
    for (const auto& r : open.roles) EXPECT_FALSE(open.is_read_only_role(r.id));

    RoleTable t(ctx(R"({"users":{"@me:s":100},"events_default":50})"));
    EXPECT_TRUE(t.is_read_only_role("level:0"));
    EXPECT_FALSE(t.is_read_only_role("level:50"));
    auto added = t.add_role("x");
    // The plan gives the new role 25, below the 50 needed to send. Pending choices count as well:
    // with sending at 100, role 50 is read-only too.
    EXPECT_TRUE(t.is_read_only_role(*added));
    t.set_permission(kSend, "level:100");
    EXPECT_TRUE(t.is_read_only_role("level:50"));

    RoleTable tight(ctx(R"({"users":{"@me:s":1},"events_default":50})"));
    Role squeezed;
    squeezed.id = "new:9";
    tight.roles.insert(tight.roles.begin() + 3, squeezed);  // between the own 1 and 0
    EXPECT_FALSE(tight.recompute_levels());
    EXPECT_FALSE(tight.is_read_only_role("level:0")) << "a failed plan marks nothing";

    RoleTable below(ctx(R"({"users":{"@me:s":100},"users_default":-10})"));
    EXPECT_EQ(role_reach_label(std::string("level:-10"), below), "Все");
    EXPECT_EQ(role_reach_label(std::string("level:50"), below), "Модератор и выше");
    EXPECT_EQ(role_reach_label(std::nullopt, below), "—");
    EXPECT_EQ(role_reach_label(std::string("level:7"), below), "—");
}

TEST(AccessQueries, EncryptedSendRow) {
    RoleTable t(ctx(R"({"users":{"@me:s":100},"events_default":0,"events":{"m.room.encrypted":50}})"));
    // In an encrypted room messages are sent as m.room.encrypted, so its entry 50 decides and
    // events_default 0 does not. A pending choice for sending overrides both, and an unreadable
    // entry is passed over, as in odd.
    EXPECT_EQ(effective_permission_role(true, kSend, t), "level:50");
    EXPECT_EQ(effective_permission_role(false, kSend, t), "level:0");
    t.set_permission(kSend, "level:100");
    EXPECT_EQ(effective_permission_role(true, kSend, t), "level:100");

    RoleTable odd(ctx(R"({"events_default":0,"events":{"m.room.encrypted":"x"}})"));
    EXPECT_EQ(effective_permission_role(true, kSend, odd), "level:0");
}

TEST(AccessQueries, MemberCandidatesAndNames) {
    RoleTable t(ctx(R"({"users":{"@me:s":50,"@peer:s":50,"@low:s":0},"events":{"m.room.power_levels":50}})", "{}",
                    "@me:s", {"@owner:s"}));
    t.assign_member("@pending:s", "level:50");
    struct Case {
        MemberName member;
        std::string search;
        bool offered;
    };
    // The search ignores case, Cyrillic included, and looks in the name and in the id; an empty
    // one fits anybody. Not offered are creators and those who already have the role, a pending
    // assignment included.
    const std::vector<Case> cases = {
        {{"@low:s", "ВАСЯ Пупкин"}, "вася", true}, {{"@low:s", "Вася"}, "low:", true},
        {{"@low:s", "Вася"}, "петя", false},       {{"@low:s", "Вася"}, "", true},
        {{"@pending:s", "P"}, "", false},          {{"@owner:s", "Owner"}, "", false},
        {{"@peer:s", "Peer"}, "", false},          {{"@me:s", "Me"}, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(member_candidate_filter(t, "level:50", c.search, c.member), c.offered)
            << c.member.user_id << " " << c.search;
    }
    EXPECT_TRUE(member_candidate_filter(t, "level:0", "", {"@me:s", "Me"})) << "the own user may move themselves";

    const std::vector<MemberName> members = {{"@a", "Анна"}, {"@b", "Борис"}, {"@a", "второй"}};
    // Names come in the order of the ids asked for, the first entry wins when an id is listed
    // twice, and an unknown id is shown as it is.
    EXPECT_EQ(member_display_names({"@b", "@gone", "@a"}, members),
              (std::vector<std::string>{"Борис", "@gone", "Анна"}));
}

TEST(SaveRequest, UsersThatAreNotAnObjectAreLeftAlone) {
    // users is a list, so the own 100 comes from users_default. The assignment to @x has no place
    // to go and is left out, while the change of events_default is still written.
    RoleTable t(ctx(R"({"users":["@me:s"],"users_default":100,"events_default":0})"));
    t.assign_member("@x", "level:50");
    t.set_permission(kSend, "level:50");
    auto r = t.build_save_request();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->power_levels);
    EXPECT_EQ(r->power_levels->dump(), R"({"users":["@me:s"],"users_default":100,"events_default":50})");
}

TEST(SaveRequest, TagsGoFirstWhenTheNewLevelsTakeTheirRight) {
    struct Case {
        const char* what;
        const char* own_role;
        bool rename;
        bool tags_first;
    };
    // Tags need 50. Dropping the own level to 0 would take that right away, so the tags go before
    // the power levels; at 50 the right remains and the tags need not go first.
    const Case cases[] = {
        {"own level drops below the tags level", "level:0", true, true},
        {"own level stays at it", "level:50", true, false},
        {"no tags to send", "level:0", false, false},
    };
    for (const auto& c : cases) {
        RoleTable t(ctx(R"({"users":{"@me:s":100},"events":{"in.cinny.room.power_level_tags":50}})"));
        t.assign_member("@me:s", c.own_role);
        if (c.rename) t.roles[1].name = "Смотрители";
        auto r = t.build_save_request();
        ASSERT_TRUE(r) << c.what;
        EXPECT_TRUE(r->lowers_own_level) << c.what;
        EXPECT_EQ(r->tags_first, c.tags_first) << c.what;
        EXPECT_EQ(r->role_tags.has_value(), c.rename) << c.what;
    }
}

TEST(SaveRequest, MessageLevelsFollowingSendAreListedAndNeverRaisedAboveOwn) {
    RoleTable t(ctx(R"({"users":{"@me:s":50},"events":{"m.room.message":0,"m.room.encrypted":100,
                        "m.room.power_levels":50},"events_default":0})"));
    t.set_permission(kSend, "level:50");
    auto r = t.build_save_request();
    ASSERT_TRUE(r) << message(r.error());
    // m.room.message stood at 0 and follows sending to 50. m.room.encrypted stays at 100: the own
    // level 50 cannot change a level above itself.
    EXPECT_EQ(r->co_set_events, std::vector<std::string>{"m.room.message"});
    EXPECT_EQ((*r->power_levels)["events"].dump(),
              R"({"m.room.message":50,"m.room.encrypted":100,"m.room.power_levels":50})");
}

TEST(SaveRequest, CarriesTheContentsItWasMadeOn) {
    RoleTable t(ctx(R"({"users":{"@me:s":100,"@x":0}})", R"({"50":{"name":"M"}})"));
    t.assign_member("@x", "level:50");
    auto r = t.build_save_request();
    ASSERT_TRUE(r);
    // merge_power_levels and merge_role_tags need the base to tell our changes from those of
    // somebody else.
    EXPECT_EQ(r->base_power_levels, t.context.power_levels);
    EXPECT_EQ(r->base_role_tags, t.context.role_tags);
}

TEST(SaveMerge, ChangesGoIntoTheNewestContent) {
    struct Case {
        const char* what;
        const char* base;
        const char* ours;
        const char* latest;
        const char* merged;
    };
    // What differs between base and ours is applied to latest, one member at a time. Our new value
    // wins over theirs, but our removal holds just while latest still has the base value: @a at 50
    // is removed, @a at 75 stays. A removal moves the last member into the gap, hence @c before
    // @b.
    const Case cases[] = {
        {"their member change stays beside ours", R"({"users":{"@a":0,"@b":0},"ban":50})",
         R"({"users":{"@a":50,"@b":0},"ban":50})", R"({"users":{"@a":0,"@b":100},"ban":50})",
         R"({"users":{"@a":50,"@b":100},"ban":50})"},
        {"their top-level change stays", R"({"ban":50,"kick":50})", R"({"ban":50,"kick":0})", R"({"ban":75,"kick":50})",
         R"({"ban":75,"kick":0})"},
        {"our removal", R"({"users":{"@a":50,"@b":0}})", R"({"users":{"@b":0}})",
         R"({"users":{"@a":50,"@b":0,"@c":10}})", R"({"users":{"@c":10,"@b":0}})"},
        {"a removal loses to their later change", R"({"users":{"@a":50}})", R"({"users":{}})", R"({"users":{"@a":75}})",
         R"({"users":{"@a":75}})"},
        {"a new nested object", R"({"ban":50})", R"({"ban":50,"events":{"m.reaction":50}})",
         R"({"ban":50,"events":{"m.room.name":100}})", R"({"ban":50,"events":{"m.room.name":100,"m.reaction":50}})"},
        {"ours wins on the same member", R"({"users":{"@a":0}})", R"({"users":{"@a":50}})", R"({"users":{"@a":10}})",
         R"({"users":{"@a":50}})"},
        {"their non-object users are kept", R"({"users":{"@a":0},"ban":50})", R"({"users":{"@a":0},"ban":0})",
         R"({"users":"x","ban":50})", R"({"users":"x","ban":0})"},
        {"a latest that is not an object", R"({"ban":50})", R"({"ban":0})", R"([])", R"({"ban":0})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(merge_power_levels(Json::parse(c.base), Json::parse(c.ours), Json::parse(c.latest)).dump(), c.merged)
            << c.what;
    }
    // Tags merge one role at a time: a role another admin renamed keeps their name.
    EXPECT_EQ(merge_role_tags(Json::parse(R"({"50":{"name":"A"},"25":{"name":"B"}})"),
                              Json::parse(R"({"50":{"name":"A"},"25":{"name":"C"}})"),
                              Json::parse(R"({"50":{"name":"Z"},"25":{"name":"B"},"x":1})"))
                  .dump(),
              R"({"50":{"name":"Z"},"25":{"name":"C"},"x":1})");
}

TEST(RoleTableBuild, ARoomWithoutPowerLevelsGivesItsCreator100) {
    // The levels of a room that has no such event: the creator has 100 and state events need 0
    // instead of 50. On its own this is no change, so nothing is sent until an edit is made.
    RoleTable t(ctx(implied_power_levels("@me:s").dump().c_str()));
    EXPECT_EQ(t.context.user_level("@me:s"), 100);
    EXPECT_EQ(t.context.user_level("@x"), 0);
    EXPECT_EQ(t.context.state_event_level("m.room.topic"), 0);
    auto unchanged = t.build_save_request();
    ASSERT_TRUE(unchanged);
    EXPECT_FALSE(unchanged->power_levels);
    t.assign_member("@x", "level:50");
    auto r = t.build_save_request();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->power_levels->dump(), R"({"state_default":0,"users":{"@me:s":100,"@x":50}})")
        << "the creator keeps 100 in the first event written";
    EXPECT_EQ(implied_power_levels("").dump(), R"({"state_default":0})");
}

TEST(AccessQueries, ColoursAreCheckedBeforeUse) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;
    };
    // After trimming, the whole value has to be # and six hex digits. Text after a valid colour
    // makes it refused instead of cut off, so a checked value can hold nothing but the colour.
    const Case cases[] = {
        {"#a1B2c3", "#a1B2c3"},
        {" #000000 ", "#000000"},
        {"#fff", std::nullopt},
        {"red", std::nullopt},
        {"#12345g", std::nullopt},
        {"#1234567", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {"#000000; background: url(x)", std::nullopt},
        {"<b>#000000</b>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(checked_color(c.in), c.out) << c.in.value_or("(none)");
}
