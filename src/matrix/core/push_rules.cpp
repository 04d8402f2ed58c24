/*
 * Turns a JSON event into notification actions by testing it against an ordered list of rules, and
 * builds and edits that list. Rules are read from the built-in JSON or from account data and
 * merged; assign then compiles the enabled ones into PreparedRule and Condition objects that hold
 * folded globs, split paths and parsed counts. evaluate walks the compiled list and stops at the
 * first rule that matches, while an EventView caches the folded body and display name for that one
 * call. Edits copy the lists, change the copy and hand it to assign, which swaps in a new shared
 * object, so other copies of the set keep the rules they had.
 */
#include "matrix/core/push_rules.h"

#include <algorithm>

#include "core/utf8.h"

namespace mx {

namespace {

namespace utf8 = kivo::utf8;

constexpr std::string_view kMaster = ".m.rule.master";
// Both placeholders must stay spelled exactly as in kDefaultRules, because fill_placeholders
// compares whole strings; a mismatch would leave the placeholder text in the rule as its pattern.
constexpr std::string_view kUserIdPlaceholder = "[the user's Matrix ID]";
constexpr std::string_view kLocalpartPlaceholder = "[the local part of the user's Matrix ID]";

// The server-default rules of Matrix v1.18, in priority order within each kind.
constexpr std::string_view kDefaultRules = R"JSON({
"override": [
 {"rule_id": ".m.rule.master", "default": true, "enabled": false, "conditions": [], "actions": []},
 {"rule_id": ".m.rule.suppress_notices", "default": true, "enabled": true,
  "conditions": [{"kind": "event_match", "key": "content.msgtype", "pattern": "m.notice"}], "actions": []},
 {"rule_id": ".m.rule.invite_for_me", "default": true, "enabled": true,
  "conditions": [{"key": "type", "kind": "event_match", "pattern": "m.room.member"},
                 {"key": "content.membership", "kind": "event_match", "pattern": "invite"},
                 {"key": "state_key", "kind": "event_match", "pattern": "[the user's Matrix ID]"}],
  "actions": ["notify", {"set_tweak": "sound", "value": "default"}]},
 {"rule_id": ".m.rule.member_event", "default": true, "enabled": true,
  "conditions": [{"key": "type", "kind": "event_match", "pattern": "m.room.member"}], "actions": []},
 {"rule_id": ".m.rule.is_user_mention", "default": true, "enabled": true,
  "conditions": [{"kind": "event_property_contains", "key": "content.m\\.mentions.user_ids",
                  "value": "[the user's Matrix ID]"}],
  "actions": ["notify", {"set_tweak": "sound", "value": "default"}, {"set_tweak": "highlight"}]},
 {"rule_id": ".m.rule.contains_display_name", "default": true, "enabled": true,
  "conditions": [{"kind": "contains_display_name"}],
  "actions": ["notify", {"set_tweak": "sound", "value": "default"}, {"set_tweak": "highlight"}]},
 {"rule_id": ".m.rule.is_room_mention", "default": true, "enabled": true,
  "conditions": [{"kind": "event_property_is", "key": "content.m\\.mentions.room", "value": true},
                 {"kind": "sender_notification_permission", "key": "room"}],
  "actions": ["notify", {"set_tweak": "highlight"}]},
 {"rule_id": ".m.rule.roomnotif", "default": true, "enabled": true,
  "conditions": [{"kind": "event_match", "key": "content.body", "pattern": "@room"},
                 {"kind": "sender_notification_permission", "key": "room"}],
  "actions": ["notify", {"set_tweak": "highlight"}]},
 {"rule_id": ".m.rule.tombstone", "default": true, "enabled": true,
  "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.room.tombstone"},
                 {"kind": "event_match", "key": "state_key", "pattern": ""}],
  "actions": ["notify", {"set_tweak": "highlight"}]},
 {"rule_id": ".m.rule.reaction", "default": true, "enabled": true,
  "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.reaction"}], "actions": []},
 {"rule_id": ".m.rule.room.server_acl", "default": true, "enabled": true,
  "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.room.server_acl"},
                 {"kind": "event_match", "key": "state_key", "pattern": ""}], "actions": []},
 {"rule_id": ".m.rule.suppress_edits", "default": true, "enabled": true,
  "conditions": [{"kind": "event_property_is", "key": "content.m\\.relates_to.rel_type", "value": "m.replace"}],
  "actions": []}
],
"content": [
 {"rule_id": ".m.rule.contains_user_name", "default": true, "enabled": true,
  "pattern": "[the local part of the user's Matrix ID]",
  "actions": ["notify", {"set_tweak": "sound", "value": "default"}, {"set_tweak": "highlight"}]}
],
"room": [],
"sender": [],
"underride": [
 {"rule_id": ".m.rule.call", "default": true, "enabled": true,
  "conditions": [{"key": "type", "kind": "event_match", "pattern": "m.call.invite"}],
  "actions": ["notify", {"set_tweak": "sound", "value": "ring"}]},
 {"rule_id": ".m.rule.encrypted_room_one_to_one", "default": true, "enabled": true,
  "conditions": [{"kind": "room_member_count", "is": "2"},
                 {"kind": "event_match", "key": "type", "pattern": "m.room.encrypted"}],
  "actions": ["notify", {"set_tweak": "sound", "value": "default"}]},
 {"rule_id": ".m.rule.room_one_to_one", "default": true, "enabled": true,
  "conditions": [{"kind": "room_member_count", "is": "2"},
                 {"kind": "event_match", "key": "type", "pattern": "m.room.message"}],
  "actions": ["notify", {"set_tweak": "sound", "value": "default"}]},
 {"rule_id": ".m.rule.message", "default": true, "enabled": true,
  "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.room.message"}], "actions": ["notify"]},
 {"rule_id": ".m.rule.encrypted", "default": true, "enabled": true,
  "conditions": [{"kind": "event_match", "key": "type", "pattern": "m.room.encrypted"}], "actions": ["notify"]}
]
})JSON";

