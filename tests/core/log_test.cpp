/*
 * Covers the logger from its filter syntax to the bytes that reach the log file or the fallback
 * sink. The filter, colour and escaping rules are called directly, while the other tests call init
 * with a temporary folder, log through named loggers, and inspect the file or a captured stream.
 * init returns true when lines go to kivo.log and false when they go to stderr or the sink given
 * in its place. The logger's setup is shared by the whole process, so each init replaces what an
 * earlier test left behind. Tests that need resource limits or the real stderr run in a child
 * process.
 */
#include "core/log.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <sstream>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include "core/files.h"
#include "test_util.h"

namespace {

using spdlog::level::level_enum;

// Tests that route logs into a local stream point them back at nothing before the stream dies.
struct DetachLogAtEnd {
    // The folder does not exist, so init falls back to the sink it was given, here one that
    // discards everything. Declare this object after the stream: locals are destroyed in reverse
    // order, so the logger lets go of the stream while it is still alive.
    ~DetachLogAtEnd() {
        kivo::log::InitOptions o;
        o.stderr_sink = std::make_shared<spdlog::sinks::null_sink_mt>();
        kivo::log::init("/nonexistent/kivo-test", o);
    }
};
namespace lv = spdlog::level;

TEST(LogFilter, DirectivesPickLevelByLongestTargetPrefix) {
    struct Case {
        const char* directives;
        const char* target;
        level_enum expected;
    };
    // The longest matching target wins, wherever it stands in the list. For "kivo::search::query"
    // both "kivo" (error) and "kivo::search" (trace) match while "kivo::search::index" does not,
    // so the level is trace.
    const Case cases[] = {
        {"warn", "kivo::backend", lv::warn},
        {"DEBUG", "kivo", lv::debug},
        {"info,kivo::search=debug", "kivo::search::index", lv::debug},
        {"info,kivo::search=debug", "kivo::search", lv::debug},
        {"info,kivo::search=debug", "kivo::backend", lv::info},
        // whole path segments only
        {"info,kivo::search=debug", "kivo::searchbar", lv::info},
        {"kivo=error,kivo::search=trace,kivo::search::index=off", "kivo::search::index", lv::off},
        {"kivo=error,kivo::search=trace,kivo::search::index=off", "kivo::search::query", lv::trace},
        {"kivo=error,kivo::search=trace,kivo::search::index=off", "kivo::ui", lv::err},
        // a target alone enables everything under it; the rest is off without a bare level
        {"kivo::ui", "kivo::ui::theme", lv::trace},
        {"kivo::ui", "kivo::backend", lv::off},
        {" info , kivo::prefs = trace ", "kivo::prefs", lv::trace},
        {"info,", "kivo", lv::info},
    };
    for (const auto& c : cases) {
        auto f = kivo::log::Filter::parse(c.directives);
        ASSERT_TRUE(f) << c.directives;
        EXPECT_EQ(f->level_for(c.target), c.expected) << c.directives << " / " << c.target;
    }
}

TEST(LogFilter, InvalidOrMissingValueFallsBackToWarn) {
    // One bad directive rejects the whole value: "info,kivo=" gives warn for "kivo::backend", not
    // the info its valid half asks for. A lone comma or space holds no directive and is rejected
    // too, whereas the trailing comma in "info," is accepted.
    for (const char* bad : {"", ",", " ", "kivo=loud", "=debug", "info,kivo=", "kivo::ui[span]=debug", "a b"}) {
        EXPECT_FALSE(kivo::log::Filter::parse(bad)) << bad;
        auto f = kivo::log::Filter::from_env_value(bad);
        EXPECT_EQ(f.level_for("kivo::backend"), lv::warn) << bad;
    }
    EXPECT_EQ(kivo::log::Filter::from_env_value(nullptr).level_for("kivo"), lv::warn);
}

TEST(LogColour, NoColorRule) {
    struct Case {
        const char* no_color;
        bool colour;
    };
    // An empty value counts as unset. Any other text turns colour off, even "false", because the
    // content is not interpreted.
    for (auto c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"false", false}})
        EXPECT_EQ(kivo::log::stderr_colour(c.no_color), c.colour) << (c.no_color ? c.no_color : "(unset)");
}

