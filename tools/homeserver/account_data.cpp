// Account data (global and per room), room tags, push rules and stored filters.
#include "push_rules.h"
#include "server.h"

namespace hs {

namespace {

// The kinds under which a user may create a rule; the PUT handler answers 400 for others.
const std::set<std::string> kRuleKinds = {"override", "content", "room", "sender", "underride"};

// Callers go straight on to the user's data after this, so it relies on fail not returning.
void own_user_only(const Ctx& c) {
  if (c.p("userId") != c.user_id) fail(403, "M_FORBIDDEN", "Cannot access another user's data.");
}

std::map<std::string, AccountData>& room_data(Ctx& c) {
  own_user_only(c);
  // Real servers keep room account data for any well-formed room id, known or not.
  if (!c.p("roomId").starts_with('!')) fail(400, "M_INVALID_PARAM", "Invalid room id.");
  // The index makes an empty map on first use, so a room without data is no error here: the caller
  // decides between a 404 and an empty answer.
  return c.me().room_account_data[c.p("roomId")];
}

// Searches the user's own rules only, so callers sort out server rules first. The result refers to
// the stored rule, which lets the caller edit it in place.
json& find_user_rule(User& u, const std::string& kind, const std::string& rule_id) {
  for (auto& r : u.push_rules[kind])
    if (r["rule_id"] == rule_id) return r;
  fail(404, "M_NOT_FOUND", "Unknown push rule.");
}

}  // namespace

void register_account_data(Server& s) {
  s.route("GET", "/_matrix/client/v3/user/{userId}/account_data/{type}", true, [](Ctx& c) {
    own_user_only(c);
    auto& data = c.me().account_data;
    auto it = data.find(c.p("type"));
    if (it == data.end()) fail(404, "M_NOT_FOUND", "Account data not found.");
    return Reply{200, it->second.content};
  });
  s.route("PUT", "/_matrix/client/v3/user/{userId}/account_data/{type}", true, [](Ctx& c) {
    json body = c.body();
    own_user_only(c);
    // Rules are kept in push_rules and server_rule_settings, which the handlers below edit. This
    // handler replaces an account_data entry and would leave both untouched.
    if (c.p("type") == "m.push_rules") fail(400, "M_BAD_JSON", "Push rules are changed through /pushrules.");
    // The new content replaces the old one whole, without merging, and gets a fresh bump() value,
    // as do the room and tag writes below.
    c.me().account_data[c.p("type")] = AccountData{body, c.m.bump()};
    return Reply{};
  });
  s.route("GET", "/_matrix/client/v3/user/{userId}/rooms/{roomId}/account_data/{type}", true, [](Ctx& c) {
    auto& data = room_data(c);
    auto it = data.find(c.p("type"));
    if (it == data.end()) fail(404, "M_NOT_FOUND", "Account data not found.");
    return Reply{200, it->second.content};
  });
  s.route("PUT", "/_matrix/client/v3/user/{userId}/rooms/{roomId}/account_data/{type}", true, [](Ctx& c) {
    json body = c.body();
    room_data(c)[c.p("type")] = AccountData{body, c.m.bump()};
    return Reply{};
  });

  // Tags live in the room's m.tag account data.
  s.route("GET", "/_matrix/client/v3/user/{userId}/rooms/{roomId}/tags", true, [](Ctx& c) {
    auto& data = room_data(c);
    auto it = data.find("m.tag");
    // Two cases give an empty object: no m.tag entry at all, and an entry without "tags", which
    // the general PUT above can store.
    json tags = it == data.end() ? json::object() : it->second.content.value("tags", json::object());
    return Reply{200, {{"tags", tags}}};
  });
  s.route("PUT", "/_matrix/client/v3/user/{userId}/rooms/{roomId}/tags/{tag}", true, [](Ctx& c) {
    json body = c.body();
    auto& data = room_data(c);
    // Works on a copy of the whole content and stores it back, so other tags and other keys in
    // m.tag survive.
    json content = data.contains("m.tag") ? data["m.tag"].content : json{{"tags", json::object()}};
    content["tags"][c.p("tag")] = body;
    data["m.tag"] = AccountData{content, c.m.bump()};
    return Reply{};
  });
  s.route("DELETE", "/_matrix/client/v3/user/{userId}/rooms/{roomId}/tags/{tag}", true, [](Ctx& c) {
    auto& data = room_data(c);
    json content = data.contains("m.tag") ? data["m.tag"].content : json{{"tags", json::object()}};
    // Erasing a tag the object does not hold is no error; the entry is still stored again with a
    // new bump() value.
    content["tags"].erase(c.p("tag"));
    data["m.tag"] = AccountData{content, c.m.bump()};
    return Reply{};
  });

  // Push rules.
  auto all_rules = [](Ctx& c) { return Reply{200, push_rules_content(c.me())}; };
  // Registered with and without the closing slash, so both spellings reach the same handler.
  s.route("GET", "/_matrix/client/v3/pushrules/", true, all_rules);
  s.route("GET", "/_matrix/client/v3/pushrules", true, all_rules);
  s.route("GET", "/_matrix/client/v3/pushrules/global/", true, [](Ctx& c) {
    return Reply{200, push_rules_content(c.me())["global"]};
  });
  s.route("GET", "/_matrix/client/v3/pushrules/global/{kind}/{ruleId}", true, [](Ctx& c) {
    // value() returns a copy, which the loop keeps alive after the temporary rule content is gone.
    // An unknown kind gives an empty array and so ends in the 404.
    for (const auto& r : push_rules_content(c.me())["global"].value(c.p("kind"), json::array()))
      if (r["rule_id"] == c.p("ruleId")) return Reply{200, r};
    fail(404, "M_NOT_FOUND", "Unknown push rule.");
  });
  s.route("PUT", "/_matrix/client/v3/pushrules/global/{kind}/{ruleId}", true, [](Ctx& c) {
    json body = c.body();
    const std::string& kind = c.p("kind");
    const std::string& id = c.p("ruleId");
    if (!kRuleKinds.contains(kind)) fail(400, "M_INVALID_PARAM", "Unknown rule kind.");
    if (!id.empty() && id[0] == '.') fail(400, "M_INVALID_PARAM", "Rule ids starting with a dot are reserved.");
    if (!body.contains("actions") || !body["actions"].is_array()) fail(400, "M_MISSING_PARAM", "Missing actions.");
    if (kind == "content" && !body.contains("pattern")) fail(400, "M_MISSING_PARAM", "Missing pattern.");
    // Built from chosen fields, so anything else in the body is dropped. A rule the user had
    // disabled comes back enabled when it is PUT again.
    json rule = {{"rule_id", id}, {"default", false}, {"enabled", true}, {"actions", body["actions"]}};
    if (kind == "override" || kind == "underride") rule["conditions"] = body.value("conditions", json::array());
    if (kind == "content") rule["pattern"] = body["pattern"];
    User& u = c.me();
    auto& rules = u.push_rules[kind];
    // Dropping the old rule first keeps ids unique within a kind, and the new one goes to the
    // front: with [a, b] stored, a PUT of b gives [b, a] and then a PUT of c gives [c, b, a].
    std::erase_if(rules, [&](const json& r) { return r["rule_id"] == id; });
    rules.insert(rules.begin(), rule);
    c.m.set_push_rules_account_data(u);
    return Reply{};
  });
  s.route("DELETE", "/_matrix/client/v3/pushrules/global/{kind}/{ruleId}", true, [](Ctx& c) {
    const std::string& kind = c.p("kind");
    const std::string& id = c.p("ruleId");
    if (is_server_rule(kind, id)) fail(400, "M_INVALID_PARAM", "Server rules cannot be deleted.");
    User& u = c.me();
    // Called only for its 404 when the rule does not exist; erase_if alone would pass over that
    // silently.
    find_user_rule(u, kind, id);
    std::erase_if(u.push_rules[kind], [&](const json& r) { return r["rule_id"] == id; });
    c.m.set_push_rules_account_data(u);
    return Reply{};
  });
  // The handlers run long after this loop, so they capture attr by value.
  for (const std::string attr : {"enabled", "actions"}) {
    s.route("GET", "/_matrix/client/v3/pushrules/global/{kind}/{ruleId}/" + attr, true, [attr](Ctx& c) {
      for (const auto& r : push_rules_content(c.me())["global"].value(c.p("kind"), json::array()))
        if (r["rule_id"] == c.p("ruleId")) return Reply{200, {{attr, r.value(attr, json())}}};
      fail(404, "M_NOT_FOUND", "Unknown push rule.");
    });
    s.route("PUT", "/_matrix/client/v3/pushrules/global/{kind}/{ruleId}/" + attr, true, [attr](Ctx& c) {
      json body = c.body();
      if (!body.contains(attr)) fail(400, "M_MISSING_PARAM", "Missing " + attr + ".");
      User& u = c.me();
      // A server rule is not in the user's own list, so its change is kept apart, under the rule
      // id. For a user rule the stored entry itself is changed.
      if (is_server_rule(c.p("kind"), c.p("ruleId"))) u.server_rule_settings[c.p("ruleId")][attr] = body[attr];
      else find_user_rule(u, c.p("kind"), c.p("ruleId"))[attr] = body[attr];
      c.m.set_push_rules_account_data(u);
      return Reply{};
    });
  }

  // Filters.
  s.route("POST", "/_matrix/client/v3/user/{userId}/filter", true, [](Ctx& c) {
    json body = c.body();
    own_user_only(c);
    User& u = c.me();
    u.filters.push_back(body);
    // The id is the filter's position: the third one stored gets "2". Removing or reordering
    // entries would make ids already handed out name other filters.
    return Reply{200, {{"filter_id", std::to_string(u.filters.size() - 1)}}};
  });
  s.route("GET", "/_matrix/client/v3/user/{userId}/filter/{filterId}", true, [](Ctx& c) {
    own_user_only(c);
    User& u = c.me();
    size_t idx = 0;
    // stoul throws both for text that is no number and for one too large; either way the answer is
    // the same 404 as for an unknown id.
    try {
      idx = std::stoul(c.p("filterId"));
    } catch (...) {
      fail(404, "M_NOT_FOUND", "Filter not found.");
    }
    // Also catches "-1", which stoul accepts and wraps to a huge value.
    if (idx >= u.filters.size()) fail(404, "M_NOT_FOUND", "Filter not found.");
    return Reply{200, u.filters[idx]};
  });
}

}  // namespace hs
