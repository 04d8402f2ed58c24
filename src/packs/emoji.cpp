/*
 * Reads the built-in emoji catalogue, searches it and maintains the recent list behind the
 * quick-reaction row. The catalogue is parsed on first use and shared from then on. Recording puts
 * the newest emoji first, and the row and its membership test both read the same leading entries,
 * so they agree on what the user sees.
 */
#include "packs/emoji.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/unicode.h"
#include "packs/emoji_data.h"

namespace kivo::emoji {
namespace {

using Json = nlohmann::ordered_json;

// A single malformed entry rejects the whole document, so a caller cannot receive part of a
// catalogue. With exceptions off, a syntax error gives a discarded value, which the array test
// also catches.
std::optional<std::vector<Group>> read_catalogue(std::string_view document) {
    Json doc = Json::parse(document.begin(), document.end(), nullptr, /*allow_exceptions=*/false);
    if (!doc.is_array()) return std::nullopt;
    std::vector<Group> out;
    out.reserve(doc.size());
    for (const auto& g : doc) {
        // Two members, both of them the expected names, leaves no room for an unknown one.
        if (!g.is_object() || g.size() != 2 || !g.contains("name") || !g.contains("emoji")) return std::nullopt;
        const Json& name = g["name"];
        const Json& entries = g["emoji"];
        if (!name.is_string() || !entries.is_array()) return std::nullopt;
        Group group{name.get<std::string>(), {}};
        group.emoji.reserve(entries.size());
        for (const auto& e : entries) {
            if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) return std::nullopt;
            group.emoji.push_back(Entry{e[0].get<std::string>(), e[1].get<std::string>()});
        }
        out.push_back(std::move(group));
    }
    return out;
}

}  // namespace

std::vector<Group> parse_catalogue(std::string_view document) {
    return read_catalogue(document).value_or(std::vector<Group>{});
}

const std::vector<Group>& emoji_catalogue() {
    static const std::vector<Group> catalogue = parse_catalogue(catalogue_document());
    return catalogue;
}

// The query alone is lower-cased, so the keywords must already be. An empty query stops early
// because it would be found in every keyword string. Matching is by substring, so part of a word
// is enough.
std::vector<std::string> search_emoji(const std::vector<Group>& catalogue, std::string_view query) {
    const std::string q = unicode::to_lower(unicode::trim_white_space(query));
    std::vector<std::string> out;
    if (q.empty()) return out;
    for (const auto& group : catalogue) {
        for (const auto& e : group.emoji) {
            if (e.keywords.find(q) != std::string::npos || e.emoji == q) out.push_back(e.emoji);
        }
    }
    return out;
}

std::vector<std::string> search_emoji(std::string_view query) { return search_emoji(emoji_catalogue(), query); }

// The name must equal a table entry exactly, case included; other names give nothing.
std::optional<std::string_view> category_icon(std::string_view group_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kIcons{{
        {"Смайлики", "😀"},
        {"Люди", "🧑"},
        {"Природа", "🐶"},
        {"Еда", "🍎"},
        {"Места", "🚗"},
        {"Занятия", "⚽\uFE0F"},
        {"Предметы", "💡"},
        {"Символы", "❤\uFE0F"},
        {"Флаги", "🏳\uFE0F"},
    }};
    for (const auto& [name, icon] : kIcons) {
        if (name == group_name) return icon;
    }
    return std::nullopt;
}

// Erasing first keeps the list free of repeats. `emoji` must not point into `recent`, whose
// strings shift before it is copied.
void record_recent_emoji(std::vector<std::string>& recent, std::string_view emoji) {
    std::erase(recent, emoji);
    recent.insert(recent.begin(), std::string(emoji));
    if (recent.size() > kRecentEmojiLimit) recent.resize(kRecentEmojiLimit);
}

bool is_quick_recent(const std::vector<std::string>& recent, std::string_view emoji) {
    const auto end = recent.begin() + static_cast<std::ptrdiff_t>(std::min(kQuickReactionCount, recent.size()));
    return std::find(recent.begin(), end, emoji) != end;
}

// There are as many defaults as places, so the row fills up even when some are already in it. If
// U+1F389 is the sole recent emoji, it comes first and the other four defaults follow.
std::vector<std::string> quick_reactions(const std::vector<std::string>& recent) {
    static constexpr std::array<std::string_view, kQuickReactionCount> kDefaults{
        "\U0001F44D", "\u2764\uFE0F", "\U0001F602", "\U0001F389", "\U0001F64F"};
    std::vector<std::string> row(
        recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(std::min(kQuickReactionCount, recent.size())));
    for (std::string_view d : kDefaults) {
        if (row.size() >= kQuickReactionCount) break;
        if (std::find(row.begin(), row.end(), d) == row.end()) row.emplace_back(d);
    }
    return row;
}

}  // namespace kivo::emoji
