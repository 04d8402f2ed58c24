/*
 * Checks how a room's notification mode is read from push rules and how a change of mode becomes a
 * list of rule edits. room_mode_edits compares the current rules with the wanted mode and returns
 * edits, apply_edits carries them out on the local rule set, and user_defined_room_mode reads the
 * mode back. The tests chain these three, once more after a trip through account data, and finally
 * evaluate a real event. An empty optional stands for a room with no rule of its own.
 */
#include <gtest/gtest.h>

#include "matrix/core/notification_mode.h"

namespace mx {
namespace {

using Mode = RoomNotificationMode;
using Op = PushRuleEdit::Op;

const UserId kMe = *UserId::parse("@alice:example.org");
// The JSON literals and expected rule IDs below spell out this same ID, so it cannot be changed
// here alone.
const RoomId kRoom = *RoomId::parse("!room:example.org");

std::string describe(const std::optional<Mode>& m) {
    if (!m) return "none";
    switch (*m) {
        case Mode::AllMessages: return "all";
        case Mode::MentionsAndKeywordsOnly: return "mentions";
        case Mode::Mute: return "mute";
    }
    return "?";
}

TEST(NotificationMode, EveryTransitionRoundTrips) {
    const std::vector<std::optional<Mode>> modes = {std::nullopt, Mode::AllMessages, Mode::MentionsAndKeywordsOnly,
                                                    Mode::Mute};
    // Covers all 16 pairs of the four states, including each state to itself, where no edits may
    // be produced.
    for (const auto& from : modes) {
        for (const auto& to : modes) {
            SCOPED_TRACE(describe(from) + " -> " + describe(to));
            auto rules = PushRuleSet::defaults(kMe);
            // The starting state is reached with the same functions under test, so it is asserted
            // before the transition itself is tried.
            apply_edits(rules, room_mode_edits(rules, kRoom, from));
            ASSERT_EQ(user_defined_room_mode(rules, kRoom), from);

            const auto edits = room_mode_edits(rules, kRoom, to);
            if (from == to) {
                EXPECT_TRUE(edits.empty());
            }
            // Writes come before deletions.
            bool seen_delete = false;
            // With this order, a sequence that stops halfway still leaves a rule for the room and
            // does not drop it back to the default in between.
            for (const auto& e : edits) {
                if (e.op == Op::Delete) seen_delete = true;
                else EXPECT_FALSE(seen_delete);
            }
            apply_edits(rules, edits);
            EXPECT_EQ(user_defined_room_mode(rules, kRoom), to);
            // Exactly one rule for the room afterwards (none for the default).
            EXPECT_EQ(user_defined_room_rules(rules, kRoom).size(), to ? 1u : 0u);
            // Through the account-data form as the server would send it back.
            const auto synced = PushRuleSet::from_account_data(rules.to_json(), kMe);
            EXPECT_EQ(user_defined_room_mode(synced, kRoom), to);
        }
    }
}

TEST(NotificationMode, RequestsForMuteThenAllMessages) {
    auto rules = PushRuleSet::defaults(kMe);
    const auto mute = room_mode_edits(rules, kRoom, Mode::Mute);
    ASSERT_EQ(mute.size(), 1u);
    EXPECT_EQ(mute[0].op, Op::Put);
    EXPECT_EQ(mute[0].kind, PushRuleKind::Override);
    EXPECT_EQ(mute[0].rule_id, "!room:example.org");
    // A mute is an override rule with no actions whose only condition is the room's ID.
    // ReadingRules below shows that an added action or condition stops it from counting as a mute.
    EXPECT_EQ(mute[0].body.dump(),
              R"({"conditions":[{"kind":"event_match","key":"room_id","pattern":"!room:example.org"}],"actions":[]})");
    apply_edits(rules, mute);

    // The new room rule is put first and the override deleted second. While both exist the room
    // still reads as muted, so it is the deletion that makes the new mode take effect.
    const auto all = room_mode_edits(rules, kRoom, Mode::AllMessages);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (PushRuleEdit{Op::Put, PushRuleKind::Room, "!room:example.org", json{{"actions", {"notify"}}}}));
    EXPECT_EQ(all[1], (PushRuleEdit{Op::Delete, PushRuleKind::Override, "!room:example.org", json::object()}));

    // A muted room really is silent, and an all-messages room notifies.
    json event = {{"type", "m.room.message"},
                  {"room_id", kRoom.str()},
                  {"sender", "@bob:example.org"},
                  {"content", {{"msgtype", "m.text"}, {"body", "hi"}}}};
    PushContext ctx;
    ctx.user_id = kMe;
    // Three members keep the room from matching the push rules for one-to-one chats.
    ctx.joined_member_count = 3;
    // Evaluated while only the mute edits are applied. The same event is evaluated again after the
    // second set, so the edits alone account for the different answer.
    EXPECT_FALSE(rules.evaluate(event, ctx).notify);
    apply_edits(rules, all);
    EXPECT_TRUE(rules.evaluate(event, ctx).notify);
}

TEST(NotificationMode, ReadingRules) {
    struct Case {
        std::string name;
        std::string account_data;
        std::optional<Mode> mode;
    };
    // A disabled rule reads as if it were absent. A room rule that does not notify means mentions
    // only, since silencing a room entirely takes an override. In the last case both kinds are
    // present and the override decides.
    const std::vector<Case> cases = {
        {"no rules", R"({"global":{}})", std::nullopt},
        {"disabled room rule",
         R"({"global":{"room":[{"rule_id":"!room:example.org","enabled":false,"actions":["notify"]}]}})", std::nullopt},
        {"legacy dont_notify room rule",
         R"({"global":{"room":[{"rule_id":"!room:example.org","enabled":true,"actions":["dont_notify"]}]}})",
         Mode::MentionsAndKeywordsOnly},
        {"override that notifies is not a mute",
         R"({"global":{"override":[{"rule_id":"!room:example.org","enabled":true,"actions":["notify"],
             "conditions":[{"kind":"event_match","key":"room_id","pattern":"!room:example.org"}]}]}})",
         std::nullopt},
        {"override with an extra condition is not a mute",
         R"({"global":{"override":[{"rule_id":"!room:example.org","enabled":true,"actions":[],
             "conditions":[{"kind":"event_match","key":"room_id","pattern":"!room:example.org"},
                           {"kind":"event_match","key":"type","pattern":"m.room.message"}]}]}})",
         std::nullopt},
        {"mute wins over room rule",
         R"({"global":{"override":[{"rule_id":"!room:example.org","enabled":true,"actions":[],
             "conditions":[{"kind":"event_match","key":"room_id","pattern":"!room:example.org"}]}],
             "room":[{"rule_id":"!room:example.org","enabled":true,"actions":["notify"]}]}})",
         Mode::Mute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rules = PushRuleSet::from_account_data(json::parse(c.account_data), kMe);
        EXPECT_EQ(user_defined_room_mode(rules, kRoom), c.mode);
    }
}

TEST(NotificationMode, DefaultWithoutRulesSendsNothing) {
    const auto rules = PushRuleSet::defaults(kMe);
    // The room is already in the wanted state, so there is nothing to write and, in particular, no
    // deletion of a rule that does not exist.
    EXPECT_TRUE(room_mode_edits(rules, kRoom, std::nullopt).empty());
}

}  // namespace
}  // namespace mx
