// HTTP side of the test homeserver: options, routing on the raw request target, authentication,
// injected failures, and the long-poll wake-up.
#pragma once

#include "model.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace hs {

struct Options {
  std::string server_name = "localhost";
  std::string bind = "127.0.0.1";
  int port = 0;
  std::string seed_file;
  std::vector<std::string> versions;  // empty: v1.1 ... v1.11
  bool no_auth_media = false;
  bool freeze_legacy_media = false;
  bool registration_open = true;
  std::string tls_cert, tls_key;
  bool log_requests = false;
  size_t max_upload_bytes = 50u * 1024 * 1024;
};

// Whether `host` is a loopback address we agree to listen on.
bool is_loopback(const std::string& host);

// A Matrix error answer; thrown by handlers, rendered by the dispatcher.
struct MatrixError {
  int status;
  std::string errcode;
  std::string error;
  json extra = json::object();
};
[[noreturn]] void fail(int status, const std::string& errcode, const std::string& error, json extra = json::object());

struct Reply {
  Reply() = default;
  Reply(int s, json b) : status(s), body(std::move(b)) {}
  int status = 200;
  json body = json::object();
  std::optional<std::string> raw;  // bytes instead of JSON
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

class Server;

struct Ctx {
  const httplib::Request& req;
  Server& srv;
  Model& m;
  std::unique_lock<std::mutex>& lock;
  std::string method;
  std::string path;  // raw path without the query
  std::vector<std::string> segs;
  std::unordered_map<std::string, std::string> params;
  std::vector<std::pair<std::string, std::string>> query;
  std::string user_id;  // set on authenticated routes
  std::string device_id;

  const std::string& p(const std::string& name) const { return params.at(name); }
  std::optional<std::string> q(const std::string& name) const;
  const std::string& raw_body() const;
  std::string header(const std::string& name) const;
  json body() const;  // a JSON object; {} for an empty body; M_NOT_JSON / M_BAD_JSON otherwise
  User& me() const;
  Device& my_device() const;
};

using Handler = std::function<Reply(Ctx&)>;

struct Route {
  std::string method;
  std::vector<std::string> pattern;  // literal segments or {name}
  bool auth;
  Handler handler;
};

class Server {
 public:
  explicit Server(Options opts);
  ~Server();

  // Binds, loads the seed; returns the bound port or throws.
  int bind();
  std::string base_url() const;
  void run();  // blocks until stop()
  void stop();
  bool stopping() const;

  void route(const std::string& method, const std::string& pattern, bool auth, Handler h);
  void reset();  // drop everything and reload the seed

  const Options& options() const { return opts_; }
  Model& model() { return model_; }
  std::mutex& mutex() { return mu_; }
  std::condition_variable& changed() { return changed_; }

 private:
  void dispatch(const httplib::Request& req, void* res);
  void setup_routes();
  void load_seed();
  void expire_typing_loop();

  Options opts_;
  std::unique_ptr<httplib::Server> http_;
  std::vector<Route> routes_;
  Model model_;
  std::mutex mu_;
  std::condition_variable changed_;
  int port_ = 0;
  bool stopping_ = false;
  std::thread typing_thread_;
};

// Route groups, one per concern.
void register_accounts(Server& s);
void register_rooms(Server& s);
void register_public_rooms(Server& s);
void register_room_reads(Server& s);
void register_sync(Server& s);
void register_e2ee(Server& s);
void register_room_keys(Server& s);
void register_media(Server& s);
void register_account_data(Server& s);
void register_test_control(Server& s);
void register_test_record(Server& s);
// Keeps the request's raw body when its path is under a recorded prefix.
void record_request(Model& m, const std::string& method, const std::string& path, const std::string& decoded_path,
                    const std::string& query, const std::string& body);

// Loads a seed file into a fresh model (throws on malformed input).
void load_seed_file(Model& m, const std::string& path);

// Helpers shared by route groups.
std::string percent_decode(const std::string& s);
// Parses JSON from a client; invalid text fails with `bad_errcode`, absurd nesting with M_BAD_JSON.
json parse_json_text(const std::string& text, const char* bad_errcode);
// An event as a given viewer sees it: age, its own transaction id, room_id outside /sync.
json client_event(const Event& e, const std::string& room_id, const std::string& viewer_user,
                  const std::string& viewer_device, bool with_room_id);
void require_uia(Ctx& c, const json& body);  // throws 401 with the flows until a password stage completes

}  // namespace hs
