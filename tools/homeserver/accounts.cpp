// Discovery, registration, login, logout, devices, interactive auth, profiles and the user directory.
#include "server.h"

#include <QString>
#include <QUrlQuery>

#include <algorithm>

namespace hs {

namespace {

// Counted from the session's creation; finishing a stage does not extend it. Expired sessions are
// swept at the start of require_uia, not by a timer.
constexpr auto kUiaLifetime = std::chrono::minutes(10);

// Upper case is refused, not folded: "alice" passes and "Alice" does not. Registration and the
// availability query share this test, so they agree on which names are valid.
bool valid_localpart(const std::string& s) {
  if (s.empty() || s.size() > 200) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '=' || c == '-' ||
           c == '/' || c == '+';
  });
}

json login_answer(Model& m, const User& u, const std::string& device_id, const std::string& token) {
  return {{"user_id", u.id}, {"access_token", token}, {"device_id", device_id}, {"home_server", m.server_name}};
}

// The user an identifier names: a full id or a localpart on this server.
std::string identified_user(Model& m, const json& body) {
  std::string user;
  if (body.contains("identifier") && body["identifier"].is_object()) {
    const json& id = body["identifier"];
    // An identifier without a type counts as m.id.user.
    if (id.value("type", "m.id.user") != "m.id.user")
      fail(400, "M_UNKNOWN", "Only m.id.user identifiers are supported.");
    user = id.value("user", "");
  } else {
    user = body.value("user", "");
  }
  // An empty result means that no user was named. It must be returned before the next line looks
  // at the first character.
  if (user.empty()) return "";
  return user[0] == '@' ? user : m.user_id(user);
}

// The session is tied to one user, and require_uia turns it down for anyone else. It starts with
// no stage completed.
std::string new_uia_session(Model& m, const std::string& user_id) {
  std::string session = random_alnum(24);
  m.uia[session] = UiaSession{user_id, Clock::now() + kUiaLifetime, {}};
  return session;
}

// The body of a 401 challenge: the session to continue, the flows to choose from, and the stages
// already done, so the client can tell what is left.
json uia_flows(const Model& m, const std::string& session, const std::set<std::string>& completed = {}) {
  json flows = json::array();
  for (const auto& stages : m.uia_flows) flows.push_back({{"stages", stages}});
  return {{"session", session}, {"flows", flows}, {"params", json::object()}, {"completed", completed}};
}

// Whether the stages done so far complete one of the offered flows.
bool uia_flow_done(const Model& m, const std::set<std::string>& completed) {
  // The order in which stages were done does not matter. With flows [[a, b], [c]], having done a
  // is not enough, while a and b, or c alone, are. An empty flow list can never be completed.
  return std::any_of(m.uia_flows.begin(), m.uia_flows.end(), [&](const std::vector<std::string>& flow) {
    return std::all_of(flow.begin(), flow.end(), [&](const std::string& stage) { return completed.contains(stage); });
  });
}

// The body goes in as it is, so callers must pass request values through html_escape first.
Reply html(const std::string& body) {
  Reply r;
  r.raw = "<!DOCTYPE html><html><body>" + body + "</body></html>";
  r.content_type = "text/html; charset=utf-8";
  return r;
}

// Covers text and double-quoted attributes, which is how the forms below use it: a"b becomes
// a&quot;b. Single quotes stay as they are, so the result does not belong in a single-quoted
// attribute. UTF-8 bytes pass through unchanged.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

json device_json(const Device& d) {
  return {{"device_id", d.id},
          {"display_name", d.display_name},
          {"last_seen_ip", "127.0.0.1"},
          {"last_seen_ts", d.last_seen_ts}};
}

// Sends a fresh join event carrying the user's current profile into every joined room.
void propagate_profile(Model& m, const User& u) {
  for (auto& [id, room] : m.rooms) {
    if (room.membership(u.id) != "join") continue;
    // Starts from the present member content so that its other keys survive. The pointer is used
    // untested, which counts on a joined user having a member event.
    json content = room.state_event("m.room.member", u.id)->j["content"];
    content["displayname"] = u.display_name;
    // An empty avatar removes the key, while an empty display name is sent as an empty string.
    if (u.avatar_url.empty()) content.erase("avatar_url");
    else content["avatar_url"] = u.avatar_url;
    m.send(room, u.id, "m.room.member", content, u.id);
  }
}

