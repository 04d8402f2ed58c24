// The evaluator against a plain reading of the rules on many generated inputs: globs against a
// textbook matcher, whole rule sets against a direct walk over their JSON.
#include <gtest/gtest.h>

#include <random>

#include "core/utf8.h"
#include "matrix/core/push_rules.h"

namespace mx {
namespace {

namespace utf8 = kivo::utf8;

// Both pattern and text pass through here, so positions count code points and not bytes: "Я"
// becomes one element and '?' can take it whole.
std::u32string fold(std::string_view s) { return utf8::fold_case(utf8::decode(s)); }

// Only ASCII letters, digits and '_' count as word characters. A Cyrillic letter is therefore a
// boundary, so "cake" is found in "сладкийcake" but not in "my_cake".
bool word_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ends[e]: whether p matches t[from, e), by dynamic programming over (pattern, text) prefixes.
std::vector<bool> glob_ends(std::u32string_view p, std::u32string_view t, std::size_t from, bool literal) {
    // from must not exceed t.size(), or this unsigned subtraction wraps. The callers pass 0 or a
    // start no larger than the text.
    const std::size_t n = t.size() - from;
    // m[i][j] says whether the first i pattern characters match the first j text characters after
    // from. An empty pattern matches only an empty prefix, so row 0 has a single true cell.
    std::vector<std::vector<bool>> m(p.size() + 1, std::vector<bool>(n + 1, false));
    m[0][0] = true;
    for (std::size_t i = 1; i <= p.size(); ++i) {
        // In literal mode both flags stay false, and '*' and '?' are compared like other
        // characters.
        const bool star = !literal && p[i - 1] == U'*', any = !literal && p[i - 1] == U'?';
        for (std::size_t j = 0; j <= n; ++j) {
            // A star either takes nothing (the row above) or one more character (the cell to the
            // left), so j has to run upwards. For "a*" on "ab", m[1][1] gives m[2][1], which gives
            // m[2][2]. Other pattern characters need a text character, so their column 0 stays
            // false.
            if (star) m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
            else if (j > 0) m[i][j] = m[i - 1][j - 1] && (any || p[i - 1] == t[from + j - 1]);
        }
    }
    // The result is indexed by position in the whole text, not relative to from. Entries before
    // from stay false.
    std::vector<bool> ends(t.size() + 1, false);
    for (std::size_t j = 0; j <= n; ++j) ends[from + j] = m[p.size()][j];
    return ends;
}

// The match has to start at 0 and end at t.size(), so the whole value counts. An empty pattern
// matches just an empty value.
bool reference_glob(std::string_view pattern, std::string_view value) {
    const auto t = fold(value);
    return glob_ends(fold(pattern), t, 0, false)[t.size()];
}

// Tries every start that follows a boundary and every end that precedes one. The start and end of
// the text count as boundaries.
bool reference_body(std::string_view pattern, std::string_view body, bool literal) {
    const auto p = fold(pattern), t = fold(body);
    // Without this, an empty pattern would match "hi!": at s = 3 the character before is '!', and
    // the empty match ends at the end of the text.
    if (p.empty()) return false;
    for (std::size_t s = 0; s <= t.size(); ++s) {
        // Only the character before the match is tested, not the first one inside it. That lets
        // "@room" match after a space although '@' is no word character.
        if (s > 0 && word_char(t[s - 1])) continue;
        const auto ends = glob_ends(p, t, s, literal);
        // One start can have several ends, and the shortest may fail. "lunc?*" on "lunchy" can end
        // at 5, but 'y' follows; the end at 6 is accepted.
        for (std::size_t e = s; e <= t.size(); ++e)
            if (ends[e] && (e == t.size() || !word_char(t[e]))) return true;
    }
    return false;
}

// from must not be empty, or size() - 1 wraps. Repeating an entry makes it likelier, which the
// long-pattern loop uses to favour "a".
std::string pick(std::mt19937& rng, const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

// max_len counts alphabet entries, not bytes, and is inclusive; length 0 gives an empty string.
// Entries are joined with no separator, so whole words can run together.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& alphabet, std::size_t max_len) {
    std::string out;
    const auto len = std::uniform_int_distribution<std::size_t>(0, max_len)(rng);
    for (std::size_t i = 0; i < len; ++i) out += pick(rng, alphabet);
    return out;
}

TEST(PushRulesReference, GlobsMatchTheTextbookMatcher) {
    // A fixed seed repeats the same inputs on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(7);
    // Few characters keep accidental matches frequent. The upper and lower case pairs exercise
    // folding, and '_' and "я" sit on opposite sides of the word character rule.
    const std::vector<std::string> pattern_chars = {"a", "A", "b", "*", "?", " ", "_", "я", "Я", ".", "1"};
    // The byte "\xff" is not valid UTF-8, so broken text goes through both matchers as well.
    const std::vector<std::string> text_chars = {"a", "A", "b", " ", "_", "я", "!", ".", "*", "1", "\xff"};
    for (int i = 0; i < 20000; ++i) {
        const auto p = random_text(rng, pattern_chars, 6);
        const auto t = random_text(rng, text_chars, 10);
        ASSERT_EQ(glob_match(p, t), reference_glob(p, t)) << p << " / " << t;
        ASSERT_EQ(body_match(p, t, false), reference_body(p, t, false)) << p << " / " << t;
        ASSERT_EQ(body_match(p, t, true), reference_body(p, t, true)) << p << " / " << t;
    }
    // Patterns longer than a machine word take another path.
    for (int i = 0; i < 200; ++i) {
        // These patterns have 60 to 68 code points, so lengths on both sides of 64 occur.
        const auto p = std::string(60, 'a') + random_text(rng, pattern_chars, 8);
        // The run of 58 letters is two short of the fixed part of the pattern. A match depends on
        // the random ends adding more, which makes near misses common.
        const auto t = random_text(rng, {"a", "a", "a", " ", "b"}, 4) + std::string(58, 'a') +
                       random_text(rng, text_chars, 10);
        ASSERT_EQ(glob_match(p, t), reference_glob(p, t)) << p << " / " << t;
        ASSERT_EQ(body_match(p, t, false), reference_body(p, t, false)) << p << " / " << t;
    }
}

// The rules read straight from their JSON, as the evaluator must understand them.
bool reference_scalar_equal(const json& a, const json& b) {
    // Floating point numbers, arrays and objects are not scalars here, so 1.5 does not equal even
    // 1.5.
    auto scalar = [](const json& v) { return v.is_string() || v.is_boolean() || v.is_null() || v.is_number_integer(); };
    if (!scalar(a) || !scalar(b)) return false;
    if (a.is_number_integer() && b.is_number_integer()) {
        // The JSON library keeps signed and unsigned integers as different types, so a 3 from
        // parsed text and a 3 from C++ code would fail the type test below. Integers are compared
        // by value instead.
        auto x = as_int(&a), y = as_int(&b);
        return x && y && *x == *y;
    }
    // The type has to agree first, so true and "true" differ.
    return a.type() == b.type() && a == b;
}

std::optional<std::string> body_of(const json& event) { return as_string(find_path(event, "content.body")); }

// A missing or unknown kind falls through to the last return and fails. An empty optional compares
// unequal to every name, so it needs no check of its own.
bool reference_condition(const json& c, const json& event, const PushContext& ctx) {
    const auto kind = get_string(c, "kind");
    if (kind == "event_match") {
        auto key = get_string(c, "key");
        auto pattern = get_string(c, "pattern");
        if (!key || !pattern) return false;
        if (*key == "content.body") {
            auto body = body_of(event);
            return body && reference_body(*pattern, *body, false);
        }
        auto value = as_string(find_path(event, *key));
        return value && reference_glob(*pattern, *value);
    }
    if (kind == "event_property_is" || kind == "event_property_contains") {
        auto key = get_string(c, "key");
        // A pointer keeps a JSON null apart from an absent member: {"value": null} can match, a
        // condition without "value" cannot.
        const json* expected = find_member(c, "value");
        const json* actual = key ? find_path(event, *key) : nullptr;
        if (!expected || !actual) return false;
        if (kind == "event_property_is") return reference_scalar_equal(*expected, *actual);
        if (!actual->is_array()) return false;
        for (const auto& v : *actual)
            if (reference_scalar_equal(*expected, v)) return true;
        return false;
    }
    if (kind == "contains_display_name") {
        auto body = body_of(event);
        // The name is matched literally, so for the name "A*e" the star stands for itself.
        return !ctx.own_display_name_in_room.empty() && body &&
               reference_body(ctx.own_display_name_in_room, *body, true);
    }
    if (kind == "room_member_count") {
        auto is = get_string(c, "is");
        if (!is) return false;
        const std::uint64_t n = ctx.joined_member_count;
        // The first matching prefix decides, so longer operators come first: with "<" ahead of
        // "<=", "<=10" would leave "=10" and be refused. The empty operator fits any string and
        // must stay last; "=<10" lands there and fails the digit check.
        for (auto [op, test] : std::initializer_list<std::pair<std::string, std::function<bool(std::uint64_t)>>>{
                 {"==", [&](std::uint64_t v) { return n == v; }},
                 {"<=", [&](std::uint64_t v) { return n <= v; }},
                 {">=", [&](std::uint64_t v) { return n >= v; }},
                 {"<", [&](std::uint64_t v) { return n < v; }},
                 {">", [&](std::uint64_t v) { return n > v; }},
                 {"", [&](std::uint64_t v) { return n == v; }}}) {
            if (!is->starts_with(op)) continue;
            const std::string digits = is->substr(op.size());
            // Eighteen digits stay below 10^18, which fits 64 bits, so stoull cannot overflow.
            if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
                return false;
            return test(std::stoull(digits));
        }
        return false;
    }
    if (kind == "sender_notification_permission") {
        auto key = get_string(c, "key");
        if (!key) return false;
        // A key with no configured level needs 50. Reaching the level exactly is enough.
        auto it = ctx.notification_power_levels.find(*key);
        return ctx.sender_power_level >= (it == ctx.notification_power_levels.end() ? 50 : it->second);
    }
    return false;
}

// The first enabled rule that matches decides, in the order of kinds and then of rules inside a
// kind. Later rules add nothing to its actions.
PushActions reference_evaluate(const PushRuleSet& set, const json& event, const PushContext& ctx) {
    const json* content = get_object(event, "content");
    // Presence alone counts, so an empty "m.mentions" object also switches off the legacy rules
    // below.
    const bool mentions = content && content->contains("m.mentions");
    for (auto kind : kPushRuleKinds) {
        for (const auto& rule : set.rules(kind)) {
            if (!rule.enabled) continue;
            // An enabled master rule ends the walk before its conditions or actions are read. The
            // result carries its id and no actions.
            if (rule.rule_id == ".m.rule.master") {
                PushActions silent;
                silent.rule_id = rule.rule_id;
                return silent;
            }
            const bool legacy = rule.rule_id == ".m.rule.contains_display_name" ||
                                rule.rule_id == ".m.rule.roomnotif" || rule.rule_id == ".m.rule.contains_user_name";
            // A user rule that merely shares one of these ids is not a default and still applies.
            if (mentions && rule.is_default && legacy) continue;
            bool match = false;
            if (kind == PushRuleKind::Override || kind == PushRuleKind::Underride) {
                // An empty list matches every event, and conditions that are no list match none.
                // The match test in the loop keeps such a value from being read as a condition.
                match = rule.conditions.is_array();
                for (const auto& c : rule.conditions)
                    if (match && !reference_condition(c, event, ctx)) match = false;
            } else if (kind == PushRuleKind::Content) {
                auto body = body_of(event);
                match = rule.pattern && body && reference_body(*rule.pattern, *body, false);
            } else {
                // For these kinds the rule id is itself the room or sender to compare with. An
                // event without that field gives an empty optional, which equals no id.
                match = get_string(event, kind == PushRuleKind::Room ? "room_id" : "sender") == rule.rule_id;
            }
            if (!match) continue;
            PushActions out = PushActions::from_json(rule.actions);
            out.rule_id = rule.rule_id;
            return out;
        }
    }
    return {};
}

TEST(PushRulesReference, RuleSetsAgreeWithADirectReading) {
    std::mt19937 rng(11);
    const auto me = *UserId::parse("@alice:example.org");
    // "ALICE_" and "queens" contain a display name without a boundary after it. Since spaces and
    // punctuation are drawn like words, a name can stand alone or be glued to its neighbour.
    const std::vector<std::string> words = {"alice", "Alice", "ALICE_", "@room", "Queen", "queens", "hi", "cake",
                                            "я",     " ",     ",",      "!",     "lunch", "*",      "?"};
    // Well-formed conditions stand beside broken ones: a numeric key, a missing pattern or value,
    // "<x", a count that is no string, an unknown kind and no kind. The two evaluators have to
    // agree on these too.
    const std::vector<json> conditions = {
        {{"kind", "event_match"}, {"key", "type"}, {"pattern", "m.room.message"}},
        {{"kind", "event_match"}, {"key", "type"}, {"pattern", "m.room.*"}},
        {{"kind", "event_match"}, {"key", "sender"}, {"pattern", "@*bot:example.org"}},
        {{"kind", "event_match"}, {"key", "content.body"}, {"pattern", "lunc?*"}},
        {{"kind", "event_match"}, {"key", "content.body"}, {"pattern", "cake"}},
        {{"kind", "event_match"}, {"key", "content.m\\.relates_to.rel_type"}, {"pattern", "m.REPLACE"}},
        {{"kind", "event_match"}, {"key", "content.msgtype"}, {"pattern", "m.notice"}},
        {{"kind", "event_match"}, {"key", "state_key"}, {"pattern", ""}},
        {{"kind", "event_match"}, {"key", 3}, {"pattern", "*"}},
        {{"kind", "event_match"}, {"key", "type"}},
        {{"kind", "event_property_is"}, {"key", "content.m\\.mentions.room"}, {"value", true}},
        {{"kind", "event_property_is"}, {"key", "content.count"}, {"value", 3}},
        {{"kind", "event_property_is"}, {"key", "content.count"}},
        {{"kind", "event_property_contains"}, {"key", "content.m\\.mentions.user_ids"}, {"value", me.str()}},
        {{"kind", "event_property_contains"}, {"key", "content.tags"}, {"value", nullptr}},
        {{"kind", "contains_display_name"}},
        {{"kind", "room_member_count"}, {"is", "2"}},
        {{"kind", "room_member_count"}, {"is", ">=3"}},
        {{"kind", "room_member_count"}, {"is", "<x"}},
        {{"kind", "room_member_count"}, {"is", 2}},
        {{"kind", "sender_notification_permission"}, {"key", "room"}},
        {{"kind", "sender_notification_permission"}},
        {{"kind", "org.example.future"}},
        {{"key", "type"}, {"pattern", "*"}},
    };
    const std::vector<std::string> types = {"m.room.message", "m.room.member",    "m.room.encrypted", "m.reaction",
                                            "m.call.invite",  "m.room.tombstone", "m.room.server_acl"};
    const std::vector<std::string> senders = {"@bob:example.org", "@newsbot:example.org", me.str()};
    const std::vector<std::string> names = {"", "Alice", "Queen", "я", "A*e"};

    for (int round = 0; round < 300; ++round) {
        // Defaults, sometimes with a few of them switched off, and a few generated user rules.
        PushRuleSet set = PushRuleSet::defaults(me);
        for (auto kind : kPushRuleKinds)
            for (const auto& rule : set.rules(kind))
                if (rng() % 8 == 0) {
                    // rule refers into the set, so the change is made on a copy. The loop ends
                    // right after put_rule, because the list being walked may have changed; each
                    // kind thus has at most one rule switched off per round.
                    PushRule off = rule;
                    off.enabled = false;
                    set.put_rule(kind, off);
                    break;
                }
        for (int r = 0, n = static_cast<int>(rng() % 4); r < n; ++r) {
            const auto kind = kPushRuleKinds[rng() % 5];
            PushRule rule;
            // Room and sender rules can only match if their id is a room or sender that the events
            // below use. Other rules just need ids that differ within the round.
            rule.rule_id = kind == PushRuleKind::Room     ? "!room:example.org"
                           : kind == PushRuleKind::Sender ? pick(rng, senders)
                                                          : "user" + std::to_string(r);
            rule.actions = rng() % 2 ? json::array({"notify", {{"set_tweak", "sound"}, {"value", "bell"}}})
                                     : json::array({"notify", {{"set_tweak", "highlight"}}});
            for (int c = 0, cn = static_cast<int>(rng() % 3); c < cn; ++c)
                rule.conditions.push_back(conditions[rng() % conditions.size()]);
            // This stops override and underride rules from matching; the other kinds do not read
            // conditions.
            if (rng() % 10 == 0) rule.conditions = "not a list";
            // About one content rule in four is left without a pattern and must not match.
            if (kind == PushRuleKind::Content && rng() % 4) rule.pattern = pick(rng, {"cake", "lunc?*", "alice", "*"});
            set.put_rule(kind, rule);
        }
        for (int e = 0; e < 30; ++e) {
            json content = json::object();
            if (rng() % 5) content["body"] = random_text(rng, words, 5);
            if (rng() % 4 == 0) content["msgtype"] = rng() % 2 ? "m.notice" : "m.text";
            if (rng() % 4 == 0) {
                json mentions = json::object();
                // The string "true" appears next to the boolean to show that neither evaluator
                // converts it. With neither member set, "m.mentions" is an empty object.
                if (rng() % 2) mentions["room"] = rng() % 3 ? json(true) : json("true");
                if (rng() % 2) mentions["user_ids"] = json::array({rng() % 2 ? me.str() : "@carol:example.org"});
                content["m.mentions"] = mentions;
            }
            if (rng() % 6 == 0) content["m.relates_to"] = {{"rel_type", "m.replace"}};
            if (rng() % 6 == 0) content["count"] = rng() % 2 ? json(3) : json(true);
            if (rng() % 6 == 0) content["tags"] = json::array({"a", nullptr});
            json event = {{"type", pick(rng, types)},
                          {"sender", pick(rng, senders)},
                          {"room_id", rng() % 2 ? "!room:example.org" : "!other:example.org"},
                          {"content", content}};
            // An absent state key, an empty one and the user's own id are three different cases;
            // the condition with pattern "" accepts only the empty one.
            if (rng() % 3 == 0) event["state_key"] = rng() % 2 ? "" : me.str();
            PushContext ctx;
            ctx.user_id = me;
            ctx.own_display_name_in_room = pick(rng, names);
            // Counts run from 0 to 4, on both sides of the conditions "2" and ">=3".
            ctx.joined_member_count = rng() % 5;
            // 0 and 100 lie on either side of the default level 50. When the next line sets the
            // room level to 0, both are enough.
            ctx.sender_power_level = rng() % 2 ? 0 : 100;
            if (rng() % 3 == 0) ctx.notification_power_levels["room"] = 0;
            const auto got = set.evaluate(event, ctx);
            const auto want = reference_evaluate(set, event, ctx);
            // A failure prints the whole input. dump() throws on invalid UTF-8, so the word list
            // above has to stay valid.
            SCOPED_TRACE(event.dump() + " in " + set.to_json().dump());
            // The id is compared first, so a failure names the rule that differs before its
            // actions.
            ASSERT_EQ(got.rule_id, want.rule_id);
            ASSERT_EQ(got.notify, want.notify);
            ASSERT_EQ(got.highlight, want.highlight);
            ASSERT_EQ(got.sound, want.sound);
        }
    }
}

}  // namespace
}  // namespace mx
