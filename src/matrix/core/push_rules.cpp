#include "matrix/core/push_rules.h"

#include <algorithm>

#include "core/utf8.h"

namespace mx {

namespace {

namespace utf8 = kivo::utf8;

constexpr std::string_view kMaster = ".m.rule.master";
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

bool nfa_match_folded(std::u32string_view p, std::u32string_view t, bool literal, bool bounded);

// The folded body is needed by every keyword rule; fold it once per event.
struct EvalCache {
    const json& event;
    bool body_done = false;
    std::optional<std::u32string> body;

    const std::optional<std::u32string>& folded_body() {
        if (!body_done) {
            body_done = true;
            if (auto b = as_string(find_path(event, "content.body"))) body = utf8::fold_case(utf8::decode(*b));
        }
        return body;
    }
};

bool match_body(EvalCache& cache, std::string_view pattern, bool literal) {
    const auto& body = cache.folded_body();
    return body && nfa_match_folded(utf8::fold_case(utf8::decode(pattern)), *body, literal, true);
}

// Keyword rules from before intentional mentions: skipped for events that carry "m.mentions".
bool is_legacy_mention_rule(std::string_view id) {
    return id == ".m.rule.contains_display_name" || id == ".m.rule.roomnotif" || id == ".m.rule.contains_user_name";
}

void fill_placeholders(json& j, const UserId& user) {
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        if (s == kUserIdPlaceholder) j = user.str();
        else if (s == kLocalpartPlaceholder) j = std::string(user.localpart());
    } else if (j.is_structured()) {
        for (auto& child : j) fill_placeholders(child, user);
    }
}

bool is_scalar(const json& v) { return v.is_string() || v.is_boolean() || v.is_null() || v.is_number_integer(); }

bool scalar_equal(const json& a, const json& b) {
    if (!is_scalar(a) || !is_scalar(b)) return false;
    if (a.is_number_integer() && b.is_number_integer()) {
        const auto x = as_int(&a), y = as_int(&b);
        return x && y && *x == *y;
    }
    if (a.type() != b.type()) return false;
    return a == b;
}

// "==2", "<10", ">=3", "5". Anything else never matches.
bool member_count_matches(const json* is, std::uint64_t count) {
    const auto text = as_string(is);
    if (!text) return false;
    std::string_view s = *text;
    enum { Eq, Lt, Gt, Le, Ge } op = Eq;
    if (s.starts_with("==")) s.remove_prefix(2);
    else if (s.starts_with("<=")) {
        op = Le;
        s.remove_prefix(2);
    } else if (s.starts_with(">=")) {
        op = Ge;
        s.remove_prefix(2);
    } else if (s.starts_with("<")) {
        op = Lt;
        s.remove_prefix(1);
    } else if (s.starts_with(">")) {
        op = Gt;
        s.remove_prefix(1);
    }
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::uint64_t n = 0;
    for (char c : s) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    switch (op) {
        case Eq: return count == n;
        case Lt: return count < n;
        case Gt: return count > n;
        case Le: return count <= n;
        case Ge: return count >= n;
    }
    return false;
}

// A string member without copying it.
const std::string* string_member(const json& j, std::string_view key) {
    const json* v = find_member(j, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool condition_matches(const json& cond, const json& event, const PushContext& ctx, EvalCache& cache) {
    const std::string* kind = string_member(cond, "kind");
    if (!kind) return false;
    if (*kind == "event_match") {
        const std::string* key = string_member(cond, "key");
        const std::string* pattern = string_member(cond, "pattern");
        if (!key || !pattern) return false;
        if (*key == "content.body") return match_body(cache, *pattern, false);
        const json* value = find_path(event, *key);
        return value && value->is_string() && glob_match(*pattern, value->get_ref<const std::string&>());
    }
    if (*kind == "event_property_is") {
        const auto key = get_string(cond, "key");
        const json* expected = find_member(cond, "value");
        const json* actual = key ? find_path(event, *key) : nullptr;
        return expected && actual && scalar_equal(*expected, *actual);
    }
    if (*kind == "event_property_contains") {
        const auto key = get_string(cond, "key");
        const json* expected = find_member(cond, "value");
        const json* actual = key ? find_path(event, *key) : nullptr;
        if (!expected || !actual || !actual->is_array()) return false;
        return std::any_of(actual->begin(), actual->end(), [&](const json& v) { return scalar_equal(*expected, v); });
    }
    if (*kind == "contains_display_name") {
        if (ctx.own_display_name_in_room.empty()) return false;
        return match_body(cache, ctx.own_display_name_in_room, /*literal=*/true);
    }
    if (*kind == "room_member_count") return member_count_matches(find_member(cond, "is"), ctx.joined_member_count);
    if (*kind == "sender_notification_permission") {
        const auto key = get_string(cond, "key");
        if (!key) return false;
        std::int64_t required = 50;
        if (auto it = ctx.notification_power_levels.find(*key); it != ctx.notification_power_levels.end())
            required = it->second;
        return ctx.sender_power_level >= required;
    }
    return false;  // unknown condition kinds never match
}

bool rule_matches(PushRuleKind kind, const PushRule& rule, const json& event, const PushContext& ctx,
                  EvalCache& cache) {
    switch (kind) {
        case PushRuleKind::Override:
        case PushRuleKind::Underride:
            if (!rule.conditions.is_array()) return false;
            return std::all_of(rule.conditions.begin(), rule.conditions.end(),
                               [&](const json& c) { return condition_matches(c, event, ctx, cache); });
        case PushRuleKind::Content: {
            return rule.pattern && match_body(cache, *rule.pattern, false);
        }
        case PushRuleKind::Room: {
            const std::string* room = string_member(event, "room_id");
            return room && *room == rule.rule_id;
        }
        case PushRuleKind::Sender: {
            const std::string* sender = string_member(event, "sender");
            return sender && *sender == rule.rule_id;
        }
    }
    return false;
}

std::vector<PushRule> parse_rules(const json* list, PushRuleKind kind) {
    std::vector<PushRule> out;
    if (!list || !list->is_array()) return out;
    for (const auto& j : *list)
        if (auto r = PushRule::from_json(j, kind)) out.push_back(std::move(*r));
    return out;
}

}  // namespace

json PushRule::to_json() const {
    json j = json::object();
    j["rule_id"] = rule_id;
    j["default"] = is_default;
    j["enabled"] = enabled;
    j["actions"] = actions;
    if (!conditions.empty()) j["conditions"] = conditions;
    if (pattern) j["pattern"] = *pattern;
    return j;
}

std::optional<PushRule> PushRule::from_json(const json& j, PushRuleKind kind) {
    auto id = get_string(j, "rule_id");
    if (!id || id->empty()) return std::nullopt;
    PushRule r;
    r.rule_id = std::move(*id);
    r.is_default = get_bool(j, "default").value_or(r.rule_id.front() == '.');
    r.enabled = get_bool(j, "enabled").value_or(true);
    if (const json* a = get_array(j, "actions")) r.actions = *a;
    if (kind == PushRuleKind::Override || kind == PushRuleKind::Underride) {
        if (const json* c = find_member(j, "conditions")) {
            // A rule whose conditions we cannot read must not turn into a match-all rule.
            if (!c->is_array()) return std::nullopt;
            r.conditions = *c;
        }
    }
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
            out.highlight = !v || (v->is_boolean() && v->get<bool>());
        } else if (*tweak == "sound") {
            out.sound = get_string(a, "value");
        }
    }
    return out;
}