// An empty string means "not set" and is left out. Setting a field to "" therefore makes the
// single-field GET below answer 404.
json profile_json(const User& u) {
  json out = json::object();
  if (!u.display_name.empty()) out["displayname"] = u.display_name;
  if (!u.avatar_url.empty()) out["avatar_url"] = u.avatar_url;
  return out;
}

}  // namespace

// Returns only once the caller has completed a whole flow; the other paths leave through fail with
// a 401 that names a session to go on with. The client then repeats the same request with "auth"
// filled in, so callers must change nothing before this call.
void require_uia(Ctx& c, const json& body) {
  Model& m = c.m;
  for (auto it = m.uia.begin(); it != m.uia.end();)
    it = it->second.expires < Clock::now() ? m.uia.erase(it) : std::next(it);
  if (!body.contains("auth") || !body["auth"].is_object())
    fail(401, "", "", uia_flows(m, new_uia_session(m, c.user_id)));
  const json& auth = body["auth"];
  // Clients that know the flow may send the password stage straight away, without a session.
  std::string session = auth.value("session", "");
  // A session made here is found by the lookup just below, so a password sent straight away takes
  // the same path as a later step.
  if (session.empty()) session = new_uia_session(m, c.user_id);
  auto it = m.uia.find(session);
  // An unknown, swept or foreign session is not refused outright: the client gets a new one and
  // starts over.
  if (it == m.uia.end() || it->second.user_id != c.user_id)
    fail(401, "", "", uia_flows(m, new_uia_session(m, c.user_id)));
  // A reference into the stored session, so stages add up over several requests. The fallback
  // pages insert into the same set.
  std::set<std::string>& completed = it->second.completed;
  // After a fallback page the client sends only the session.
  if (auth.contains("type")) {
    const std::string type = auth.value("type", "");
    if (type == "m.login.password") {
      // The password stage names its user in the same form as a login. It must be the user making
      // the request; another account's correct password does not count.
      std::string who = identified_user(m, auth);
      User& u = c.me();
      if (who != u.id || !check_password(u.password, auth.value("password", ""))) {
        // The session and its completed stages are kept after a wrong password, so the client can
        // try again with the same session id.
        json again = uia_flows(m, session, completed);
        again["errcode"] = "M_FORBIDDEN";
        again["error"] = "Invalid username or password.";
        fail(401, "", "", again);
      }
      completed.insert(type);
    } else if (type == "m.login.dummy") {
      completed.insert(type);
    } else {
      json again = uia_flows(m, session, completed);
      again["errcode"] = "M_UNRECOGNIZED";
      again["error"] = "Unsupported authentication stage.";
      fail(401, "", "", again);
    }
  }
  // With the single flow [password, sso], a correct password alone still ends here, with that
  // stage listed as completed. Once the sso page has been confirmed, a request carrying just the
  // session gets through.
  if (!uia_flow_done(m, completed)) fail(401, "", "", uia_flows(m, session, completed));
  // A session is good for one action. It is erased last because completed refers into it.
  m.uia.erase(it);
}

