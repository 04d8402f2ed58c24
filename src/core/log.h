#pragma once
// Process-wide logging: one spdlog logger per target ("kivo::search::index"), all writing to
// "kivo.log" in the data folder (or to standard error when that file cannot be opened).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace kivo::log {

// A parsed KIVO_LOG value: `warn`, `info,kivo::search=debug`, `kivo::backend=trace` ...
// Levels: trace, debug, info, warn, error, off. A bare target ("kivo::ui") enables every level
// for it. For a target, the directive with the longest matching target prefix (whole path
// segments) wins; a bare level applies to everything else; with no bare level the rest is off.
class Filter {
public:
    Filter();  // the default: "warn"
    // nullopt when the text is not a valid directive list.
    static std::optional<Filter> parse(std::string_view text);
    // The value of KIVO_LOG when set and valid, else "warn".
    static Filter from_env_value(const char* value);

    spdlog::level::level_enum level_for(std::string_view target) const;

private:
    spdlog::level::level_enum default_level_;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

// `text` with line breaks and other control characters written out (\n, \x1b, \u0085 ...), as
// every logged message is, so outside text cannot forge or hide log lines.
std::string escape_control(std::string_view text);

// Colour on standard error unless NO_COLOR holds a non-empty value.
bool stderr_colour(const char* no_color_value);

struct InitOptions {
    const char* kivo_log = nullptr;  // value of KIVO_LOG (nullptr: unset)
    const char* no_color = nullptr;  // value of NO_COLOR (nullptr: unset)
    // Where "standard error" output goes; nullptr means the real stderr. Tests pass their own.
    spdlog::sink_ptr stderr_sink;
};

// Opens "kivo.log" in data_dir (appending to it, so earlier runs stay; never through a symlink;
// 0600) and routes every logger there; on failure logs go to standard error with the NO_COLOR rule. Reads KIVO_LOG and
// NO_COLOR from the environment. Returns true when the log file is in use.
bool init(const std::filesystem::path& data_dir);
bool init(const std::filesystem::path& data_dir, const InitOptions& options);

// The logger of a target. Usable before init (it then writes warnings and errors to stderr).
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Flushes every logger.
void flush();

}  // namespace kivo::log

namespace kivo {

// Makes std::terminate and the fatal signals (SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS) write an
// error line under the target "kivo" with the message "panic: " + description, flush, and then go
// on with the handling that was installed before (the default one: the process dies). It also
// marks the process not dumpable: no core file, no reading of its memory by other processes.
void install_panic_hook();

}  // namespace kivo