// Keyword rules from before intentional mentions: skipped for events that carry "m.mentions".
bool is_legacy_mention_rule(std::string_view id) {
    return id == ".m.rule.contains_display_name" || id == ".m.rule.roomnotif" || id == ".m.rule.contains_user_name";
}

// Recurses through arrays and objects and replaces a string only when all of it equals a
// placeholder. Iterating an object yields its values, so member names stay as they are.
void fill_placeholders(json& j, const UserId& user) {
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        // The reference s points into j, so it must not be read again once j has been assigned.
        if (s == kUserIdPlaceholder) j = user.str();
        else if (s == kLocalpartPlaceholder) j = std::string(user.localpart());
    } else if (j.is_structured()) {
        for (auto& child : j) fill_placeholders(child, user);
    }
}

bool is_scalar(const json& v) { return v.is_string() || v.is_boolean() || v.is_null() || v.is_number_integer(); }

// Strict equality for the event_property conditions: no case folding and no conversion between
// types, so the string "true" differs from the boolean true. Floats, arrays and objects are
// refused even when both sides are the same.
bool scalar_equal(const json& a, const json& b) {
    if (!is_scalar(a) || !is_scalar(b)) return false;
    // Integers are compared by value before the type check, because the JSON library stores signed
    // and unsigned integers as different types and equal numbers could otherwise differ in type().
    if (a.is_number_integer() && b.is_number_integer()) {
        const auto x = as_int(&a), y = as_int(&b);
        return x && y && *x == *y;
    }
    if (a.type() != b.type()) return false;
    return a == b;
}

