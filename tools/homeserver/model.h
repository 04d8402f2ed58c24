// In-memory state of the test homeserver. One mutex guards all of it (see Server).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace hs {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// An ordered object that grows past its room copies every member it has deeply (their keys are
// const, so they cannot move), as an initializer list does at each doubling. Answers with thousands
// of events are built in room reserved up front instead.
inline json reserved_object(size_t members) {
  json j = json::object();
  j.get_ref<json::object_t&>().reserve(members);
  return j;
}

// Appends a member the caller knows is new, into the room reserved for it.
inline void append(json& object, const char* key, json value) {
  object.get_ref<json::object_t&>().emplace_back(key, std::move(value));
}

namespace detail {
inline void append_all(json&) {}
template <class V, class... Rest>
void append_all(json& o, const char* key, V&& value, Rest&&... rest) {
  append(o, key, json(std::forward<V>(value)));
  append_all(o, std::forward<Rest>(rest)...);
}
}  // namespace detail

// An object of exactly these members: key, value, key, value...
template <class... KeyValues>
json object_of(KeyValues&&... kv) {
  static_assert(sizeof...(kv) % 2 == 0, "keys and values come in pairs");
  json j = reserved_object(sizeof...(kv) / 2);
  detail::append_all(j, std::forward<KeyValues>(kv)...);
  return j;
}

int64_t now_ms();  // wall clock, milliseconds since the epoch

// Random identifiers of the shapes the client expects.
std::string random_letters(size_t n, bool upper_only = false);
std::string random_alnum(size_t n);
std::string random_urlsafe(size_t n);
std::string base64url_unpadded(const std::string& bytes);
std::string sha256(const std::string& data);

// Salted PBKDF2-SHA256; the hash is never stored without its salt and never leaves the model.
struct PasswordHash {
  std::string salt;
  std::string hash;
};
PasswordHash hash_password(const std::string& password);
bool check_password(const PasswordHash& stored, const std::string& password);

struct Event {
  json j;                  // stored form: no room_id, no unsigned.age, no unsigned.transaction_id
  int64_t pos = 0;         // global stream position
  std::string txn_id;      // set when sent with a transaction id
  std::string txn_device;  // ... by this device
  const std::string& type() const { return j["type"].get_ref<const std::string&>(); }
  const std::string& sender() const { return j["sender"].get_ref<const std::string&>(); }
  const std::string& id() const { return j["event_id"].get_ref<const std::string&>(); }
  bool is_state() const { return j.contains("state_key"); }
};

struct Receipt {
  std::string event_id;
  int64_t ts = 0;
  int64_t pos = 0;
  std::string thread_id;
};

struct Room {
  std::string id;
  std::string version = "10";
  std::vector<Event> events;
  std::map<std::pair<std::string, std::string>, size_t> state;     // (type, state_key) -> index in events
  std::map<std::string, std::map<std::string, Receipt>> receipts;  // user -> receipt type -> receipt
  std::map<std::string, Clock::time_point> typing;                 // user -> expiry
  int64_t typing_pos = 0;
  std::vector<std::string> member_order;                // first join or invite order, for heroes
  bool published = false;                               // listed in the public room directory
  std::unordered_map<std::string, size_t> event_index;  // event id -> index in events
  int64_t redactions = 0;                               // redactions applied so far

  // Per user: the unread events the push rules made notify, as real servers keep them. Evaluated
  // once as events arrive; a moving receipt only moves where counting starts. New push rules or
  // a redaction start it afresh.
  struct UnreadMarks {
    int64_t rules_pos = -1;
    int64_t redactions = -1;
    size_t from = 0;                        // the first unread event when the marks were started
    size_t evaluated = 0;                   // events below this are judged
    std::vector<size_t> notify, highlight;  // event indices, ascending
    size_t member_index = SIZE_MAX;         // the member event the join point was found for
    size_t joined_from = 0;
  };
  mutable std::map<std::string, UnreadMarks> unread_marks;  // written under the model's lock

  const Event* state_event(const std::string& type, const std::string& key = "") const;
  std::string membership(const std::string& user) const;  // "" when none
  std::vector<std::string> members_with(const std::string& membership) const;
  std::set<std::string> creators() const;  // version 12 creators
  int user_level(const std::string& user) const;
  int required_level(const std::string& event_type, bool state) const;
  int action_level(const std::string& action) const;  // invite, kick, ban, redact
  std::optional<size_t> find_event(const std::string& event_id) const;
};

struct AccountData {
  json content;
  int64_t pos = 0;
};

struct ToDevice {
  int64_t pos = 0;
  json msg;  // {sender, type, content}
};

// A lazy-loaded member event sent to a device, and the stream position of the answer that carried it.
struct SentMember {
  std::string event_id;
  int64_t answer_pos = 0;
};

