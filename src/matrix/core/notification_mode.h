#pragma once
// Per-room notification modes, stored as the account's push rules whose rule id is the room id:
//   AllMessages              room rule, actions ["notify"]
//   MentionsAndKeywordsOnly  room rule, actions []
//   Mute                     override rule matching room_id, actions []
//   none                     no such rule (the account default applies)
// Changing a mode writes the new rule first and then deletes the others, so a failure half way
// leaves the room with at least the new rule rather than none.
#include <optional>
#include <string>
#include <vector>

#include "matrix/core/ids.h"
#include "matrix/core/push_rules.h"

namespace mx {

enum class RoomNotificationMode { AllMessages, MentionsAndKeywordsOnly, Mute };

// One request to the push-rule API.
struct PushRuleEdit {
    enum class Op { Put, Delete };
    Op op = Op::Put;
    PushRuleKind kind = PushRuleKind::Room;
    std::string rule_id;
    json body = json::object();  // Put: the request body ({"actions": ..., "conditions": ...})

    friend bool operator==(const PushRuleEdit&, const PushRuleEdit&) = default;
};

struct RuleRef {
    PushRuleKind kind = PushRuleKind::Room;
    std::string rule_id;
    friend bool operator==(const RuleRef&, const RuleRef&) = default;
};

// The room's mode as its user-defined rules say; nullopt when none applies.
std::optional<RoomNotificationMode> user_defined_room_mode(const PushRuleSet& rules, const RoomId& room);

// The room's user-defined rules: every non-default rule whose id is the room id, in the
// override, room and underride kinds.
std::vector<RuleRef> user_defined_room_rules(const PushRuleSet& rules, const RoomId& room);

// A rule with the room id as rule id: a room rule, or for other kinds one whose only condition
// matches the room id. `notify` picks actions ["notify"] or [].
PushRuleEdit insert_rule_edit(PushRuleKind kind, const RoomId& room, bool notify);
PushRuleEdit delete_rule_edit(PushRuleKind kind, std::string rule_id);

// The requests that give the room `mode` (nullopt: the account default), in the order to send
// them. Nothing when the room already has that mode.
std::vector<PushRuleEdit> room_mode_edits(const PushRuleSet& rules, const RoomId& room,
                                          std::optional<RoomNotificationMode> mode);

// What the server's rule set becomes after the edits (used to reflect a confirmed change).
void apply_edits(PushRuleSet& rules, const std::vector<PushRuleEdit>& edits);

}  // namespace mx
