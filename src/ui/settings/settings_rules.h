#pragma once
// What the settings dialog shows and decides without a view: the section list, the option rows,
// the figures of the search index, the built-in release notes and when they count as seen, and
// the rebuild of the index with the session's status cells.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/prefs.h"

namespace kivo::search {
class SearchIndex;
}
namespace kivo::session {
struct StatusWatches;
}

namespace kivo::ui::settings {

// The running version: compared with "changelog_seen" and with the release notes' versions.
inline constexpr std::string_view kAppVersion = "0.1.0";

// In list order; the title is also the entry's element id and the content header.
enum class Section : std::uint8_t { Profile, Appearance, Notifications, Search, Security, WhatsNew };
inline constexpr std::array<std::string_view, 6> kSectionTitles = {"Профиль", "Внешний вид",  "Уведомления",
                                                                   "Поиск",   "Безопасность", "Что нового"};

// One switch row: its element id, texts and the preference it flips.
struct OptionRow {
    std::string_view id;
    std::string_view title;
    std::string_view hint;
    prefs::FlagSelector flag;
};
// The rows of the two option sections, group by group.
struct OptionGroup {
    Section section;
    std::string_view title;
    std::vector<OptionRow> rows;
};
const std::vector<OptionGroup>& option_groups();
// The row with this element id, or null.
const OptionRow* find_option(std::string_view id);

struct ChangelogEntry {
    std::string_view version;
    std::string_view date;
    std::vector<std::string_view> items;
};
const std::vector<ChangelogEntry>& changelog();

// Stores the running version as seen; false (and nothing written) when it already was.
bool mark_changelog_seen(prefs::PrefsStore& prefs);

// "1 234 567 сообщ.": groups of three digits joined by no-break spaces.
std::string message_count_text(std::uint64_t count);
// "3 из 7".
std::string complete_rooms_text(std::uint64_t complete, std::uint64_t rooms);

// The rebuild: empties and reopens the index in one step under its lock (writes wait and then land
// in the new database), tells the crawler to start over and wakes every search panel. Runs on the
// blocking pool.
void reset_index_blocking(kivo::search::SearchIndex& index, kivo::session::StatusWatches& status);

}  // namespace kivo::ui::settings