struct Device {
  std::string id;
  std::string display_name;
  std::string token;
  int64_t last_seen_ts = 0;
  json keys;                                                // null until uploaded
  std::vector<std::pair<std::string, json>> one_time_keys;  // "algorithm:id" -> key, oldest first
  std::string fallback_id;
  json fallback;  // null when none
  bool fallback_used = false;
  std::deque<ToDevice> inbox;
  std::map<std::string, std::string> txns;  // scope + txn id -> event id ("" for to-device)
  std::map<std::string, std::map<std::string, SentMember>> members_sent;  // room -> user
};

struct Backup {
  std::string algorithm;
  json auth_data;
  int etag = 0;
  bool deleted = false;
  std::map<std::string, std::map<std::string, json>> keys;  // room -> session -> key data
  size_t count() const;
};

struct User {
  std::string id;
  std::string localpart;
  PasswordHash password;
  std::string display_name;
  std::string avatar_url;
  std::map<std::string, Device> devices;
  std::map<std::string, AccountData> account_data;
  std::map<std::string, std::map<std::string, AccountData>> room_account_data;
  std::vector<json> filters;
  json master_key, self_signing_key, user_signing_key;  // null when absent
  std::map<std::string, std::vector<json>> push_rules;  // kind -> user rules, newest first
  std::map<std::string, json> server_rule_settings;     // server rule id -> {enabled?, actions?}
  std::map<int, Backup> backups;                        // version -> backup
};

struct Media {
  std::string content_type;
  std::string filename;
  std::string bytes;
  bool uploaded_after_start = true;
};

struct UiaSession {
  std::string user_id;
  Clock::time_point expires;
  std::set<std::string> completed;  // stages done, through a request or a fallback page
};

struct FailRule {
  std::string method;
  std::string path_prefix;
  int count = 0;
  int status = 500;
  std::string errcode = "M_UNKNOWN";
  std::string error = "Injected failure";
  std::optional<int64_t> retry_after_ms;
  bool drop_connection = false;
  // The answer is served, but the connection ends after this many body bytes.
  std::optional<int64_t> cut_after_bytes;
  json extra = json::object();  // more members of the error body (e.g. "flows" and "session" of a 401)
};

struct DelayRule {
  std::string method;  // empty: any
  std::string path_prefix;
  int count = 0;
  int64_t ms = 0;
};

struct TokenInfo {
  std::string user_id;
  std::string device_id;
  bool invalid = false;
  bool soft_logout = false;
};

struct Model {
  std::string server_name = "localhost";
  int64_t stream = 0;     // global stream position
  int64_t to_device = 0;  // to-device stream position
  std::map<std::string, User> users;
  std::map<std::string, TokenInfo> tokens;
  std::map<std::string, Room> rooms;
  std::map<std::string, std::string> aliases;                // full alias -> room id
  std::vector<std::pair<int64_t, std::string>> key_changes;  // stream position, user
  std::map<std::string, Media> media;
  std::map<std::string, UiaSession> uia;
  std::map<std::string, std::set<std::string>> todevice_txns;  // sender device key -> txn ids

  std::vector<FailRule> fails;
  std::vector<DelayRule> delays;
  bool uia_always = false;
  // The flows that interactive auth offers, each a list of stages in order.
  std::vector<std::vector<std::string>> uia_flows{{"m.login.password"}};
  bool registration_open = true;
  std::vector<std::string> record_prefixes;  // bodies of requests under these paths are kept
  json recorded = json::array();

  int64_t bump() { return ++stream; }
  std::string user_id(const std::string& localpart) const { return "@" + localpart + ":" + server_name; }
  User* find_user(const std::string& id);
  Room* find_room(const std::string& id);
  void mark_key_change(const std::string& user) { key_changes.emplace_back(bump(), user); }

  // Appends an event to a room and, for state events, updates its current state.
  Event& append(Room& room, json ev, const std::string& txn_id = "", const std::string& txn_device = "");
  // Builds and appends an event of `type` by `sender` (state when `state_key` is set).
  Event& send(Room& room, const std::string& sender, const std::string& type, json content,
              std::optional<std::string> state_key = std::nullopt, const std::string& txn_id = "",
              const std::string& txn_device = "");
  std::string new_event_id() const { return "$" + random_urlsafe(43); }

  // Users who share a joined or invited room with `user` (the user included).
  std::set<std::string> sharing_users(const std::string& user) const;
  bool shares_room(const std::string& a, const std::string& b) const;

  std::string create_user(const std::string& localpart, const std::string& password);
  // New device (or an existing one of that id) with a fresh token; returns the token.
  std::string login_device(User& user, std::string device_id, const std::string& display_name);
  void delete_device(User& user, const std::string& device_id);
  void set_push_rules_account_data(User& user);
};

// Content of a redacted event: only the keys kept for its type.
json redact_content(const std::string& type, const json& content);

}  // namespace hs
