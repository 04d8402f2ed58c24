/*
 * Builds the complete push rule set of one user as JSON. The built-in rules are made afresh for
 * each call, the user's stored settings are laid over them, and the user's own rules are merged in
 * between or ahead of them. evaluate_push walks the result in array order and stops at the first
 * rule that matches, so the order of the push_back calls decides what a user is notified about.
 * is_server_rule asks the same builders for their ids, so an override or underride rule added
 * there is recognised without a second list.
 */
#include "push_rules.h"

namespace hs {

namespace {

json match(const std::string& key, const std::string& pattern) {
  return {{"kind", "event_match"}, {"key", key}, {"pattern", pattern}};
}

// An empty condition list matches every event, because evaluate_push only rejects a rule when one
// of its conditions fails.
json rule(const std::string& id, json conditions, json actions, bool enabled = true) {
  return {{"rule_id", id},
          {"default", true},
          {"enabled", enabled},
          {"conditions", std::move(conditions)},
          {"actions", std::move(actions)}};
}

json sound(const std::string& value) { return {{"set_tweak", "sound"}, {"value", value}}; }
// A highlight tweak without a value is read as true by actions_of, so only the false case has to
// spell its value out.
json highlight(bool on) {
  return on ? json{{"set_tweak", "highlight"}} : json{{"set_tweak", "highlight"}, {"value", false}};
}

json server_override(const std::string& user_id) {
  json a = json::array();
  // No conditions and no actions: once the user enables this rule, it matches every event first
  // and silences them all.
  a.push_back(rule(".m.rule.master", json::array(), json::array(), false));
  // Empty actions still count as a match. Evaluation ends here without a notification, which is
  // how the suppressing rules keep later ones from firing.
  a.push_back(rule(".m.rule.suppress_notices", {match("content.msgtype", "m.notice")}, json::array()));
  // Must stand before .m.rule.member_event, which matches all m.room.member events and would
  // silence the invite.
  a.push_back(rule(".m.rule.invite_for_me",
                   {match("type", "m.room.member"), match("content.membership", "invite"), match("state_key", user_id)},
                   {"notify", sound("default"), highlight(false)}));
  a.push_back(rule(".m.rule.member_event", {match("type", "m.room.member")}, json::array()));
  // The doubled backslash leaves one in the key, so at_path keeps "m.mentions" as a single name
  // and looks up content, then m.mentions, then user_ids.
  a.push_back(
      rule(".m.rule.is_user_mention",
           {{{"kind", "event_property_contains"}, {"key", "content.m\\.mentions.user_ids"}, {"value", user_id}}},
           {"notify", sound("default"), highlight(true)}));
  a.push_back(rule(".m.rule.contains_display_name", {{{"kind", "contains_display_name"}}},
                   {"notify", sound("default"), highlight(true)}));
  // Both conditions must hold: the flag alone does nothing unless the sender's level reaches the
  // room's "notifications" entry for "room", or 50 where none is set.
  a.push_back(rule(".m.rule.is_room_mention",
                   {{{"kind", "event_property_is"}, {"key", "content.m\\.mentions.room"}, {"value", true}},
                    {{"kind", "sender_notification_permission"}, {"key", "room"}}},
                   {"notify", highlight(true)}));
  a.push_back(rule(".m.rule.roomnotif",
                   {match("content.body", "@room"), {{"kind", "sender_notification_permission"}, {"key", "room"}}},
                   {"notify", highlight(true)}));
  a.push_back(rule(".m.rule.tombstone", {match("type", "m.room.tombstone"), match("state_key", "")},
                   {"notify", highlight(true)}));
  a.push_back(rule(".m.rule.reaction", {match("type", "m.reaction")}, json::array()));
  a.push_back(
      rule(".m.rule.room.server_acl", {match("type", "m.room.server_acl"), match("state_key", "")}, json::array()));
  // Being last, it silences only edits that no earlier rule took; an edit that mentions the user
  // still notifies through .m.rule.is_user_mention.
  a.push_back(
      rule(".m.rule.suppress_edits",
           {{{"kind", "event_property_is"}, {"key", "content.m\\.relates_to.rel_type"}, {"value", "m.replace"}}},
           json::array()));
  return a;
}

json server_underride() {
  // A bare "2" is compared for equality with the number of joined members. Rules using it go
  // before the general message and encrypted rules, which would otherwise match first and notify
  // without a sound.
  json two = {{"kind", "room_member_count"}, {"is", "2"}};
  json a = json::array();
  a.push_back(rule(".m.rule.call", {match("type", "m.call.invite")}, {"notify", sound("ring"), highlight(false)}));
  a.push_back(rule(".m.rule.encrypted_room_one_to_one", {two, match("type", "m.room.encrypted")},
                   {"notify", sound("default"), highlight(false)}));
  a.push_back(rule(".m.rule.room_one_to_one", {two, match("type", "m.room.message")},
                   {"notify", sound("default"), highlight(false)}));
  a.push_back(rule(".m.rule.message", {match("type", "m.room.message")}, {"notify", highlight(false)}));
  a.push_back(rule(".m.rule.encrypted", {match("type", "m.room.encrypted")}, {"notify", highlight(false)}));
  return a;
}

json user_rules(const User& user, const std::string& kind) {
  auto it = user.push_rules.find(kind);
  return it == user.push_rules.end() ? json::array() : json(it->second);
}

// The user's own enabled/actions settings for server rules.
void apply_settings(const User& user, json& rules) {
  // Each stored key replaces the field of the same name and leaves the rest: {"enabled": true}
  // stored for .m.rule.master switches it on and keeps its empty actions.
  for (auto& r : rules) {
    auto it = user.server_rule_settings.find(r["rule_id"].get<std::string>());
    if (it == user.server_rule_settings.end()) continue;
    for (const auto& [k, v] : it->second.items()) r[k] = v;
  }
}

}  // namespace

json push_rules_content(const User& user) {
  json global = json::object();
  json override_rules = json::array();
  json defaults = server_override(user.id);
  apply_settings(user, defaults);
  // Relies on server_override adding the master rule at index 0; the loop over the other defaults
  // starts at 1 for the same reason.
  override_rules.push_back(defaults[0]);  // master stays first
  for (const auto& r : user_rules(user, "override")) override_rules.push_back(r);
  for (size_t i = 1; i < defaults.size(); ++i) override_rules.push_back(defaults[i]);
  global["override"] = override_rules;
  // Deprecated, but real servers still serve it, and clients see its effect on unread counts.
  json content = user_rules(user, "content");
  json name_rule = {{"rule_id", ".m.rule.contains_user_name"},
                    {"default", true},
                    {"enabled", true},
                    {"pattern", user.localpart},
                    {"actions", {"notify", sound("default"), highlight(true)}}};
  json content_defaults = json::array({name_rule});
  apply_settings(user, content_defaults);
  // The user's own keyword rules are already in the array, so they win over the name rule when
  // both match.
  for (const auto& r : content_defaults) content.push_back(r);
  global["content"] = content;
  global["room"] = user_rules(user, "room");
  global["sender"] = user_rules(user, "sender");
  json underride = user_rules(user, "underride");
  json server_under = server_underride();
  apply_settings(user, server_under);
  for (const auto& r : server_under) underride.push_back(r);
  global["underride"] = underride;
  return {{"global", global}};
}

// The empty user id is enough here, since it only ends up inside conditions and never in a
// rule_id. The room and sender kinds have no server rules and give false.
bool is_server_rule(const std::string& kind, const std::string& rule_id) {
  if (kind == "content") return rule_id == ".m.rule.contains_user_name";
  json rules = kind == "override" ? server_override("") : kind == "underride" ? server_underride() : json::array();
  for (const auto& r : rules)
    if (r["rule_id"] == rule_id) return true;
  return false;
}

}  // namespace hs
