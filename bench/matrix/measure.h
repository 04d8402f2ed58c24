#pragma once
// What the matrix benches time a measured part of a run with: the clocks it is read on (wall,
// the calling thread's CPU, the whole process's CPU), and callgrind's switches, so that under
// `valgrind --tool=callgrind --instr-atstart=no` only the measured part is counted.
#include <chrono>
#include <ctime>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define RUNNING_ON_VALGRIND 0
#endif

namespace kivo::bench {

// Seconds on each clock.
struct Clocks {
    double wall = 0, thread = 0, process = 0;
    static Clocks now() {
        const auto cpu = [](clockid_t id) {
            timespec t{};
            clock_gettime(id, &t);
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
        };
        return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                cpu(CLOCK_THREAD_CPUTIME_ID), cpu(CLOCK_PROCESS_CPUTIME_ID)};
    }
};

inline double wall_ms(const Clocks& from, const Clocks& to) { return (to.wall - from.wall) * 1000.0; }

}  // namespace kivo::bench
