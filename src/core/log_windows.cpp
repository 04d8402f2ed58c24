// The Windows half of the log: C run-time descriptors for the fatal-error hook. The log file lies
// in LocalAppData, whose access rules already keep it to the user.
#include <fcntl.h>
#include <io.h>

#include "core/log_internal.h"

namespace kivo::log::detail {

int open_panic_fd(const std::filesystem::path& log_file) {
    return ::_wopen(log_file.c_str(), _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT);
}

int dup_stderr() { return ::_dup(2); }

void close_panic_fd(int fd) { ::_close(fd); }

}  // namespace kivo::log::detail
