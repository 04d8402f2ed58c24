#pragma once
// Unicode text rules over ICU shared by search, the models and the shell: trimming by the
// White_Space property, locale-independent full lower-casing and character classes. Input is
// UTF-8 and no input makes these fail (UTF-8 itself is in core/utf8.h).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::unicode {

bool is_white_space(char32_t c);
// Removes leading and trailing code points with the Unicode White_Space property.
std::string trim_white_space(std::string_view text);

// Full Unicode lower-case mapping (root locale, final sigma included). Invalid sequences are
// kept as they are.
std::string to_lower(std::string_view text);

// Letter or digit of any script: Alphabetic or Numeric_Type other than None.
bool is_letter_or_digit(char32_t c);

// Removes an object member the way room-state contents are edited by other clients: the last member
// moves into the freed place. Returns the removed value; nothing when `object` has no such member.
std::optional<nlohmann::ordered_json> take_member(nlohmann::ordered_json& object, const std::string& key);

}  // namespace kivo::unicode
