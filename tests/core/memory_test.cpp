#include "core/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

#if defined(__GLIBC__)
long resident_bytes() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Freed blocks below one still in use stay in the heap (glibc trims only its top): only the
// release hands their pages back. A build where the call does nothing keeps them all.
TEST(CoreMemory, ReleasingFreeMemoryGivesFreedPagesBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed blocks in quarantine, not in glibc's heap";
#endif
    constexpr std::size_t kBlocks = 64 * 1024, kBlockSize = 1024;
    std::vector<void*> blocks(kBlocks);
    for (auto& b : blocks) {
        b = std::malloc(kBlockSize);
        ASSERT_NE(b, nullptr);
        std::memset(b, 0x5a, kBlockSize);
    }
    void* pin = std::malloc(kBlockSize);
    std::memset(pin, 0x5a, kBlockSize);
    for (void* b : blocks) std::free(b);
    const long before = resident_bytes();
    kivo::memory::release_free_memory();
    const long after = resident_bytes();
    std::free(pin);
    EXPECT_GT(before - after, static_cast<long>(kBlocks * kBlockSize / 2)) << before << " -> " << after;
}
#endif

}  // namespace
