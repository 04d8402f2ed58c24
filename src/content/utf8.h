#pragma once
// Small UTF-8 helpers for the body renderer. Invalid sequences count as one character per byte, so
// no input can make a scan stall or read past the end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::content::utf8 {

// Length of the character that starts at text[i] (1 for an invalid or truncated sequence).
std::size_t char_length(std::string_view text, std::size_t i);

// Decodes the character at text[i]; an invalid sequence gives U+FFFD and length 1.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length);

void append(std::string& out, char32_t c);

// Replaces every invalid sequence by U+FFFD; returns the text unchanged when it is valid.
std::string make_valid(std::string_view text);

bool is_valid(std::string_view text);

inline bool is_boundary(std::string_view text, std::size_t i) {
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

}  // namespace kivo::content::utf8