PushRuleSet PushRuleSet::defaults(const UserId& user) {
    json all = json::parse(kDefaultRules);
    fill_placeholders(all, user);
    PushRuleSet set;
    for (auto k : kPushRuleKinds) set.rules(k) = parse_rules(find_member(all, to_string(k)), k);
    return set;
}

PushRuleSet PushRuleSet::from_account_data(const json& content, const UserId& user) {
    PushRuleSet set = defaults(user);
    const json* global = get_object(content, "global");
    if (!global) return set;
    for (auto k : kPushRuleKinds) {
        auto account = parse_rules(find_member(*global, to_string(k)), k);
        std::vector<PushRule> merged;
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
            r.is_default = true;
            merged.push_back(std::move(r));
        }
        // Server-default rules newer than ours: kept, after the ones we know.
        for (const auto& r : account) {
            if (r.rule_id.front() != '.') continue;
            if (!set.find(k, r.rule_id)) merged.push_back(r);
        }
        set.rules(k) = std::move(merged);
    }
    // The master rule outranks every user rule.
    auto& over = set.rules(PushRuleKind::Override);
    auto master = std::find_if(over.begin(), over.end(), [](const PushRule& r) { return r.rule_id == kMaster; });
    if (master != over.end()) std::rotate(over.begin(), master, master + 1);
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

const PushRule* PushRuleSet::find(PushRuleKind kind, std::string_view rule_id) const {
    for (const auto& r : rules(kind))
        if (r.rule_id == rule_id) return &r;
    return nullptr;
}

void PushRuleSet::put_rule(PushRuleKind kind, PushRule rule) {
    auto& list = rules(kind);
    for (auto& r : list) {
        if (r.rule_id == rule.rule_id) {
            r = std::move(rule);
            return;
        }
    }
    auto pos = list.begin();
    if (pos != list.end() && pos->rule_id == kMaster) ++pos;
    list.insert(pos, std::move(rule));
}

bool PushRuleSet::delete_rule(PushRuleKind kind, std::string_view rule_id) {
    auto& list = rules(kind);
    const auto before = list.size();
    std::erase_if(list, [&](const PushRule& r) { return r.rule_id == rule_id; });
    return list.size() != before;
}

