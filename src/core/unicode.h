#pragma once
// Unicode text rules shared by the models and the shell: trimming by the White_Space
// property, locale-independent full lower-casing and character classes. Input is UTF-8; invalid
// sequences are treated as U+FFFD so that no input can make these fail.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::unicode {

// Removes leading and trailing code points with the Unicode White_Space property.
std::string trim_white_space(std::string_view text);

// Full Unicode lower-case mapping (root locale, final sigma included).
std::string to_lower(std::string_view text);

// Number of code points.
std::size_t code_point_count(std::string_view text);

// Code points of UTF-8 text; an invalid sequence gives U+FFFD.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);

// Letter or digit of any script: Alphabetic or Numeric_Type other than None.
bool is_letter_or_digit(char32_t c);

// Removes an object member the way room-state contents are edited by other clients: the last member
// moves into the freed place. Returns the removed value; nothing when `object` has no such member.
std::optional<nlohmann::ordered_json> take_member(nlohmann::ordered_json& object, const std::string& key);

}  // namespace kivo::unicode
