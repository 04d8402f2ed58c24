/*
 * Serves a Matrix homeserver API from an in-memory model over HTTP or HTTPS, with its own router
 * and injectable delays and failures. httplib hands requests to dispatch, which parses the raw
 * target, applies the injection rules, finds the route, checks the token and runs the handler;
 * thrown errors become JSON replies. The model is guarded by mu_, and changed_ wakes threads
 * waiting for news. Construction registers the routes and seeds the model; bind must then come
 * before run, and stop ends both the listener and the typing thread's loop.
 */
#include "server.h"

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>

#include <chrono>

namespace hs {

namespace {

// Keeps empty pieces: "a//b" gives three and an empty string gives one. A trailing slash therefore
// adds a segment, which changes which routes can match.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Rebuilds the route's pattern with its placeholders, so log lines group by route instead of
// showing the actual ids.
std::string pattern_text(const Route& r) {
  std::string out;
  for (const auto& s : r.pattern) out += "/" + s;
  return out;
}

}  // namespace

// Does not return, so callers rely on it to end the request. dispatch copies each field of `extra`
// into the top level of the error body.
void fail(int status, const std::string& errcode, const std::string& error, json extra) {
  throw MatrixError{status, errcode, error, std::move(extra)};
}

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

// "%40a%3Ah" becomes "@a:h", as 4 * 16 + 0 is 64, the code of "@". An incomplete or non-hex escape
// such as "%4" or "%zz" is kept as it stands, and "+" is not turned into a space.
std::string percent_decode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// ---- Ctx ----

std::optional<std::string> Ctx::q(const std::string& name) const {
  // The first of several equal names wins. A parameter without a value gives an empty string,
  // which differs from the nullopt of an absent one.
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

const std::string& Ctx::raw_body() const { return req.body; }

std::string Ctx::header(const std::string& name) const { return req.get_header_value(name.c_str()); }

json parse_json_text(const std::string& text, const char* bad_errcode) {
  struct TooDeep {};
  // Deeply nested input would overflow the stack when we later print it; nothing legitimate nests this far.
  constexpr int kMaxDepth = 128;
  json j;
  try {
    // The last argument switches off the parser's own exceptions, so a syntax error comes back as
    // a discarded value and is checked below. Only the callback throws, which keeps the two errors
    // apart.
    j = json::parse(
        text,
        [](int depth, json::parse_event_t, json&) {
          if (depth > kMaxDepth) throw TooDeep{};
          return true;
        },
        false);
  } catch (const TooDeep&) {
    fail(400, "M_BAD_JSON", "JSON nested too deeply.");
  }
  if (j.is_discarded()) fail(400, bad_errcode, "Content not JSON.");
  return j;
}

json Ctx::body() const {
  // A missing body counts as an empty object, so handlers can read optional fields without a
  // special case.
  if (req.body.empty()) return json::object();
  json j = parse_json_text(req.body, "M_NOT_JSON");
  if (!j.is_object()) fail(400, "M_BAD_JSON", "Content must be a JSON object.");
  return j;
}

// Meant for routes registered with auth, since dispatch fills in user_id only for those. The
// reference points into the model, which reset replaces, so don't keep it after releasing the
// lock.
User& Ctx::me() const {
  User* u = m.find_user(user_id);
  if (!u) fail(401, "M_UNKNOWN_TOKEN", "Unknown access token.", {{"soft_logout", false}});
  return *u;
}

Device& Ctx::my_device() const {
  User& u = me();
  auto it = u.devices.find(device_id);
  if (it == u.devices.end()) fail(401, "M_UNKNOWN_TOKEN", "Unknown access token.", {{"soft_logout", false}});
  return it->second;
}

// ---- Server ----

Server::Server(Options opts) : opts_(std::move(opts)) {
  if (opts_.versions.empty())
    for (int i = 1; i <= 11; ++i) opts_.versions.push_back("v1." + std::to_string(i));
  // Authenticated media arrived in v1.11, so a server acting without it must not announce that
  // version, even if the options list it. dispatch refuses the matching paths.
  if (opts_.no_auth_media) std::erase(opts_.versions, std::string("v1.11"));
  if (!opts_.tls_cert.empty())
    http_ = std::make_unique<httplib::SSLServer>(opts_.tls_cert.c_str(), opts_.tls_key.c_str());
  else http_ = std::make_unique<httplib::Server>();
  // Long-polls hold a thread each.
  http_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // An idle kept-alive connection also occupies a pool thread, so it is let go after one second.
  http_->set_keep_alive_timeout(1);
  // A reply goes out as two writes (head, then body). Without this the body waits for the client's
  // delayed acknowledgement, ~40 ms per request; real homeservers' front ends switch Nagle off too.
  http_->set_tcp_nodelay(true);
  // The larger of 64 MiB and the upload limit plus 1 MiB: a 100 MiB limit gives 101, a 10 MiB
  // limit gives 64. An upload right at the limit is thus not turned away by httplib before
  // dispatch sees it.
  http_->set_payload_max_length(std::max<size_t>(64u * 1024 * 1024, opts_.max_upload_bytes + (1u << 20)));
  auto h = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, &res); };
  // Every method goes through our own router, which works on the raw target.
  const char* any = "[\\s\\S]*";
  // The pattern also matches line breaks, which a dot would not, so a path containing an encoded
  // newline still reaches dispatch.
  http_->Get(any, h);
  http_->Post(any, h);
  http_->Put(any, h);
  http_->Delete(any, h);
  http_->Options(any, h);
  http_->Patch(any, h);
  // dispatch reads routes_ without the lock, so registration has to be finished before serving
  // starts.
  setup_routes();
  reset();
}

