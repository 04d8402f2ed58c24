/*
 * Checks how preferences are turned into JSON text, read back, and kept on disk in prefs.json. The
 * tests of text alone pass strings through Prefs::to_json and Prefs::parse and compare whole
 * records. The tests of files work in a TempDir, where spit plants raw bytes and slurp reads them
 * back, so the file is judged without the code under test. The PrefsStore tests follow a change
 * from a setter to memory and on to the file, also when the write fails or stops halfway.
 */
#include "shell/prefs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/files.h"
#include "core/log.h"

namespace fs = std::filesystem;
using kivo::prefs::Prefs;
using kivo::prefs::PrefsStore;
using kivo::prefs::ThemeMode;

namespace {

// Folder named after the random seed and the running test, so differently named tests do not share
// files. It can only be made inside a test, because current_test_info() is null outside one.
class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() /
                ("kivo-prefs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The same name can come up again in a later run, so leftovers of a run that crashed are
        // removed first.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Binary mode keeps line endings as they are, so comparisons are byte for byte. A file that cannot
// be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole content. The stream closes on return, so a load right after it sees the
// bytes.
void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// The field order matters beyond looks: the array form in ReadingFollowsTheFileRules gives values
// by these positions, with theme as the ninth of 18. The literal ends at the brace because the
// writer adds no newline.
const char* const kDefaultFile = R"({
  "sidebar_width": 320.0,
  "last_server": "matrix.org",
  "extra_servers": [],
  "recent_emoji": [],
  "notifications": true,
  "notification_sound": true,
  "notification_preview": true,
  "mentions_only_large": true,
  "theme": "auto",
  "show_preview": true,
  "show_state_events": true,
  "show_typing": true,
  "show_receipts": true,
  "link_previews": false,
  "changelog_seen": "",
  "send_on_enter": true,
  "show_members": true,
  "index_history": true
})";

}  // namespace

TEST(Prefs, MissingFileGivesDefaultsAndWritesNothing) {
    TempDir dir;
    const Prefs p = Prefs::load(dir.path());
    EXPECT_EQ(p, Prefs{});
    // The one flag that starts off; those checked next start on.
    EXPECT_FALSE(p.link_previews);
    EXPECT_TRUE(p.notifications && p.notification_sound && p.notification_preview && p.mentions_only_large &&
                p.show_preview && p.show_state_events && p.show_typing && p.show_receipts && p.send_on_enter &&
                p.show_members && p.index_history);
    EXPECT_EQ(p.sidebar_width, 320.0f);
    EXPECT_EQ(p.theme, ThemeMode::Auto);
    EXPECT_TRUE(p.extra_servers.empty() && p.recent_emoji.empty() && p.changelog_seen.empty());
    // Loading alone must not create the file.
    EXPECT_FALSE(fs::exists(dir.path() / "prefs.json"));
}

TEST(Prefs, DefaultRecordIsWrittenInThePrettyLayoutWithoutTrailingNewline) {
    EXPECT_EQ(Prefs::to_json(Prefs{}), kDefaultFile);
}

