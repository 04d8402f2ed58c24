#pragma once
// The search text typed into a message search panel, parsed into words, phrases, exclusions,
// sender and room operands and date bounds.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::search {

struct QueryWord {
    std::string word;  // folded
    std::string raw;   // the item as typed, "*" included
    bool prefix = false;
    bool operator==(const QueryWord&) const = default;
};

using WordList = std::vector<std::string>;

struct SearchQuery {
    std::optional<std::int64_t> before;  // UTC midnight, ms
    std::optional<std::int64_t> after;
    std::vector<QueryWord> words;
    std::vector<WordList> phrases;
    std::vector<WordList> excluded;
    std::vector<std::string> sender_filters;  // trimmed, as typed
    std::vector<std::string> room_filters;
    // Phrases that came from one unquoted item typed on the QWERTY letter rows, to retype later.
    std::map<WordList, std::string> layout_words;
    // "-from:…" and "-in:…" as typed: the index cannot leave a sender or a room out, so such a
    // query searches nothing rather than the opposite filter.
    std::vector<std::string> refused_operators;

    bool is_active() const;
    bool operator==(const SearchQuery&) const = default;
};

inline constexpr std::size_t kMaxQueryWords = 32;

SearchQuery parse_search_query(std::string_view text);
std::optional<std::int64_t> parse_search_date(std::string_view operand);

}  // namespace kivo::search
