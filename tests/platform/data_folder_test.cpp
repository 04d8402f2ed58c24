// The data folder before anything is written into it: only a real folder of this user's, and one
// running program at a time.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child.h"
#include "core/files.h"
#include "core/log.h"
#include "env_guard.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using kivo::platform::claim_data_dir;
using kivo::platform::lock_data_dir;
using kivo::platform::prepare_data_dir;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(PrepareDataDir, CreatesAPrivateFolderWhateverTheUmask) {
    TempDir tmp;
    const auto dir = tmp.path() / "share" / "chat.kivo.desktop";
    const mode_t old = ::umask(0277);
    auto r = prepare_data_dir(dir);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(mode_of(tmp.path() / "share"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);

    // An own folder others could enter is narrowed.
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(prepare_data_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(PrepareDataDir, RefusesWhatIsNotOurOwnFolder) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir, const fs::path& elsewhere)> plant;
        const char* error;
    };
    std::vector<Case> cases = {
        {"symlink to a folder",
         [](const fs::path& dir, const fs::path& elsewhere) { fs::create_symlink(elsewhere, dir); },
         "является символической ссылкой"},
        {"dangling symlink",
         [](const fs::path& dir, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "none", dir); },
         "является символической ссылкой"},
        {"a file", [](const fs::path& dir, const fs::path&) { ASSERT_TRUE(kivo::write_file_atomic(dir, "x")); },
         "не является папкой"},
    };
    if (::geteuid() == 0)
        cases.push_back({"another user's folder",
                         [](const fs::path& dir, const fs::path&) {
                             fs::create_directory(dir);
                             ::chmod(dir.c_str(), 0777);
                             ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
                         },
                         "принадлежит другому пользователю"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const auto dir = tmp.path() / "chat.kivo.desktop";
        fs::create_directory(tmp.path() / "elsewhere");
        ::chmod((tmp.path() / "elsewhere").c_str(), 0777);
        c.plant(dir, tmp.path() / "elsewhere");
        auto r = claim_data_dir(dir);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
        EXPECT_EQ(entries(tmp.path() / "elsewhere"), 0u);
        EXPECT_EQ(mode_of(tmp.path() / "elsewhere"), 0777u);
        if (fs::is_directory(fs::symlink_status(dir))) {
            EXPECT_EQ(entries(dir), 0u);
        }
    }
}

TEST(LockDataDir, OneRunningProgramPerFolder) {
    TempDir tmp;
    auto first = claim_data_dir(tmp.path());
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(mode_of(tmp.path() / "kivo.lock"), 0600u);

    // A second program, and a second attempt in this one, are both turned away with a clear text.
    EXPECT_EQ(run_in_child([&] {
                  auto second = lock_data_dir(tmp.path());
                  return second ? std::string("locked twice") : second.error().display();
              }),
              kivo::platform::already_running_text(tmp.path()));
    auto again = lock_data_dir(tmp.path());
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().display().find("Kivo уже запущен"), std::string::npos);

    // Other folders are free, and this one is free again once the first lets go.
    TempDir other;
    EXPECT_TRUE(lock_data_dir(other.path()));
    { auto released = std::move(*first); }
    EXPECT_TRUE(lock_data_dir(tmp.path()));
}

// Another local user runs the program where someone else planted its data folder (or a symlink in
// its place): it refuses to start and writes nothing through it. Needs root to become that user.
TEST(PlantedDataFolder, AnotherUserWritesNothingThroughIt) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and a 'nobody' account to run as another user";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    TempDir tmp;  // the planter's (root's) area, open to all like a shared temp folder
    ::chmod(tmp.path().c_str(), 0755);
    auto open_folder = [&](const fs::path& p) {
        fs::create_directories(p);
        ::chmod(p.c_str(), 01777);
        return p;
    };
    const fs::path share = open_folder(tmp.path() / "share");
    const fs::path shared_tmp = open_folder(tmp.path() / "tmp");
    const fs::path victim = open_folder(tmp.path() / "victim");
    const std::string fallback_name = "chat.kivo.desktop-" + std::to_string(uid);

    struct Case {
        const char* name;
        bool use_xdg;  // else no home at all: the temp folder fallback
        std::function<void()> plant;
        fs::path watched;  // must stay empty
    };
    const std::vector<Case> cases = {
        {"planted folder in XDG_DATA_HOME", true, [&] { open_folder(share / "chat.kivo.desktop"); },
         share / "chat.kivo.desktop"},
        {"planted symlink in XDG_DATA_HOME", true, [&] { fs::create_symlink(victim, share / "chat.kivo.desktop"); },
         victim},
        {"planted folder in the temp folder", false, [&] { open_folder(shared_tmp / fallback_name); },
         shared_tmp / fallback_name},
        {"planted symlink in the temp folder", false, [&] { fs::create_symlink(victim, shared_tmp / fallback_name); },
         victim},
    };
    auto run_as_nobody = [&](bool use_xdg) {
        return run_in_child([&]() -> std::string {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return "cannot become nobody";
            ::unsetenv("HOME");
            ::setenv("TMPDIR", shared_tmp.c_str(), 1);
            if (use_xdg) ::setenv("XDG_DATA_HOME", share.c_str(), 1);
            else ::unsetenv("XDG_DATA_HOME");
            // What start-up does before the window opens.
            const auto dir = kivo::platform::data_dir();
            auto claimed = claim_data_dir(dir);
            if (!claimed) return "refused: " + claimed.error().display();
            kivo::log::init(dir);
            kivo::log::get("kivo")->error("started in {}", dir.string());
            kivo::log::flush();
            return "started in " + dir.string();
        });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : {share, shared_tmp, victim})
            for (const auto& e : fs::directory_iterator(p)) fs::remove_all(e.path());
        c.plant();
        const std::string outcome = run_as_nobody(c.use_xdg);
        EXPECT_TRUE(outcome.starts_with("refused: ")) << outcome;
        EXPECT_EQ(entries(c.watched), 0u);
        EXPECT_EQ(entries(victim), 0u);
    }

    // Unplanted, the same user makes its own private folder in the temp folder and starts.
    for (const auto& e : fs::directory_iterator(shared_tmp)) fs::remove_all(e.path());
    const fs::path own = shared_tmp / fallback_name;
    EXPECT_EQ(run_as_nobody(false), "started in " + own.string());
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((own / "kivo.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
