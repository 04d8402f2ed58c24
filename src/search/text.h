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
    std::string word;        // folded; for a kana or CJK character the character itself
    std::size_t start = 0;   // byte offset of the raw word in the input
    std::size_t end = 0;     // byte offset just past the raw word (combining marks included)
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
// `query` is trimmed and lower-cased by the caller (see lower_case).
bool contact_matches_query(std::string_view name, std::string_view user_id, std::string_view query);

// Helpers the other search parts share.
std::string lower_case(std::string_view text);  // Unicode full lower-case mapping, final sigma included
std::u32string to_chars(std::string_view text);  // invalid sequences become U+FFFD
std::size_t char_count(std::string_view text);
bool is_white_space(char32_t c);
std::string trim_white_space(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::string to_valid_utf8(std::string_view text);  // invalid sequences become U+FFFD

}  // namespace kivo::search
