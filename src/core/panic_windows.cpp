// The Windows half of the fatal-error hook: std::terminate and the C run time's fatal signals
// (the run time raises SIGSEGV, SIGILL and SIGFPE for the matching processor exceptions) leave one
// "panic: " line in the log before the previous handling runs.
#include <windows.h>
#include <io.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

#include "core/civil_date.h"
#include "core/log.h"
#include "core/log_internal.h"

namespace kivo {

namespace {

std::atomic<bool> g_panicking{false};
std::terminate_handler g_previous_terminate = nullptr;

using SignalHandler = void (*)(int);
struct FatalSignal {
    int number;
    const char* description;
    SignalHandler previous;
};
std::array<FatalSignal, 4> g_signals{{
    {SIGSEGV, "signal SIGSEGV (segmentation fault)", nullptr},
    {SIGABRT, "signal SIGABRT (aborted)", nullptr},
    {SIGFPE, "signal SIGFPE (arithmetic error)", nullptr},
    {SIGILL, "signal SIGILL (illegal instruction)", nullptr},
}};

// Builds the line without locks or allocation.
struct LineBuf {
    char data[512];
    unsigned len = 0;
    void put(const char* s) {
        while (*s && len < sizeof data - 1) data[len++] = *s++;
    }
    void num(long long v, int width) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0 && n < 20);
        while (n < width) digits[n++] = '0';
        while (n > 0 && len < sizeof data - 1) data[len++] = digits[--n];
    }
};

void write_panic_line_raw(const char* description) {
    int fd = log::detail::g_panic_fd.load();
    if (fd < 0) return;
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // 100 ns ticks since 1601 to microseconds since 1970.
    const long long us = static_cast<long long>(
                             ((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10) -
                         11644473600LL * 1000000;
    const long long secs_total = us / 1000000;
    const auto date = civil_from_days(secs_total / 86400);
    const long long secs = secs_total % 86400;
    LineBuf b;
    b.num(date.year, 4), b.put("-"), b.num(date.month, 2), b.put("-"), b.num(date.day, 2), b.put("T");
    b.num(secs / 3600, 2), b.put(":"), b.num(secs / 60 % 60, 2), b.put(":"), b.num(secs % 60, 2), b.put(".");
    b.num(us % 1000000, 6), b.put("Z ");
    b.put(log::detail::level_label(spdlog::level::err).data());
    b.put(" kivo: panic: ");
    b.put(description);
    b.put("\n");
    ::_write(fd, b.data, b.len);
}

void on_fatal_signal(int sig) {
    FatalSignal* entry = nullptr;
    for (auto& s : g_signals)
        if (s.number == sig) entry = &s;
    if (!g_panicking.exchange(true) && entry) write_panic_line_raw(entry->description);
    // The run time resets the handler before calling it; hand over to the earlier one.
    SignalHandler previous = entry && entry->previous != SIG_ERR ? entry->previous : SIG_DFL;
    std::signal(sig, previous);
    std::raise(sig);
}

std::string describe_current_exception() {
    auto e = std::current_exception();
    if (!e) return "std::terminate called";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return std::string("uncaught exception (") + typeid(ex).name() + "): " + ex.what();
    } catch (...) {
        return "uncaught exception of unknown type";
    }
}

void on_terminate() {
    if (!g_panicking.exchange(true)) {
        log::get("kivo")->error("panic: {}", describe_current_exception());
        log::flush();
    }
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

}  // namespace

void install_panic_hook() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    g_previous_terminate = std::set_terminate(on_terminate);
    for (auto& s : g_signals) s.previous = std::signal(s.number, on_fatal_signal);
}

}  // namespace kivo
