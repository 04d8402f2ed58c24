/*
 * Creates ids, tokens and password hashes, and holds the rules for reading and changing users,
 * devices and rooms. A room keeps its events in one list, with the current state and the event ids
 * mapped to positions in it; append() keeps these in step, and send() builds an event and hands it
 * over. Membership and power level lookups read the current state through state_event(). Logging
 * in and deleting a device update the token table together with the user's devices.
 */
#include "model.h"

#include "push_rules.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <stdexcept>

namespace hs {

namespace {

// Draws one random byte per character and maps it by remainder. With 62 characters, 256 = 4 * 62 +
// 8, so the first 8 come up 5 times in 256 and the others 4 times; with 64 the split is even.
std::string random_from(const char* alphabet, size_t alphabet_len, size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  std::string out;
  out.reserve(n);
  // alphabet sizes here are at most 64, so the modulo bias is small and irrelevant for test ids
  for (unsigned char c : bytes) out.push_back(alphabet[c % alphabet_len]);
  return out;
}

// Used for both hashing and checking. It is not stored with the hash, so changing it makes
// existing hashes fail the check.
constexpr int kPbkdf2Rounds = 20000;

}  // namespace

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string random_letters(size_t n, bool upper_only) {
  static const char kAll[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The capitals come first in the alphabet, so a length of 26 limits the draw to them.
  return random_from(kAll, upper_only ? 26 : 52, n);
}

std::string random_alnum(size_t n) {
  static const char kAll[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return random_from(kAll, 62, n);
}

std::string random_urlsafe(size_t n) {
  static const char kAll[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return random_from(kAll, 64, n);
}

// Turns each 3 bytes into 4 characters and writes a shorter tail without "=" padding: "Man" gives
// "TWFu", "Ma" gives "TWE" and "M" gives "TQ". A 32-byte digest becomes 43 characters.
std::string base64url_unpadded(const std::string& bytes) {
  static const char kAll[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAll[(v >> 18) & 63];
    out += kAll[(v >> 12) & 63];
    out += kAll[(v >> 6) & 63];
    out += kAll[v & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = b[i] << 16;
    out += kAll[(v >> 18) & 63];
    out += kAll[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += kAll[(v >> 18) & 63];
    out += kAll[(v >> 12) & 63];
    out += kAll[(v >> 6) & 63];
  }
  return out;
}

// Returns the 32 raw bytes, not hex text.
std::string sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

PasswordHash hash_password(const std::string& password) {
  PasswordHash out;
  // A fresh salt per call gives the same password a different hash each time, so hashes must be
  // compared through check_password().
  out.salt.resize(16);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.salt.data()), 16) != 1)
    throw std::runtime_error("RAND_bytes failed");
  out.hash.resize(32);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(out.salt.data()), 16, kPbkdf2Rounds, EVP_sha256(), 32,
                    reinterpret_cast<unsigned char*>(out.hash.data()));
  return out;
}

bool check_password(const PasswordHash& stored, const std::string& password) {
  // A record without a full 32-byte hash matches no password.
  if (stored.hash.size() != 32) return false;
  std::string hash(32, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(stored.salt.data()), static_cast<int>(stored.salt.size()),
                    kPbkdf2Rounds, EVP_sha256(), 32, reinterpret_cast<unsigned char*>(hash.data()));
  // Compares in constant time, so the duration does not show how many leading bytes match.
  return CRYPTO_memcmp(hash.data(), stored.hash.data(), 32) == 0;
}

// ---- Room ----

const Event* Room::state_event(const std::string& type, const std::string& key) const {
  auto it = state.find({type, key});
  // The map holds positions in the event list. Null means that this type and key were never set.
  return it == state.end() ? nullptr : &events[it->second];
}

std::string Room::membership(const std::string& user) const {
  const Event* ev = state_event("m.room.member", user);
  if (!ev) return "";
  // An empty string stands both for a user with no member event and for an event without a
  // membership value.
  return ev->j["content"].value("membership", "");
}

std::vector<std::string> Room::members_with(const std::string& m) const {
  std::vector<std::string> out;
  // Goes through users in the order of their first member event and tests their current
  // membership, so people who left are still visited.
  for (const auto& user : member_order)
    if (membership(user) == m) out.push_back(user);
  return out;
}

std::set<std::string> Room::creators() const {
  std::set<std::string> out;
  // Only version "12" rooms have creators in this sense. In others the empty set lets user_level()
  // go on to the power levels event.
  if (version != "12") return out;
  if (const Event* create = state_event("m.room.create")) {
    out.insert(create->sender());
    const json& extra = create->j["content"].value("additional_creators", json::array());
    for (const auto& c : extra)
      if (c.is_string()) out.insert(c.get<std::string>());
  }
  return out;
}

namespace {
// Accepts integers and strings that start with one, so 50 and "50" both give 50. Text such as "x",
// a fraction such as 2.5 and other types give the fallback.
int as_level(const json& v, int fallback) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_string()) {
    try {
      return std::stoi(v.get<std::string>());
    } catch (...) {
    }
  }
  return fallback;
}
}  // namespace

