#include "core/memory.h"

// Before the test: __GLIBC__ comes from the C library's own headers, and without one of them
// both calls below quietly did nothing.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kivo::memory {

void bound_thread_arenas() {
#if defined(__GLIBC__)
    // MALLOC_ARENA_MAX in the environment wins: it is how a user or a bench tries other values.
    // Read once, before the run time starts its threads; nothing here writes the environment.
    static const bool once = [] {
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        return std::getenv("MALLOC_ARENA_MAX") || mallopt(M_ARENA_MAX, kThreadArenas) == 1;
    }();
    (void)once;
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace kivo::memory
