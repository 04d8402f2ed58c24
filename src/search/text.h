#pragma once
// The one text pipeline shared by indexing and searching: splitting, folding, stemming,
// edit distance and keyboard-layout retyping. Pure functions over UTF-8, safe on any thread.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::search {

struct WordToken {
    std::string word;       // folded; for a kana or CJK character the character itself
    std::size_t start = 0;  // byte offset of the raw word in the input
    std::size_t end = 0;    // byte offset just past the raw word (combining marks included)
    bool operator==(const WordToken&) const = default;
};

// Words longer than this many characters (marks counted) are dropped.
inline constexpr std::size_t kMaxWordChars = 64;

std::vector<WordToken> tokenize_text(std::string_view text, std::size_t limit);
std::string fold_word(std::string_view word);
std::string stem_word(std::string_view word);
bool is_stem_variant(std::string_view candidate, std::string_view word, std::string_view stem);
bool edit_distance_within(std::span<const char32_t> a, std::span<const char32_t> b, std::size_t bound);
bool is_typo_variant(std::string_view candidate, std::span<const char32_t> query, std::size_t bound);
std::optional<std::string> retype_keyboard_layout(std::string_view word);
std::string join_folded_words(std::string_view text, std::size_t limit);
// `query` is trimmed and lower-cased by the caller (see unicode::to_lower).
bool contact_matches_query(std::string_view name, std::string_view user_id, std::string_view query);

}  // namespace kivo::search