PushActions PushRuleSet::evaluate(const json& event, const PushContext& ctx) const {
    const json* content = get_object(event, "content");
    const bool has_mentions = content && find_member(*content, "m.mentions");
    EvalCache cache{event, false, std::nullopt};
    for (auto k : kPushRuleKinds) {
        for (const auto& rule : rules(k)) {
            if (!rule.enabled) continue;
            if (rule.rule_id == kMaster) {
                PushActions silent;
                silent.rule_id = rule.rule_id;
                return silent;
            }
            if (has_mentions && rule.is_default && is_legacy_mention_rule(rule.rule_id)) continue;
            if (!rule_matches(k, rule, event, ctx, cache)) continue;
            PushActions out = PushActions::from_json(rule.actions);
            out.rule_id = rule.rule_id;
            return out;
        }
    }
    return {};
}

// ---- Matching

namespace {

bool is_word(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Glob as a small NFA over folded code points: one pass, O(text x pattern), no backtracking
// blow-up on hostile patterns or long bodies. With `bounded`, a match may start and end at any
// word boundary.
bool nfa_match_folded(std::u32string_view p, std::u32string_view t, bool literal, bool bounded) {
    if (bounded && p.empty()) return false;
    const std::size_t m = p.size();
    if (m < 63) {
        // The same automaton with its states as bits of one word (patterns are short).
        std::uint64_t star = 0, any = 0;
        std::vector<std::pair<char32_t, std::uint64_t>> chars;
        for (std::size_t j = 0; j < m; ++j) {
            const std::uint64_t bit = std::uint64_t{1} << j;
            if (!literal && p[j] == U'*') star |= bit;
            else if (!literal && p[j] == U'?') any |= bit;
            else {
                auto it = std::find_if(chars.begin(), chars.end(), [&](const auto& e) { return e.first == p[j]; });
                if (it == chars.end()) chars.emplace_back(p[j], bit);
                else it->second |= bit;
            }
        }
        const std::uint64_t accept = std::uint64_t{1} << m;
        auto close = [&](std::uint64_t s) {
            for (std::uint64_t prev = 0; prev != s;) {
                prev = s;
                s |= (s & star) << 1;
            }
            return s;
        };
        std::uint64_t s = 0;
        for (std::size_t i = 0;; ++i) {
            const bool can_start = bounded ? (i == 0 || !is_word(t[i - 1])) : i == 0;
            if (can_start) s |= 1;
            s = close(s);
            const bool can_end = bounded ? (i == t.size() || !is_word(t[i])) : i == t.size();
            if ((s & accept) && can_end) return true;
            if (i == t.size()) return false;
            std::uint64_t match = any;
            for (const auto& [c, bits] : chars)
                if (c == t[i]) match |= bits;
            s = ((s & match) << 1) | (s & star);
            if (!s && !bounded) return false;
        }
    }
    auto is_star = [&](std::size_t j) { return !literal && p[j] == U'*'; };
    auto is_any = [&](std::size_t j) { return !literal && p[j] == U'?'; };
    std::vector<char> cur(m + 1, 0), next(m + 1, 0);
    auto close = [&](std::vector<char>& s) {
        for (std::size_t j = 0; j < m; ++j)
            if (s[j] && is_star(j)) s[j + 1] = 1;
    };
    for (std::size_t i = 0;; ++i) {
        const bool can_start = bounded ? (i == 0 || !is_word(t[i - 1])) : i == 0;
        if (can_start) cur[0] = 1;
        close(cur);
        const bool can_end = bounded ? (i == t.size() || !is_word(t[i])) : i == t.size();
        if (cur[m] && can_end) return true;
        if (i == t.size()) return false;
        std::fill(next.begin(), next.end(), 0);
        bool alive = false;
        for (std::size_t j = 0; j < m; ++j) {
            if (!cur[j]) continue;
            if (is_star(j)) {
                next[j] = 1;
                alive = true;
            } else if (is_any(j) || p[j] == t[i]) {
                next[j + 1] = 1;
                alive = true;
            }
        }
        cur.swap(next);
        if (!alive && !bounded) return false;
    }
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view value) {
    // Most patterns are plain ASCII words ("m.room.message"): compare them without decoding.
    const bool plain = std::none_of(pattern.begin(), pattern.end(), [](char c) {
        return c == '*' || c == '?' || static_cast<unsigned char>(c) >= 0x80;
    });
    if (plain &&
        std::none_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        if (pattern.size() != value.size()) return false;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            const auto a = static_cast<char32_t>(static_cast<unsigned char>(pattern[i]));
            const auto b = static_cast<char32_t>(static_cast<unsigned char>(value[i]));
            if (utf8::fold_case(a) != utf8::fold_case(b)) return false;
        }
        return true;
    }
    return nfa_match_folded(utf8::fold_case(utf8::decode(pattern)), utf8::fold_case(utf8::decode(value)), false, false);
}

bool body_match(std::string_view pattern, std::string_view body, bool literal) {
    return nfa_match_folded(utf8::fold_case(utf8::decode(pattern)), utf8::fold_case(utf8::decode(body)), literal, true);
}

}  // namespace mx