Server::~Server() {
  stop();
  // Destroying a joinable std::thread would terminate the process. The thread is not joinable if
  // bind never got as far as starting it.
  if (typing_thread_.joinable()) typing_thread_.join();
}

void Server::setup_routes() {
  register_accounts(*this);
  register_rooms(*this);
  register_public_rooms(*this);
  register_room_reads(*this);
  register_sync(*this);
  register_e2ee(*this);
  register_room_keys(*this);
  register_media(*this);
  register_account_data(*this);
  register_test_control(*this);
  register_test_record(*this);
}

// Holds the lock for the whole reload, so no request sees a half-seeded model. Seeding goes on
// from the saved counters.
void Server::reset() {
  std::lock_guard lk(mu_);
  int64_t stream = model_.stream, to_device = model_.to_device;
  model_ = Model{};
  model_.server_name = opts_.server_name;
  model_.registration_open = opts_.registration_open;
  // Positions keep growing across a reset so old tokens never look newer than the new state.
  model_.stream = stream;
  model_.to_device = to_device;
  if (!opts_.seed_file.empty()) load_seed_file(model_, opts_.seed_file);
  changed_.notify_all();
}

// The pattern must begin with a slash, as its first character is dropped: "/a/{id}" is stored as
// "a" and "{id}". Routes are tried in registration order, so the earlier of two fitting patterns
// wins.
void Server::route(const std::string& method, const std::string& pattern, bool auth, Handler h) {
  std::vector<std::string> segs = split(pattern.substr(1), '/');
  routes_.push_back(Route{method, std::move(segs), auth, std::move(h)});
}

// Port 0 lets the system pick a free port, and the result is the port really in use. Call it once:
// assigning over a running std::thread terminates the process.
int Server::bind() {
  if (!is_loopback(opts_.bind)) throw std::runtime_error("refusing to bind a non-loopback address: " + opts_.bind);
  if (opts_.port == 0) {
    port_ = http_->bind_to_any_port(opts_.bind);
  } else {
    port_ = http_->bind_to_port(opts_.bind, opts_.port) ? opts_.port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("cannot listen on " + opts_.bind);
  typing_thread_ = std::thread([this] { expire_typing_loop(); });
  return port_;
}

// An IPv6 host needs brackets to keep its colons apart from the port: "::1" with port 8008 gives
// "[::1]:8008". The port is known only after bind.
std::string Server::base_url() const {
  std::string host = opts_.bind.find(':') != std::string::npos ? "[" + opts_.bind + "]" : opts_.bind;
  return std::string(opts_.tls_cert.empty() ? "http" : "https") + "://" + host + ":" + std::to_string(port_);
}

void Server::run() { http_->listen_after_bind(); }

void Server::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    // Set under the lock, so a waiter cannot miss it between checking the flag and going to sleep.
    stopping_ = true;
    changed_.notify_all();
  }
  http_->stop();
}

bool Server::stopping() const { return stopping_; }

void Server::expire_typing_loop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    // Waiting releases the lock. The timeout bounds how late an expired entry is noticed to about
    // 200 ms when nothing else wakes the loop.
    changed_.wait_for(lk, std::chrono::milliseconds(200));
    auto now = Clock::now();
    bool any = false;
    for (auto& [id, room] : model_.rooms) {
      bool room_changed = false;
      for (auto it = room.typing.begin(); it != room.typing.end();) {
        if (it->second <= now) {
          it = room.typing.erase(it);
          room_changed = true;
        } else {
          ++it;
        }
      }
      // One new position covers all users who expired in this room during the pass.
      if (room_changed) room.typing_pos = model_.bump();
      any = any || room_changed;
    }
    if (any) changed_.notify_all();
  }
}

