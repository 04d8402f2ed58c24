/*
 * Reads a room's notification mode out of a push rule set and turns a wanted mode into put and
 * delete edits. room_mode_edits only plans: it compares the wanted mode with the current one, then
 * builds edits from the rules found under the room id. apply_edits is the one step that changes a
 * rule set, playing the edits in the order given. Nothing is kept between calls.
 */
#include "matrix/core/notification_mode.h"

namespace mx {

namespace {

// An absent or non-string member gives nullopt, which equals no string, so a malformed condition
// yields false.
bool is_room_only_condition(const json& conditions, const RoomId& room) {
    if (!conditions.is_array() || conditions.size() != 1) return false;
    const json& c = conditions[0];
    return get_string(c, "kind") == "event_match" && get_string(c, "key") == "room_id" &&
           get_string(c, "pattern") == room.str();
}

}  // namespace

std::optional<RoomNotificationMode> user_defined_room_mode(const PushRuleSet& rules, const RoomId& room) {
    // Checked before the room rule, so a mute wins when both exist. An override that is disabled,
    // notifies or has other conditions falls through.
    if (const PushRule* o = rules.find(PushRuleKind::Override, room.str());
        o && !o->is_default && o->enabled && is_room_only_condition(o->conditions, room) &&
        !PushActions::from_json(o->actions).notify)
        return RoomNotificationMode::Mute;
    if (const PushRule* r = rules.find(PushRuleKind::Room, room.str()); r && !r->is_default && r->enabled)
        return PushActions::from_json(r->actions).notify ? RoomNotificationMode::AllMessages
                                                         : RoomNotificationMode::MentionsAndKeywordsOnly;
    return std::nullopt;
}

// Disabled rules are listed too, though user_defined_room_mode skips them, so a mode change also
// clears those of other kinds.
std::vector<RuleRef> user_defined_room_rules(const PushRuleSet& rules, const RoomId& room) {
    std::vector<RuleRef> out;
    for (auto kind : {PushRuleKind::Override, PushRuleKind::Room, PushRuleKind::Underride}) {
        const PushRule* r = rules.find(kind, room.str());
        if (r && !r->is_default) out.push_back({kind, r->rule_id});
    }
    return out;
}

PushRuleEdit insert_rule_edit(PushRuleKind kind, const RoomId& room, bool notify) {
    PushRuleEdit e;
    e.op = PushRuleEdit::Op::Put;
    e.kind = kind;
    e.rule_id = room.str();
    if (kind == PushRuleKind::Override || kind == PushRuleKind::Underride)
        e.body["conditions"] = json::array(
            {json{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", room.str()}}});
    e.body["actions"] = notify ? json::array({"notify"}) : json::array();
    return e;
}

PushRuleEdit delete_rule_edit(PushRuleKind kind, std::string rule_id) {
    PushRuleEdit e;
    e.op = PushRuleEdit::Op::Delete;
    e.kind = kind;
    e.rule_id = std::move(rule_id);
    e.body = json::object();
    return e;
}

std::vector<PushRuleEdit> room_mode_edits(const PushRuleSet& rules, const RoomId& room,
                                          std::optional<RoomNotificationMode> mode) {
    std::vector<PushRuleEdit> edits;
    const auto existing = user_defined_room_rules(rules, room);
    if (!mode) {
        for (const auto& r : existing) edits.push_back(delete_rule_edit(r.kind, r.rule_id));
        return edits;
    }
    if (user_defined_room_mode(rules, room) == mode) return edits;
    PushRuleKind kind = PushRuleKind::Room;
    bool notify = false;
    switch (*mode) {
        case RoomNotificationMode::AllMessages: notify = true; break;
        case RoomNotificationMode::MentionsAndKeywordsOnly: break;
        case RoomNotificationMode::Mute: kind = PushRuleKind::Override; break;
    }
    edits.push_back(insert_rule_edit(kind, room, notify));
    // The new rule shares kind and id with any existing rule of its kind, so deleting that one
    // would undo the put. Going from AllMessages to Mute gives put Override, then delete Room.
    for (const auto& r : existing)
        if (r.kind != kind) edits.push_back(delete_rule_edit(r.kind, r.rule_id));
    return edits;
}

void apply_edits(PushRuleSet& rules, const std::vector<PushRuleEdit>& edits) {
    for (const auto& e : edits) {
        if (e.op == PushRuleEdit::Op::Delete) {
            rules.delete_rule(e.kind, e.rule_id);
            continue;
        }
        // The body holds only actions and conditions, so the id and flags are filled in before
        // parsing.
        json j = e.body;
        j["rule_id"] = e.rule_id;
        j["default"] = false;
        j["enabled"] = true;
        if (auto rule = PushRule::from_json(j, e.kind)) rules.put_rule(e.kind, std::move(*rule));
    }
}

}  // namespace mx
