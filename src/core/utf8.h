#pragma once
// UTF-8 stepping, decoding and encoding, and a simple case fold, without ICU. Invalid or
// truncated sequences decode as one U+FFFD per bad byte, so every input is handled and offsets
// stay on byte boundaries; encoding never writes invalid UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `pos` and advances `pos` past it. `pos` must be < text.size().
inline char32_t next(std::string_view text, std::size_t& pos) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    unsigned char b0 = s[pos];
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len;
    char32_t c;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        c = b0 & 0x07;
        min = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    if (pos + len > n) {
        ++pos;
        return kReplacement;
    }
    for (int i = 1; i < len; ++i) {
        unsigned char b = s[pos + i];
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += len;
    return c;
}

// True when `i` is the end or the first byte of a character (not a continuation byte).
inline bool is_boundary(std::string_view text, std::size_t i) {
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// A surrogate or a value past U+10FFFF is written as U+FFFD.
void append(std::string& out, char32_t c);
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view chars);
// True when next() finds no bad byte in `text` (an encoded U+FFFD is valid).
bool is_valid(std::string_view text);
// The text with every bad byte replaced by one U+FFFD; valid text comes back unchanged.
std::string to_valid(std::string_view text);
// Characters of valid UTF-8 (bytes that do not continue a sequence), without decoding.
std::size_t char_count(std::string_view text);

// Simple case fold for the scripts our users write in (ASCII, Latin-1, Latin Extended-A,
// Greek, Cyrillic): one character to one, for case-insensitive matching.
char32_t fold_case(char32_t c);
std::u32string fold_case(std::u32string chars);

}  // namespace kivo::utf8
