// The private folders for pasted images and opened media: only this user's, files created new and
// never through a link, names kept apart, leftovers removed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "env_guard.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kivo::platform::clear_private_dir;
using kivo::platform::create_private_file;
using kivo::platform::prepare_private_dir;
using kivo::platform::private_temp_dir;

// Uses lstat, so a link would report its own mode instead of its target's. The mask drops the file
// type bits and keeps the permission bits with setuid, setgid and sticky. A failed lstat records a
// test failure and gives 0, as st starts zeroed.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Takes over the descriptor: it is closed here, so the caller must not use file.fd afterwards.
// Writing goes through fd and reading through path, so equal bytes also show that the path names
// the file that was opened.
std::string write_and_read(const kivo::platform::PrivateFile& file, const std::string& bytes) {
    EXPECT_EQ(::write(file.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(file.fd);
    std::ifstream in(file.path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PrivateTempDir, LiesUnderTheRuntimeFolderOrAPerUserTempFolder) {
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(private_temp_dir("paste"), fs::path("/run/user/1000/chat.kivo.desktop/paste"));
    // The fallback name carries the effective user id, because the system temp folder is shared:
    // for id 1000 it ends in chat.kivo.desktop-1000.
    const fs::path per_user = fs::temp_directory_path() / ("chat.kivo.desktop-" + std::to_string(::geteuid()));
    // A relative or empty value counts as not set; taking it would place the folder relative to
    // the working directory.
    for (const char* runtime : {"relative/run", ""}) {
        env.set("XDG_RUNTIME_DIR", std::string(runtime));
        EXPECT_EQ(private_temp_dir("media"), per_user / "media") << runtime;
    }
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(private_temp_dir("media"), per_user / "media");
}

TEST(PrivateTempDir, IsMadePrivateWithItsParentWhateverTheUmask) {
    TempDir tmp;
    const auto dir = tmp.path() / "chat.kivo.desktop" / "paste";
    // With umask 0 nothing is masked off, so 0700 has to come from prepare_private_dir itself. The
    // umask belongs to the whole process and is put back before the ASSERT, which may leave the
    // test early.
    const mode_t old = ::umask(0);
    auto ready = prepare_private_dir(dir);
    ::umask(old);
    ASSERT_TRUE(ready) << ready.error().display();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    // An own folder that others could enter is narrowed again.
    fs::permissions(dir, fs::perms(0755));
    ASSERT_TRUE(prepare_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(PrivateTempDir, ALinkInItsPlaceIsRefused) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "elsewhere");
    fs::create_directory(tmp.path() / "base");
    // The target is a real folder of the same user, so a check that follows links would accept it.
    fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "base" / "paste");
    EXPECT_FALSE(prepare_private_dir(tmp.path() / "base" / "paste"));
    // A linked parent is refused as well.
    fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "linked");
    // Here the last part does not exist yet; following the parent link would create media inside
    // elsewhere.
    EXPECT_FALSE(prepare_private_dir(tmp.path() / "linked" / "media"));
    // A file where the folder should be.
    std::ofstream(tmp.path() / "base" / "media") << "x";
    EXPECT_FALSE(prepare_private_dir(tmp.path() / "base" / "media"));
}

TEST(PrivateFile, TakenNamesGetANumberAndFilesAre0600) {
    TempDir tmp;
    const auto dir = tmp.path() / "p" / "paste";
    ASSERT_TRUE(prepare_private_dir(dir));
    const mode_t old = ::umask(0);
    std::vector<fs::path> names;
    for (int i = 0; i < 3; ++i) {
        // The same name is asked for three times: the first file gets it unchanged, the next two
        // get (2) and (3) before the extension.
        auto file = create_private_file(dir, "Изображение 2025-03-03 в 14.05.09", "png");
        ASSERT_TRUE(file) << file.error().display();
        EXPECT_EQ(write_and_read(*file, "image " + std::to_string(i)), "image " + std::to_string(i));
        EXPECT_EQ(mode_of(file->path), 0600u);
        names.push_back(file->path.filename());
    }
    ::umask(old);
    EXPECT_EQ(names, (std::vector<fs::path>{"Изображение 2025-03-03 в 14.05.09.png",
                                            "Изображение 2025-03-03 в 14.05.09 (2).png",
                                            "Изображение 2025-03-03 в 14.05.09 (3).png"}));
    auto bare = create_private_file(dir, "noext", "");
    ASSERT_TRUE(bare);
    ::close(bare->fd);
    EXPECT_EQ(bare->path.filename(), "noext");
}

// A link planted under the next name is never written through: the next free name is used.
TEST(PrivateFile, NeverWritesThroughALink) {
    TempDir tmp;
    const auto dir = tmp.path() / "p" / "media";
    ASSERT_TRUE(prepare_private_dir(dir));
    std::ofstream(tmp.path() / "victim") << "keep";
    fs::create_symlink(tmp.path() / "victim", dir / "clip.mp4");
    // exists() follows links and says false here, so testing for a free name that way and then
    // opening it would create the target.
    fs::create_symlink(tmp.path() / "missing", dir / "clip (2).mp4");  // a dangling one too
    auto file = create_private_file(dir, "clip", "mp4");
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ(file->path.filename(), "clip (3).mp4");
    write_and_read(*file, "video");
    std::ifstream victim(tmp.path() / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

TEST(PrivateFile, AFolderThatCannotBeWrittenFails) {
    TempDir tmp;
    // The folder is not created on the way: prepare_private_dir has to run first, otherwise the
    // caller gets an error.
    auto missing = create_private_file(tmp.path() / "absent", "a", "png");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("не удалось создать"), std::string::npos);
}

// Leftovers of an earlier run are removed, links themselves and never what they point at.
TEST(ClearPrivateDir, RemovesFilesAndLinksButNotTheirTargets) {
    TempDir tmp;
    const auto dir = tmp.path() / "p" / "media";
    ASSERT_TRUE(prepare_private_dir(dir));
    std::ofstream(tmp.path() / "outside") << "keep";
    std::ofstream(dir / "old.mp4") << "x";
    fs::create_symlink(tmp.path() / "outside", dir / "link");
    clear_private_dir(dir);
    // is_empty throws for a path that does not exist, so this also shows that the folder itself
    // stays.
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_TRUE(fs::exists(tmp.path() / "outside"));
    clear_private_dir(tmp.path() / "absent");  // nothing to do, nothing thrown
}

}  // namespace
