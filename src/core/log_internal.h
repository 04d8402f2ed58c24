#pragma once
// Shared between the logger and the fatal-error hook.
#include <atomic>
#include <filesystem>
#include <string_view>

#include <spdlog/common.h>

namespace kivo::log::detail {
std::string_view level_label(spdlog::level::level_enum level);
// Where the fatal-signal handler writes its line: the log file (append mode) or stderr; -1: nowhere.
extern std::atomic<int> g_panic_fd;

// The system's half (log_posix.cpp, log_windows.cpp): makes the fresh log file private to the user
// and opens it once more for the hook's appends (-1 when it cannot).
int open_panic_fd(const std::filesystem::path& log_file);
// A descriptor of standard error for the hook, and closing one.
int dup_stderr();
void close_panic_fd(int fd);
}  // namespace kivo::log::detail
