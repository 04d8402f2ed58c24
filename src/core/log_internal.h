#pragma once
// Shared between the logger and the fatal-error hook.
#include <atomic>
#include <string_view>

#include <spdlog/common.h>

namespace kivo::log::detail {
std::string_view level_label(spdlog::level::level_enum level);
// Where the fatal-signal handler writes its line: the log file (append mode) or stderr; -1: nowhere.
extern std::atomic<int> g_panic_fd;
}  // namespace kivo::log::detail
