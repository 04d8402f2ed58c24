// Push-rule evaluation as a homeserver does it for unread counts and /notifications. Written
// for the server on its own (not shared with the client) so each can catch the other's faults.
#include "push_eval.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "push_rules.h"

namespace hs {

namespace {

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool word_char(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

// Glob matching ("*" any run, "?" one character) of `pat` against `text`, both lower case, in
// one pass over the text: the set of pattern positions reached so far is carried along, so a
// long body or a pattern of many stars costs the text's length times the pattern's. With `words`
// the pattern may match any run of the text that starts and ends at a word boundary; else the
// whole text.
bool glob_match(const std::string& text, const std::string& pat, bool words) {
  const size_t n = text.size(), m = pat.size();
  auto boundary = [&](size_t k) { return !(k > 0 && k < n && word_char(text[k - 1]) && word_char(text[k])); };
  std::vector<char> at(m + 1, 0), next(m + 1, 0);
  auto close = [&](std::vector<char>& v) {
    for (size_t p = 0; p < m; ++p)
      if (v[p] && pat[p] == '*') v[p + 1] = 1;
  };
  for (size_t k = 0;; ++k) {
    if (k == 0 || (words && boundary(k))) {
      at[0] = 1;
      close(at);
    }
    if (at[m] && (words ? boundary(k) : k == n)) return true;
    if (k == n) return false;
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t p = 0; p < m; ++p) {
      if (!at[p]) continue;
      if (pat[p] == '*') next[p] = 1;
      else if (pat[p] == '?' || pat[p] == text[k]) next[p + 1] = 1;
      else continue;
      any = true;
    }
    close(next);
    at.swap(next);
    if (!any && !words) return false;
  }
}

// The pattern matches a run of the text that starts and ends at word boundaries.
bool glob_words(const std::string& text, const std::string& pattern) {
  return glob_match(lower(text), lower(pattern), true);
}

bool glob(const std::string& text, const std::string& pattern) { return glob_match(text, pattern, false); }

const json* at_path(const json& j, const std::string& dotted) {
  const json* cur = &j;
  std::string part;
  for (size_t i = 0; i <= dotted.size(); ++i) {
    if (i < dotted.size() && dotted[i] == '\\' && i + 1 < dotted.size() &&
        (dotted[i + 1] == '.' || dotted[i + 1] == '\\')) {
      part += dotted[++i];
      continue;
    }
    if (i == dotted.size() || dotted[i] == '.') {
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(part);
      if (it == cur->end()) return nullptr;
      cur = &*it;
      part.clear();
      continue;
    }
    part += dotted[i];
  }
  return cur;
}

bool member_count_matches(const std::string& is, size_t count) {
  size_t i = 0;
  while (i < is.size() && (is[i] == '<' || is[i] == '>' || is[i] == '=')) ++i;
  std::string op = is.substr(0, i);
  long long n = 0;
  try {
    n = std::stoll(is.substr(i));
  } catch (...) {
    return false;
  }
  long long c = static_cast<long long>(count);
  if (op.empty() || op == "==") return c == n;
  if (op == "<") return c < n;
  if (op == ">") return c > n;
  if (op == "<=") return c <= n;
  if (op == ">=") return c >= n;
  return false;
}

int notification_level(const Room& room, const std::string& key) {
  if (const Event* pl = room.state_event("m.room.power_levels"))
    if (pl->j["content"].contains("notifications") && pl->j["content"]["notifications"].is_object()) {
      const json& n = pl->j["content"]["notifications"];
      if (n.contains(key) && n[key].is_number_integer()) return n[key].get<int>();
    }
  return 50;
}

struct Context {
  const Room& room;
  const User& user;
  const json& event;
  const json& room_id;  // stored events do not carry it; rules may match on it
  std::string display_name;

  const json* at(const std::string& dotted) const {
    if (dotted == "room_id") return &room_id;
    return at_path(event, dotted);
  }
};

bool condition_holds(const json& cond, const Context& ctx) {
  std::string kind = cond.value("kind", "");
  if (kind == "event_match") {
    const json* v = ctx.at(cond.value("key", ""));
    if (!v || !v->is_string()) return false;
    std::string pattern = cond.value("pattern", "");
    if (cond.value("key", "") == "content.body") return glob_words(v->get<std::string>(), pattern);
    return glob(lower(v->get<std::string>()), lower(pattern));
  }
  if (kind == "event_property_is") {
    const json* v = ctx.at(cond.value("key", ""));
    return v && cond.contains("value") && *v == cond["value"];
  }
  if (kind == "event_property_contains") {
    const json* v = ctx.at(cond.value("key", ""));
    if (!v || !v->is_array() || !cond.contains("value")) return false;
    for (const auto& x : *v)
      if (x == cond["value"]) return true;
    return false;
  }
  if (kind == "contains_display_name") {
    const json* body = ctx.at("content.body");
    return !ctx.display_name.empty() && body && body->is_string() &&
           glob_words(body->get<std::string>(), ctx.display_name);
  }
  if (kind == "room_member_count")
    return member_count_matches(cond.value("is", ""), ctx.room.members_with("join").size());
  if (kind == "sender_notification_permission")
    return ctx.room.user_level(ctx.event.value("sender", "")) >= notification_level(ctx.room, cond.value("key", ""));
  return false;
}

PushResult actions_of(const json& actions) {
  PushResult r;
  for (const auto& a : actions) {
    if (a == "notify") r.notify = true;
    if (a.is_object() && a.value("set_tweak", "") == "highlight") r.highlight = a.value("value", true);
  }
  if (!r.notify) r.highlight = false;
  return r;
}

}  // namespace

json push_rules_global(const User& user) { return std::move(push_rules_content(user)["global"]); }

PushResult evaluate_push(const Room& room, const Event& e, const User& user, const json& global) {
  const json& event = e.j;
  const json room_id = room.id;
  Context ctx{room, user, event, room_id, ""};
  if (const Event* me = room.state_event("m.room.member", user.id))
    ctx.display_name = me->j["content"].value("displayname", "");
  // An event that says whom it mentions (even nobody) is judged by that alone: the legacy
  // body-matching mention rules do not apply to it.
  const bool intentional = event.contains("content") && event["content"].is_object() &&
                           event["content"].contains("m.mentions");
  for (const char* kind : {"override", "content", "room", "sender", "underride"}) {
    auto rules = global.find(kind);
    if (rules == global.end() || !rules->is_array()) continue;
    for (const auto& rule : *rules) {
      if (!rule.value("enabled", true)) continue;
      std::string id = rule.value("rule_id", "");
      if (intentional &&
          (id == ".m.rule.contains_display_name" || id == ".m.rule.contains_user_name" || id == ".m.rule.roomnotif"))
        continue;
      bool match = true;
      if (std::string(kind) == "content") {
        const json* body = at_path(event, "content.body");
        match = body && body->is_string() && glob_words(body->get<std::string>(), rule.value("pattern", ""));
      } else if (std::string(kind) == "room") {
        match = id == room.id;
      } else if (std::string(kind) == "sender") {
        match = id == e.sender();
      } else {
        for (const auto& cond : rule.value("conditions", json::array()))
          if (!condition_holds(cond, ctx)) {
            match = false;
            break;
          }
      }
      if (match) return actions_of(rule.value("actions", json::array()));
    }
  }
  return {};
}

}  // namespace hs
