/*
 * Crashes child processes on purpose and checks what the panic hook leaves behind. Each child sets
 * up the log, installs the hook, writes an ordinary line and dies in the chosen way. The parent
 * then checks the signal that ended it and reads kivo.log from the folder they share. A separate
 * child installs only the hook and reports through its exit code whether the process can still be
 * dumped.
 */
#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/log.h"
#include "test_util.h"

namespace {

enum class Crash { Segv, Abort, Fpe, UncaughtException };

// The log is set up before the hook so that the panic line has a file to go to. The ordinary line
// is not flushed here, yet it must come before the panic line in the file.
[[noreturn]] void crash_with_hook(const std::filesystem::path& dir, Crash how) {
    kivo::log::InitOptions o;
    kivo::log::init(dir, o);
    kivo::install_panic_hook();
    kivo::log::get("kivo::backend")->error("before the crash");
    switch (how) {
        case Crash::Segv: std::raise(SIGSEGV); break;
        case Crash::Abort: std::abort();
        case Crash::Fpe: std::raise(SIGFPE); break;
        // An exception that leaves a thread's function calls std::terminate, which aborts by
        // default, so the parent expects SIGABRT here as well.
        case Crash::UncaughtException: {
            // noexcept turns the throw into std::terminate
            std::thread([] { throw std::runtime_error("store exploded"); }).join();
        }
    }
    // Reached only if the chosen crash did not kill the process. Exit code 0 then fails the
    // parent's KilledBySignal check.
    std::_Exit(0);
}

TEST(PanicHookDeathTest, FatalErrorWritesOnePanicLineThenDiesAsBefore) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer takes fatal signals over and exits instead of dying by them";
#endif
    struct Case {
        Crash how;
        int signal;
        const char* description;
    };
    const Case cases[] = {
        {Crash::Segv, SIGSEGV, "panic: signal SIGSEGV (segmentation fault)\n"},
        {Crash::Abort, SIGABRT, "panic: signal SIGABRT (aborted)\n"},
        {Crash::Fpe, SIGFPE, "panic: signal SIGFPE (arithmetic error)\n"},
        {Crash::UncaughtException, SIGABRT, "store exploded\n"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        // The child must die by the original signal. A hook that logged and then exited normally
        // would hide the crash from the parent process.
        EXPECT_EXIT(crash_with_hook(tmp.path(), c.how), testing::KilledBySignal(c.signal), "");
        auto log = *kivo::read_file(tmp.path() / "kivo.log");
        auto before = log.find("ERROR kivo::backend: before the crash");
        auto panic = log.find("ERROR kivo: panic: ");
        ASSERT_NE(before, std::string::npos) << log;
        ASSERT_NE(panic, std::string::npos) << log;
        EXPECT_LT(before, panic);
        EXPECT_NE(log.find(c.description, panic), std::string::npos) << log;
        // One line only: the abort that follows std::terminate does not log a second one.
        EXPECT_EQ(log.find("panic:", log.find('\n', panic)), std::string::npos) << log;
    }
}

}  // namespace

namespace {

// The hook's process writes no core dump (it would hold keys and tokens) and cannot be read by
// other processes of the user.
[[noreturn]] void report_dumpable_after_hook() {
    kivo::install_panic_hook();
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    // Both conditions share one exit code: a nonzero dumpable flag or a nonzero soft core limit
    // gives 1.
    std::_Exit(::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 ? 0 : 1);
}

TEST(PanicHookDeathTest, ProcessIsNotDumpable) {
    EXPECT_EXIT(report_dumpable_after_hook(), testing::ExitedWithCode(0), "");
}

}  // namespace