int Room::user_level(const std::string& user) const {
  // Checked first, so a creator stays above any level that the power levels event gives them.
  if (creators().contains(user)) return INT_MAX;
  const Event* pl = state_event("m.room.power_levels");
  if (!pl) {
    const Event* create = state_event("m.room.create");
    // Without a power levels event, the sender of the create event has 100 and everyone else 0.
    return create && create->sender() == user ? 100 : 0;
  }
  const json& c = pl->j["content"];
  if (c.contains("users") && c["users"].is_object() && c["users"].contains(user)) return as_level(c["users"][user], 0);
  return as_level(c.value("users_default", json(0)), 0);
}

int Room::required_level(const std::string& event_type, bool is_state) const {
  const Event* pl = state_event("m.room.power_levels");
  // Without a power levels event even state events need no level; the default of 50 below applies
  // only once that event exists.
  if (!pl) return 0;
  const json& c = pl->j["content"];
  // An entry for the exact event type wins over both defaults.
  if (c.contains("events") && c["events"].is_object() && c["events"].contains(event_type))
    return as_level(c["events"][event_type], 0);
  return is_state ? as_level(c.value("state_default", json(50)), 50) : as_level(c.value("events_default", json(0)), 0);
}

int Room::action_level(const std::string& action) const {
  const Event* pl = state_event("m.room.power_levels");
  // The fallback serves both a missing power levels event and a missing entry in it: 0 for
  // "invite", 50 for other actions.
  int fallback = action == "invite" ? 0 : 50;
  if (!pl) return fallback;
  return as_level(pl->j["content"].value(action, json(fallback)), fallback);
}

std::optional<size_t> Room::find_event(const std::string& event_id) const {
  auto it = event_index.find(event_id);
  if (it == event_index.end()) return std::nullopt;
  return it->second;
}

size_t Backup::count() const {
  size_t n = 0;
  for (const auto& [room, sessions] : keys) n += sessions.size();
  return n;
}

// ---- Model ----

User* Model::find_user(const std::string& id) {
  auto it = users.find(id);
  return it == users.end() ? nullptr : &it->second;
}

Room* Model::find_room(const std::string& id) {
  auto it = rooms.find(id);
  return it == rooms.end() ? nullptr : &it->second;
}

Event& Model::append(Room& room, json ev, const std::string& txn_id, const std::string& txn_device) {
  Event e;
  e.pos = bump();
  e.txn_id = txn_id;
  e.txn_device = txn_device;
  // The presence of a state key makes this a state event; an empty string counts as a key.
  if (ev.contains("state_key")) {
    auto key = std::make_pair(ev["type"].get<std::string>(), ev["state_key"].get<std::string>());
    auto it = room.state.find(key);
    if (it != room.state.end()) {
      const Event& prev = room.events[it->second];
      // The replaced event is still found through the old map entry here, so this must come before
      // the entry is overwritten.
      ev["unsigned"]["prev_content"] = prev.j["content"];
      ev["unsigned"]["replaces_state"] = prev.id();
    }
    // The current size is the position the event takes when it is pushed below. The id index
    // relies on the same, so nothing may be added to the list in between.
    room.state[key] = room.events.size();
    if (key.first == "m.room.member") {
      // Each user is listed once, at their first member event; leaving and joining again does not
      // move them.
      bool known = false;
      for (const auto& u : room.member_order) known = known || u == key.second;
      if (!known) room.member_order.push_back(key.second);
    }
  }
  // `ev` is moved only after its last use above, and before e.id() is needed for the index.
  e.j = std::move(ev);
  room.event_index.emplace(e.id(), room.events.size());
  room.events.push_back(std::move(e));
  return room.events.back();
}

