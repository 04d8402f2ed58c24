/*
 * Talks to one Node child in numbered JSON requests, one per line. send() picks the id, notes its
 * time limit in timeouts_ and writes the request; wait() looks in early_ first and otherwise reads
 * lines until the one with its id arrives. call() is the two in a row. wait() uses up what is kept
 * for an id, so an id is waited for once.
 */
#include "support/peer.h"

namespace kivo::interop {

namespace {
// Time the driver allows beyond the peer's own deadline before it gives up on the process.
constexpr auto kAnswerSlack = 10s;
}  // namespace

Result<std::unique_ptr<Peer>> Peer::start(std::string name, const PeerPaths& paths, std::chrono::milliseconds timeout) {
    // Checked before the launch so that a missing install is reported with its remedy, not as a
    // child that ended early.
    if (!std::filesystem::exists(paths.peer_dir / "node_modules" / "matrix-js-sdk")) {
        return fail("the interop peer's packages are missing in " + paths.peer_dir.string() +
                    " (scripts/install-deps runs npm ci there)");
    }
    auto process = LineProcess::start(paths.node, {(paths.peer_dir / "peer.mjs").string()}, paths.peer_dir,
                                      paths.log_dir / (name + ".log"));
    if (!process) return std::unexpected(std::move(process.error()).context("peer " + name));
    std::unique_ptr<Peer> peer(new Peer(name, std::move(*process)));
    // The ready line is consumed before a Peer is handed out. On a failure below, the local peer
    // is destroyed and its child stopped with it.
    auto ready = peer->read_answer(std::chrono::steady_clock::now() + timeout);
    if (!ready) return std::unexpected(std::move(ready.error()).context("peer " + name + " did not start"));
    if (!ready->value("ready", false)) return fail("peer " + name + " sent an unexpected first line: " + ready->dump());
    return peer;
}

Result<int> Peer::send(const std::string& cmd, json args, std::chrono::milliseconds timeout) {
    if (!args.is_object()) return fail("peer " + name_ + ": arguments of " + cmd + " are not an object");
    int id = next_id_++;
    json request = {{"id", id}, {"cmd", cmd}};
    // A timeout_ms in args wins over the parameter, and the same number is kept for wait(). With
    // 60000 in args and the default of 20 s, the peer gets 60000 and wait() allows 70 s.
    if (!args.contains("timeout_ms")) args["timeout_ms"] = timeout.count();
    timeouts_[id] = std::chrono::milliseconds(args["timeout_ms"].get<long long>());
    // Keys in args replace those already in the request, so args must not carry its own id or cmd.
    request.update(args);
    if (auto ok = process_->write_line(request.dump()); !ok) {
        return std::unexpected(std::move(ok.error()).context("peer " + name_ + ": " + cmd));
    }
    return id;
}

Result<json> Peer::read_answer(std::chrono::steady_clock::time_point deadline) {
    auto line = process_->read_line(deadline);
    if (!line) return std::unexpected(line.error());
    // With exceptions turned off, bad input yields a discarded value, which the next line turns
    // into an error.
    json answer = json::parse(*line, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return fail("a line that is not a JSON object: " + *line);
    return answer;
}

Result<json> Peer::wait(int id) {
    auto limit = timeouts_.contains(id) ? timeouts_[id] : 20000ms;
    timeouts_.erase(id);
    // Counted from this call, not from send(): a 20 s request gets 30 s from here.
    auto deadline = std::chrono::steady_clock::now() + limit + kAnswerSlack;
    json answer;
    if (auto early = early_.find(id); early != early_.end()) {
        answer = std::move(early->second);
        early_.erase(early);
    } else {
        for (;;) {
            auto next = read_answer(deadline);
            if (!next) return std::unexpected(std::move(next.error()).context("peer " + name_));
            // A line without an id compares as null and so never matches.
            if (next->value("id", json()) == json(id)) {
                answer = std::move(*next);
                break;
            }
            if (next->contains("id") && (*next)["id"].is_number_integer()) {
                early_[(*next)["id"].get<int>()] = std::move(*next);
            }
        }
    }
    // An answer that lacks ok counts as failed.
    if (!answer.value("ok", false)) return fail("peer " + name_ + ": " + answer.value("error", std::string("failed")));
    answer.erase("id");
    answer.erase("ok");
    return answer;
}

Result<json> Peer::call(const std::string& cmd, json args, std::chrono::milliseconds timeout) {
    auto id = send(cmd, std::move(args), timeout);
    if (!id) return std::unexpected(id.error());
    return wait(*id);
}

}  // namespace kivo::interop
