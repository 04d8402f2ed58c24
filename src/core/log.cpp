/*
 * Hands out one spdlog logger per target name, all writing through one shared dist sink, with
 * levels chosen by a filter read from KIVO_LOG. The registry starts on stderr, so logging works
 * before init. Calling init swaps the sink behind the shared one for the log file, or for stderr
 * when the file cannot be used, and loggers already handed out follow. The registry's mutex guards
 * the filter and the logger map, while the panic descriptor is a separate atomic.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/files.h"
#include "core/log_internal.h"

namespace kivo::log {

namespace lv = spdlog::level;

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 0x7f can be where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Ignores case, so "WARN" and "warn" are equal. Names outside the table, "critical" among them,
// give nullopt.
std::optional<lv::level_enum> parse_level(std::string_view text) {
    static const std::pair<std::string_view, lv::level_enum> names[] = {
        {"trace", lv::trace}, {"debug", lv::debug}, {"info", lv::info},
        {"warn", lv::warn},   {"error", lv::err},   {"off", lv::off},
    };
    auto l = lower(text);
    for (auto& [name, level] : names)
        if (l == name) return level;
    return std::nullopt;
}

// Accepts "net::http" but not "net.http" or a name with a space; parse relies on this to reject
// malformed directives.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
    });
}

// True when `prefix` is `target` or a leading run of whole "::" segments of it.
bool matches(std::string_view target, std::string_view prefix) {
    // The prefix "net" matches "net" and "net::http" but not "network", where the rest, "work",
    // does not begin with "::".
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// " WARN", "ERROR" ...: fixed width so messages line up.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text = detail::level_label(msg.level);
        dest.append(text.data(), text.data() + text.size());
    }
    // spdlog copies a pattern formatter by cloning its custom flags, so each flag must be able to
    // make a fresh one.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The message with control characters spelled out, so text from outside (a server's error, a
// file name) can neither start a line of its own nor hide part of one.
class MessageFlag final : public spdlog::custom_flag_formatter {
public:
    // The payload is a view without a guaranteed terminator, so its size is passed along.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string text = escape_control(std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<MessageFlag>(); }
};

// Times are in UTC because the pattern ends them with a literal Z. The custom flags must be added
// before set_pattern, which compiles the pattern and looks them up. The level stands between %^
// and %$, the range a colour sink paints.
std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<LevelFlag>('*');
    f->add_flag<MessageFlag>('&');
    // time, level, target, message; no thread, no source location
    f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %&");
    return f;
}

// Writes whole lines to a descriptor we opened ourselves (no symlink followed, 0600).
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Takes ownership of the descriptor; the destructor closes it.
    explicit FdSink(int fd) : fd_(fd) {}
    ~FdSink() override { ::close(fd_); }

protected:
    // base_sink calls this with its mutex held, so lines from different threads do not mix within
    // this sink.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* p = line.data();
        std::size_t left = line.size();
        // At a full disk a write may take part of a line: that part goes again, so the next line
        // never runs on from half of this one.
        const off_t start = ::lseek(fd_, 0, SEEK_END);
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Only a partly written line is cut off: if 30 of 80 bytes went in before the
                // failure, the file goes back to its old length. With no byte written, or no known
                // start, there is nothing to undo.
                if (left < line.size() && start >= 0) (void)::ftruncate(fd_, start);
                return;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // Nothing is buffered here: each line has already gone to the system through write.
    void flush_() override {}

private:
    int fd_;
};

spdlog::sink_ptr make_stderr_sink(bool colour) {
    auto s = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                          : spdlog::color_mode::never);
    return s;
}

// State shared by init, get and flush, which take the mutex before using the filter, the map or
// the shared sink. Members are initialised before the constructor body runs, so dist exists when
// the first stderr sink is added.
struct Registry {
    std::mutex mutex;
    Filter filter = Filter::from_env_value(std::getenv("KIVO_LOG"));
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    // The transparent comparator lets get look up a string_view without building a string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

    Registry() {
        auto s = make_stderr_sink(stderr_colour(std::getenv("NO_COLOR")));
        s->set_formatter(make_formatter());
        dist->add_sink(s);
    }
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: loggers are used until the very end
    return *r;
}

}  // namespace

namespace detail {

// Each label is five characters wide. Critical shares the label of error.
std::string_view level_label(spdlog::level::level_enum level) {
    switch (level) {
        case lv::trace: return "TRACE";
        case lv::debug: return "DEBUG";
        case lv::info: return " INFO";
        case lv::warn: return " WARN";
        case lv::err: return "ERROR";
        case lv::critical: return "ERROR";
        default: return "  OFF";
    }
}

// Starts as stderr itself; init replaces it with a duplicate it owns, or with -1 when there is
// none to use.
std::atomic<int> g_panic_fd{2};

}  // namespace detail

Filter::Filter() : default_level_(lv::warn) {}

// Reads comma-separated directives: a bare level sets the default, target=level sets one target,
// and a bare target means trace. "warn,net=debug,sync" gives warn by default, debug for net and
// trace for sync. Without a bare level the default is off, so "net=debug" silences everything
// else. One malformed directive rejects the whole text.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    f.default_level_ = lv::off;
    bool any = false;
    std::size_t start = 0;
    for (;;) {
        auto comma = text.find(',', start);
        auto directive = trim(
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!directive.empty()) {
            any = true;
            // Splits at the first "=", so in "a=b=info" the level text is "b=info", which is no
            // level and fails.
            if (auto eq = directive.find('='); eq != std::string_view::npos) {
                auto target = trim(directive.substr(0, eq));
                auto level = parse_level(trim(directive.substr(eq + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                f.targets_.emplace_back(std::string(target), *level);
            } else if (auto level = parse_level(directive)) {
                // Level names are tried before targets, so "info" alone is never taken as a
                // target. The last bare level wins.
                f.default_level_ = *level;
            } else if (valid_target(directive)) {
                f.targets_.emplace_back(std::string(directive), lv::trace);
            } else {
                return std::nullopt;
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Text with nothing but blanks and commas counts as no filter, not as one that turns
    // everything off.
    if (!any) return std::nullopt;
    return f;
}

// An unset value and an unparsable one both end in the default filter, which is warn for all
// targets.
Filter Filter::from_env_value(const char* value) {
    if (!value) return Filter();
    if (auto f = parse(value)) return *f;
    return Filter();
}

// With net=info and net::http=debug, "net::http::pool" gets debug, "net::tcp" gets info, and "ui"
// falls back to the default level.
lv::level_enum Filter::level_for(std::string_view target) const {
    std::size_t best = 0;
    bool found = false;
    lv::level_enum level = default_level_;
    for (const auto& [prefix, l] : targets_) {
        if (!matches(target, prefix)) continue;
        // Longest prefix wins; among equal ones the later directive.
        if (!found || prefix.size() >= best) {
            best = prefix.size();
            level = l;
            found = true;
        }
    }
    return level;
}

// Works on UTF-8 bytes and passes ordinary text through. A backslash is not escaped, so the result
// is meant for reading, not for turning back into the original.
std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char buf[8];
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 controls (U+0080..U+009F), NEL among them
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[++i]));
            out += buf;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            // U+2028 LINE SEPARATOR, U+2029 PARAGRAPH SEPARATOR
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            // Skips the two continuation bytes; the loop steps over the lead byte.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool stderr_colour(const char* no_color_value) { return no_color_value == nullptr || *no_color_value == '\0'; }

bool init(const std::filesystem::path& data_dir) {
    InitOptions o;
    o.kivo_log = std::getenv("KIVO_LOG");
    o.no_color = std::getenv("NO_COLOR");
    return init(data_dir, o);
}

// Can be called again: the new sink replaces the previous one and the old panic descriptor is
// closed. Returns true only when lines go to the file.
bool init(const std::filesystem::path& data_dir, const InitOptions& options) {
    auto& r = registry();
    auto path = data_dir / "kivo.log";
    spdlog::sink_ptr sink;
    int panic_fd = -1;
    // The folder is main's to create (privately); the log must not make one of its own.
    std::error_code ec;
    // The error_code overload does not throw; a missing or unreadable folder simply leads to
    // stderr.
    if (std::filesystem::is_directory(data_dir, ec)) {
        if (auto fd = open_private_file(path, /*append=*/true)) {
            sink = std::make_shared<FdSink>(*fd);
            // The fatal-error hook appends its line through its own descriptor.
            panic_fd = ::dup(*fd);
        }
    }
    const bool to_file = sink != nullptr;
    if (!sink) {
        sink = options.stderr_sink ? options.stderr_sink : make_stderr_sink(stderr_colour(options.no_color));
        // A sink supplied by the caller has no descriptor to duplicate, so the panic descriptor
        // becomes -1.
        panic_fd = options.stderr_sink ? -1 : ::dup(2);
    }
    // Set before the sink is attached, because set_sinks passes on no formatter and the first
    // lines would otherwise use spdlog's own pattern.
    sink->set_formatter(make_formatter());

    std::lock_guard lock(r.mutex);
    r.filter = Filter::from_env_value(options.kivo_log);
    r.dist->set_sinks({sink});
    // Existing loggers keep their own level, so a new filter has to be applied to each; later ones
    // get theirs in get.
    for (auto& [name, logger] : r.loggers) logger->set_level(r.filter.level_for(name));
    // The new descriptor is published before the old one is closed. The check spares -1 and the
    // standard streams, including the initial 2.
    int old = detail::g_panic_fd.exchange(panic_fd);
    if (old > 2) ::close(old);
    return to_file;
}

// Finds or creates under one lock, so two threads asking for the same target receive the same
// logger.
std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.dist);
    logger->set_level(r.filter.level_for(target));
    // Every line reaches the file at once: a crash must not lose the lines before it.
    logger->flush_on(lv::trace);
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

void flush() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The dist sink passes the flush on to the sink installed at the moment.
    r.dist->flush();
}

}  // namespace kivo::log