TEST(Prefs, ListsAndTextsAreWrittenAsTheFileFormatSays) {
    Prefs p;
    p.extra_servers = {"a.org", "Кивo.рф"};
    p.recent_emoji = {"😀"};
    p.changelog_seen = "quote\" back\\ tab\t ctl\x01";
    p.sidebar_width = 300.5f;
    p.theme = ThemeMode::Dark;
    const std::string json = Prefs::to_json(p);
    EXPECT_NE(json.find("  \"sidebar_width\": 300.5,\n"), std::string::npos);
    EXPECT_NE(json.find("  \"extra_servers\": [\n    \"a.org\",\n    \"Кивo.рф\"\n  ],\n"), std::string::npos);
    EXPECT_NE(json.find("  \"recent_emoji\": [\n    \"😀\"\n  ],\n"), std::string::npos);
    EXPECT_NE(json.find(R"("changelog_seen": "quote\" back\\ tab\t ctl\u0001",)"), std::string::npos);
    EXPECT_NE(json.find("\"theme\": \"dark\""), std::string::npos);
    // parse gives an optional, and an empty one compares unequal to p, so output that cannot be
    // read fails here too.
    EXPECT_EQ(Prefs::parse(json), p);
}

// Each field is set away from its default, so one that the writer or the reader forgets comes back
// as the default and breaks the comparison.
TEST(Prefs, EveryFieldSurvivesARoundTrip) {
    Prefs p;
    // 0.1 has no exact float form, so the text must carry enough digits to give the same float
    // back.
    p.sidebar_width = 0.1f;
    p.last_server = "example.org";
    p.extra_servers = {"x.org", "X.org"};
    p.recent_emoji = {"👍", "🎉"};
    p.notifications = p.notification_sound = p.notification_preview = p.mentions_only_large = false;
    p.theme = ThemeMode::Light;
    p.show_preview = p.show_state_events = p.show_typing = p.show_receipts = false;
    p.link_previews = true;
    p.changelog_seen = "1.2.3";
    p.send_on_enter = p.show_members = p.index_history = false;
    EXPECT_EQ(Prefs::parse(Prefs::to_json(p)), p);
}

// One row of the reading table: the name goes into the failure trace, and expect edits a default
// record into the wanted result.
struct ParseCase {
    const char* name;
    std::string bytes;
    // Empty: the file is unusable. Otherwise the change from the defaults that the file holds.
    std::function<void(Prefs&)> expect;
};

TEST(Prefs, ReadingFollowsTheFileRules) {
    // A function without a target tests as false, which the loop takes as a demand that parse
    // gives nothing.
    auto unusable = std::function<void(Prefs&)>{};
    // Changes nothing but does have a target: the text must be accepted and leave the defaults.
    auto defaults = [](Prefs&) {};
    // The outer object counts as a level: with 127 arrays the depth is 128, which is accepted, and
    // one more array makes 129. The limit holds even though x is an unknown key whose value is
    // skipped.
    const std::string deep128 = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
    const std::string deep129 = "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}";
    // A missing field keeps its default and an unknown key is skipped, even when repeated, but a
    // known field with a wrong type or given twice spoils the whole file. The array form fills
    // fields from the front and may stop early; the row that is too long holds 19 values for 18
    // fields. The width may be an integer or use an exponent, as 1.5e2 gives 150.
    const std::vector<ParseCase> cases = {
        {"only theme", R"({"theme":"dark"})", [](Prefs& p) { p.theme = ThemeMode::Dark; }},
        {"flag holds a string", R"({"theme":"dark","notifications":"yes"})", unusable},
        {"flag holds null", R"({"show_typing":null})", unusable},
        {"integer width", R"({"sidebar_width":300})", [](Prefs& p) { p.sidebar_width = 300.0f; }},
        {"width with exponent", R"({"sidebar_width":1.5e2})", [](Prefs& p) { p.sidebar_width = 150.0f; }},
        {"width as text", R"({"sidebar_width":"300"})", unusable},
        {"key in other case is skipped", R"({"Theme":"dark"})", defaults},
        {"theme in other case", R"({"theme":"Dark"})", unusable},
        {"theme as unit object", R"({"theme":{"light":null}})", [](Prefs& p) { p.theme = ThemeMode::Light; }},
        {"theme object with a value", R"({"theme":{"light":1}})", unusable},
        {"unknown keys skipped", R"({"zoom":{"a":[1,2,{"b":null}]},"link_previews":true})",
         [](Prefs& p) { p.link_previews = true; }},
        {"field twice", R"({"theme":"dark","theme":"light"})", unusable},
        {"unknown key twice", R"({"zoom":1,"zoom":2})", defaults},
        {"byte-order mark", "\xEF\xBB\xBF{}", unusable},
        {"white space around", " \t\r\n{}\n ", defaults},
        {"second value", "{} {}", unusable},
        {"stray text", "{}x", unusable},
        {"truncated", R"({"theme":"da)", unusable},
        {"empty file", "", unusable},
        {"list with a number", R"({"extra_servers":["a",1]})", unusable},
        {"list", R"({"recent_emoji":["😀","👍"]})",
         [](Prefs& p) {
             p.recent_emoji = {"😀", "👍"};
         }},
        {"array form", R"([250.5,"a.org",["b.org"]])",
         [](Prefs& p) {
             // Three values fill the first three fields; the other fifteen keep their defaults.
             p.sidebar_width = 250.5f;
             p.last_server = "a.org";
             p.extra_servers = {"b.org"};
         }},
        {"array form, theme ninth", R"([320,"m",[],[],true,true,true,true,"light"])",
         [](Prefs& p) {
             // The other seven values in the array equal the defaults, so only these two fields
             // change.
             p.last_server = "m";
             p.theme = ThemeMode::Light;
         }},
        {"array longer than the record",
         R"([320,"m",[],[],true,true,true,true,"auto",true,true,true,true,false,"",true,true,true,1])", unusable},
        {"array with a wrong type", R"([320,5])", unusable},
        {"a string", R"("prefs")", unusable},
        {"nesting 128 deep", deep128, defaults},
        {"nesting 129 deep", deep129, unusable},
        {"number beyond double", R"({"sidebar_width":1e400})", unusable},
        {"invalid UTF-8 in a text", "{\"last_server\":\"\xff\"}", unusable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = Prefs::parse(c.bytes);
        if (!c.expect) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        Prefs want;
        c.expect(want);
        // Stops the test before an empty optional is dereferenced.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, want);
    }
}

// The theme in this file is valid, yet the null flag makes load drop it too and give pure
// defaults. Loading must not overwrite what it could not read.
TEST(Prefs, UnusableFileGivesDefaultsAndStaysUntouched) {
    TempDir dir;
    const std::string bad = R"({"theme":"dark","notifications":null})";
    spit(dir.path() / "prefs.json", bad);
    EXPECT_EQ(Prefs::load(dir.path()), Prefs{});
    EXPECT_EQ(slurp(dir.path() / "prefs.json"), bad);
}

// A save writes the full record rather than patching the file: absent keys are filled in, 300
// becomes 300.0 and the unknown zoom is lost.
TEST(Prefs, PartialFileIsCompletedAtTheNextSave) {
    TempDir dir;
    spit(dir.path() / "prefs.json", R"({"sidebar_width":300,"theme":"dark","zoom":2})");
    PrefsStore store(dir.path(), Prefs::load(dir.path()));
    EXPECT_EQ(store.get().theme, ThemeMode::Dark);
    store.set_changelog_seen("0.1.0");
    Prefs want;
    want.sidebar_width = 300.0f;
    want.theme = ThemeMode::Dark;
    want.changelog_seen = "0.1.0";
    const std::string written = slurp(dir.path() / "prefs.json");
    EXPECT_EQ(written, Prefs::to_json(want));
    EXPECT_NE(written.find("\"sidebar_width\": 300.0,"), std::string::npos);
    EXPECT_EQ(written.find("zoom"), std::string::npos);
}

TEST(Prefs, EveryUpdateRewritesTheFileEvenWithoutAChange) {
    TempDir dir;
    PrefsStore store(dir.path(), Prefs{});
    const auto file = dir.path() / "prefs.json";
    // run makes one change through the store, and holds checks the record in memory afterwards.
    struct Step {
        const char* name;
        std::function<void()> run;
        std::function<bool(const Prefs&)> holds;
    };
    // The steps share one store and build on each other, so their order matters. Remembering a.org
    // twice leaves one entry, while A.org is added behind it as a different server. link_previews
    // starts false, so the first toggle turns it on and the second off again.
    const std::vector<Step> steps = {
        {"remember", [&] { store.remember_server("a.org"); },
         [](const Prefs& p) { return p.extra_servers == std::vector<std::string>{"a.org"}; }},
        {"remember same bytes", [&] { store.remember_server("a.org"); },
         [](const Prefs& p) { return p.extra_servers.size() == 1; }},
        {"remember other case", [&] { store.remember_server("A.org"); },
         [](const Prefs& p) {
             return p.extra_servers == std::vector<std::string>{"a.org", "A.org"};
         }},
        {"last server", [&] { store.set_last_server("b.org"); },
         [](const Prefs& p) { return p.last_server == "b.org"; }},
        {"theme", [&] { store.set_theme(ThemeMode::Light); },
         [](const Prefs& p) { return p.theme == ThemeMode::Light; }},
        {"index history", [&] { store.toggle_index_history(); }, [](const Prefs& p) { return !p.index_history; }},
        {"sidebar", [&] { store.set_sidebar_width(280.25f); },
         [](const Prefs& p) { return p.sidebar_width == 280.25f; }},
        {"flag", [&] { store.toggle_flag(&Prefs::link_previews); }, [](const Prefs& p) { return p.link_previews; }},
        {"flag back", [&] { store.toggle_flag(&Prefs::link_previews); },
         [](const Prefs& p) { return !p.link_previews; }},
        {"members", [&] { store.set_show_members(false); }, [](const Prefs& p) { return !p.show_members; }},
        {"members unchanged", [&] { store.set_show_members(false); }, [](const Prefs& p) { return !p.show_members; }},
        {"emoji", [&] { store.update([](Prefs& p) { p.recent_emoji.insert(p.recent_emoji.begin(), "🙂"); }); },
         [](const Prefs& p) { return p.recent_emoji.front() == "🙂"; }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // With the file gone before each step, finding it afterwards proves that this step wrote
        // it, also when the value stayed the same.
        fs::remove(file);
        s.run();
        EXPECT_TRUE(s.holds(store.get()));
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(Prefs::load(dir.path()), store.get());
    }
}

TEST(Prefs, FailedWriteKeepsTheChangeInMemoryOnly) {
    TempDir dir;
    const auto blocked = dir.path() / "not-a-folder";
    spit(blocked, "x");  // the data directory cannot be created under a file
    const auto log_dir = dir.path() / "log";
    fs::create_directories(log_dir);
    kivo::log::InitOptions quiet;  // default filter "warn"
    // Logging starts before the failing save, so that its warning reaches the file read below.
    ASSERT_TRUE(kivo::log::init(log_dir, quiet));
    PrefsStore store(blocked / "data", Prefs{});
    store.set_theme(ThemeMode::Dark);
    EXPECT_EQ(store.get().theme, ThemeMode::Dark);
    // Nothing reached the disk, so a load from the same path gives the defaults.
    EXPECT_EQ(Prefs::load(blocked / "data"), Prefs{});
    kivo::log::flush();
    const std::string log = slurp(log_dir / "kivo.log");
    EXPECT_NE(log.find(" WARN kivo::prefs: настройки не сохранились: "), std::string::npos) << log;
    // The first newline is also the last byte, so the failure took a single line.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line";
}

TEST(Prefs, InterruptedWriteLeavesThePreviousFileWhole) {
    TempDir dir;
    PrefsStore store(dir.path(), Prefs{});
    // This save must succeed: it makes the file that the interrupted one has to leave alone.
    store.set_theme(ThemeMode::Dark);
    const std::string before = slurp(dir.path() / "prefs.json");
    // The switch stays on until it is cleared, so it is turned off straight after the one save
    // that should break.
    kivo::detail::set_fail_before_rename(true);
    store.set_theme(ThemeMode::Light);
    kivo::detail::set_fail_before_rename(false);
    EXPECT_EQ(slurp(dir.path() / "prefs.json"), before);
    EXPECT_EQ(Prefs::load(dir.path()).theme, ThemeMode::Dark);
}

TEST(Prefs, WidthThatIsNotFiniteDoesNotCostTheOtherPreferences) {
    Prefs p;
    p.theme = ThemeMode::Dark;
    // JSON has no number for infinity. The text written for it must still parse, with the width
    // back at the default 320 and the theme kept.
    p.sidebar_width = std::numeric_limits<float>::infinity();
    auto back = Prefs::parse(Prefs::to_json(p));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->theme, ThemeMode::Dark);
    EXPECT_EQ(back->sidebar_width, 320.0f);
}