// Each start appends: what an earlier run wrote (a failed sign-in, a crash) is still there to read.
TEST(LogInit, AStartKeepsTheEarlierRunsLinesAndLinesCarryTimeLevelTargetMessage) {
    TempDir tmp;
    kivo::log::InitOptions o;
    o.kivo_log = "info";
    ASSERT_TRUE(kivo::log::init(tmp.path(), o));
    kivo::log::get("kivo::first")->warn("first run {}", 1);
    kivo::log::get("kivo::first")->debug("filtered out");
    kivo::log::flush();
    // The second init on the same folder stands in for a restart of the program. It must append,
    // or the line flushed just before would be lost.
    ASSERT_TRUE(kivo::log::init(tmp.path(), o));
    kivo::log::get("kivo::second")->info("second run");
    kivo::log::flush();

    auto text = *kivo::read_file(tmp.path() / "kivo.log");
    EXPECT_EQ(std::filesystem::status(tmp.path() / "kivo.log").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // 2026-12-17T19:26:35.123456Z  INFO kivo::second: second run
    const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";
    // FullMatch covers the whole file, so the filtered debug line or anything else extra would
    // fail it. The level is padded to five characters, which is why WARN and INFO follow two
    // spaces.
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        text,
        testing::internal::RE(time + "  WARN kivo::first: first run 1\n" + time + "  INFO kivo::second: second run\n")))
        << text;
}

TEST(LogInit, MissingDataFolderIsNotCreatedAndLogsGoToStderr) {
    TempDir tmp;
    std::ostringstream out;
    DetachLogAtEnd detach;
    kivo::log::InitOptions o;
    o.stderr_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // A false return is no loss of logging: the lines written after it must still arrive at the
    // given sink.
    EXPECT_FALSE(kivo::log::init(tmp.path() / "missing", o));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "missing"));
    kivo::log::get("kivo")->error("to stderr");
    EXPECT_NE(out.str().find("ERROR kivo: to stderr"), std::string::npos);
}

TEST(LogInit, LoggersFollowTheFilterEvenWhenMadeBeforeInit) {
    TempDir tmp;
    auto early = kivo::log::get("kivo::search::index");
    // A folder that occupies the log's name makes the open fail, which sends the lines to the
    // stream below.
    ASSERT_TRUE(std::filesystem::create_directory(tmp.path() / "kivo.log"));  // file cannot be opened
    std::ostringstream out;
    DetachLogAtEnd detach;
    kivo::log::InitOptions o;
    o.kivo_log = "info,kivo::search=debug";
    o.stderr_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    EXPECT_FALSE(kivo::log::init(tmp.path(), o));

    // This logger was handed out before init ran, so it must pick up both the new sink and the
    // debug level. Callers may therefore keep a logger from before the logger is set up.
    early->debug("index debug");
    kivo::log::get("kivo::backend")->debug("backend debug");
    kivo::log::get("kivo::backend")->info("backend info");
    kivo::log::flush();
    auto s = out.str();
    EXPECT_NE(s.find("DEBUG kivo::search::index: index debug"), std::string::npos) << s;
    EXPECT_EQ(s.find("backend debug"), std::string::npos) << s;
    EXPECT_NE(s.find(" INFO kivo::backend: backend info"), std::string::npos) << s;
}

// Text from outside (a server's error message) stays on its own line, whatever it holds.
TEST(LogLines, ControlCharactersInMessagesAreWrittenOut) {
    struct Case {
        std::string in, out;
    };
    // The length 16 carries the text past its embedded NUL. U+0085, U+2028 and U+2029 also end
    // lines in some viewers, so they are escaped, while the neighbouring U+2027 is kept. A lone
    // 0xC2 could begin U+0085 but its second byte is absent, so it passes unchanged and nothing
    // past the end may be read.
    const Case cases[] = {
        {"plain текст", "plain текст"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string("nul\0esc\x1b[31mdel\x7f", 16), "nul\\x00esc\\x1b[31mdel\\x7f"},
        {"nel\u0085ls\u2028ps\u2029", "nel\\u0085ls\\u2028ps\\u2029"},
        {"\u00e9\u2027 kept", "\u00e9\u2027 kept"},
        {"cut\xc2", "cut\xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(kivo::log::escape_control(c.in), c.out) << c.in;

    TempDir tmp;
    DetachLogAtEnd detach;
    ASSERT_TRUE(kivo::log::init(tmp.path(), {}));
    const std::string hostile = "M_UNKNOWN\n2026-12-17T19:26:35.123456Z ERROR kivo::security: forged\r\x1b[2K";
    kivo::log::get("kivo::backend")->warn("сервер ответил: {}", hostile);
    kivo::log::flush();
    const auto text = *kivo::read_file(tmp.path() / "kivo.log");
    // The single newline is the one that ends the record. The one inside the message must appear
    // as a backslash and an n, or the forged text would pass for a record of its own.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("M_UNKNOWN\\n2026-12-17T19:26:35.123456Z ERROR kivo::security: forged\\r\\x1b[2K\n"),
              std::string::npos)
        << text;
}

#ifndef _WIN32
// A disk that fills while a line is written: the part that went in goes again, and the next line
// starts on a line of its own.
TEST(LogLinesDeathTest, ALineTheDiskHasNoRoomForIsNotLeftHalfWritten) {
    TempDir tmp;
    const auto path = tmp.path() / "kivo.log";
    // Runs in a child process because the file size limit and the ignored signal apply to a whole
    // process. Each setup step has its own exit code, so a failure shows which step broke.
    auto child = [&] {
        kivo::log::InitOptions o;
        if (!kivo::log::init(tmp.path(), o)) std::_Exit(2);
        kivo::log::get("kivo::disk")->warn("before");
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) std::_Exit(3);
        // Files may not grow 40 bytes past their size now: the long line gets a part in, then EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        if (getrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(4);
        const rlim_t was = limit.rlim_cur;
        // The first 40 bytes of the long line are the 27-character time, the padded level and
        // "kivo::", so the write stops inside the target name. Lowering only the soft limit lets
        // the child raise it again without privileges.
        limit.rlim_cur = static_cast<rlim_t>(st.st_size + 40);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(5);
        kivo::log::get("kivo::disk")->warn("{}", std::string(300, 'x'));
        limit.rlim_cur = was;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(6);
        kivo::log::get("kivo::disk")->warn("after");
        // std::_Exit runs no exit handlers and flushes no stdio buffers, so "after" must already
        // be in the file when warn returns.
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    const auto text = *kivo::read_file(path);
    const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";
    // Nothing of the long line may remain. A leftover fragment would stand between the two records
    // and break the full match.
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        text, testing::internal::RE(time + "  WARN kivo::disk: before\n" + time + "  WARN kivo::disk: after\n")))
        << text;
}
#endif

