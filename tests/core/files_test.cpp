/*
 * Exercises the file helpers against real temporary folders and checks the outcome through stat,
 * so permissions are judged as the system stores them. Most tests follow one path: write or create
 * something under a fresh TempDir, read it back with read_file, then compare mode bits or the
 * number of folder entries. Two tests change process-wide state, the umask and the switch that
 * makes a write fail before its rename. Both put it back before their first check, so a failing
 * assertion cannot leak it into later tests.
 */
#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type but keeps setuid, setgid and sticky next to the rwx bits, so a
    // comparison with 0600 also fails if one of those is set.
    return st.st_mode & 07777;
}

std::size_t entries(const std::filesystem::path& dir) {
    return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
}

TEST(AtomicWrite, CreatesFileAndMissingFoldersWithModes) {
    struct Case {
        bool private_file;
        mode_t file_mode, dir_mode;
    };
    for (auto c : {Case{true, 0600, 0700}, Case{false, 0644, 0755}}) {
        TempDir tmp;
        auto target = tmp.path() / "a" / "b" / "prefs.json";
        // The explicit length of 7 keeps the NUL in the content. Built from the literal alone, the
        // string would end after the colon, at 5 bytes, and a writer that stops at NUL would go
        // unnoticed.
        ASSERT_TRUE(kivo::write_file_atomic(target, std::string("{\"x\":\0}", 7), c.private_file));
        EXPECT_EQ(*kivo::read_file(target), std::string("{\"x\":\0}", 7));
        EXPECT_EQ(mode_of(target), c.file_mode);
        EXPECT_EQ(mode_of(tmp.path() / "a"), c.dir_mode);
        EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), c.dir_mode);
    }
}

TEST(CreateDirs, MakesMissingFoldersPrivateAndLeavesExistingOnes) {
    TempDir tmp;
    ASSERT_TRUE(kivo::create_dirs(tmp.path() / "x" / "y"));
    EXPECT_EQ(mode_of(tmp.path() / "x"), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "x" / "y"), 0700u);
    ::chmod((tmp.path() / "x").c_str(), 0750);
    // Creating a folder that is already there counts as success, and its 0750 must survive rather
    // than be reset to 0700.
    ASSERT_TRUE(kivo::create_dirs(tmp.path() / "x"));
    EXPECT_EQ(mode_of(tmp.path() / "x"), 0750u);
}

// A tight umask would leave folders we cannot write into, a loose one files others can read.
TEST(AtomicWrite, ModesDoNotDependOnTheUmask) {
    // With 0277 a plain mkdir of 0700 would give 0500, so making "y" inside "x" would fail for an
    // ordinary user. With 0 nothing is masked, so the narrow modes must come from the helpers.
    for (mode_t mask : {mode_t{0277}, mode_t{0}}) {
        TempDir tmp;
        const mode_t old = ::umask(mask);
        auto made = kivo::create_dirs(tmp.path() / "x" / "y");
        auto written = kivo::write_file_atomic(tmp.path() / "p" / "q" / "key.bin", "k");
        auto opened = kivo::open_private_file(tmp.path() / "x" / "y" / "kivo.lock");
        ::umask(old);
        ASSERT_TRUE(made && written && opened) << mask;
        ::close(*opened);
        for (const char* dir : {"x", "x/y", "p", "p/q"})
            EXPECT_EQ(mode_of(tmp.path() / dir), 0700u) << dir << " " << mask;
        EXPECT_EQ(mode_of(tmp.path() / "p" / "q" / "key.bin"), 0600u) << mask;
        EXPECT_EQ(mode_of(tmp.path() / "x" / "y" / "kivo.lock"), 0600u) << mask;
    }
}

// Only a regular file of ours is opened, never the target of a symlink.
TEST(OpenPrivateFile, RefusesSymlinksAndNarrowsOldFiles) {
    TempDir tmp;
    ASSERT_TRUE(kivo::write_file_atomic(tmp.path() / "target", "keep", false));
    std::filesystem::create_symlink(tmp.path() / "target", tmp.path() / "link");
    EXPECT_FALSE(kivo::open_private_file(tmp.path() / "link", true));
    EXPECT_EQ(*kivo::read_file(tmp.path() / "target"), "keep");
    EXPECT_EQ(mode_of(tmp.path() / "target"), 0644u);

    auto fd = kivo::open_private_file(tmp.path() / "target");
    ASSERT_TRUE(fd);
    ::close(*fd);
    EXPECT_EQ(mode_of(tmp.path() / "target"), 0600u);
    EXPECT_EQ(*kivo::read_file(tmp.path() / "target"), "keep");
}

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporaries) {
    TempDir tmp;
    auto target = tmp.path() / "session.json";
    ASSERT_TRUE(kivo::write_file_atomic(target, std::string(10000, 'a')));
    ASSERT_TRUE(kivo::write_file_atomic(target, "short"));
    EXPECT_EQ(*kivo::read_file(target), "short");
    // One entry means the target alone: a temporary left by either of the two writes would make it
    // two.
    EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(AtomicWrite, InterruptedWriteKeepsOldContent) {
    TempDir tmp;
    auto target = tmp.path() / "session.json";
    ASSERT_TRUE(kivo::write_file_atomic(target, "old content"));
    kivo::detail::set_fail_before_rename(true);
    auto r = kivo::write_file_atomic(target, "new content that never lands");
    kivo::detail::set_fail_before_rename(false);
    // The write has to report the failure as well as keep the old content and remove its
    // temporary.
    EXPECT_FALSE(r);
    EXPECT_EQ(*kivo::read_file(target), "old content");
    EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(AtomicWrite, FailsWhenParentIsAFile) {
    TempDir tmp;
    ASSERT_TRUE(kivo::write_file_atomic(tmp.path() / "file", "x"));
    auto r = kivo::write_file_atomic(tmp.path() / "file" / "inner.json", "y");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("not a folder"), std::string::npos);
}

TEST(ReadFile, MissingFileIsNotFoundOtherFailuresAreNot) {
    TempDir tmp;
    auto missing = kivo::read_file(tmp.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(kivo::is_not_found(missing.error()));

    auto folder = kivo::read_file(tmp.path());  // a folder cannot be read as a file
    ASSERT_FALSE(folder);
    EXPECT_FALSE(kivo::is_not_found(folder.error()));
}

}  // namespace
