// A homeserver on a loopback port whose answers the test writes: the hostile or failing server a
// real one sometimes is. It answers /versions, login and filter uploads itself; every other answer
// comes from per-path queues, and a /sync with an empty queue waits (as a long-poll does) until an
// answer is queued or its timeout passes.
//
//   ScriptedHomeserver server;
//   server.queue("/_matrix/client/v3/sync", {.status = 500});
//   server.queue_sync({{"next_batch", "s1"}});
#pragma once

#include <QUrl>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace kivo::test {

struct ScriptedAnswer {
    int status = 200;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    std::string raw;    // sent instead of `body` when not empty
    bool held = false;  // answered only after release()
};

inline ScriptedAnswer answer(int status, nlohmann::ordered_json body) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

inline ScriptedAnswer raw_answer(std::string raw) {
    ScriptedAnswer a;
    a.raw = std::move(raw);
    return a;
}

inline ScriptedAnswer held_answer(nlohmann::ordered_json body) {
    ScriptedAnswer a = answer(200, std::move(body));
    a.held = true;
    return a;
}

class ScriptedHomeserver {
public:
    static constexpr const char* kUser = "@alice:scripted";
    static constexpr const char* kDevice = "SCRIPTDEV";
    static constexpr const char* kSync = "/_matrix/client/v3/sync";

    ScriptedHomeserver();
    ~ScriptedHomeserver();
    ScriptedHomeserver(const ScriptedHomeserver&) = delete;
    ScriptedHomeserver& operator=(const ScriptedHomeserver&) = delete;

    QUrl base_url() const;
    // The next answer to a request whose path starts with `path_prefix`.
    void queue(const std::string& path_prefix, ScriptedAnswer answer);
    void queue_sync(nlohmann::ordered_json body) { queue(kSync, answer(200, std::move(body))); }
    // Lets held answers go.
    void release();
    // Requests seen so far as "METHOD /path?query", in arrival order.
    std::vector<std::string> requests() const;
    int count(const std::string& path_prefix) const;
    // Answers still queued for `path_prefix`.
    std::size_t queued(const std::string& path_prefix) const;

private:
    void handle(const std::string& method, const std::string& target, const std::string& path, int timeout_ms,
                std::string since, int& status, std::string& body);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::deque<ScriptedAnswer>> queues_;
    std::vector<std::string> requests_;
    int filters_ = 0;
    bool released_ = false;
    bool stopping_ = false;
};

}  // namespace kivo::test