// Only ASCII letters, digits and the underscore count as word characters. Every other code point
// acts as a boundary, so "caf" is found as a bounded match in "café".
bool is_word(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_ascii(std::string_view s) {
    // The cast is needed because char may be signed, in which case bytes from 0x80 up would be
    // negative and pass as ASCII.
    return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Patterns and event text must both go through here before they meet, since Glob and find_bounded
// compare code points exactly.
std::u32string folded(std::string_view text) {
    if (is_ascii(text)) {
        // What decoding and folding give for ASCII, without the two passes.
        std::u32string out(text.size(), U'\0');
        for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(lower_ascii(text[i]));
        return out;
    }
    return utf8::fold_case(utf8::decode(text));
}

// Whether `p` occurs in `t` starting and ending at word boundaries.
bool find_bounded(std::u32string_view p, std::u32string_view t) {
    if (p.empty()) return false;
    // The search resumes one position further on, not after the whole hit, so overlapping
    // occurrences are tried too. For "al" in "alal al", the hit at 0 is followed by a word
    // character, the hit at 2 is preceded by one, and the hit at 5 has a space before it and the
    // end after it, so it counts.
    for (auto at = t.find(p); at != std::u32string_view::npos; at = t.find(p, at + 1))
        if ((at == 0 || !is_word(t[at - 1])) && (at + p.size() == t.size() || !is_word(t[at + p.size()]))) return true;
    return false;
}

// A case-folded glob ('*' any run, '?' one code point) made ready once: a pattern without
// wildcards is a plain comparison or substring search, any other runs as a small NFA.
class Glob {
public:
    Glob(std::u32string pattern, bool literal) : p_(std::move(pattern)) {
        plain_ = literal || p_.find_first_of(U"*?") == std::u32string::npos;
        // Long patterns leave the masks empty and keep only p_. The limit must agree with the one
        // in match: with at most 62 characters, the accepting state at bit p_.size() still fits in
        // 64 bits.
        if (plain_ || p_.size() >= 63) return;
        // Bit j stands for pattern position j. "a*b" gives star_ = 2 and chars_ holding a with 1
        // and b with 4; a character that occurs several times gets one entry with several bits.
        for (std::size_t j = 0; j < p_.size(); ++j) {
            const std::uint64_t bit = std::uint64_t{1} << j;
            if (p_[j] == U'*') star_ |= bit;
            else if (p_[j] == U'?') any_ |= bit;
            else {
                auto it = std::find_if(chars_.begin(), chars_.end(), [&](const auto& e) { return e.first == p_[j]; });
                if (it == chars_.end()) chars_.emplace_back(p_[j], bit);
                else it->second |= bit;
            }
        }
    }

    // `t` is folded. Whole text, or with `bounded` any part of it that starts and ends at a word
    // boundary.
    bool match(std::u32string_view t, bool bounded) const {
        // An empty pattern would otherwise be satisfied at the first boundary of any body. Without
        // bounded, it matches an empty value only.
        if (bounded && p_.empty()) return false;
        if (plain_) return bounded ? find_bounded(p_, t) : t == p_;
        return p_.size() < 63 ? match_bits(t, bounded) : match_long(t, bounded);
    }

private:
    // Here i is a position between code points, from 0 to t.size(). Only the neighbour outside the
    // match is examined, so "@room" may start a match in "hi @room" but not in "x@room", where the
    // x before it is a word character.
    static bool can_start(std::u32string_view t, std::size_t i, bool bounded) {
        return bounded ? (i == 0 || !is_word(t[i - 1])) : i == 0;
    }
    static bool can_end(std::u32string_view t, std::size_t i, bool bounded) {
        return bounded ? (i == t.size() || !is_word(t[i])) : i == t.size();
    }

    // The automaton's states as bits of one word.
    bool match_bits(std::u32string_view t, bool bounded) const {
        const std::uint64_t accept = std::uint64_t{1} << p_.size();
        // A star may match nothing, so a state standing on one also reaches the next position.
        // Repeating until s stops changing carries this through consecutive stars such as "**".
        auto close = [&](std::uint64_t s) {
            for (std::uint64_t prev = 0; prev != s;) {
                prev = s;
                s |= (s & star_) << 1;
            }
            return s;
        };
        std::uint64_t s = 0;
        for (std::size_t i = 0;; ++i) {
            // With bounded, a new attempt is seeded at every word start, so all start positions
            // are followed in one pass over the text. Without it, only position 0 is seeded.
            if (can_start(t, i, bounded)) s |= 1;
            s = close(s);
            // This test comes before the end-of-text check so that a match ending exactly at
            // t.size() is seen.
            if ((s & accept) && can_end(t, i, bounded)) return true;
            if (i == t.size()) return false;
            std::uint64_t match = any_;
            for (const auto& [c, bits] : chars_)
                if (c == t[i]) match |= bits;
            // States whose character matched move one position on, while states on a star stay put
            // and so consume the character. A '?' matches any code point because any_ is the
            // starting value of match.
            s = ((s & match) << 1) | (s & star_);
            // Without bounded nothing can revive an empty state set, so the scan ends early. With
            // bounded, a later word start can still seed a new attempt.
            if (!s && !bounded) return false;
        }
    }

    // The same for patterns longer than a word, one flag per state.
    bool match_long(std::u32string_view t, bool bounded) const {
        const std::size_t m = p_.size();
        auto is_star = [&](std::size_t j) { return p_[j] == U'*'; };
        std::vector<char> cur(m + 1, 0), next(m + 1, 0);
        for (std::size_t i = 0;; ++i) {
            if (can_start(t, i, bounded)) cur[0] = 1;
            // Going upwards lets one pass cross a run of stars, since cur[j + 1] is set before j +
            // 1 is visited.
            for (std::size_t j = 0; j < m; ++j)
                if (cur[j] && is_star(j)) cur[j + 1] = 1;
            if (cur[m] && can_end(t, i, bounded)) return true;
            if (i == t.size()) return false;
            // After the swap below, next holds the flags of an earlier step, so it has to be
            // cleared before each character.
            std::fill(next.begin(), next.end(), 0);
            bool alive = false;
            for (std::size_t j = 0; j < m; ++j) {
                if (!cur[j]) continue;
                if (is_star(j)) {
                    next[j] = 1;
                    alive = true;
                } else if (p_[j] == U'?' || p_[j] == t[i]) {
                    next[j + 1] = 1;
                    alive = true;
                }
            }
            cur.swap(next);
            if (!alive && !bounded) return false;
        }
    }

    std::u32string p_;
    bool plain_ = true;
    std::uint64_t star_ = 0, any_ = 0;
    std::vector<std::pair<char32_t, std::uint64_t>> chars_;
};

// A pattern for a whole value: plain ASCII patterns (most: "m.room.message") are compared with
// ASCII values byte by byte, without decoding.
class ValuePattern {
public:
    explicit ValuePattern(std::string_view pattern) : glob_(folded(pattern), false) {
        // ascii_ is set only for patterns that need no glob. Its absence sends match to glob_,
        // which is built in either case because a plain ASCII pattern may still meet a non-ASCII
        // value.
        if (is_ascii(pattern) && pattern.find_first_of("*?") == std::string_view::npos) {
            ascii_.emplace();
            for (char c : pattern) ascii_->push_back(lower_ascii(c));
        }
    }
    bool match(std::string_view value) const {
        // A non-ASCII value takes the slower path even against an ASCII pattern, because Unicode
        // case folding can map a non-ASCII code point to an ASCII one: the Kelvin sign folds to k.
        if (ascii_ && is_ascii(value)) {
            if (value.size() != ascii_->size()) return false;
            for (std::size_t i = 0; i < value.size(); ++i)
                if (lower_ascii(value[i]) != (*ascii_)[i]) return false;
            return true;
        }
        return glob_.match(folded(value), false);
    }

private:
    Glob glob_;
    std::optional<std::string> ascii_;
};

// What an event gives the rules, each part worked out at most once per event.
struct EventView {
    const json& event;
    const PushContext& ctx;
    // A separate flag is needed because an empty body is also a valid result: it records that the
    // event has no string body, and the lookup is then not repeated.
    bool body_done = false;
    std::optional<std::u32string> body;
    std::optional<std::u32string> display_name;

    const std::optional<std::u32string>& folded_body() {
        if (!body_done) {
            body_done = true;
            if (const json* b = find_path(event, "content.body"); b && b->is_string())
                body = folded(b->get_ref<const std::string&>());
        }
        return body;
    }
    const std::u32string& folded_display_name() {
        if (!display_name) display_name = folded(ctx.own_display_name_in_room);
        return *display_name;
    }
};

// Walks object members along a path split beforehand.
const json* find_segments(const json& j, const std::vector<std::string>& path) {
    const json* cur = &j;
    for (const auto& segment : path) {
        cur = find_member(*cur, segment);
        if (!cur) return nullptr;
    }
    return cur;
}

// "==2", "<10", ">=3", "5", read once. Anything else never matches.
struct MemberCount {
    enum Op { Eq, Lt, Gt, Le, Ge } op = Eq;
    std::uint64_t n = 0;

    static std::optional<MemberCount> parse(const json* is) {
        const std::string* text = is && is->is_string() ? &is->get_ref<const std::string&>() : nullptr;
        if (!text) return std::nullopt;
        std::string_view s = *text;
        MemberCount out;
        // The two-character operators must be tested before "<" and ">". Otherwise "<=3" would be
        // taken as "<" with "=3" left over, which the digit check below refuses.
        if (s.starts_with("==")) s.remove_prefix(2);
        else if (s.starts_with("<=")) {
            out.op = Le;
            s.remove_prefix(2);
        } else if (s.starts_with(">=")) {
            out.op = Ge;
            s.remove_prefix(2);
        } else if (s.starts_with("<")) {
            out.op = Lt;
            s.remove_prefix(1);
        } else if (s.starts_with(">")) {
            out.op = Gt;
            s.remove_prefix(1);
        }
        // At most 18 digits are accepted, so the largest value is 10^18 - 1 and the sum below
        // cannot overflow 64 bits. Spaces, signs and an operator without a number are refused here
        // as well.
        if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        for (char c : s) out.n = out.n * 10 + static_cast<std::uint64_t>(c - '0');
        return out;
    }
    bool matches(std::uint64_t count) const {
        switch (op) {
            case Eq: return count == n;
            case Lt: return count < n;
            case Gt: return count > n;
            case Le: return count <= n;
            case Ge: return count >= n;
        }
        return false;
    }
};

// One condition as read from the rule; conditions that cannot match become Never.
struct Condition {
    enum class Kind {
        Never,
        EventMatch,
        BodyMatch,
        PropertyIs,
        PropertyContains,
        DisplayName,
        MemberCount,
        Permission
    };
    // Starts as Never, so each early return in read yields a condition that fails. A kind is set
    // only together with the fields it needs, which is why matches can dereference value_pattern
    // and body_pattern without a check.
    Kind kind = Kind::Never;
    std::vector<std::string> path;  // EventMatch, PropertyIs, PropertyContains
    std::optional<ValuePattern> value_pattern;
    std::optional<Glob> body_pattern;
    json value;  // PropertyIs, PropertyContains
    MemberCount count;
    std::string key;  // Permission

    static Condition read(const json& cond) {
        Condition c;
        const std::string* kind = find_string(cond, "kind");
        if (!kind) return c;
        if (*kind == "event_match") {
            const std::string* key = find_string(cond, "key");
            const std::string* pattern = find_string(cond, "pattern");
            if (!key || !pattern) return c;
            // The body is searched for the pattern between word boundaries, whereas any other key
            // must match over its whole value. So "cake" matches the body "more cake!", but the
            // pattern "m.room" does not match the type "m.room.message".
            if (*key == "content.body") {
                c.kind = Kind::BodyMatch;
                c.body_pattern.emplace(folded(*pattern), false);
            } else {
                c.kind = Kind::EventMatch;
                c.path = split_dotted_path(*key);
                c.value_pattern.emplace(*pattern);
            }
        } else if (*kind == "event_property_is" || *kind == "event_property_contains") {
            const std::string* key = find_string(cond, "key");
            const json* expected = find_member(cond, "value");
            if (!key || !expected) return c;
            c.kind = *kind == "event_property_is" ? Kind::PropertyIs : Kind::PropertyContains;
            c.path = split_dotted_path(*key);
            c.value = *expected;
        } else if (*kind == "contains_display_name") {
            c.kind = Kind::DisplayName;
        } else if (*kind == "room_member_count") {
            if (auto n = MemberCount::parse(find_member(cond, "is"))) {
                c.kind = Kind::MemberCount;
                c.count = *n;
            }
        } else if (*kind == "sender_notification_permission") {
            if (const std::string* key = find_string(cond, "key")) {
                c.kind = Kind::Permission;
                c.key = *key;
            }
        }
        return c;  // unknown condition kinds never match
    }

    bool matches(EventView& ev) const {
        switch (kind) {
            case Kind::Never: return false;
            case Kind::EventMatch: {
                const json* v = find_segments(ev.event, path);
                // A missing or non-string value fails the condition; numbers and booleans are not
                // converted to text.
                return v && v->is_string() && value_pattern->match(v->get_ref<const std::string&>());
            }
            case Kind::BodyMatch: {
                const auto& body = ev.folded_body();
                return body && body_pattern->match(*body, true);
            }
            case Kind::PropertyIs: {
                const json* actual = find_segments(ev.event, path);
                return actual && scalar_equal(value, *actual);
            }
            case Kind::PropertyContains: {
                const json* actual = find_segments(ev.event, path);
                if (!actual || !actual->is_array()) return false;
                return std::any_of(actual->begin(), actual->end(),
                                   [&](const json& v) { return scalar_equal(value, v); });
            }
            case Kind::DisplayName: {
                if (ev.ctx.own_display_name_in_room.empty()) return false;
                const auto& body = ev.folded_body();
                // The display name is searched for as plain text, so a '*' or '?' in it has no
                // wildcard meaning.
                return body && find_bounded(ev.folded_display_name(), *body);
            }
            case Kind::MemberCount: return count.matches(ev.ctx.joined_member_count);
            case Kind::Permission: {
                // Reaching the required level is enough: without an entry for the key, a sender at
                // 50 passes and one at 49 does not.
                std::int64_t required = 50;
                if (auto it = ev.ctx.notification_power_levels.find(key); it != ev.ctx.notification_power_levels.end())
                    required = it->second;
                return ev.ctx.sender_power_level >= required;
            }
        }
        return false;
    }
};

// A rule as evaluation needs it; only enabled rules are kept.
struct PreparedRule {
    PushRuleKind kind = PushRuleKind::Override;
    std::string rule_id;
    bool master = false;          // silences everything
    bool legacy_mention = false;  // a default keyword rule, skipped for events with "m.mentions"
    bool never = false;           // conditions that are not a list
    std::vector<Condition> conditions;
    std::optional<Glob> pattern;  // content rules
    PushActions actions;

    bool matches(EventView& ev) const {
        switch (kind) {
            case PushRuleKind::Override:
            case PushRuleKind::Underride:
                // all_of is true for an empty list, so an override or underride rule without
                // conditions matches every event. The never flag keeps a rule with unreadable
                // conditions from ending up the same way.
                return !never && std::all_of(conditions.begin(), conditions.end(),
                                             [&](const Condition& c) { return c.matches(ev); });
            case PushRuleKind::Content: {
                if (!pattern) return false;
                const auto& body = ev.folded_body();
                return body && pattern->match(*body, true);
            }
            case PushRuleKind::Room: {
                const std::string* room = find_string(ev.event, "room_id");
                // For room rules the rule id is itself the room id, and for sender rules it is the
                // sender's user id. Both are compared exactly, with case.
                return room && *room == rule_id;
            }
            case PushRuleKind::Sender: {
                const std::string* sender = find_string(ev.event, "sender");
                return sender && *sender == rule_id;
            }
        }
        return false;
    }
};

// Keeps the order of the list, which is the order of priority, and drops entries that from_json
// refuses. A missing list or one that is not an array gives no rules.
std::vector<PushRule> parse_rules(const json* list, PushRuleKind kind) {
    std::vector<PushRule> out;
    if (!list || !list->is_array()) return out;
    for (const auto& j : *list)
        if (auto r = PushRule::from_json(j, kind)) out.push_back(std::move(*r));
    return out;
}

}  // namespace

// kinds keeps every rule, disabled ones included, for listing, editing and to_json; prepared is
// derived from it and is what evaluate reads. The two must be rebuilt together, which assign does.
struct PushRuleSet::Rules {
    Kinds kinds;
    std::vector<PreparedRule> prepared;
};

// The single place where rules_ is set. Going through the kinds in evaluation order and through
// each list from front to back makes the order of prepared the order of precedence.
void PushRuleSet::assign(Kinds kinds) {
    auto out = std::make_shared<Rules>();
    for (auto k : kPushRuleKinds) {
        for (const auto& rule : kinds[index(k)]) {
            if (!rule.enabled) continue;
            PreparedRule r;
            r.kind = k;
            r.rule_id = rule.rule_id;
            r.master = rule.rule_id == kMaster;
            // The default flag is required too, so a rule that is not marked as default keeps
            // working for events with mentions even if it bears one of these ids.
            r.legacy_mention = rule.is_default && is_legacy_mention_rule(rule.rule_id);
            if (k == PushRuleKind::Override || k == PushRuleKind::Underride) {
                // from_json already rejects such rules, but put_rule accepts a PushRule filled in
                // by its caller, so the check is needed here as well.
                r.never = !rule.conditions.is_array();
                if (!r.never)
                    for (const auto& c : rule.conditions) r.conditions.push_back(Condition::read(c));
            }
            if (k == PushRuleKind::Content && rule.pattern) r.pattern.emplace(folded(*rule.pattern), false);
            r.actions = PushActions::from_json(rule.actions);
            // PushActions::from_json sees only the action list and leaves the id empty; it is
            // added here so that evaluate can report which rule decided.
            r.actions.rule_id = rule.rule_id;
            out->prepared.push_back(std::move(r));
        }
    }
    // The lists may be moved only now, since the loop above reads from them.
    out->kinds = std::move(kinds);
    rules_ = std::move(out);
}

// A set without rules returns a shared empty list. Otherwise the reference points into the current
// Rules object and can dangle once put_rule, delete_rule or an assignment replaces it, unless
// another copy of the set still holds that object.
const std::vector<PushRule>& PushRuleSet::rules(PushRuleKind kind) const {
    static const std::vector<PushRule> none;
    return rules_ ? rules_->kinds[index(kind)] : none;
}

json PushRule::to_json() const {
    json j = json::object();
    j["rule_id"] = rule_id;
    j["default"] = is_default;
    j["enabled"] = enabled;
    j["actions"] = actions;
    // An absent "conditions" member is read back as an empty array, so leaving out an empty list
    // loses nothing.
    if (!conditions.empty()) j["conditions"] = conditions;
    if (pattern) j["pattern"] = *pattern;
    return j;
}

std::optional<PushRule> PushRule::from_json(const json& j, PushRuleKind kind) {
    auto id = get_string(j, "rule_id");
    // Refusing empty ids here is what allows the front() calls below and in from_account_data.
    if (!id || id->empty()) return std::nullopt;
    PushRule r;
    r.rule_id = std::move(*id);
    r.is_default = get_bool(j, "default").value_or(r.rule_id.front() == '.');
    r.enabled = get_bool(j, "enabled").value_or(true);
    if (const json* a = get_array(j, "actions")) r.actions = *a;
    if (kind == PushRuleKind::Override || kind == PushRuleKind::Underride) {
        // Absent conditions are accepted and leave the list empty, which makes the rule match
        // every event; only a member that is present but not an array rejects the rule.
        if (const json* c = find_member(j, "conditions")) {
            // A rule whose conditions we cannot read must not turn into a match-all rule.
            if (!c->is_array()) return std::nullopt;
            r.conditions = *c;
        }
    }
    // A content rule without a string pattern is still kept, so it survives to_json, but it never
    // matches.
    if (kind == PushRuleKind::Content) r.pattern = get_string(j, "pattern");
    return r;
}

PushActions PushActions::from_json(const json& actions) {
    PushActions out;
    if (!actions.is_array()) return out;
    for (const auto& a : actions) {
        if (a.is_string()) {
            if (a == "notify") out.notify = true;
            continue;
        }
        const auto tweak = get_string(a, "set_tweak");
        if (!tweak) continue;
        if (*tweak == "highlight") {
            const json* v = find_member(a, "value");
            // A highlight tweak without a value means true. An explicit false, or a value that is
            // not a boolean, turns it off, also when an earlier entry in the list had turned it
            // on.
            out.highlight = !v || (v->is_boolean() && v->get<bool>());
        } else if (*tweak == "sound") {
            out.sound = get_string(a, "value");
        }
    }
    return out;
}

PushRuleSet PushRuleSet::defaults(const UserId& user) {
    json all = json::parse(kDefaultRules);
    // Must run before the rules are read, because assign folds the patterns and copies the
    // expected values, after which a placeholder could no longer be replaced.
    fill_placeholders(all, user);
    Kinds kinds;
    for (auto k : kPushRuleKinds) kinds[index(k)] = parse_rules(find_member(all, to_string(k)), k);
    PushRuleSet set;
    set.assign(std::move(kinds));
    return set;
}

PushRuleSet PushRuleSet::from_account_data(const json& content, const UserId& user) {
    PushRuleSet set = defaults(user);
    const json* global = get_object(content, "global");
    // Without a "global" object the plain defaults are returned. A single kind missing from it has
    // the same effect for that kind, since its account list is then empty.
    if (!global) return set;
    Kinds kinds;
    for (auto k : kPushRuleKinds) {
        auto account = parse_rules(find_member(*global, to_string(k)), k);
        std::vector<PushRule> merged;
        // User rules are told apart by the missing leading dot, not by the "default" flag, and
        // keep the account's order.
        for (const auto& r : account)
            if (r.rule_id.front() != '.') merged.push_back(r);
        for (const auto& d : set.rules(k)) {
            auto it = std::find_if(account.begin(), account.end(),
                                   [&](const PushRule& r) { return r.rule_id == d.rule_id; });
            if (it == account.end()) {
                merged.push_back(d);
                continue;
            }
            PushRule r = *it;
            // The account's version replaces the built-in rule as a whole. The flag is forced
            // because assign needs it to recognise the old keyword rules, whatever the account
            // data says.
            r.is_default = true;
            merged.push_back(std::move(r));
        }
        // Server-default rules newer than ours: kept, after the ones we know.
        for (const auto& r : account) {
            if (r.rule_id.front() != '.') continue;
            // set still holds the plain defaults at this point, so find tells whether the id is a
            // known one. The merged lists must not be assigned before the loop over the kinds has
            // ended.
            if (!set.find(k, r.rule_id)) merged.push_back(r);
        }
        kinds[index(k)] = std::move(merged);
    }
    // The master rule outranks every user rule.
    auto& over = kinds[index(PushRuleKind::Override)];
    auto master = std::find_if(over.begin(), over.end(), [](const PushRule& r) { return r.rule_id == kMaster; });
    // Rotating moves only the master rule and keeps the others in order: user1, user2, master, x
    // becomes master, user1, user2, x.
    if (master != over.end()) std::rotate(over.begin(), master, master + 1);
    set.assign(std::move(kinds));
    return set;
}

json PushRuleSet::to_json() const {
    json global = json::object();
    for (auto k : kPushRuleKinds) {
        json list = json::array();
        for (const auto& r : rules(k)) list.push_back(r.to_json());
        global[std::string(to_string(k))] = std::move(list);
    }
    return json{{"global", std::move(global)}};
}

// Searches disabled rules as well. The returned pointer has the same lifetime as the reference
// from rules.
const PushRule* PushRuleSet::find(PushRuleKind kind, std::string_view rule_id) const {
    for (const auto& r : rules(kind))
        if (r.rule_id == rule_id) return &r;
    return nullptr;
}

void PushRuleSet::put_rule(PushRuleKind kind, PushRule rule) {
    Kinds kinds = rules_ ? rules_->kinds : Kinds{};
    auto& list = kinds[index(kind)];
    auto same = std::find_if(list.begin(), list.end(), [&](const PushRule& r) { return r.rule_id == rule.rule_id; });
    if (same != list.end()) {
        *same = std::move(rule);
    } else {
        auto pos = list.begin();
        // A new rule goes behind a leading master rule, which must stay first to outrank the rest:
        // adding b to master, a gives master, b, a.
        if (pos != list.end() && pos->rule_id == kMaster) ++pos;
        list.insert(pos, std::move(rule));
    }
    assign(std::move(kinds));
}

bool PushRuleSet::delete_rule(PushRuleKind kind, std::string_view rule_id) {
    if (!find(kind, rule_id)) return false;
    // find returned a rule, so rules_ is not null here. The old rules also stay alive until
    // assign, which matters when rule_id is a view into one of them.
    Kinds kinds = rules_->kinds;
    std::erase_if(kinds[index(kind)], [&](const PushRule& r) { return r.rule_id == rule_id; });
    assign(std::move(kinds));
    return true;
}

PushActions PushRuleSet::evaluate(const json& event, const PushContext& ctx) const {
    if (!rules_) return {};
    const json* content = get_object(event, "content");
    // The mere presence of the member counts, whatever its value, so an empty "m.mentions" object
    // also switches the old keyword rules off.
    const bool has_mentions = content && find_member(*content, "m.mentions");
    EventView view{event, ctx};
    // With the plain defaults, an "m.room.message" that no earlier rule matches gives notify with
    // the default sound in a room of 2, through the one-to-one rule. With 3 members it falls
    // through to ".m.rule.message", which gives notify alone. A matching rule with no actions also
    // ends the search, which is how the suppressing rules work.
    for (const auto& rule : rules_->prepared) {
        // Disabled rules are not in prepared, so reaching the master rule means it is switched on.
        // Its own conditions and actions are ignored; the result carries only its id.
        if (rule.master) {
            PushActions silent;
            silent.rule_id = rule.rule_id;
            return silent;
        }
        if (has_mentions && rule.legacy_mention) continue;
        if (rule.matches(view)) return rule.actions;
    }
    return {};
}

// The pattern is folded and prepared anew on each call, here and in body_match, whereas evaluate
// reuses the globs built in assign.
bool glob_match(std::string_view pattern, std::string_view value) { return ValuePattern(pattern).match(value); }

bool body_match(std::string_view pattern, std::string_view body, bool literal) {
    // With literal set, "a*b" is found in "x a*b y" but not in "axb"; without it, both bodies
    // match.
    return Glob(folded(pattern), literal).match(folded(body), true);
}

}  // namespace mx
