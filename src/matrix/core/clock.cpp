/*
 * Reads the standard clocks as whole milliseconds, dropping any fraction.
 */
#include "matrix/core/clock.h"

#include <chrono>

namespace mx {

std::int64_t SystemClock::now_ms() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::steady_ms() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const SystemClock& SystemClock::instance() {
    // Built on the first call, thread-safe since C++11, then shared by all callers.
    static const SystemClock clock;
    return clock;
}

}  // namespace mx
