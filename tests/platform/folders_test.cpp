/*
 * Checks which folders the platform code picks for data, downloads and the save dialog, and which
 * links it refuses to open. The folder tests steer it through HOME and the XDG variables, mostly
 * set to a temporary folder, and compare the returned path with the expected one. A guard has to
 * be alive and set before the call under test, since the environment is the input.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <array>

#include "core/files.h"
#include "env_guard.h"
#include "platform/platform.h"

namespace {

using kivo::platform::data_dir;

TEST(DataDir, FollowsXdgDataHomeWhenAbsoluteElseHome) {
    struct Case {
        std::optional<std::string> xdg;
        std::string expected;
    };
    const Case cases[] = {
        {"/srv/data", "/srv/data/chat.kivo.desktop"},
        {"/srv/data/", "/srv/data/chat.kivo.desktop"},
        {"relative/data", "/home/anna/.local/share/chat.kivo.desktop"},
        {"", "/home/anna/.local/share/chat.kivo.desktop"},
        {std::nullopt, "/home/anna/.local/share/chat.kivo.desktop"},
    };
    // The guard lives inside the loop, so each case starts from the environment the test program
    // was given. The relative and the empty value are both ignored in favour of HOME.
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("HOME", "/home/anna");
        env.set("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(data_dir().lexically_normal(), std::filesystem::path(c.expected)) << c.xdg.value_or("(unset)");
    }
}

TEST(DataDir, WithoutHomeVariableFallsBackToThePasswordDatabase) {
    passwd entry{};
    passwd* pw = nullptr;
    std::array<char, 16384> buf{};
    // getpwuid_r returns 0 with a null result when the user has no entry, so the return code alone
    // is not enough.
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &pw) != 0 || !pw || !pw->pw_dir ||
        !std::filesystem::is_directory(pw->pw_dir))
        GTEST_SKIP() << "this user has no home folder";
    const std::filesystem::path home = pw->pw_dir;
    EnvGuard env;
    // With both variables gone, the password database is the source left for the home folder.
    env.set("HOME", std::nullopt);
    env.set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(data_dir(), home / ".local" / "share" / "chat.kivo.desktop");
}

// The second change of the variable must show in the next call, so a path cached from the first
// would fail here.
TEST(DataDir, IsComputedOnEveryCallAndNotCreated) {
    TempDir tmp;
    EnvGuard env;
    env.set("XDG_DATA_HOME", (tmp.path() / "one").string());
    EXPECT_EQ(data_dir(), tmp.path() / "one" / "chat.kivo.desktop");
    env.set("XDG_DATA_HOME", (tmp.path() / "two").string());
    EXPECT_EQ(data_dir(), tmp.path() / "two" / "chat.kivo.desktop");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "two"));
}

// HOME in `tmp`, with the user's folder list when the case has one.
void home_in(const TempDir& tmp, EnvGuard& env, const std::optional<std::string>& user_dirs) {
    // XDG_CONFIG_HOME is cleared so that .config under the temporary HOME is the place looked at.
    // The assertion below returns from this helper only, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    env.set("HOME", tmp.path().string());
    env.set("XDG_CONFIG_HOME", std::nullopt);
    if (user_dirs) ASSERT_TRUE(kivo::write_file_atomic(tmp.path() / ".config" / "user-dirs.dirs", *user_dirs));
}

TEST(DownloadsDir, UserDirsEntryElseHomeDownloads) {
    struct Case {
        std::optional<std::string> user_dirs;
        std::string expected;
    };
    const Case cases[] = {
        {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n", "HOME/Загрузки"},
        {"XDG_DOWNLOAD_DIR=\"/mnt/dl\"\n", "/mnt/dl"},
        {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", "HOME/Downloads"},
        {std::nullopt, "HOME/Downloads"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        EnvGuard env;
        ASSERT_NO_FATAL_FAILURE(home_in(tmp, env, c.user_dirs));
        // A leading HOME, four characters long, stands for the temporary folder: "HOME/Downloads"
        // becomes its path followed by "/Downloads". Other values are compared as they are.
        std::string expected = c.expected.starts_with("HOME") ? tmp.path().string() + c.expected.substr(4) : c.expected;
        EXPECT_EQ(kivo::platform::downloads_dir(), std::filesystem::path(expected));
    }
}

// The save dialog always opens on a folder that exists: Downloads, made when missing, else home.
TEST(SaveDialogDir, DownloadsMadeWhenMissingElseHome) {
    struct Case {
        const char* what;
        std::optional<std::string> user_dirs;
        std::string expected;  // under HOME
        // True when the folder must be absent before the call and created by it.
        bool made = false;
    };
    const Case cases[] = {
        {"no Downloads yet", std::nullopt, "/Downloads", true},
        {"a folder of the user's dirs not made yet", "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки/мои\"\n", "/Загрузки/мои",
         true},
        {"Downloads that exists", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", "/dl"},
        {"Downloads that cannot be made (a file in the way)", "XDG_DOWNLOAD_DIR=\"$HOME/file/dl\"\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        EnvGuard env;
        ASSERT_NO_FATAL_FAILURE(home_in(tmp, env, c.user_dirs));
        // Both names are made for each case, though only one row uses each: "dl" is the folder
        // that already exists, and "file" below is the plain file that blocks creating "file/dl".
        std::filesystem::create_directory(tmp.path() / "dl");
        ASSERT_TRUE(kivo::write_file_atomic(tmp.path() / "file", "x"));
        // The parts are joined as strings because the path operator / would drop the temporary
        // folder in front of an absolute "/dl". An empty expected value gives HOME itself.
        const auto expected = std::filesystem::path(tmp.path().string() + c.expected);
        // Checks the setup: a folder that is already there would prove nothing about its being
        // made.
        EXPECT_FALSE(c.made && std::filesystem::exists(expected));
        EXPECT_EQ(kivo::platform::save_dialog_dir(), expected);
        EXPECT_TRUE(std::filesystem::is_directory(expected));
    }
}

TEST(OpenUrl, RefusesLinksThatWouldStartLocalThings) {
    // Three schemes other than web links and one text with no scheme; the call must report false
    // for each.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "not a url at all"})
        EXPECT_FALSE(kivo::platform::open_url(url)) << url;
}

}  // namespace
