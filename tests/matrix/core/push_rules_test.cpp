/*
 * Checks push rules against expectations written by hand: string matching first, then the default
 * rules, single conditions, rules merged from account data, and which rule wins. context() and
 * message() give a common start, a group of five with a sender of power 0 and a plain text
 * message, and the tests change copies of these. Most evaluations are judged by the id of the
 * winning rule, because different rules can lead to the same actions. The tests share only the
 * constant kMe, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "matrix/core/push_rules.h"

namespace mx {
namespace {

// Parsed once before the tests start; the dereference needs a valid id. Its local part "alice" is
// the word that the default user name rule looks for in bodies.
const UserId kMe = *UserId::parse("@alice:example.org");

// Five members keep the one-to-one rules out, and power 0 is below the default level 50 for room
// notifications. A test that wants either has to change its copy.
PushContext context() {
    PushContext ctx;
    ctx.user_id = kMe;
    ctx.own_display_name_in_room = "Alice Liddell";
    ctx.joined_member_count = 5;
    ctx.sender_power_level = 0;
    return ctx;
}

// Builds an event without a state key, so rules that ask for one do not apply to it.
json message(std::string body, json extra_content = json::object()) {
    json content = {{"msgtype", "m.text"}, {"body", std::move(body)}};
    // Extra members are written last and replace the standard ones: {"msgtype", "m.notice"} turns
    // the text message into a notice.
    for (auto& [k, v] : extra_content.items()) content[k] = v;
    return {{"type", "m.room.message"},
            {"room_id", "!room:example.org"},
            {"sender", "@bob:example.org"},
            {"content", std::move(content)}};
}

TEST(GlobMatch, Table) {
    struct Case {
        std::string pattern, value;
        bool match;
    };
    // The glob has to cover the whole value, so " lunch" fails on its leading space. In "lunc?*"
    // the '?' needs a character of its own and the star may take none: "LUNCH" passes, "lunc" does
    // not. Folding changes case but keeps accents, so "é" is not "e".
    const std::vector<Case> cases = {
        {"lunc?*", "Lunch plans", true},
        {"lunc?*", "LUNCH", true},
        {"lunc?*", " lunch", false},
        {"lunc?*", "lunc", false},
        {"m.room.message", "m.room.message", true},
        {"m.room.message", "m.room.messages", false},  // whole value
        {"m.room.*", "m.room.member", true},
        {"*", "", true},
        {"", "", true},
        {"", "x", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"ПРИВЕТ", "привет", true},                                        // Cyrillic folds too
        {"?", "я", true},                                                  // one code point, not one byte
        {"*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), false},              // no exponential backtracking
        {std::string(70, 'A') + "*", std::string(70, 'a') + "xyz", true},  // longer than a machine word
        {std::string(70, 'a') + "?", std::string(70, 'a'), false},
        {"M.ROOM.MESSAGE", "m.room.message", true},
        {"m.room.message", "m.room.messagé", false},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.value), c.match) << c.pattern << " / " << c.value;
}

TEST(BodyMatch, WordBoundaries) {
    struct Case {
        std::string pattern, body;
        bool literal, match;
    };
    // A star may take nothing, as in "exple", or run across words: in "An exciting triple-whammy"
    // it covers everything from "ex" to "ple", and '-' closes the match. In the last row the star
    // absorbs the 41st 'x', but 'z' follows the final 'y', so there is no boundary and no match.
    const std::vector<Case> cases = {
        {"ex*ple", "An example event.", false, true},
        {"ex*ple", "exple", false, true},
        {"ex*ple", "An exciting triple-whammy", false, true},
        {"cake", "I like cake!", false, true},
        {"cake", "I like cakes", false, false},
        {"cake", "pancake", false, false},
        {"cake", "my_cake", false, false},     // '_' is a word character
        {"cake", "сладкийcake", false, true},  // Cyrillic letters are boundaries
        {"@room", "hey @room look", false, true},
        {"@room", "hey @roomie", false, false},
        {"alice", "ALICE?", false, true},
        {"", "anything", false, false},
        {"A*e", "A*e here", true, true},  // literal: the star is a star
        {"A*e", "Axxe here", true, false},
        {"Alice Liddell", "hi alice liddell!", true, true},
        {std::string(40, 'x') + "*" + std::string(40, 'y'),
         "go " + std::string(40, 'x') + "-" + std::string(40, 'y') + "!", false, true},  // longer than a machine word
        {std::string(40, 'x') + "*" + std::string(40, 'y'), std::string(41, 'x') + std::string(40, 'y') + "z", false,
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(body_match(c.pattern, c.body, c.literal), c.match) << c.pattern << " / " << c.body;
}

TEST(PushRules, DefaultRulesTable) {
    // One rule set serves all the rows; evaluating leaves it unchanged, so the rows do not affect
    // each other.
    const auto rules = PushRuleSet::defaults(kMe);
    // An empty sound means that none is set, and an empty rule means that no rule matched.
    struct Case {
        std::string name;
        json event;
        PushContext ctx;
        bool notify, highlight;
        std::optional<std::string> sound;
        std::string rule;
    };
    auto ctx = context();
    auto dm = ctx;
    // With exactly two members the one-to-one rules apply, and they win over the general message
    // rules: the same "hello" gains the default sound.
    dm.joined_member_count = 2;
    auto admin = ctx;
    // 100 is above the 50 needed when the room sets no level of its own.
    admin.sender_power_level = 100;
    auto custom_levels = ctx;
    // The sender has exactly the level that the room asks for, so this shows that equality is
    // enough. Under the default of 50, a power of 10 would fail.
    custom_levels.sender_power_level = 10;
    custom_levels.notification_power_levels["room"] = 10;
    auto queen = ctx;
    // A one-word name shows both sides of the boundary rule: "Queens" has a letter after it, while
    // "QUEEN!" ends at the punctuation and differs only in case.
    queen.own_display_name_in_room = "Queen";
    auto no_name = ctx;
    // An empty name must not match every message. It also leaves the user name rule as the one
    // that can find "alice" in a body.
    no_name.own_display_name_in_room = "";

    // The state key of a member event names the person it is about, so this one invites the user
    // of the rule set.
    json member_invite = {{"type", "m.room.member"},
                          {"state_key", kMe.str()},
                          {"sender", "@bob:example.org"},
                          {"content", {{"membership", "invite"}}}};
    json member_other = member_invite;
    // Only the state key changes, so the invite rule no longer applies and the silent member event
    // rule takes over.
    member_other["state_key"] = "@carol:example.org";
    json tombstone = {{"type", "m.room.tombstone"}, {"state_key", ""}, {"content", {{"body", "moved"}}}};
    json tombstone_keyed = tombstone;
    // The tombstone rule wants an empty state key. With "x" no other default rule matches either,
    // so the result has no rule id.
    tombstone_keyed["state_key"] = "x";
    json reaction = {{"type", "m.reaction"}, {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}}}}}};
    json acl = {{"type", "m.room.server_acl"}, {"state_key", ""}, {"content", json::object()}};
    json call = {{"type", "m.call.invite"}, {"content", json::object()}};
    // There is no readable body here, so the rules can go only by the event type and the member
    // count. Two members give a sound, five do not.
    json encrypted = {{"type", "m.room.encrypted"}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}};
    // No default rule covers topic changes, so this checks the result when nothing matches.
    json topic = {{"type", "m.room.topic"}, {"state_key", ""}, {"content", {{"topic", "x"}}}};

    // Where a room mention fails, the message still notifies through the general rule but loses
    // its highlight, so both flags and the id are needed to tell the cases apart. In these brace
    // lists {"user_ids", {x}} becomes an array of one element, while {{"room", true}} becomes an
    // object, because its element is a pair that starts with a string.
    const std::vector<Case> cases = {
        {"plain message", message("hello"), ctx, true, false, {}, ".m.rule.message"},
        {"one-to-one message", message("hello"), dm, true, false, "default", ".m.rule.room_one_to_one"},
        {"notice", message("bot says", {{"msgtype", "m.notice"}}), ctx, false, false, {}, ".m.rule.suppress_notices"},
        {"invite for me", member_invite, ctx, true, false, "default", ".m.rule.invite_for_me"},
        {"other member event", member_other, ctx, false, false, {}, ".m.rule.member_event"},
        {"user mention", message("hi", {{"m.mentions", {{"user_ids", {kMe.str()}}}}}), ctx, true, true, "default",
         ".m.rule.is_user_mention"},
        {"mention of someone else",
         message("hi", {{"m.mentions", {{"user_ids", {"@carol:example.org"}}}}}),
         ctx,
         true,
         false,
         {},
         ".m.rule.message"},
        {"room mention by admin",
         message("all", {{"m.mentions", {{"room", true}}}}),
         admin,
         true,
         true,
         {},
         ".m.rule.is_room_mention"},
        {"room mention without power",
         message("all", {{"m.mentions", {{"room", true}}}}),
         ctx,
         true,
         false,
         {},
         ".m.rule.message"},
        {"room mention as string",
         message("all", {{"m.mentions", {{"room", "true"}}}}),
         admin,
         true,
         false,
         {},
         ".m.rule.message"},
        {"room mention with custom level",
         message("all", {{"m.mentions", {{"room", true}}}}),
         custom_levels,
         true,
         true,
         {},
         ".m.rule.is_room_mention"},
        {"legacy display name", message("hey Alice Liddell, hi"), ctx, true, true, "default",
         ".m.rule.contains_display_name"},
        {"display name inside a word", message("hey Queens"), queen, true, false, {}, ".m.rule.message"},
        {"display name with other case", message("hey QUEEN!"), queen, true, true, "default",
         ".m.rule.contains_display_name"},
        {"display name ignored with m.mentions",
         message("hey Alice Liddell", {{"m.mentions", json::object()}}),
         ctx,
         true,
         false,
         {},
         ".m.rule.message"},
        {"empty display name never matches", message("hey there"), no_name, true, false, {}, ".m.rule.message"},
        {"legacy @room by admin", message("@room meeting now"), admin, true, true, {}, ".m.rule.roomnotif"},
        {"legacy @room without power", message("@room meeting now"), ctx, true, false, {}, ".m.rule.message"},
        {"user name in body", message("ping alice please"), no_name, true, true, "default",
         ".m.rule.contains_user_name"},
        {"edit",
         message("* fixed", {{"m.relates_to", {{"rel_type", "m.replace"}}}}),
         ctx,
         false,
         false,
         {},
         ".m.rule.suppress_edits"},
        {"tombstone", tombstone, ctx, true, true, {}, ".m.rule.tombstone"},
        {"tombstone with state key", tombstone_keyed, ctx, false, false, {}, ""},
        {"reaction", reaction, ctx, false, false, {}, ".m.rule.reaction"},
        {"server acl", acl, ctx, false, false, {}, ".m.rule.room.server_acl"},
        {"call", call, ctx, true, false, "ring", ".m.rule.call"},
        {"encrypted in dm", encrypted, dm, true, false, "default", ".m.rule.encrypted_room_one_to_one"},
        {"encrypted in group", encrypted, ctx, true, false, {}, ".m.rule.encrypted"},
        {"state event nobody asked for", topic, ctx, false, false, {}, ""},
    };
    for (const auto& c : cases) {
        // Names the row in the output, since the checks below are the same for all of them.
        SCOPED_TRACE(c.name);
        const auto a = rules.evaluate(c.event, c.ctx);
        EXPECT_EQ(a.notify, c.notify);
        EXPECT_EQ(a.highlight, c.highlight);
        EXPECT_EQ(a.sound, c.sound);
        EXPECT_EQ(a.rule_id, c.rule);
    }
}

TEST(PushRules, ConditionsTable) {
    auto ctx = context();
    ctx.joined_member_count = 10;
    // Exactly the default level, so the permission row passes only if the comparison includes
    // equality.
    ctx.sender_power_level = 50;
    // The content holds one value of each awkward sort: names with a dot in them, an integer, a
    // fraction, a null, and an array that mixes scalars with an object.
    const json event = {
        {"type", "m.room.message"},
        {"room_id", "!room:example.org"},
        {"sender", "@bob:example.org"},
        {"content",
         {{"body", "hello"},
          {"m.federate", true},
          {"count", 3},
          {"ratio", 1.5},
          {"nothing", nullptr},
          {"m.relates_to", {{"rel_type", "m.thread"}}},
          {"tags", {"a", 1, true, nullptr, {{"x", 1}}}}}},
    };
    struct Case {
        std::string name;
        json condition;
        bool match;
    };
    // "\\." in C++ is "\." in the path and keeps "m.relates_to" as one name; unescaped, the path
    // looks for a member "m" and finds nothing. A null value and an absent one are kept apart:
    // "content.nothing" equals null, "content.absent" does not. The member count is 10, so "<11"
    // and "<=10" hold while "<10" and ">=11" do not.
    const std::vector<Case> cases = {
        {"escaped dot path",
         {{"kind", "event_match"}, {"key", "content.m\\.relates_to.rel_type"}, {"pattern", "m.thr*"}},
         true},
        {"unescaped dot path misses",
         {{"kind", "event_match"}, {"key", "content.m.relates_to.rel_type"}, {"pattern", "*"}},
         false},
        {"non-string value never matches *",
         {{"kind", "event_match"}, {"key", "content.count"}, {"pattern", "*"}},
         false},
        {"missing key", {{"kind", "event_match"}, {"key", "content.absent"}, {"pattern", "*"}}, false},
        {"property is bool", {{"kind", "event_property_is"}, {"key", "content.m\\.federate"}, {"value", true}}, true},
        {"property is: no casting",
         {{"kind", "event_property_is"}, {"key", "content.m\\.federate"}, {"value", "true"}},
         false},
        {"property is int", {{"kind", "event_property_is"}, {"key", "content.count"}, {"value", 3}}, true},
        {"property is: int vs bool", {{"kind", "event_property_is"}, {"key", "content.count"}, {"value", true}}, false},
        {"property is null", {{"kind", "event_property_is"}, {"key", "content.nothing"}, {"value", nullptr}}, true},
        {"property is: float refused",
         {{"kind", "event_property_is"}, {"key", "content.ratio"}, {"value", 1.5}},
         false},
        {"property is: absent", {{"kind", "event_property_is"}, {"key", "content.absent"}, {"value", nullptr}}, false},
        {"contains string", {{"kind", "event_property_contains"}, {"key", "content.tags"}, {"value", "a"}}, true},
        {"contains int", {{"kind", "event_property_contains"}, {"key", "content.tags"}, {"value", 1}}, true},
        {"contains null", {{"kind", "event_property_contains"}, {"key", "content.tags"}, {"value", nullptr}}, true},
        {"contains: partial value",
         {{"kind", "event_property_contains"}, {"key", "content.tags"}, {"value", "ab"}},
         false},
        {"contains: compound ignored",
         {{"kind", "event_property_contains"}, {"key", "content.tags"}, {"value", {{"x", 1}}}},
         false},
        {"contains: not an array",
         {{"kind", "event_property_contains"}, {"key", "content.body"}, {"value", "hello"}},
         false},
        {"count bare", {{"kind", "room_member_count"}, {"is", "10"}}, true},
        {"count ==", {{"kind", "room_member_count"}, {"is", "==10"}}, true},
        {"count <", {{"kind", "room_member_count"}, {"is", "<10"}}, false},
        {"count < more", {{"kind", "room_member_count"}, {"is", "<11"}}, true},
        {"count >", {{"kind", "room_member_count"}, {"is", ">9"}}, true},
        {"count <=", {{"kind", "room_member_count"}, {"is", "<=10"}}, true},
        {"count >=", {{"kind", "room_member_count"}, {"is", ">=11"}}, false},
        {"count garbage", {{"kind", "room_member_count"}, {"is", "=<10"}}, false},
        {"count not a string", {{"kind", "room_member_count"}, {"is", 10}}, false},
        {"permission default 50", {{"kind", "sender_notification_permission"}, {"key", "room"}}, true},
        {"unknown condition", {{"kind", "org.example.future"}, {"key", "type"}}, false},
        {"condition without kind", {{"key", "type"}, {"pattern", "*"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh set without the defaults holds just this one rule, so the outcome depends on the
        // condition alone.
        PushRuleSet rules;
        PushRule rule;
        rule.rule_id = "test";
        // json::array makes the list explicit. Plain braces around JSON values can be read as an
        // object when their contents look like pairs.
        rule.conditions = json::array({c.condition});
        rule.actions = json::array({"notify"});
        rules.put_rule(PushRuleKind::Override, rule);
        // Without a match the id stays empty, so comparing it with "test" tells whether the
        // condition held.
        EXPECT_EQ(rules.evaluate(event, ctx).rule_id == "test", c.match);
    }
}

TEST(PushRules, AccountDataMergesOverDefaults) {
    // The override list is out of order on purpose: master comes third, and a default rule stands
    // before the user's own. One entry has conditions that are no list, and there is no underride
    // list at all.
    const json content = json::parse(R"({"global": {
        "override": [
            {"rule_id": ".m.rule.suppress_notices", "default": true, "enabled": false, "actions": [],
             "conditions": [{"kind": "event_match", "key": "content.msgtype", "pattern": "m.notice"}]},
            {"rule_id": "mute-bots", "default": false, "enabled": true, "actions": [],
             "conditions": [{"kind": "event_match", "key": "sender", "pattern": "@*bot:example.org"}]},
            {"rule_id": ".m.rule.master", "default": true, "enabled": false, "conditions": [], "actions": []},
            {"rule_id": "broken", "enabled": true, "conditions": "not a list", "actions": ["notify"]}
        ],
        "content": [
            {"rule_id": "cake", "default": false, "enabled": true, "pattern": "cake",
             "actions": ["notify", {"set_tweak": "highlight", "value": false}, {"set_tweak": "sound", "value": "bell"}]}
        ],
        "sender": [{"rule_id": "@spam:example.org", "enabled": true, "actions": ["dont_notify"]}],
        "room": [{"rule_id": "!loud:example.org", "enabled": true, "actions": ["notify", "coalesce"]}]
    }})");
    const auto rules = PushRuleSet::from_account_data(content, kMe);
    const auto& over = rules.rules(PushRuleKind::Override);
    // This has to stop the test on failure, because the next lines index into the list.
    ASSERT_GE(over.size(), 3u);
    // Master moves to the front although the data lists it third, and the user's rule comes ahead
    // of the other defaults.
    EXPECT_EQ(over[0].rule_id, ".m.rule.master");
    EXPECT_EQ(over[1].rule_id, "mute-bots");
    // A malformed rule is dropped by itself; the rules around it are kept.
    EXPECT_EQ(rules.find(PushRuleKind::Override, "broken"), nullptr);
    EXPECT_NE(rules.find(PushRuleKind::Override, ".m.rule.tombstone"), nullptr);  // default kept
    // The data names no underride rules, so the defaults of that kind stay in place.
    EXPECT_NE(rules.find(PushRuleKind::Underride, ".m.rule.message"), nullptr);

    const auto ctx = context();
    // The account disabled suppress_notices: notices notify again.
    EXPECT_TRUE(rules.evaluate(message("n", {{"msgtype", "m.notice"}}), ctx).notify);
    auto bot = message("beep");
    // "@*bot:example.org" has to cover the whole sender, and here the star takes "news".
    bot["sender"] = "@newsbot:example.org";
    EXPECT_EQ(rules.evaluate(bot, ctx).rule_id, "mute-bots");
    // The general message rule matches this text too, but content rules are asked before underride
    // rules, so the keyword decides the actions.
    auto keyword = rules.evaluate(message("cake time"), ctx);
    EXPECT_EQ(keyword.rule_id, "cake");
    // The highlight tweak is present with the value false, so its mere presence must not switch
    // highlighting on.
    EXPECT_FALSE(keyword.highlight);
    EXPECT_EQ(keyword.sound, "bell");
    auto spam = message("buy");
    // The sender rule has no conditions; its id is compared with the sender of the event. Its
    // match ends the search, so the general message rule cannot notify after all.
    spam["sender"] = "@spam:example.org";
    EXPECT_FALSE(rules.evaluate(spam, ctx).notify);
    auto loud = message("x");
    // Room rules work the same way with the room id. The extra action "coalesce" does not keep the
    // rule from being accepted.
    loud["room_id"] = "!loud:example.org";
    EXPECT_EQ(rules.evaluate(loud, ctx).rule_id, "!loud:example.org");

    // Survives a trip through the account-data form.
    const auto again = PushRuleSet::from_account_data(rules.to_json(), kMe);
    // The comparison is with the merged set and not with the content above, which lacks the kept
    // defaults and still holds the broken rule. Loading the written form again must neither
    // duplicate nor reorder rules.
    EXPECT_EQ(again.to_json(), rules.to_json());
}

TEST(PushRules, MasterRuleSilencesEverything) {
    // "always" has no conditions and so fits every event, and it comes first in the list. Master
    // itself asks to notify. The test passes only if master is put first and its own actions are
    // ignored.
    const json content = json::parse(R"({"global": {"override": [
        {"rule_id": "always", "enabled": true, "conditions": [], "actions": ["notify"]},
        {"rule_id": ".m.rule.master", "default": true, "enabled": true, "conditions": [], "actions": ["notify"]}
    ]}})");
    const auto rules = PushRuleSet::from_account_data(content, kMe);
    // Under the defaults an invite notifies with a sound, so silence here is due to master alone.
    // Writing json{...} gives it the same type as message(), which the brace list in the loop
    // needs.
    auto invite = json{{"type", "m.room.member"}, {"state_key", kMe.str()}, {"content", {{"membership", "invite"}}}};
    // The text holds both the display name and "@room", so several rules would ask for attention
    // if master did not stop them.
    for (const auto& event : {message("hello @room Alice Liddell"), invite}) {
        const auto a = rules.evaluate(event, context());
        EXPECT_FALSE(a.notify);
        EXPECT_FALSE(a.highlight);
        // The id is reported even though nothing else is set, which tells a silenced event from
        // one that no rule matched.
        EXPECT_EQ(a.rule_id, ".m.rule.master");
    }
}

TEST(PushRules, DisabledRulesAreSkippedAndKindsKeepTheirOrder) {
    auto rules = PushRuleSet::defaults(kMe);
    // An underride rule for the room loses to the room rule, which loses to an override.
    PushRule under;
    under.rule_id = "under";
    // The pattern fits every message that message() builds, so this rule is a candidate in both
    // checks below.
    under.conditions = json::array({{{"kind", "event_match"}, {"key", "type"}, {"pattern", "m.room.message"}}});
    under.actions = json::array({"notify", {{"set_tweak", "sound"}, {"value", "u"}}});
    rules.put_rule(PushRuleKind::Underride, under);
    PushRule room;
    room.rule_id = "!room:example.org";
    // With no actions the rule stays silent, yet it still matches and ends the search. The id
    // shows this, where the notify flag alone would not tell it from no match.
    room.actions = json::array();
    rules.put_rule(PushRuleKind::Room, room);
    EXPECT_EQ(rules.evaluate(message("x"), context()).rule_id, "!room:example.org");
    // Taken as a copy, so the stored rule changes only through put_rule. The check above has shown
    // that the rule is there, which the dereference needs.
    PushRule muted = *rules.find(PushRuleKind::Room, "!room:example.org");
    muted.enabled = false;
    // The same kind and id replace the stored rule. If this added a second one instead, the
    // enabled original would still win below.
    rules.put_rule(PushRuleKind::Room, muted);
    // The default message rule is also an underride rule and fits this event, so the result shows
    // that an added rule is asked before the defaults of its kind.
    EXPECT_EQ(rules.evaluate(message("x"), context()).rule_id, "under");
}

}  // namespace
}  // namespace mx