// The log is ours alone: never written through a planted symlink, 0600 whatever the umask.
TEST(LogInit, NeverFollowsASymlinkAndIsPrivateWhateverTheUmask) {
    TempDir tmp;
    const auto target = tmp.path() / "precious";
    ASSERT_TRUE(kivo::write_file_atomic(target, "keep me"));
    std::filesystem::create_symlink(target, tmp.path() / "kivo.log");
    std::ostringstream out;
    DetachLogAtEnd detach;
    kivo::log::InitOptions o;
    o.stderr_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    EXPECT_FALSE(kivo::log::init(tmp.path(), o));
    kivo::log::get("kivo")->error("where does this go");
    kivo::log::flush();
    EXPECT_EQ(*kivo::read_file(target), "keep me");
    EXPECT_NE(out.str().find("where does this go"), std::string::npos);

    // An old world-readable log is narrowed; a new one is 0600 even under a loose umask.
    for (bool existing : {true, false}) {
        TempDir dir;
        if (existing) {
            ASSERT_TRUE(kivo::write_file_atomic(dir.path() / "kivo.log", "old run", false));
            ::chmod((dir.path() / "kivo.log").c_str(), 0666);
        }
        // With the umask at 0 the system takes no permission bits away, so 0600 can only come from
        // the logger. The old mask is put back before the first assertion, since a failed ASSERT
        // leaves the test at once.
        const mode_t old_mask = ::umask(0);
        const bool to_file = kivo::log::init(dir.path(), {});
        ::umask(old_mask);
        EXPECT_TRUE(to_file);
        struct stat st {};
        // lstat looks at the entry itself, so a symlink under this name would show its own mode
        // instead of that of its target.
        ASSERT_EQ(::lstat((dir.path() / "kivo.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << existing;
        // Opening the log must neither truncate it nor write to it: an old one keeps "old run" and
        // a new one stays empty.
        EXPECT_EQ(*kivo::read_file(dir.path() / "kivo.log"), existing ? "old run" : "") << existing;
    }
}

// Falling back to stderr: real stderr of a child process, with and without colour codes.
void log_to_stderr(const std::filesystem::path& dir, const char* no_color) {
    // No sink is set here, so the fallback is the process's own stderr, which the death test
    // captures.
    kivo::log::InitOptions o;
    o.no_color = no_color;
    kivo::log::init(dir, o);
    kivo::log::get("kivo::t")->warn("hello");
    kivo::log::flush();
    std::exit(0);
}

TEST(LogInitDeathTest, UnwritableLogGoesToStderrWithColourRule) {
    TempDir tmp;
    ASSERT_TRUE(std::filesystem::create_directory(tmp.path() / "kivo.log"));
    // Excluding the escape byte on both sides of the text proves that no colour code is written
    // anywhere. The second run passes an empty value, which leaves colour on, and expects the
    // codes around the level.
    EXPECT_EXIT(log_to_stderr(tmp.path(), "1"), testing::ExitedWithCode(0), "^[^\x1b]*WARN kivo::t: hello[^\x1b]*$");
    EXPECT_EXIT(log_to_stderr(tmp.path(), ""), testing::ExitedWithCode(0),
                "\x1b\\[[0-9;]*m WARN\x1b\\[[0-9;]*m kivo::t: hello");
}

}  // namespace
