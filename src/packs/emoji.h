#pragma once
// The built-in emoji catalogue with its search and tab icons, and the rules of the recent-emoji list
// and the quick-reaction row derived from it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::emoji {

struct Entry {
    std::string emoji;     // one displayed emoji, possibly several code points
    std::string keywords;  // lower-case Russian words, one space apart
    bool operator==(const Entry&) const = default;
};

struct Group {
    std::string name;
    std::vector<Entry> emoji;
    bool operator==(const Group&) const = default;
};

inline constexpr std::size_t kRecentEmojiLimit = 24;
inline constexpr std::size_t kQuickReactionCount = 5;

// The built-in catalogue, parsed once per process (thread-safe); empty if it does not parse.
const std::vector<Group>& emoji_catalogue();

// Reads a catalogue document; any deviation from the shape gives an empty list.
std::vector<Group> parse_catalogue(std::string_view document);

// Emoji whose keywords contain the trimmed, lower-cased query, or that equal it; catalogue order.
std::vector<std::string> search_emoji(std::string_view query);
std::vector<std::string> search_emoji(const std::vector<Group>& catalogue, std::string_view query);

std::optional<std::string_view> category_icon(std::string_view group_name);

// The recent-list rule: the emoji moves (or goes) to the front, without repeats, at most 24 kept.
// The preferences call this and then save.
void record_recent_emoji(std::vector<std::string>& recent, std::string_view emoji);

// Whether the emoji already sits in the quick-reaction row's recent part (the first five entries):
// reacting with it then leaves the recent list as it is, so the row does not reorder under the user.
bool is_quick_recent(const std::vector<std::string>& recent, std::string_view emoji);

// Exactly five: the first recent entries, then the defaults that are not among them.
std::vector<std::string> quick_reactions(const std::vector<std::string>& recent);

}  // namespace kivo::emoji
