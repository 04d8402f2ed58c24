// The fatal-error hook: std::terminate and the fatal signals leave one "panic: " line in the log
// before the previous handling runs.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "core/log.h"
#include "core/log_internal.h"

namespace kivo {

namespace {

std::atomic<bool> g_panicking{false};
std::terminate_handler g_previous_terminate = nullptr;

struct FatalSignal {
    int number;
    const char* description;
    struct sigaction previous;
};
std::array<FatalSignal, 5> g_signals{{
    {SIGSEGV, "signal SIGSEGV (segmentation fault)", {}},
    {SIGABRT, "signal SIGABRT (aborted)", {}},
    {SIGFPE, "signal SIGFPE (arithmetic error)", {}},
    {SIGILL, "signal SIGILL (illegal instruction)", {}},
    {SIGBUS, "signal SIGBUS (bus error)", {}},
}};

// Builds a log line without locks or allocation (safe in a signal handler).
struct LineBuf {
    char data[512];
    std::size_t len = 0;
    void put(const char* s) {
        while (*s && len < sizeof data - 1) data[len++] = *s++;
    }
    void num(long v, int width) {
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

// Days since the epoch to a civil date (Howard Hinnant's algorithm; no locale, no locks).
void civil_from_days(long z, long& y, long& m, long& d) {
    z += 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

void write_panic_line_raw(const char* description) {
    int fd = log::detail::g_panic_fd.load();
    if (fd < 0) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long days = ts.tv_sec / 86400, secs = ts.tv_sec % 86400, y, mo, d;
    civil_from_days(days, y, mo, d);
    LineBuf b;
    b.num(y, 4), b.put("-"), b.num(mo, 2), b.put("-"), b.num(d, 2), b.put("T");
    b.num(secs / 3600, 2), b.put(":"), b.num(secs / 60 % 60, 2), b.put(":"), b.num(secs % 60, 2), b.put(".");
    b.num(ts.tv_nsec / 1000, 6), b.put("Z ");
    b.put(log::detail::level_label(spdlog::level::err).data());
    b.put(" kivo: panic: ");
    b.put(description);
    b.put("\n");
    ssize_t ignored = ::write(fd, b.data, b.len);
    (void)ignored;
}

void on_fatal_signal(int sig) {
    FatalSignal* entry = nullptr;
    for (auto& s : g_signals)
        if (s.number == sig) entry = &s;
    if (!g_panicking.exchange(true) && entry) write_panic_line_raw(entry->description);
    // Hand over to whatever was there before (normally the default: die, dump core).
    if (entry) ::sigaction(sig, &entry->previous, nullptr);
    else ::signal(sig, SIG_DFL);
    ::raise(sig);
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
    // The signal re-raised below would otherwise leave a core dump holding keys, tokens and
    // messages; not dumpable also keeps other processes of the user from reading our memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    g_previous_terminate = std::set_terminate(on_terminate);
    for (auto& s : g_signals) {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_NODEFER;
        ::sigaction(s.number, &sa, &s.previous);
    }
}

}  // namespace kivo
