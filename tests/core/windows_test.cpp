// The Windows halves of core (files, log, panic hook), run under Wine by scripts/test-windows.
#include <windows.h>
#include <io.h>

#include <csignal>
#include <exception>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Counts direct children only and throws when the folder cannot be opened.
std::size_t entries(const fs::path& dir) {
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
}

TEST(WindowsFiles, AtomicWriteCreatesFoldersAndReplacesWhole) {
    TempDir tmp;
    // Neither folder exists yet, so the write has to create both levels, one with a name outside
    // ASCII.
    const auto target = tmp.path() / L"папка" / "b" / "prefs.json";
    // The explicit length keeps the NUL bytes: seven characters, one of them NUL, plus the
    // literal's own terminator make 8.
    const std::string bytes("{\"x\":\0}", 8);
    ASSERT_TRUE(kivo::write_file_atomic(target, bytes));
    EXPECT_EQ(kivo::read_file(target).value_or("?"), bytes);
    // Five bytes over eight: anything left of the longer old contents would show up in the read.
    ASSERT_TRUE(kivo::write_file_atomic(target, "short"));
    EXPECT_EQ(kivo::read_file(target).value_or("?"), "short");
    EXPECT_EQ(entries(target.parent_path()), 1u);  // no temporary file left
}

TEST(WindowsFiles, AnInterruptedWriteLeavesTheOldFile) {
    TempDir tmp;
    const auto target = tmp.path() / "session.json";
    ASSERT_TRUE(kivo::write_file_atomic(target, "old"));
    // The switch outlives the call, so it is turned off again before any check, or later writes
    // would fail too.
    kivo::detail::set_fail_before_rename(true);
    auto r = kivo::write_file_atomic(target, "new");
    kivo::detail::set_fail_before_rename(false);
    EXPECT_FALSE(r);
    EXPECT_EQ(kivo::read_file(target).value_or("?"), "old");
    // One entry means the failed write also removed its temporary file.
    EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(WindowsFiles, MissingFilesAndBlockedFolders) {
    TempDir tmp;
    auto missing = kivo::read_file(tmp.path() / "none" / "x.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(kivo::is_not_found(missing.error()));
    ASSERT_TRUE(kivo::write_file_atomic(tmp.path() / "file", "x"));
    // A regular file stands where a folder is needed. That must not be reported as "not found",
    // which is kept for paths that are simply absent.
    auto blocked = kivo::write_file_atomic(tmp.path() / "file" / "inner.json", "y");
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(kivo::is_not_found(blocked.error()));
    EXPECT_FALSE(kivo::create_dirs(tmp.path() / "file"));
    auto dir = kivo::read_file(tmp.path());  // a folder is no file
    ASSERT_FALSE(dir);
    EXPECT_FALSE(kivo::is_not_found(dir.error()));
}

TEST(WindowsFiles, PrivateFileIsAppendedTo) {
    TempDir tmp;
    const auto file = tmp.path() / "kivo.log";
    ASSERT_TRUE(kivo::write_file_atomic(file, "old contents"));
    auto fd = kivo::open_private_file(file, /*append=*/true);
    ASSERT_TRUE(fd) << fd.error().display();
    ASSERT_EQ(_write(*fd, "ab", 2), 2);
    ASSERT_EQ(_write(*fd, "cd", 2), 2);
    // The caller owns the descriptor and closes it before the file is read back.
    _close(*fd);
    EXPECT_EQ(kivo::read_file(file).value_or("?"), "old contentsabcd");
    EXPECT_FALSE(kivo::open_private_file(tmp.path()));  // a folder is no file
}

TEST(WindowsLog, WritesTheFileAndAppendsAtTheNextStart) {
    TempDir tmp;
    ASSERT_TRUE(kivo::log::init(tmp.path()));
    kivo::log::get("kivo::test")->warn("первая");
    kivo::log::flush();
    EXPECT_NE(kivo::read_file(tmp.path() / "kivo.log").value_or("").find("WARN kivo::test: первая"), std::string::npos);
    ASSERT_TRUE(kivo::log::init(tmp.path()));
    kivo::log::get("kivo::test")->warn("вторая");
    kivo::log::flush();
    const auto text = kivo::read_file(tmp.path() / "kivo.log").value_or("");
    // The second search starts at this position, so it succeeds only if the new line comes after
    // the old one, which proves that the second init appended.
    const auto first = text.find("первая");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("вторая", first), std::string::npos) << text;
    EXPECT_FALSE(kivo::log::init(tmp.path() / "missing"));  // no folder: standard error instead
}

TEST(WindowsLog, AFolderNamedInCyrillic) {
    TempDir tmp;
    const auto dir = tmp.path() / L"Пользователь";
    ASSERT_TRUE(kivo::create_dirs(dir));
    ASSERT_TRUE(kivo::log::init(dir));
    kivo::log::get("kivo::test")->warn("строка");
    kivo::log::flush();
    EXPECT_NE(kivo::read_file(dir / "kivo.log").value_or("").find("строка"), std::string::npos);
    kivo::log::init(tmp.path());  // let go of the file before the folder is removed
}

// Death tests run again in a child process, so the log folder has a fixed name.
fs::path panic_dir() { return fs::temp_directory_path() / "kivo-panic-test"; }

// Runs in the child process, which has to set up its own log and hook before it dies.
void die(void (*how)()) {
    fs::create_directories(panic_dir());
    kivo::log::init(panic_dir());
    kivo::install_panic_hook();
    how();
}

TEST(WindowsPanicDeathTest, FatalErrorsLeaveAPanicLine) {
    // This style starts the program anew for the child and runs this test again up to the death
    // statement, instead of going on from the parent's state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        void (*how)();
        const char* line;
    };
    const Case cases[] = {
        {[] { std::terminate(); }, "ERROR kivo: panic: std::terminate called"},
        {[] { std::raise(SIGSEGV); }, "ERROR kivo: panic: signal SIGSEGV (segmentation fault)"},
        {[] {
             // A real bad store, unlike the raised signal above, yet the same line is expected;
             // volatile keeps the compiler from dropping the store.
             volatile int* nowhere = nullptr;
             *nowhere = 1;
         },
         "ERROR kivo: panic: signal SIGSEGV (segmentation fault)"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Removes the log of the case before. The last two cases expect the same text, so an old
        // log could make the last one pass by itself. The error code overload does not throw when
        // the folder is absent.
        fs::remove_all(panic_dir(), ec);
        EXPECT_DEATH(die(c.how), "");
        // The parent reads what the child left on disk, so the line must have reached the file
        // before the process ended.
        const auto text = kivo::read_file(panic_dir() / "kivo.log").value_or("");
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
}

}  // namespace
