// mx-test-homeserver: an in-memory Matrix homeserver for tests and the demo. Loopback only.
#include "server.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include <unistd.h>

namespace {

void usage() {
  std::cerr << "usage: mx-test-homeserver [--server-name NAME] [--bind ADDR] [--port N] [--seed FILE]\n"
               "                          [--versions v1.1,...] [--no-auth-media] [--freeze-legacy-media]\n"
               "                          [--registration open|closed] [--tls CERT KEY] [--log-requests]\n"
               "                          [--max-upload-mib N]\n";
}

std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t at = s.find(',', start);
    std::string part = s.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!part.empty()) out.push_back(part);
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Logs go to stderr: stdout carries only the one line tests read.
  auto logger = spdlog::stderr_color_mt("kivo::homeserver");
  spdlog::set_default_logger(logger);

  hs::Options opts;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
        return argv[++i];
      };
      if (a == "--server-name") opts.server_name = next();
      else if (a == "--bind") opts.bind = next();
      else if (a == "--port") opts.port = std::stoi(next());
      else if (a == "--seed") opts.seed_file = next();
      else if (a == "--versions") opts.versions = split_commas(next());
      else if (a == "--no-auth-media") opts.no_auth_media = true;
      else if (a == "--freeze-legacy-media") opts.freeze_legacy_media = true;
      else if (a == "--registration") {
        std::string v = next();
        if (v != "open" && v != "closed") throw std::invalid_argument("--registration takes open or closed");
        opts.registration_open = v == "open";
      } else if (a == "--tls") {
        opts.tls_cert = next();
        opts.tls_key = next();
      } else if (a == "--log-requests") opts.log_requests = true;
      else if (a == "--max-upload-mib") {
        // Benchmarks of large files; the default stays the 50 MiB a client is told.
        int mib = std::stoi(next());
        if (mib < 1 || mib > 1024) throw std::invalid_argument("--max-upload-mib takes 1 to 1024");
        opts.max_upload_bytes = static_cast<size_t>(mib) * 1024 * 1024;
      } else if (a == "--help" || a == "-h") {
        usage();
        return 0;
      } else throw std::invalid_argument("unknown option " + a);
    }
    if (opts.port < 0 || opts.port > 65535) throw std::invalid_argument("bad port");
    if (!hs::is_loopback(opts.bind)) throw std::invalid_argument("--bind must be a loopback address");
  } catch (const std::exception& e) {
    std::cerr << "mx-test-homeserver: " << e.what() << "\n";
    usage();
    return 2;
  }

  // Signals are taken by a dedicated thread; every other thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<hs::Server> server;
  try {
    server = std::make_unique<hs::Server>(opts);
    server->bind();
  } catch (const std::exception& e) {
    spdlog::error("cannot start: {}", e.what());
    return 1;
  }

  // stop() waits for the requests being served, and a busy server may be serving one for long:
  // the process goes after a short grace period all the same (it keeps nothing to save).
  auto shut_down = [&server] {
    std::thread([&server] { server->stop(); }).detach();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::fflush(stderr);
    std::_Exit(0);
  };
  std::thread([shut_down, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    shut_down();
  }).detach();
  // A crashed test closes our stdin: stop with it.
  std::thread([shut_down] {
    char buf[256];
    while (true) {
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    shut_down();
  }).detach();

  hs::json line = {{"base_url", server->base_url()}, {"server_name", opts.server_name}};
  std::fputs((line.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);

  server->run();
  std::fflush(stderr);
  // Detached helper threads may still block in read(); leave without unwinding them.
  std::_Exit(0);
}
