#pragma once
// The second Matrix client (tests/interop/peer, matrix-js-sdk with its Rust crypto) as one device:
// a Node process that takes one JSON command per line and answers each with one JSON line.
// Commands may overlap: send() returns the request id, wait() collects that answer, so a test can
// keep two devices busy at once (both sides of a verification).
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "support/line_process.h"

namespace kivo::interop {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct PeerPaths {
    std::string node;                // the Node 20 binary
    std::filesystem::path peer_dir;  // tests/interop/peer (with node_modules installed)
    std::filesystem::path log_dir;   // where each peer's stderr goes
};

class Peer {
public:
    // Starts the peer and waits for its ready line.
    static Result<std::unique_ptr<Peer>> start(std::string name, const PeerPaths& paths,
                                               std::chrono::milliseconds timeout = 30s);

    // Sends `cmd` with `args`; the peer's own waits get `timeout` as timeout_ms unless args set it.
    Result<int> send(const std::string& cmd, json args = json::object(), std::chrono::milliseconds timeout = 20s);
    // The answer to request `id`: its fields on success, an error with the peer's message otherwise.
    // Waits a little longer than the peer's own timeout so that the peer reports its timeouts itself.
    Result<json> wait(int id);
    Result<json> call(const std::string& cmd, json args = json::object(), std::chrono::milliseconds timeout = 20s);

    const std::string& name() const { return name_; }
    std::string log_tail(std::size_t max_lines = 40) const { return process_->log_tail(max_lines); }
    void stop() { process_->stop(); }

private:
    Peer(std::string name, std::unique_ptr<LineProcess> process)
        : name_(std::move(name)), process_(std::move(process)) {}
    Result<json> read_answer(std::chrono::steady_clock::time_point deadline);

    std::string name_;
    std::unique_ptr<LineProcess> process_;
    int next_id_ = 1;
    std::map<int, std::chrono::milliseconds> timeouts_;
    std::map<int, json> early_;  // answers that came while waiting for another id
};

}  // namespace kivo::interop
