// The POSIX half of the log: file modes and descriptors for the fatal-error hook.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log_internal.h"

namespace kivo::log::detail {

int open_panic_fd(const std::filesystem::path& log_file) {
    ::chmod(log_file.c_str(), 0600);
    return ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

int dup_stderr() { return ::dup(2); }

void close_panic_fd(int fd) { ::close(fd); }

}  // namespace kivo::log::detail