// Handlers that use c.me(), c.user_id or c.device_id are registered with true as the third
// argument; a new one that needs the caller must do the same.
void register_accounts(Server& s) {
  s.route("GET", "/_matrix/client/versions", false, [](Ctx& c) {
    return Reply{200, {{"versions", c.srv.options().versions}, {"unstable_features", json::object()}}};
  });
  s.route("GET", "/.well-known/matrix/client", false, [](Ctx& c) {
    return Reply{200, {{"m.homeserver", {{"base_url", c.srv.base_url()}}}}};
  });
  s.route("GET", "/_matrix/client/v3/capabilities", false, [](Ctx&) {
    json versions = json::object();
    // Room versions are strings in the protocol, hence the keys "1" to "12". The default named
    // below has to be among them.
    for (int v = 1; v <= 12; ++v) versions[std::to_string(v)] = "stable";
    return Reply{200,
                 {{"capabilities",
                   {{"m.room_versions", {{"default", "10"}, {"available", versions}}},
                    {"m.set_displayname", {{"enabled", true}}},
                    {"m.set_avatar_url", {{"enabled", true}}},
                    {"m.change_password", {{"enabled", false}}},
                    {"m.3pid_changes", {{"enabled", false}}}}}}};
  });
  // The return type is spelled out because the body has no return statement; the lambda would
  // otherwise return void and not a Reply.
  s.route("GET", "/_matrix/client/v1/auth_metadata", false,
          [](Ctx&) -> Reply { fail(404, "M_UNRECOGNIZED", "OAuth is not supported."); });

  s.route("POST", "/_matrix/client/v3/register", false, [](Ctx& c) {
    Model& m = c.m;
    json body = c.body();
    if (c.q("kind").value_or("user") == "guest") fail(403, "M_FORBIDDEN", "Guest access is disabled.");
    if (!m.registration_open) fail(403, "M_FORBIDDEN", "Registration is disabled.");
    std::string localpart = body.contains("username") ? body["username"].get<std::string>() : random_letters(12, false);
    if (body.contains("username") && !valid_localpart(localpart))
      fail(400, "M_INVALID_USERNAME", "User ID can only contain characters a-z, 0-9, or '=_-./+'");
    // Generated names are lowered to fit the localpart rules. A name chosen by the client has
    // already been checked and is left alone.
    if (!body.contains("username")) std::transform(localpart.begin(), localpart.end(), localpart.begin(), ::tolower);
    if (m.users.contains(m.user_id(localpart))) fail(400, "M_USER_IN_USE", "User ID already taken.");
    const json auth = body.value("auth", json());
    // require_uia cannot serve here, since its sessions belong to an existing user. The name
    // checks come before this challenge, so a taken name is reported without a round of
    // authentication.
    if (!auth.is_object() || auth.value("type", "") != "m.login.dummy") {
      std::string session = random_alnum(24);
      fail(401, "", "",
           {{"session", session},
            {"flows", json::array({{{"stages", json::array({"m.login.dummy"})}}})},
            {"params", json::object()}});
    }
    if (!body.contains("password") || !body["password"].is_string()) fail(400, "M_MISSING_PARAM", "Missing password.");
    std::string id = m.create_user(localpart, body["password"].get<std::string>());
    User& u = *m.find_user(id);
    // The account exists by now, but no device or token is made for it.
    if (body.value("inhibit_login", false)) return Reply{200, {{"user_id", id}, {"home_server", m.server_name}}};
    std::string token = m.login_device(u, body.value("device_id", ""), body.value("initial_device_display_name", ""));
    // Read back through the token, because the request may not have named a device.
    std::string device_id = m.tokens[token].device_id;
    return Reply{200, login_answer(m, u, device_id, token)};
  });

  s.route("GET", "/_matrix/client/v3/register/available", false, [](Ctx& c) {
    std::string name = c.q("username").value_or("");
    if (!valid_localpart(name)) fail(400, "M_INVALID_USERNAME", "Invalid user name.");
    if (c.m.users.contains(c.m.user_id(name))) fail(400, "M_USER_IN_USE", "User ID already taken.");
    return Reply{200, {{"available", true}}};
  });

  s.route("GET", "/_matrix/client/v3/login", false, [](Ctx&) {
    return Reply{200, {{"flows", json::array({{{"type", "m.login.password"}}})}}};
  });

  s.route("POST", "/_matrix/client/v3/login", false, [](Ctx& c) {
    Model& m = c.m;
    json body = c.body();
    if (body.value("type", "") != "m.login.password") fail(400, "M_UNKNOWN", "Unknown login type.");
    std::string id = identified_user(m, body);
    User* u = m.find_user(id);
    // The null test must come first. An unknown user and a wrong password get the same answer, so
    // it does not tell which of them was wrong.
    if (!u || !body.contains("password") || !body["password"].is_string() ||
        !check_password(u->password, body["password"].get<std::string>()))
      fail(403, "M_FORBIDDEN", "Invalid username or password.");
    std::string token = m.login_device(*u, body.value("device_id", ""), body.value("initial_device_display_name", ""));
    return Reply{200, login_answer(m, *u, m.tokens[token].device_id, token)};
  });

  s.route("POST", "/_matrix/client/v3/logout", true, [](Ctx& c) {
    c.m.delete_device(c.me(), c.device_id);
    return Reply{};
  });
  s.route("POST", "/_matrix/client/v3/logout/all", true, [](Ctx& c) {
    User& u = c.me();
    // The ids are collected first because deleting devices while iterating over them would
    // invalidate the loop.
    std::vector<std::string> ids;
    for (const auto& [id, d] : u.devices) ids.push_back(id);
    for (const auto& id : ids) c.m.delete_device(u, id);
    return Reply{};
  });
  s.route("GET", "/_matrix/client/v3/account/whoami", true, [](Ctx& c) {
    return Reply{200, {{"user_id", c.user_id}, {"device_id", c.device_id}, {"is_guest", false}}};
  });

  // Devices.
  s.route("GET", "/_matrix/client/v3/devices", true, [](Ctx& c) {
    json list = json::array();
    for (const auto& [id, d] : c.me().devices) list.push_back(device_json(d));
    return Reply{200, {{"devices", list}}};
  });
  s.route("GET", "/_matrix/client/v3/devices/{deviceId}", true, [](Ctx& c) {
    auto& devices = c.me().devices;
    auto it = devices.find(c.p("deviceId"));
    if (it == devices.end()) fail(404, "M_NOT_FOUND", "Device not found.");
    return Reply{200, device_json(it->second)};
  });
  s.route("PUT", "/_matrix/client/v3/devices/{deviceId}", true, [](Ctx& c) {
    json body = c.body();
    auto& devices = c.me().devices;
    auto it = devices.find(c.p("deviceId"));
    if (it == devices.end()) fail(404, "M_NOT_FOUND", "Device not found.");
    // A body without a name is accepted and changes nothing. A rename is also marked as a key
    // change for the user.
    if (body.contains("display_name")) {
      it->second.display_name = body["display_name"].get<std::string>();
      c.m.mark_key_change(c.user_id);
    }
    return Reply{};
  });
  s.route("DELETE", "/_matrix/client/v3/devices/{deviceId}", true, [](Ctx& c) {
    json body = c.body();
    // Checked before authentication, so an unknown device gets its 404 without opening a session.
    if (!c.me().devices.contains(c.p("deviceId"))) fail(404, "M_NOT_FOUND", "Device not found.");
    require_uia(c, body);
    c.m.delete_device(c.me(), c.p("deviceId"));
    return Reply{};
  });
  s.route("POST", "/_matrix/client/v3/delete_devices", true, [](Ctx& c) {
    json body = c.body();
    if (!body.contains("devices") || !body["devices"].is_array()) fail(400, "M_MISSING_PARAM", "Missing devices.");
    // One authentication covers the whole list, and nothing is deleted until it has succeeded.
    require_uia(c, body);
    for (const auto& d : body["devices"]) c.m.delete_device(c.me(), d.get<std::string>());
    return Reply{};
  });

  // The browser fallbacks: the password stage's form, and a single-sign-on page that completes its
  // stage when its button is pressed (the identity provider itself is not modelled).
  const std::string fallback = "/_matrix/client/v3/auth/m.login.password/fallback/web";
  s.route("GET", fallback, false, [](Ctx& c) {
    std::string session = c.q("session").value_or("");
    // The page is opened without a login, so the session is the only link to a user.
    if (!c.m.uia.contains(session)) fail(400, "M_UNKNOWN", "Unknown session.");
    return html("<form method=\"post\"><input type=\"hidden\" name=\"session\" value=\"" + html_escape(session) +
                "\"><input type=\"password\" name=\"password\"><input type=\"submit\"></form>");
  });
  s.route("POST", fallback, false, [](Ctx& c) {
    // Forms encode spaces as '+', which QUrlQuery leaves alone.
    std::string body = c.raw_body();
    // Must happen before decoding, so that a real plus, sent as %2B, survives: "a%2Bb+c" becomes
    // "a%2Bb c" and then "a+b c".
    std::replace(body.begin(), body.end(), '+', ' ');
    QUrlQuery form(QString::fromStdString(body));
    std::string session = form.queryItemValue("session", QUrl::FullyDecoded).toStdString();
    std::string password = form.queryItemValue("password", QUrl::FullyDecoded).toStdString();
    auto it = c.m.uia.find(session);
    if (it == c.m.uia.end()) fail(400, "M_UNKNOWN", "Unknown session.");
    User* u = c.m.find_user(it->second.user_id);
    // The session stays as it was, so the form can be sent again.
    if (!u || !check_password(u->password, password)) return html("<p>Invalid password.</p>");
    // This only records the stage. The client still has to repeat its own request with the
    // session, and require_uia then finds the stage done.
    it->second.completed.insert("m.login.password");
    // onAuthDone is called only if the application showing the page has defined it; otherwise the
    // user just sees the text.
    return html("<script>if (window.onAuthDone) window.onAuthDone();</script><p>Done.</p>");
  });
  const std::string sso = "/_matrix/client/v3/auth/m.login.sso/fallback/web";
  s.route("GET", sso, false, [](Ctx& c) {
    std::string session = c.q("session").value_or("");
    if (!c.m.uia.contains(session)) fail(400, "M_UNKNOWN", "Unknown session.");
    return html("<form method=\"post\"><input type=\"hidden\" name=\"session\" value=\"" + html_escape(session) +
                "\"><input type=\"submit\" value=\"Confirm\"></form>");
  });
  s.route("POST", sso, false, [](Ctx& c) {
    QUrlQuery form(QString::fromStdString(c.raw_body()));
    std::string session = form.queryItemValue("session", QUrl::FullyDecoded).toStdString();
    auto it = c.m.uia.find(session);
    if (it == c.m.uia.end()) fail(400, "M_UNKNOWN", "Unknown session.");
    // Pressing the button is all this stage asks for; no credentials are read.
    it->second.completed.insert("m.login.sso");
    return html("<script>if (window.onAuthDone) window.onAuthDone();</script><p>Done.</p>");
  });

  // Profiles.
  s.route("GET", "/_matrix/client/v3/profile/{userId}", false, [](Ctx& c) {
    User* u = c.m.find_user(c.p("userId"));
    if (!u) fail(404, "M_NOT_FOUND", "Profile not found.");
    return Reply{200, profile_json(*u)};
  });
  // Both fields share these handlers, which capture the name by value because they run after the
  // loop has ended.
  for (const std::string field : {"displayname", "avatar_url"}) {
    s.route("GET", "/_matrix/client/v3/profile/{userId}/" + field, false, [field](Ctx& c) {
      User* u = c.m.find_user(c.p("userId"));
      if (!u) fail(404, "M_NOT_FOUND", "Profile not found.");
      json p = profile_json(*u);
      if (!p.contains(field)) fail(404, "M_NOT_FOUND", "Profile field not set.");
      return Reply{200, {{field, p[field]}}};
    });
    s.route("PUT", "/_matrix/client/v3/profile/{userId}/" + field, true, [field](Ctx& c) {
      json body = c.body();
      if (c.p("userId") != c.user_id) fail(403, "M_FORBIDDEN", "Cannot change another user's profile.");
      if (!body.contains(field) || !body[field].is_string()) fail(400, "M_MISSING_PARAM", "Missing " + field + ".");
      User& u = c.me();
      (field == "displayname" ? u.display_name : u.avatar_url) = body[field].get<std::string>();
      // Comes after the assignment, since the join events are built from the stored profile.
      propagate_profile(c.m, u);
      return Reply{};
    });
  }

  s.route("POST", "/_matrix/client/v3/user_directory/search", true, [](Ctx& c) {
    json body = c.body();
    // Display names are often Cyrillic: fold case with Qt, not byte by byte.
    auto lower = [](const std::string& s) { return QString::fromStdString(s).toCaseFolded().toStdString(); };
    std::string term = lower(body.value("search_term", ""));
    size_t limit = body.value("limit", 10);
    json results = json::array();
    bool limited = false;
    for (const auto& [id, u] : c.m.users) {
      // A substring match on either the id or the display name is enough. An empty term is found
      // in any text and so matches all users.
      if (lower(id).find(term) == std::string::npos && lower(u.display_name).find(term) == std::string::npos) continue;
      // Tested only when another match turns up, so limited means that something was really left
      // out: with a limit of 2, two matches give false and a third gives true.
      if (results.size() >= limit) {
        limited = true;
        break;
      }
      json r = {{"user_id", id}};
      if (!u.display_name.empty()) r["display_name"] = u.display_name;
      if (!u.avatar_url.empty()) r["avatar_url"] = u.avatar_url;
      results.push_back(r);
    }
    return Reply{200, {{"results", results}, {"limited", limited}}};
  });
}

}  // namespace hs