void Server::dispatch(const httplib::Request& req, void* res_ptr) {
  auto& res = *static_cast<httplib::Response*>(res_ptr);
  auto started = Clock::now();
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept, Authorization");
  // Preflight requests are answered here, before recording, injected rules and token checks.
  if (req.method == "OPTIONS") {
    res.status = 204;
    return;
  }

  std::string target = req.target.empty() ? req.path : req.target;
  size_t qmark = target.find('?');
  std::string path = target.substr(0, qmark);
  std::string query_text = qmark == std::string::npos ? "" : target.substr(qmark + 1);

  std::vector<std::string> segs;
  if (!path.empty() && path[0] == '/') segs = split(path.substr(1), '/');
  // Decoding comes after splitting, so an encoded slash stays inside its segment: "a%2Fb" is the
  // single segment "a/b".
  for (auto& s : segs) s = percent_decode(s);
  std::vector<std::pair<std::string, std::string>> query;
  if (!query_text.empty())
    for (const auto& part : split(query_text, '&')) {
      if (part.empty()) continue;
      // Only the first "=" separates, so "a=b=c" gives the value "b=c".
      size_t eq = part.find('=');
      query.emplace_back(percent_decode(part.substr(0, eq)),
                         eq == std::string::npos ? "" : percent_decode(part.substr(eq + 1)));
    }

  Reply reply;
  std::string route_name = "(unknown)";
  bool drop = false;
  std::optional<int64_t> cut_after;
  std::unique_lock lk(mu_, std::defer_lock);
  try {
    bool control = starts_with(path, "/_test/");
    if (control && !is_loopback(req.remote_addr)) fail(403, "M_FORBIDDEN", "Test control is loopback only.");

    // Injected delays and failures (never for the control paths themselves).
    int64_t delay_ms = 0;
    std::optional<FailRule> failure;
    if (!control) {
      // Held just long enough to record the request and use up rule counts. It is released before
      // the sleep, so a delay holds back only this request.
      std::lock_guard g(mu_);
      // A rule's prefix may name ids as they are ("@a:h") or as clients encode them ("%40a%3Ah").
      std::string decoded;
      for (const auto& seg : segs) decoded += "/" + seg;
      record_request(model_, req.method, path, decoded, query_text, req.body);
      auto matches = [&](const std::string& prefix) {
        return starts_with(path, prefix) || starts_with(decoded, prefix);
      };
      // The first matching rule with a count left is used and counted down; a spent rule lets
      // later ones match. Delays and failures are chosen separately, so one request can get both.
      for (auto& d : model_.delays)
        if (d.count > 0 && matches(d.path_prefix) && (d.method.empty() || d.method == req.method)) {
          --d.count;
          delay_ms = d.ms;
          break;
        }
      for (auto& f : model_.fails)
        if (f.count > 0 && matches(f.path_prefix) && (f.method.empty() || f.method == req.method)) {
          --f.count;
          // Copied, because the rule lives in the model and may change once the lock is released.
          failure = f;
          break;
        }
    }
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // A cut is not an error: the request is handled normally and only its reply is shortened at
    // the end.
    if (failure && failure->cut_after_bytes) {
      cut_after = failure->cut_after_bytes;
      failure.reset();
    }
    if (failure) {
      if (failure->drop_connection) {
        drop = true;
        // The throw only leaves the try block; with `drop` set, the reply built from it is never
        // sent.
        throw MatrixError{500, "M_UNKNOWN", "dropped"};
      }
      json extra = failure->extra;
      if (failure->retry_after_ms) extra["retry_after_ms"] = *failure->retry_after_ms;
      fail(failure->status, failure->errcode, failure->error, extra);
    }

    const Route* found = nullptr;
    bool path_known = false;
    std::unordered_map<std::string, std::string> params;
    for (const auto& r : routes_) {
      if (r.pattern.size() != segs.size()) continue;
      // Fresh for each route, so a pattern that fails halfway leaves no bindings behind.
      std::unordered_map<std::string, std::string> bound;
      bool ok = true;
      for (size_t i = 0; i < segs.size() && ok; ++i) {
        const auto& p = r.pattern[i];
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') bound[p.substr(1, p.size() - 2)] = segs[i];
        else ok = p == segs[i];
      }
      if (!ok) continue;
      // Noted before the method is compared, so a known path with the wrong method gets 405
      // instead of 404.
      path_known = true;
      if (r.method != req.method) continue;
      found = &r;
      params = std::move(bound);
      break;
    }
    if (!found) {
      if (path_known) fail(405, "M_UNRECOGNIZED", "Unrecognized request");
      fail(404, "M_UNRECOGNIZED", "Unrecognized request");
    }
    route_name = pattern_text(*found);
    if (opts_.no_auth_media && starts_with(path, "/_matrix/client/v1/media/"))
      fail(404, "M_UNRECOGNIZED", "Unrecognized request");

    lk.lock();
    Ctx c{req, *this, model_, lk, req.method, path, std::move(segs), std::move(params), std::move(query), "", ""};
    if (found->auth) {
      // A token in the query is refused even when the header carries a valid one.
      if (c.q("access_token"))
        fail(401, "M_MISSING_TOKEN", "Access tokens are accepted in the Authorization header only.");
      std::string header = req.get_header_value("Authorization");
      if (!starts_with(header, "Bearer ")) fail(401, "M_MISSING_TOKEN", "Missing access token.");
      auto it = model_.tokens.find(header.substr(7));
      if (it == model_.tokens.end()) fail(401, "M_UNKNOWN_TOKEN", "Unknown access token.", {{"soft_logout", false}});
      if (it->second.invalid)
        fail(401, "M_UNKNOWN_TOKEN", "Access token has been invalidated.", {{"soft_logout", it->second.soft_logout}});
      c.user_id = it->second.user_id;
      c.device_id = it->second.device_id;
      // Needs both ids set just above, and fails with 401 if the device no longer exists although
      // its token does.
      c.my_device().last_seen_ts = now_ms();
    }
    // The sum shows whether the handler advanced either counter. A change that moves neither wakes
    // nobody from here.
    int64_t before = model_.stream + model_.to_device;
    reply = found->handler(c);
    // The handler gets this lock through the context and may return with it released, but the
    // counters must be read under it.
    if (!lk.owns_lock()) lk.lock();
    if (model_.stream + model_.to_device != before) changed_.notify_all();
  } catch (const MatrixError& e) {
    reply = Reply{};
    reply.status = e.status;
    // Interactive-auth answers carry no errcode of their own.
    reply.body = e.errcode.empty() ? json::object() : json{{"errcode", e.errcode}, {"error", e.error}};
    for (const auto& [k, v] : e.extra.items()) reply.body[k] = v;
  } catch (const json::exception& e) {
    // A field of the wrong type in an otherwise valid body.
    reply = Reply{};
    // json::exception derives from std::exception, so this handler has to stand before the general
    // one, which would answer 500.
    reply.status = 400;
    reply.body = json{{"errcode", "M_BAD_JSON"}, {"error", "Malformed content."}};
  } catch (const std::exception& e) {
    spdlog::error("handler failed on {} {}: {}", req.method, route_name, e.what());
    reply = Reply{};
    reply.status = 500;
    reply.body = json{{"errcode", "M_UNKNOWN"}, {"error", "Internal server error."}};
  }
  // Released before the reply is serialized, so a large body does not hold up other requests.
  if (lk.owns_lock()) lk.unlock();

  if (drop) {
    // The client sees the connection end without a usable answer.
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink&) { return false; });
    return;
  }
  // Every client is on this machine: compressing answers only costs time (httplib picks brotli at
  // its slowest setting when a client offers it, seconds for a large /sync). httplib decides from
  // the request's Accept-Encoding after this handler, and the request object is not const itself.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
  // Applies only to raw replies longer than the cut; JSON and shorter bodies go out whole.
  if (reply.raw && cut_after && static_cast<size_t>(*cut_after) < reply.raw->size()) {
    // The full length is announced and the first bytes go out; then the connection ends.
    auto body = std::make_shared<std::string>(std::move(*reply.raw));
    auto cut = static_cast<size_t>(*cut_after);
    res.set_content_provider(body->size(), reply.content_type.c_str(),
                             [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                               // With a cut of 1000 in a 5000-byte body, the call at offset 0
                               // writes 1000 bytes and the next, at offset 1000, returns false and
                               // ends the connection. The lambda shares ownership of the body
                               // because httplib calls it after dispatch has returned.
                               if (offset < cut) return sink.write(body->data() + offset, cut - offset);
                               return false;
                             });
  } else if (reply.raw) res.set_content(*reply.raw, reply.content_type.c_str());
  else res.set_content(reply.body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
  // The time includes injected delays but not the sending of the reply. Preflight and dropped
  // requests have already returned and are not logged.
  if (opts_.log_requests) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    spdlog::info("{} {} {} {}ms", req.method, route_name, reply.status, ms);
  }
}

}  // namespace hs
