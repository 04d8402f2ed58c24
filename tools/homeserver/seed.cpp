// Loads users, rooms and messages from a seed file.
#include "rooms.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace hs {

namespace {

// Binary mode keeps image bytes unchanged, since avatars are read here as well as the seed text. A
// file that cannot be opened throws, which ends the load.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Goes by the extension alone and compares case exactly, so "a.jpeg" gives image/jpeg and "a.PNG"
// falls through to the generic type.
std::string image_type(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

// Turns the localpart held in `field` into a full user id. A room without that field throws from
// at().
std::string seed_user(Model& m, const json& room, const char* field) {
  return m.user_id(room.at(field).get<std::string>());
}

// The content maps the other user's id to a list of room ids, so a second direct room with the
// same person is appended to the list. The whole entry is stored again with a new stream position.
// An unknown user is skipped.
void add_direct(Model& m, const std::string& user, const std::string& other, const std::string& room_id) {
  User* u = m.find_user(user);
  if (!u) return;
  json content = u->account_data.contains("m.direct") ? u->account_data["m.direct"].content : json::object();
  content[other].push_back(room_id);
  u->account_data["m.direct"] = AccountData{content, m.bump()};
}

}  // namespace

// Works in three passes whose order matters: rooms need their users to exist, and folders need the
// ids that room creation hands out. A missing required field throws and leaves what was loaded so
// far in the model.
void load_seed_file(Model& m, const std::string& path) {
  std::filesystem::path file(path);
  json seed = json::parse(read_file(file));
  m.uia_always = seed.value("uia_always", false);
  for (const auto& su : seed.value("users", json::array())) {
    std::string id = m.create_user(su.at("localpart").get<std::string>(), su.at("password").get<std::string>());
    User& u = *m.find_user(id);
    if (su.contains("display_name")) u.display_name = su["display_name"].get<std::string>();
    if (su.contains("avatar")) {
      // Avatar paths are relative to the seed file's own directory, not the working directory. A
      // missing image is not an error; the user just gets no avatar_url.
      std::filesystem::path avatar = file.parent_path() / su["avatar"].get<std::string>();
      if (std::filesystem::exists(avatar)) {
        std::string media_id = random_alnum(24);
        m.media[media_id] = Media{image_type(avatar), avatar.filename().string(), read_file(avatar), false};
        u.avatar_url = "mxc://" + m.server_name + "/" + media_id;
      }
    }
  }
  std::map<std::string, std::string> room_by_key;  // alias or name -> room id, for the folders
  for (const auto& sr : seed.value("rooms", json::array())) {
    std::string creator = seed_user(m, sr, "creator");
    bool direct = sr.value("direct", false);
    json body = {{"preset", "private_chat"}, {"room_version", sr.value("room_version", "10")}};
    if (sr.contains("alias")) body["room_alias_name"] = sr["alias"];
    if (sr.contains("name")) body["name"] = sr["name"];
    if (sr.contains("topic")) body["topic"] = sr["topic"];
    if (sr.value("encrypted", false))
      body["initial_state"] = json::array(
          {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}});
    std::string room_id = create_room(m, creator, body);
    // Aliases and names share one map, so a later room with the same key takes over that key for
    // the folders.
    if (sr.contains("alias")) room_by_key[sr["alias"].get<std::string>()] = room_id;
    if (sr.contains("name")) room_by_key[sr["name"].get<std::string>()] = room_id;
    Room& room = m.rooms[room_id];
    for (const auto& member : sr.value("members", json::array())) {
      std::string id = m.user_id(member.get<std::string>());
      // The private_chat preset makes the room invite-only, so the invite has to come before the
      // join.
      do_invite(m, room, creator, id, direct);
      do_join(m, room, id);
      if (direct) {
        // Each side keeps its own list, so the room is recorded once for the creator and once for
        // the member.
        add_direct(m, creator, id, room_id);
        add_direct(m, id, creator, room_id);
      }
    }
    for (const auto& invited : sr.value("invited", json::array()))
      do_invite(m, room, creator, m.user_id(invited.get<std::string>()), direct);

    // Setup events predate the oldest message so the history reads in order.
    int64_t oldest = 0;
    // The first pass only finds the greatest age, because the setup events must be dated before
    // any message is sent.
    for (const auto& msg : sr.value("messages", json::array()))
      oldest = std::max(oldest, msg.value("ago_ms", int64_t{0}));
    // With messages 300000 and 60000 ms old, base is now minus 360000, one minute before the
    // oldest. With no messages it is simply one minute ago.
    int64_t base = now_ms() - oldest - 60000;
    // At this point the room holds only creation and membership events, so no message is redated
    // here.
    for (auto& e : room.events) e.j["origin_server_ts"] = base;
    for (const auto& msg : sr.value("messages", json::array())) {
      std::string sender = m.user_id(msg.at("sender").get<std::string>());
      // A plain text message, or any event given by "type", "content" and (for state) "state_key".
      const std::string type = msg.value("type", std::string("m.room.message"));
      json content = msg.contains("content") ? msg.at("content")
                                             : json{{"msgtype", "m.text"}, {"body", msg.at("body")}};
      // Whether the key is present decides if this is a state event, so it stays an optional
      // rather than a plain string.
      std::optional<std::string> state_key;
      if (msg.contains("state_key")) state_key = msg.at("state_key").get<std::string>();
      Event& e = m.send(room, sender, type, std::move(content), state_key);
      // Messages are sent in file order and only their timestamps are moved back; ago_ms does not
      // sort them.
      e.j["origin_server_ts"] = now_ms() - msg.value("ago_ms", int64_t{0});
    }
  }
  // A user's chat folders ("chat.kivo.folders"), naming rooms by alias or name.
  for (const auto& su : seed.value("users", json::array())) {
    if (!su.contains("folders")) continue;
    User* u = m.find_user(m.user_id(su.at("localpart").get<std::string>()));
    if (!u) continue;
    json folders = json::array();
    for (const auto& f : su["folders"]) {
      json ids = json::array();
      // A key that names no seeded room is left out, and the folder is still kept, even if its
      // list ends up empty.
      for (const auto& key : f.value("rooms", json::array()))
        if (auto it = room_by_key.find(key.get<std::string>()); it != room_by_key.end()) ids.push_back(it->second);
      folders.push_back({{"id", f.at("id")}, {"name", f.at("name")}, {"roomIDs", ids}});
    }
    u->account_data["chat.kivo.folders"] = AccountData{json{{"version", 1}, {"folders", folders}}, m.bump()};
  }
}

}  // namespace hs
