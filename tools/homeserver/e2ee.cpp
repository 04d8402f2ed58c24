// Key distribution for end-to-end encryption: device and one-time keys, cross-signing, signatures,
// and to-device messages. Key material is stored verbatim; signatures are the clients' business.
#include "server.h"
#include "sync.h"

namespace hs {

namespace {

// Adds the signatures of `signed_object` to `target`, one signer and key id at a time, and takes
// nothing else from it. Entries already in `target` stay unless the same signer and key id come
// again, when the new value replaces the old.
void merge_signatures(json& target, const json& signed_object) {
  if (!signed_object.contains("signatures") || !signed_object["signatures"].is_object()) return;
  // Indexing creates a null member when `target` has no signatures yet; the next line turns it
  // into an object.
  json& sigs = target["signatures"];
  if (!sigs.is_object()) sigs = json::object();
  for (const auto& [signer, by_key] : signed_object["signatures"].items()) {
    if (!by_key.is_object()) continue;
    for (const auto& [key_id, sig] : by_key.items()) sigs[signer][key_id] = sig;
  }
}

// Whether a cross-signing key object carries `public_key` among its keys.
bool has_public_key(const json& key, const std::string& public_key) {
  if (!key.is_object() || !key.contains("keys") || !key["keys"].is_object()) return false;
  // Compares the values and ignores the ids, because signature uploads name a cross-signing key by
  // its bare public key.
  for (const auto& [id, value] : key["keys"].items())
    if (value == public_key) return true;
  return false;
}

json device_keys_for(const Device& d) {
  // Works on a copy, so the display name appears in the reply but never in the stored keys.
  json k = d.keys;
  k["unsigned"]["device_display_name"] = d.display_name;
  return k;
}

}  // namespace

void register_e2ee(Server& s) {
  s.route("POST", "/_matrix/client/v3/keys/upload", true, [](Ctx& c) {
    json body = c.body();
    Device& dev = c.my_device();
    if (body.contains("device_keys") && !body["device_keys"].is_null()) {
      const json& keys = body["device_keys"];
      if (!keys.is_object() || keys.value("user_id", "") != c.user_id || keys.value("device_id", "") != c.device_id)
        fail(400, "M_INVALID_PARAM", "Device keys must be for the calling device.");
      // The first upload is stored whole. Later ones must carry the same "keys" member and can
      // then only add signatures. An upload that matches in both marks no key change.
      if (dev.keys.is_null()) {
        dev.keys = keys;
        c.m.mark_key_change(c.user_id);
      } else if (dev.keys["keys"] != keys.value("keys", json())) {
        fail(400, "M_INVALID_PARAM", "Device keys for this device differ from the ones already uploaded.");
      } else if (dev.keys.value("signatures", json()) != keys.value("signatures", json())) {
        merge_signatures(dev.keys, keys);
        c.m.mark_key_change(c.user_id);
      }
    }
    if (body.contains("one_time_keys") && body["one_time_keys"].is_object()) {
      for (const auto& [id, key] : body["one_time_keys"].items()) {
        // A key id sent again with the same content is ignored, so a repeated upload does no harm;
        // other content under that id is refused. New keys go to the end, and claims search from
        // the front, so the oldest key of an algorithm is handed out first.
        auto same = std::find_if(dev.one_time_keys.begin(), dev.one_time_keys.end(),
                                 [&](const auto& p) { return p.first == id; });
        if (same == dev.one_time_keys.end()) dev.one_time_keys.emplace_back(id, key);
        else if (same->second != key)
          fail(400, "M_INVALID_PARAM", "One-time key " + id + " already exists with different content.");
      }
    }
    if (body.contains("fallback_keys") && body["fallback_keys"].is_object() && !body["fallback_keys"].empty()) {
      // A device has a single fallback slot, so only the first entry of the object is read.
      auto it = body["fallback_keys"].items().begin();
      // The used mark is cleared only when the id or the content differs. Sending the current
      // fallback key again leaves it marked as used.
      if (dev.fallback_id != it.key() || dev.fallback != it.value()) {
        dev.fallback_id = it.key();
        dev.fallback = it.value();
        dev.fallback_used = false;
      }
    }
    // This algorithm is reported even at zero, so a client whose keys have run out still sees a
    // count for it.
    json counts = {{"signed_curve25519", 0}};
    for (const auto& [id, key] : dev.one_time_keys) {
      // The algorithm is the part before the colon: "signed_curve25519:AAAA" counts under
      // "signed_curve25519".
      std::string algorithm = id.substr(0, id.find(':'));
      counts[algorithm] = counts.value(algorithm, 0) + 1;
    }
    return Reply{200, {{"one_time_key_counts", counts}}};
  });

  s.route("POST", "/_matrix/client/v3/keys/query", true, [](Ctx& c) {
    json body = c.body();
    json device_keys = json::object(), masters = json::object(), selfs = json::object(), users = json::object();
    // The loop needs this named copy: items() only refers to its object and would not keep a
    // temporary alive.
    const json field_device_keys = body.value("device_keys", json::object());
    for (const auto& [user_id, wanted] : field_device_keys.items()) {
      User* u = c.m.find_user(user_id);
      // Unknown users are left out of the reply and are not listed under "failures" either.
      if (!u) continue;
      json devices = json::object();
      for (const auto& [id, d] : u->devices) {
        if (d.keys.is_null()) continue;
        // An empty list, or a value that is not a list, asks for all of the user's devices.
        bool asked = !wanted.is_array() || wanted.empty() ||
                     std::find(wanted.begin(), wanted.end(), json(id)) != wanted.end();
        if (asked) devices[id] = device_keys_for(d);
      }
      // Set even when no device matched, so a known user without keys gets an empty object while
      // an unknown one gets no entry.
      device_keys[user_id] = devices;
      if (!u->master_key.is_null()) masters[user_id] = u->master_key;
      if (!u->self_signing_key.is_null()) selfs[user_id] = u->self_signing_key;
      // The user-signing key is shown only to its owner; the other two go to whoever asks.
      if (user_id == c.user_id && !u->user_signing_key.is_null()) users[user_id] = u->user_signing_key;
    }
    return Reply{200,
                 {{"device_keys", device_keys},
                  {"master_keys", masters},
                  {"self_signing_keys", selfs},
                  {"user_signing_keys", users},
                  {"failures", json::object()}}};
  });

  s.route("POST", "/_matrix/client/v3/keys/claim", true, [](Ctx& c) {
    json body = c.body();
    json out = json::object();
    const json field_one_time_keys = body.value("one_time_keys", json::object());
    for (const auto& [user_id, devices] : field_one_time_keys.items()) {
      User* u = c.m.find_user(user_id);
      if (!u || !devices.is_object()) continue;
      for (const auto& [device_id, algorithm_json] : devices.items()) {
        auto dit = u->devices.find(device_id);
        if (dit == u->devices.end() || !algorithm_json.is_string()) continue;
        Device& d = dit->second;
        // With the colon included and the match tied to position 0, "curve25519" finds neither
        // "signed_curve25519:AAAA" nor an algorithm whose name merely starts the same way.
        std::string prefix = algorithm_json.get<std::string>() + ":";
        auto it = std::find_if(d.one_time_keys.begin(), d.one_time_keys.end(),
                               [&](const auto& p) { return p.first.rfind(prefix, 0) == 0; });
        if (it != d.one_time_keys.end()) {
          // The key is copied into the reply before the erase, which invalidates `it`. Erasing it
          // means that no second claim can get the same one-time key.
          out[user_id][device_id][it->first] = it->second;
          d.one_time_keys.erase(it);
        } else if (!d.fallback.is_null() && d.fallback_id.rfind(prefix, 0) == 0) {
          // The fallback key stays in place and can be claimed repeatedly; it is only marked as
          // used. A device with neither kind of key is missing from the reply.
          out[user_id][device_id][d.fallback_id] = d.fallback;
          d.fallback_used = true;
        }
      }
    }
    return Reply{200, {{"one_time_keys", out}, {"failures", json::object()}}};
  });

  s.route("GET", "/_matrix/client/v3/keys/changes", true, [](Ctx& c) {
    auto from = parse_sync_token(c.q("from").value_or(""));
    auto to = parse_sync_token(c.q("to").value_or(""));
    if (!from || !to) fail(400, "M_INVALID_PARAM", "from and to must be sync tokens.");
    // Only the stream part of the two tokens bounds the comparison.
    DeviceListDelta d = device_list_changes(c.m, c.user_id, from->stream, to->stream);
    return Reply{200, {{"changed", d.changed}, {"left", d.left}}};
  });

  s.route("POST", "/_matrix/client/v3/keys/device_signing/upload", true, [](Ctx& c) {
    json body = c.body();
    User& u = c.me();
    // Like real servers, any upload that changes a key (the first one included) needs the
    // password stage; sending back exactly the keys already stored does not.
    bool changes = false;
    // This pass only compares, so that the authentication check below runs before any slot is
    // written. Whole objects are compared, including signatures merged into the stored key since.
    for (auto [field, stored] :
         {std::pair{"master_key", &u.master_key}, std::pair{"self_signing_key", &u.self_signing_key},
          std::pair{"user_signing_key", &u.user_signing_key}})
      if (body.contains(field) && !body[field].is_null() && body[field] != *stored) changes = true;
    if (changes || c.m.uia_always) require_uia(c, body);
    bool changed = false;
    for (auto [field, slot] :
         {std::pair{"master_key", &u.master_key}, std::pair{"self_signing_key", &u.self_signing_key},
          std::pair{"user_signing_key", &u.user_signing_key}}) {
      if (!body.contains(field) || body[field].is_null()) continue;
      const json& key = body[field];
      if (!key.is_object() || key.value("user_id", "") != c.user_id)
        fail(400, "M_INVALID_PARAM", std::string(field) + " must belong to the calling user.");
      if (*slot != key) {
        *slot = key;
        changed = true;
      }
    }
    // One mark covers the request, however many of the three keys were replaced.
    if (changed) c.m.mark_key_change(c.user_id);
    return Reply{};
  });

  s.route("POST", "/_matrix/client/v3/keys/signatures/upload", true, [](Ctx& c) {
    json body = c.body();
    json failures = json::object();
    for (const auto& [user_id, objects] : body.items()) {
      User* u = c.m.find_user(user_id);
      if (!objects.is_object()) continue;
      bool touched = false;
      for (const auto& [key_id, signed_object] : objects.items()) {
        json* target = nullptr;
        if (u) {
          // `key_id` is tried as a device id first, and then as the public key of one of the
          // user's cross-signing keys. A device that has uploaded no keys cannot be a target.
          auto dit = u->devices.find(key_id);
          if (dit != u->devices.end() && !dit->second.keys.is_null()) {
            target = &dit->second.keys;
          } else {
            for (json* k : {&u->master_key, &u->self_signing_key, &u->user_signing_key})
              if (has_public_key(*k, key_id)) target = k;
          }
        }
        // For an unknown user `target` stays null, so each of their keys is reported as a failure
        // while the rest of the request goes on.
        if (!target) {
          failures[user_id][key_id] = {{"errcode", "M_NOT_FOUND"}, {"error", "Unknown key."}};
          continue;
        }
        merge_signatures(*target, signed_object);
        touched = true;
      }
      // One mark per user, and only if at least one object found its target.
      if (touched) c.m.mark_key_change(user_id);
    }
    return Reply{200, {{"failures", failures}}};
  });

  s.route("PUT", "/_matrix/client/v3/sendToDevice/{type}/{txnId}", true, [](Ctx& c) {
    json body = c.body();
    auto& seen = c.m.todevice_txns[c.user_id + "\n" + c.device_id];
    // The transaction id is recorded before delivery. A repeat from the same device gets an empty
    // success reply and puts nothing in the inboxes.
    if (!seen.insert(c.p("txnId")).second) return Reply{};
    const std::string& type = c.p("type");
    const json field_messages = body.value("messages", json::object());
    for (const auto& [user_id, devices] : field_messages.items()) {
      User* u = c.m.find_user(user_id);
      if (!u || !devices.is_object()) continue;
      for (const auto& [device_id, content] : devices.items()) {
        json msg = {{"sender", c.user_id}, {"type", type}, {"content", content}};
        // "*" reaches each device of the user. Otherwise only the device with that id gets the
        // message, and an id that matches none is dropped silently.
        for (auto& [id, d] : u->devices) {
          if (device_id != "*" && device_id != id) continue;
          // Each copy takes its own number from the shared counter, so a message to three devices
          // advances it by three.
          d.inbox.push_back(ToDevice{++c.m.to_device, msg});
        }
      }
    }
    return Reply{};
  });
}

}  // namespace hs
