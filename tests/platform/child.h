#pragma once
// Runs a piece of a test in a forked child, so process-wide state (the keyring connection, the
// cached master key, the user id) starts fresh and dies with it.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

// `body` returns an empty text on success, else what went wrong. A child that dies some other way
// reports that.
inline std::string run_in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
        }
        out = "done:" + out;
        std::size_t at = 0;
        while (at < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got.starts_with("done:")) return "the child died (status " + std::to_string(status) + ")";
    return got.substr(5);
}
