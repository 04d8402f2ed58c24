/*
 * Runs a table of checks against three PowerLevels values: one built from a levels event, one from
 * no event at all, and one from the same event plus a list of creators. A row pairs one of these
 * values with a predicate, and a single loop evaluates them, so a new rule needs only a new row.
 * The levels event mixes well-formed numbers with strings, oversized numbers and junk to cover
 * parsing and permissions together.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "matrix/client/power_levels.h"

namespace {

using json = nlohmann::ordered_json;
using mx::PowerLevels;

// The numbers put users on both sides of a threshold. A user who is not listed has 10, which just
// meets "m.room.name" and "invite" at 10 but not "m.reaction" at 20 or "kick" at 40; @mod at 50
// may kick but falls short of state_default 60 and "ban" 70. The two twenty-digit values do not
// fit 64 bits, so the JSON parser yields doubles for them, the same kind as 49.5.
const json kLevels = json::parse(R"({
    "users": {"@admin:x": 100, "@mod:x": "50", "@huge:x": 99999999999999999999, "@low:x": -99999999999999999999,
              "@odd:x": "fifty", "@half:x": 49.5},
    "users_default": 10,
    "events": {"m.room.name": 10, "m.room.topic": "0", "m.reaction": 20},
    "events_default": 5, "state_default": 60, "invite": 10, "kick": 40, "ban": 70, "redact": 100,
    "notifications": {"room": 90}
})");

TEST(PowerLevels, LevelsAndPermissions) {
    const std::vector<std::string> none;
    const PowerLevels levels = PowerLevels::from_state(&kLevels, "@creator:x", none);
    const PowerLevels no_event = PowerLevels::from_state(nullptr, "@creator:x", none);
    // Here user_level returns an empty optional for a creator, which means no limit; an optional
    // holding 0 would be true in the "creator unlimited" row and fail it.
    const PowerLevels v12 = PowerLevels::from_state(&kLevels, "@creator:x", {"@creator:x", "@co:x"});
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

    struct Case {
        const char* what;
        // A reference, so the three PowerLevels above must outlive the table.
        const PowerLevels& levels;
        std::function<bool(const PowerLevels&)> holds;
    };
    const std::vector<Case> cases = {
        // Levels: listed, default, strings, saturation, junk falls back to the default.
        {"listed user", levels, [](auto& p) { return p.user_level("@admin:x") == 100; }},
        {"users_default", levels, [](auto& p) { return p.user_level("@nobody:x") == 10; }},
        {"string level", levels, [](auto& p) { return p.user_level("@mod:x") == 50; }},
        {"huge saturates", levels, [&](auto& p) { return p.user_level("@huge:x") == kMax; }},
        {"tiny saturates", levels, [&](auto& p) { return p.user_level("@low:x") == kMin; }},
        {"non-numeric string ignored", levels, [](auto& p) { return p.user_level("@odd:x") == 10; }},
        {"fraction ignored", levels, [](auto& p) { return p.user_level("@half:x") == 10; }},
        // State and messages: per type, else the defaults.
        {"state by type", levels, [](auto& p) { return p.can_send_state("@nobody:x", "m.room.name"); }},
        {"string type level", levels, [](auto& p) { return p.can_send_state("@nobody:x", "m.room.topic"); }},
        {"state_default", levels, [](auto& p) { return !p.can_send_state("@mod:x", "m.room.avatar"); }},
        {"events_default", levels, [](auto& p) { return p.can_send_message("@nobody:x", "m.room.message"); }},
        {"message by type", levels, [](auto& p) { return !p.can_send_message("@nobody:x", "m.reaction"); }},
        {"invite", levels, [](auto& p) { return p.can_invite("@nobody:x"); }},
        {"kick", levels, [](auto& p) { return p.can_kick("@mod:x") && !p.can_kick("@nobody:x"); }},
        {"ban", levels, [](auto& p) { return !p.can_ban("@mod:x") && p.can_ban("@admin:x"); }},
        {"redact", levels, [](auto& p) { return !p.can_redact_other("@mod:x") && p.can_redact_other("@admin:x"); }},
        {"notification level", levels, [](auto& p) { return p.notification_level("room") == 90; }},
        {"notification default", levels, [](auto& p) { return p.notification_level("other") == 50; }},
        // No power-levels event: the creator has 100, everyone may send state, kick needs 50.
        {"no event: creator 100", no_event, [](auto& p) { return p.user_level("@creator:x") == 100; }},
        {"no event: others 0", no_event, [](auto& p) { return p.user_level("@other:x") == 0; }},
        {"no event: state open", no_event, [](auto& p) { return p.can_send_state("@other:x", "m.room.name"); }},
        {"no event: kick 50", no_event, [](auto& p) { return !p.can_kick("@other:x") && p.can_kick("@creator:x"); }},
        // Creators of version-12 rooms stand above every level, even when listed lower.
        {"creator unlimited", v12, [](auto& p) { return !p.user_level("@co:x") && p.can_redact_other("@co:x"); }},
        {"non-creator as listed", v12, [](auto& p) { return p.user_level("@admin:x") == 100; }},
    };
    // EXPECT keeps going after a failing row, and the label tells which row it was.
    for (const auto& c : cases) EXPECT_TRUE(c.holds(c.levels)) << c.what;
}

}  // namespace
