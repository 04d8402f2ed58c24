/*
 * Runs an HTTP server on its own thread and passes each GET, POST or PUT to one function, which
 * logs it and picks an answer: a scripted one first, then a built-in one for a few paths, else a
 * 404. The test's thread and the server's worker threads share the queues, the log and the flags
 * under one mutex. Waiting requests sleep on one condition variable, so a change that could free
 * them has to be announced there.
 */
#include "matrix/client/scripted_homeserver.h"

#include <httplib.h>

#include <chrono>

namespace kivo::test {

using json = nlohmann::ordered_json;

ScriptedHomeserver::ScriptedHomeserver() : server_(std::make_unique<httplib::Server>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        int timeout_ms = 0;
        // Text that is not a number parses as 0, so no wait; 60000 is cut to 30000 and -5 is
        // raised to 0.
        if (req.has_param("timeout"))
            timeout_ms = static_cast<int>(
                std::clamp(std::strtol(req.get_param_value("timeout").c_str(), nullptr, 10), 0L, 30000L));
        std::string since = req.has_param("since") ? req.get_param_value("since") : std::string();
        int status = 200;
        std::string body;
        handle(req.method, req.target, req.path, timeout_ms, since, status, body);
        res.status = status;
        // Compressing costs only time here (httplib picks brotli at its slowest setting when the
        // client offers it: minutes for a large answer); httplib decides from the request's header.
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        res.set_content(body, "application/json");
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->set_keep_alive_timeout(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Listening blocks, hence the thread. The constructor returns only once the server runs,
    // because stop() has no effect before that and the join would then hang.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

// The flag is set and announced before stop(): the listening thread ends only when its workers do,
// and a worker with a held answer waits without a timeout.
ScriptedHomeserver::~ScriptedHomeserver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
}

QUrl ScriptedHomeserver::base_url() const { return QUrl(QString("http://127.0.0.1:%1").arg(port_)); }

void ScriptedHomeserver::queue(const std::string& path_prefix, ScriptedAnswer answer) {
    {
        std::lock_guard lock(mutex_);
        queues_[path_prefix].push_back(std::move(answer));
    }
    changed_.notify_all();
}

void ScriptedHomeserver::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

std::vector<std::string> ScriptedHomeserver::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The space before the prefix ties the match to the start of the target, so a path that merely
// contains it further on is not counted.
int ScriptedHomeserver::count(const std::string& path_prefix) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& r : requests_)
        if (r.find(' ' + path_prefix) != std::string::npos) ++n;
    return n;
}

// Looks up the exact key given to queue(), not a matching path. The number drops when a request
// takes the answer, which is before it is sent.
std::size_t ScriptedHomeserver::queued(const std::string& path_prefix) const {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(path_prefix);
    return it == queues_.end() ? 0 : it->second.size();
}

void ScriptedHomeserver::handle(const std::string& method, const std::string& target, const std::string& path,
                                int timeout_ms, std::string since, int& status, std::string& body) {
    std::unique_lock lock(mutex_);
    // Logged before any wait, so a test can see a long-poll or held request that is still open.
    requests_.push_back(method + " " + target);
    changed_.notify_all();
    auto take = [&]() -> std::optional<ScriptedAnswer> {
        // The map is sorted, so of two matching prefixes with answers left the shorter is served
        // first.
        for (auto& [prefix, answers] : queues_) {
            if (answers.empty() || !path.starts_with(prefix)) continue;
            ScriptedAnswer a = std::move(answers.front());
            answers.pop_front();
            return a;
        }
        return std::nullopt;
    };
    auto answer = take();
    if (!answer && path == kSync) {
        // A long-poll: wait for a queued answer, else answer "nothing new" at the same position.
        changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            if (stopping_) return true;
            for (const auto& [prefix, answers] : queues_)
                if (!answers.empty() && path.starts_with(prefix)) return true;
            return false;
        });
        answer = take();
        if (!answer) answer = kivo::test::answer(200, {{"next_batch", since.empty() ? "s0" : since}});
    }
    // The wait gives up the mutex, so other requests go on. released_ is never reset: after one
    // release(), later held answers go out at once.
    if (answer && answer->held) changed_.wait(lock, [&] { return released_ || stopping_; });
    if (answer) {
        status = answer->status;
        body = answer->raw.empty() ? answer->body.dump() : answer->raw;
        return;
    }
    if (path == "/_matrix/client/versions") {
        body = json{{"versions", {"v1.11"}}}.dump();
    } else if (path == "/_matrix/client/v3/login" && method == "POST") {
        body = json{{"user_id", kUser}, {"access_token", "token-1"}, {"device_id", kDevice}}.dump();
    } else if (path.ends_with("/filter") && method == "POST") {
        body = json{{"filter_id", std::to_string(++filters_)}}.dump();
    } else if (path == "/_matrix/client/v3/refresh") {
        body = json{{"access_token", "token-2"}, {"refresh_token", "refresh-2"}}.dump();
    } else if (path.ends_with("/members")) {
        body = json{{"chunk", json::array()}}.dump();
    } else {
        status = 404;
        body = json{{"errcode", "M_UNRECOGNIZED"}, {"error", "Unrecognized request"}}.dump();
    }
}

}  // namespace kivo::test
