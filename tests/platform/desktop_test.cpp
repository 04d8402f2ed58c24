// The freedesktop launcher entry.
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/log.h"
#include "env_guard.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace kp = kivo::platform;

namespace {

TEST(DesktopEntry, ExecArgumentIsQuotedAndEscaped) {
    struct Case {
        std::string path;
        std::string exec;
    };
    const Case cases[] = {
        {"/opt/kivo/bin/kivo", R"("/opt/kivo/bin/kivo")"},
        {"/home/ева/my apps/kivo", R"("/home/ева/my apps/kivo")"},
        {"/x/100%/kivo", R"("/x/100%%/kivo")"},
        {"/x/$HOME/`id`/kivo", R"("/x/\\$HOME/\\`id\\`/kivo")"},
        {R"(/x/a\b)", R"("/x/a\\\\b")"},
        {R"(/x/"q";rm -rf ~)", R"("/x/\\"q\\";rm -rf ~")"},
        {"/x/a\nb", R"("/x/a\nb")"},
    };
    for (const auto& c : cases) EXPECT_EQ(kp::desktop_exec_arg(c.path), c.exec) << c.path;
    // The byte 0xff never occurs in UTF-8, so the path yields no argument at all instead of a
    // mangled one.
    EXPECT_EQ(kp::desktop_exec_arg("/x/\xff"), std::nullopt);
    // The length 6 is given by hand because a plain literal would end at the NUL and test only
    // "/x/a".
    EXPECT_EQ(kp::desktop_exec_arg(std::string("/x/a\0b", 6)), std::nullopt);
}

TEST(DesktopEntry, Text) {
    const auto text = kp::desktop_entry_text("/opt/my kivo/bin/kivo");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\n"));
    EXPECT_NE(text->find("\nName=Kivo\n"), std::string::npos);
    // The newline at the front of the pattern pins the key to the start of a line. Exec carries
    // quotes around a path with a space, while Path below is written bare.
    EXPECT_NE(text->find("\nExec=\"/opt/my kivo/bin/kivo\"\n"), std::string::npos);
    EXPECT_NE(text->find("\nPath=/opt/my kivo/bin\n"), std::string::npos);
    EXPECT_EQ(kp::desktop_file_name(), "chat.kivo.desktop.desktop");
}

// The running test binary is the program being registered here, so the expected entry has to be
// built from its own path.
std::filesystem::path self_exe() { return std::filesystem::read_symlink("/proc/self/exe"); }

TEST(DesktopEntry, WrittenAtEveryStartOverTheOldOne) {
    TempDir tmp;
    EnvGuard env;
    // Without this the entry would land in the data folder of whoever runs the tests.
    env.set("XDG_DATA_HOME", tmp.path().string());
    const auto file = tmp.path() / "applications" / "chat.kivo.desktop.desktop";
    ASSERT_TRUE(kivo::create_dirs(file.parent_path(), false));
    ASSERT_TRUE(kivo::write_file_atomic(file, "[Desktop Entry]\nExec=/old/place/kivo\n", false));

    kp::register_app_identity();
    auto text = kivo::read_file(file);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, *kp::desktop_entry_text(self_exe()));
    EXPECT_EQ(text->find("/old/place"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::others_read);
}

TEST(DesktopEntry, AnUnwritableFolderGivesOneWarning) {
    TempDir tmp;
    EnvGuard env;
    env.set("XDG_DATA_HOME", tmp.path().string());
    // A file where the folder should be: not writable even for root.
    ASSERT_TRUE(kivo::write_file_atomic(tmp.path() / "applications", "x", false));
    const auto logs = tmp.path() / "logs";
    ASSERT_TRUE(kivo::create_dirs(logs));
    ASSERT_TRUE(kivo::log::init(logs));

    kp::register_app_identity();
    // The log is read back from disk, so it has to be flushed first.
    kivo::log::flush();
    auto log = kivo::read_file(logs / "kivo.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("ярлык в меню приложений не создан: "), std::string::npos) << *log;
    // The search restarts one character past the start of the first "не создан: ", which lies
    // inside the first warning, so only a second warning could match.
    EXPECT_EQ(log->find("ярлык в меню приложений не создан: ", log->find("не создан: ") + 1), std::string::npos)
        << *log;
}

}  // namespace
