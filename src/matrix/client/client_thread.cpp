/*
 * Prints the name of the offending function to stderr, then aborts the process.
 */
#include "matrix/client/client_thread.h"

#include <cstdio>
#include <cstdlib>

namespace mx {

void client_thread_violation(const char* function) {
    std::fprintf(stderr, "mx: %s called off the client thread\n", function);
    std::abort();
}

}  // namespace mx
