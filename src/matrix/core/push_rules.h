#pragma once
// Push rules: the rule set (server defaults merged with the account's "m.push_rules") and the
// evaluator that turns an event into notification actions. Pure: the caller supplies the room
// facts in a PushContext and evaluates encrypted events on their decrypted form (the clear
// type and content with the outer event's sender, room_id and event_id).
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/core/ids.h"
#include "matrix/core/json.h"

namespace mx {

// In evaluation order.
enum class PushRuleKind { Override, Content, Room, Sender, Underride };
inline constexpr PushRuleKind kPushRuleKinds[] = {PushRuleKind::Override, PushRuleKind::Content, PushRuleKind::Room,
                                                  PushRuleKind::Sender, PushRuleKind::Underride};
// "override", "content", ... as in the push-rule API paths.
inline std::string_view to_string(PushRuleKind kind) {
    switch (kind) {
        case PushRuleKind::Override: return "override";
        case PushRuleKind::Content: return "content";
        case PushRuleKind::Room: return "room";
        case PushRuleKind::Sender: return "sender";
        case PushRuleKind::Underride: return "underride";
    }
    return "override";
}
inline std::optional<PushRuleKind> push_rule_kind_from_string(std::string_view s) {
    for (auto k : kPushRuleKinds)
        if (to_string(k) == s) return k;
    return std::nullopt;
}

struct PushRule {
    std::string rule_id;
    bool is_default = false;  // server-default ("." prefix)
    bool enabled = true;
    json actions = json::array();
    json conditions = json::array();     // override and underride
    std::optional<std::string> pattern;  // content

    json to_json() const;
    static std::optional<PushRule> from_json(const json& j, PushRuleKind kind);
};

struct PushActions {
    bool notify = false;
    bool highlight = false;
    std::optional<std::string> sound;
    std::string rule_id;  // the rule that decided; empty when none matched

    // Legacy "dont_notify" and "coalesce" mean nothing; unknown actions are ignored.
    static PushActions from_json(const json& actions);
};

struct PushContext {
    UserId user_id;
    std::string own_display_name_in_room;
    std::uint64_t joined_member_count = 0;
    std::int64_t sender_power_level = 0;
    // The "notifications" object of the room's power levels; a missing key requires 50.
    std::map<std::string, std::int64_t, std::less<>> notification_power_levels;
};

class PushRuleSet {
public:
    PushRuleSet() = default;

    // The server-default rules, with the user's id and localpart filled in.
    static PushRuleSet defaults(const UserId& user);
    // The content of "m.push_rules" (its "global" object) merged over the defaults: user rules
    // first in each kind, server-default rules taking the account's enabled/actions/conditions.
    static PushRuleSet from_account_data(const json& content, const UserId& user);

    // Back to the account-data form {"global": {...}}.
    json to_json() const;

    // Read only: changes go through put_rule and delete_rule.
    const std::vector<PushRule>& rules(PushRuleKind kind) const;
    const PushRule* find(PushRuleKind kind, std::string_view rule_id) const;

    // What the server does on PUT /pushrules/global/{kind}/{ruleId} (a new user rule goes first in
    // its kind, an existing one is replaced in place) and on DELETE.
    void put_rule(PushRuleKind kind, PushRule rule);
    bool delete_rule(PushRuleKind kind, std::string_view rule_id);

    PushActions evaluate(const json& event, const PushContext& ctx) const;

private:
    using Kinds = std::array<std::vector<PushRule>, 5>;
    struct Rules;
    static std::size_t index(PushRuleKind k) { return static_cast<std::size_t>(k); }
    void assign(Kinds kinds);

    // The rules, and the enabled ones in evaluation order with their patterns folded, paths split
    // and actions read once, so an event is checked without reparsing them. Never changed in
    // place: copies of the set (one per sync) share it.
    std::shared_ptr<const Rules> rules_;
};

inline PushActions evaluate(const PushRuleSet& rules, const json& event, const PushContext& ctx) {
    return rules.evaluate(event, ctx);
}

// Building blocks of the evaluator, exposed for the room list's keyword matching and for tests.
// Case-insensitive glob ('*' any run, '?' one character) over the whole value.
bool glob_match(std::string_view pattern, std::string_view value);
// The same, but the pattern may match any part of `body` that starts and ends at a word boundary.
// With `literal`, '*' and '?' in the pattern stand for themselves.
bool body_match(std::string_view pattern, std::string_view body, bool literal = false);

}  // namespace mx