Event& Model::send(Room& room, const std::string& sender, const std::string& type, json content,
                   std::optional<std::string> state_key, const std::string& txn_id, const std::string& txn_device) {
  json ev = json::object();
  ev["event_id"] = new_event_id();
  ev["type"] = type;
  ev["sender"] = sender;
  ev["origin_server_ts"] = now_ms();
  ev["content"] = std::move(content);
  // No value makes an ordinary event, while an empty string makes a state event with an empty key.
  if (state_key) ev["state_key"] = *state_key;
  return append(room, std::move(ev), txn_id, txn_device);
}

std::set<std::string> Model::sharing_users(const std::string& user) const {
  // The user is in the result even without rooms. Others count only if both sides are joined or
  // invited in the same room.
  std::set<std::string> out{user};
  for (const auto& [id, room] : rooms) {
    std::string mine = room.membership(user);
    if (mine != "join" && mine != "invite") continue;
    for (const auto& other : room.member_order) {
      std::string m = room.membership(other);
      if (m == "join" || m == "invite") out.insert(other);
    }
  }
  return out;
}

bool Model::shares_room(const std::string& a, const std::string& b) const { return sharing_users(a).contains(b); }

std::string Model::create_user(const std::string& localpart, const std::string& password) {
  User u;
  u.localpart = localpart;
  u.id = user_id(localpart);
  u.password = hash_password(password);
  u.display_name = localpart;
  // emplace leaves an existing user with this id untouched, password included. The push rules are
  // then written on the stored user, since `u` has been moved from.
  auto [it, inserted] = users.emplace(u.id, std::move(u));
  set_push_rules_account_data(it->second);
  return it->first;
}

std::string Model::login_device(User& user, std::string device_id, const std::string& display_name) {
  if (device_id.empty()) {
    do device_id = random_letters(10, true);
    while (user.devices.contains(device_id));
  }
  // Creates the device if the id is new, which the still empty `id` shows. An existing device
  // keeps its keys and inbox.
  Device& d = user.devices[device_id];
  bool fresh = d.id.empty();
  d.id = device_id;
  // Logging in again without a name keeps the old one.
  if (!display_name.empty() || fresh) d.display_name = display_name;
  // The old token is removed before it is overwritten, so a device has one valid token and a new
  // login ends the previous one.
  if (!d.token.empty()) tokens.erase(d.token);
  d.token = "syt_" + random_urlsafe(40);
  d.last_seen_ts = now_ms();
  tokens[d.token] = TokenInfo{user.id, device_id};
  // Only a new device counts as a key change; a new token for a known one does not.
  if (fresh) mark_key_change(user.id);
  return d.token;
}

void Model::delete_device(User& user, const std::string& device_id) {
  auto it = user.devices.find(device_id);
  if (it == user.devices.end()) return;
  // The token is read from the device, so it has to go before the device is erased.
  tokens.erase(it->second.token);
  user.devices.erase(it);
  mark_key_change(user.id);
}

void Model::set_push_rules_account_data(User& user) {
  // Writes the whole rule set again under a new position from bump(), so call it after changing
  // the user's rules.
  user.account_data["m.push_rules"] = AccountData{push_rules_content(user), bump()};
}

// Keeps only the listed fields: a member event with membership and displayname is left with
// membership. Create events keep everything, while types not listed and content that is not an
// object become {}.
json redact_content(const std::string& type, const json& content) {
  static const std::map<std::string, std::vector<std::string>> kKeep = {
      {"m.room.member", {"membership", "join_authorised_via_users_server"}},
      {"m.room.join_rules", {"join_rule", "allow"}},
      {"m.room.power_levels",
       {"ban", "events", "events_default", "invite", "kick", "redact", "state_default", "users", "users_default"}},
      {"m.room.history_visibility", {"history_visibility"}},
  };
  if (type == "m.room.create") return content;
  json out = json::object();
  auto it = kKeep.find(type);
  if (it == kKeep.end() || !content.is_object()) return out;
  for (const auto& key : it->second)
    if (content.contains(key)) out[key] = content[key];
  return out;
}

}  // namespace hs
