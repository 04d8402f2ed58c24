#pragma once
// What the start-up benches report beside wall time: the CPU time of the whole process (the run
// time's threads included; the machine is shared, so wall time alone says little), its resident
// size now and at its peak. The first sign-in, whose initial sync would set the peak, runs in a
// child process of the same program.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QEvent>
#include <QProcess>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "core/runtime.h"
#include "matrix/client/client.h"
#include "session/login.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"

namespace kivo::bench {

inline double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A "VmHWM" or "VmRSS" line of /proc/self/status, in bytes; 0 where there is none.
inline double status_bytes(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        return std::stod(line.substr(key.size() + 1)) * 1024.0;
    }
    return 0;
}
inline double peak_bytes() { return status_bytes("VmHWM"); }
inline double resident_bytes() { return status_bytes("VmRSS"); }

// Waits until a released session's client is gone and its teardown done. The client stops
// counting as alive before its destructor has run, on the client thread, where the next restore
// would otherwise wait behind it: a no-op posted there after that runs once the thread is free.
inline void wait_released(const std::weak_ptr<mx::Client>& client, Runtime handle) {
    while (!client.expired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // A view released by deleteLater() holds the session until then, and processEvents()
        // outside an event loop never runs such deletions.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    auto idle = []() -> QCoro::Task<void> { co_return; };
    auto task = handle.spawn(std::move(idle));
    QCoro::waitFor(std::move(task));
}

// Alice with `rooms` rooms, each with one member besides her and one message from Bob.
inline nlohmann::ordered_json seed_rooms(int rooms) {
    using json = nlohmann::ordered_json;
    json seed = {{"users", json::array({{{"localpart", "alice"}, {"password", "pw"}},
                                        {{"localpart", "bob"}, {"password", "pw"}}})},
                 {"rooms", json::array()}};
    for (int i = 0; i < rooms; ++i)
        seed["rooms"].push_back(
            {{"name", "Комната " + std::to_string(i)},
             {"creator", i % 2 ? "alice" : "bob"},
             {"members", json::array({i % 2 ? "bob" : "alice"})},
             {"messages",
              json::array({{{"sender", "bob"}, {"body", "m" + std::to_string(i)}, {"ago_ms", 10000000 - i}}})}});
    return seed;
}

constexpr std::string_view kSignInArgument = "--sign-in";

// The child's part: `<program> --sign-in <server url> <data folder>` signs Alice in, waits for the
// initial sync and leaves the saved login behind. Call first thing in main; -1 when not the child.
inline int sign_in_child(int argc, char** argv) {
    if (argc != 4 || argv[1] != kSignInArgument) return -1;
    QCoreApplication app(argc, argv);
    RuntimeOwner owner;
    auto handle = owner.handle();
    auto job = [handle, data = std::filesystem::path(argv[3]), url = std::string(argv[2])] {
        return kivo::session::login(handle, data, url, "alice", mx::SecretString("pw"), "", {});
    };
    auto task = handle.spawn(std::move(job));
    auto session = QCoro::waitFor(std::move(task));
    if (!session) {
        std::fprintf(stderr, "sign-in failed: %s\n", session.error().display().c_str());
        return 1;
    }
    std::weak_ptr<mx::Client> client = (*session)->client;
    session->reset();
    while (!client.expired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return 0;
}

// The parent's part: runs the child and waits for it.
inline void sign_in_elsewhere(const std::string& url, const std::filesystem::path& data) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromUtf8(kSignInArgument.data(), static_cast<qsizetype>(kSignInArgument.size())),
                 QString::fromStdString(url), QString::fromStdString(data.string())});
    if (!child.waitForFinished(600000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        throw std::runtime_error("the first sign-in did not finish");
}

struct Account {
    TempDir dir;
    std::unique_ptr<kivo::test::TestHomeserver> server;
};

// A server with `rooms` rooms of Alice's and a saved login of hers, made once per size.
inline Account& account(int rooms) {
    static std::map<int, std::unique_ptr<Account>> accounts;
    auto& slot = accounts[rooms];
    if (slot) return *slot;
    slot = std::make_unique<Account>();
    const auto began = std::chrono::steady_clock::now();
    auto seconds = [](auto from) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };
    const auto seed_path = slot->dir.path() / "seed.json";
    std::ofstream(seed_path) << seed_rooms(rooms).dump();
    slot->server = std::make_unique<kivo::test::TestHomeserver>(
        QStringList{"--seed", QString::fromStdString(seed_path.string())});
    if (!slot->server->start(120000)) throw std::runtime_error(slot->server->error());
    const double served = seconds(began);
    sign_in_elsewhere(slot->server->base_url_string(), slot->dir.path() / "data");
    std::fprintf(stderr, "%d rooms seeded: server %.1f s, first sign-in %.1f s\n", rooms, served,
                 seconds(began) - served);
    return *slot;
}

}  // namespace kivo::bench
