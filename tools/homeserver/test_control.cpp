// Test control under /_test/: injected failures and delays, token invalidation, flags, reset and dump.
#include "server.h"

namespace hs {

// Registers the /_test/ handlers through which a test steers the server and looks inside it. The
// POST handlers read a JSON body and change the model in c.m: failure and delay rules are appended
// to lists, while token state and flags are overwritten in place. Rules are checked before they
// are appended, so a refused request leaves those lists as they were. Reset goes through the
// server object instead, and dump only reads the model.
void register_test_control(Server& s) {
  s.route("POST", "/_test/fail", false, [](Ctx& c) {
    json body = c.body();
    FailRule f;
    f.method = body.value("method", "");
    f.path_prefix = body.value("path_prefix", "");
    f.count = body.value("count", 1);
    f.status = body.value("status", 500);
    f.errcode = body.value("errcode", "M_UNKNOWN");
    f.error = body.value("error", "Injected failure");
    // Set only when the key is present, so an absent value stays distinct from an explicit 0.
    if (body.contains("retry_after_ms")) f.retry_after_ms = body["retry_after_ms"].get<int64_t>();
    f.drop_connection = body.value("drop_connection", false);
    if (body.contains("cut_after_bytes"))
      f.cut_after_bytes = std::max<int64_t>(0, body["cut_after_bytes"].get<int64_t>());
    if (body.contains("extra") && body["extra"].is_object()) f.extra = body["extra"];
    if (f.path_prefix.empty()) fail(400, "M_MISSING_PARAM", "Missing path_prefix.");
    if (f.status < 100 || f.status > 599) fail(400, "M_INVALID_PARAM", "Invalid status.");
    c.m.fails.push_back(f);
    return Reply{};
  });
  s.route("POST", "/_test/delay", false, [](Ctx& c) {
    json body = c.body();
    // The initializers follow the member order of DelayRule. The int64_t{0} default also makes
    // value() read ms as 64-bit rather than int.
    DelayRule d{body.value("method", ""), body.value("path_prefix", ""), body.value("count", 1),
                body.value("ms", int64_t{0})};
    if (d.path_prefix.empty()) fail(400, "M_MISSING_PARAM", "Missing path_prefix.");
    // Out-of-range delays are adjusted, not refused: -5 becomes 0 and 90000 becomes 60000.
    d.ms = std::clamp<int64_t>(d.ms, 0, 60000);
    c.m.delays.push_back(d);
    return Reply{};
  });
  s.route("POST", "/_test/invalidate_token", false, [](Ctx& c) {
    json body = c.body();
    User* u = c.m.find_user(body.value("user_id", ""));
    // u is dereferenced right below, so this relies on fail() not returning.
    if (!u) fail(404, "M_NOT_FOUND", "Unknown user.");
    auto it = u->devices.find(body.value("device_id", ""));
    if (it == u->devices.end()) fail(404, "M_NOT_FOUND", "Unknown device.");
    TokenInfo& t = c.m.tokens[it->second.token];
    // The entry is flagged rather than erased, which leaves a place to keep soft_logout beside it.
    t.invalid = true;
    t.soft_logout = body.value("soft_logout", false);
    return Reply{};
  });
  s.route("POST", "/_test/flags", false, [](Ctx& c) {
    json body = c.body();
    if (body.contains("uia_always")) c.m.uia_always = body["uia_always"].get<bool>();
    if (body.contains("uia_flows")) c.m.uia_flows = body["uia_flows"].get<std::vector<std::vector<std::string>>>();
    // Only the exact string "closed" closes registration; "open", "Closed" or an empty string
    // opens it.
    if (body.contains("registration")) c.m.registration_open = body["registration"].get<std::string>() != "closed";
    return Reply{};
  });
  s.route("POST", "/_test/reset", false, [](Ctx& c) {
    // The lock is held on entry and released around reset(), then retaken so the handler returns
    // with it held. Other requests can take it in between.
    c.lock.unlock();
    c.srv.reset();
    c.lock.lock();
    return Reply{};
  });
  s.route("GET", "/_test/dump", false, [](Ctx& c) {
    json users = json::object();
    for (const auto& [id, u] : c.m.users) {
      json devices = json::object();
      for (const auto& [did, d] : u.devices)
        devices[did] = {{"display_name", d.display_name},
                        {"has_keys", !d.keys.is_null()},
                        {"one_time_keys", d.one_time_keys.size()},
                        {"fallback_unused", !d.fallback.is_null() && !d.fallback_used},
                        {"to_device_queued", d.inbox.size()}};
      // Starts as an array so that a user without account data dumps as [] rather than null. Only
      // the types are listed, not the contents.
      json types = json::array();
      for (const auto& [type, ad] : u.account_data) types.push_back(type);
      users[id] = {{"display_name", u.display_name},
                   {"avatar_url", u.avatar_url},
                   {"devices", devices},
                   {"account_data", types},
                   {"has_master_key", !u.master_key.is_null()}};
    }
    json rooms = json::object();
    for (const auto& [id, r] : c.m.rooms) {
      json events = json::array();
      // Events go out whole and in stored order, unlike devices and media, which are summarised by
      // flags, counts and sizes.
      for (const auto& e : r.events) events.push_back(e.j);
      rooms[id] = {{"version", r.version}, {"events", events}};
    }
    json media = json::array();
    for (const auto& [id, m] : c.m.media)
      media.push_back(
          {{"media_id", id}, {"content_type", m.content_type}, {"size", m.bytes.size()}, {"filename", m.filename}});
    return Reply{200,
                 {{"stream", c.m.stream},
                  {"to_device", c.m.to_device},
                  {"users", users},
                  {"rooms", rooms},
                  {"aliases", c.m.aliases},
                  {"media", media}}};
  });
}

}  // namespace hs
