// The settings dialog's rules without a view: the index figures as text, when the release notes
// count as seen, and the rebuild of the index with the session's status cells.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "search/index.h"
#include "search/writer.h"
#include "session/services.h"
#include "support/temp_dir.h"
#include "ui/settings/settings_rules.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo::ui::settings;

// Checks both sides of each grouping step: 999 stays whole, 1000 splits, and the first group may
// have one, two or three digits. The last case is the largest 64-bit value, 20 digits, which gives
// a group of two and six groups of three.
TEST(SettingsRules, MessageCountGroupsDigitsByThreeWithNoBreakSpaces) {
    struct Case {
        std::uint64_t count;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 сообщ."},
        {7, "7 сообщ."},
        {999, "999 сообщ."},
        {1000, "1\u00a0000 сообщ."},
        {65536, "65\u00a0536 сообщ."},
        {1234567, "1\u00a0234\u00a0567 сообщ."},
        {18446744073709551615ull, "18\u00a0446\u00a0744\u00a0073\u00a0709\u00a0551\u00a0615 сообщ."},
    };
    for (const auto& c : cases) EXPECT_EQ(message_count_text(c.count), c.text) << c.count;
    EXPECT_EQ(complete_rooms_text(0, 0), "0 из 0");
    EXPECT_EQ(complete_rooms_text(1234, 5000), "1234 из 5000");  // no grouping here
}

TEST(SettingsRules, ChangelogIsMarkedSeenOnceAndOnlyWhenItDiffers) {
    TempDir dir;
    kivo::prefs::Prefs start;
    start.changelog_seen = "0.0.9";
    kivo::prefs::PrefsStore prefs(dir.path(), start);
    // The return value tells whether anything was written. The store starts at 0.0.9, which
    // differs from the built-in version, so this first call must report true.
    EXPECT_TRUE(mark_changelog_seen(prefs));
    EXPECT_EQ(prefs.get().changelog_seen, "0.1.0");
    EXPECT_EQ(kivo::prefs::Prefs::load(dir.path()).changelog_seen, "0.1.0");
    // Seen already: the file is not written again.
    fs::remove(dir.path() / "prefs.json");
    // With the file removed above, even a rewrite of identical contents would show up as a file
    // that exists again.
    EXPECT_FALSE(mark_changelog_seen(prefs));
    EXPECT_FALSE(fs::exists(dir.path() / "prefs.json"));
}

TEST(SettingsRules, TheBuiltInChangelogIsTheInstalledVersionWithEightItems) {
    ASSERT_EQ(changelog().size(), 1u);
    EXPECT_EQ(changelog()[0].version, kAppVersion);
    EXPECT_EQ(changelog()[0].date, "20 ноября 2026");
    ASSERT_EQ(changelog()[0].items.size(), 8u);
    EXPECT_TRUE(changelog()[0].items[0].starts_with("Первая версия Kivo для Windows"));
    EXPECT_TRUE(changelog()[0].items[7].starts_with("Уведомления Windows"));
}

TEST(SettingsRules, EveryOptionRowFlipsItsOwnPreference) {
    // Ids are element ids: unique; flags: one row each, so a click never flips two preferences.
    std::set<std::string_view> ids;
    std::vector<kivo::prefs::FlagSelector> flags;
    std::size_t rows = 0;
    for (const auto& group : option_groups())
        for (const auto& row : group.rows) {
            ++rows;
            ids.insert(row.id);
            // Each flag is compared with those of the rows before it, so a duplicate is reported
            // with the id of the later row.
            for (auto other : flags) EXPECT_NE(other, row.flag) << row.id;
            flags.push_back(row.flag);
            // This compares addresses, not contents: option_groups() and find_option() must both
            // refer to one stored table, and a lookup that returned a copy would fail here.
            EXPECT_EQ(find_option(row.id), &row);
        }
    // A new option has to be counted here. The id check after it compares the set's size with the
    // rows, so two rows sharing an id make the set smaller.
    EXPECT_EQ(rows, 10u);
    EXPECT_EQ(ids.size(), rows);
    EXPECT_EQ(find_option("index-history"), nullptr);  // the search section's own row
    EXPECT_EQ(find_option(""), nullptr);
}

TEST(SettingsRules, RebuildEmptiesTheIndexAndTellsTheCrawlerAndThePanels) {
    TempDir dir;
    // The callback hands back the bytes it was given and ignores its flag, so the index opens
    // without the platform's key protection.
    auto opened = kivo::search::open_search_index(
        dir.path(), {[](std::span<const std::uint8_t> data, bool) {
            return kivo::Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(data.begin(), data.end()));
        }});
    ASSERT_TRUE(opened);
    // The first star unwraps the result, the second the pointer inside it. The reference is valid
    // only while opened lives.
    auto& index = **opened;
    kivo::search::IndexEntry entry;
    entry.event_id = "$1";
    entry.sender_id = "@ann:x";
    entry.content = kivo::search::EntryContent::text;
    entry.body = "привет";
    ASSERT_FALSE(kivo::search::index_batch(index, {entry}, "!r:x").failure);
    auto status = kivo::session::create_status_watches(true);
    // Taken before the reset because the check below only asks that the revision grew, not by how
    // much.
    const auto revision = status->index_revision.get();
    // Runs on this thread and returns when the work is finished, so the checks that follow need no
    // waiting.
    reset_index_blocking(index, *status);
    EXPECT_EQ(kivo::search::index_disk_size_blocking(index).message_total, 0u);
    EXPECT_EQ(status->index_generation.load(), 1u);
    EXPECT_TRUE(status->index_reset_pending.load());
    EXPECT_GT(status->index_revision.get(), revision);
    // The new index takes writes at once.
    EXPECT_FALSE(kivo::search::index_batch(index, {entry}, "!r:x").failure);
}

}  // namespace
