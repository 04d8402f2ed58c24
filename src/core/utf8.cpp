/*
 * Converts, checks and repairs whole UTF-8 strings by looping over two single-character steps:
 * next(), which reads at a byte offset and moves it on, and append(), which writes. Counting looks
 * at raw bytes instead, and case folding takes characters that are already decoded. No state is
 * kept between calls.
 */
#include "core/utf8.h"

namespace kivo::utf8 {

void append(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC, for example, splits into 2, 0x02 and 0x2C and is written as E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    // An upper bound: next() consumes at least one byte per character, so the string never regrows
    // here.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(next(text, pos));
    return out;
}

std::string encode(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) append(out, c);
    return out;
}

bool is_valid(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        // Both tests are needed: a real U+FFFD in the text also decodes to kReplacement but moves
        // pos by three bytes, while a bad byte moves it by one.
        if (next(text, pos) == kReplacement && pos == at + 1) return false;
    }
    return true;
}

std::string to_valid(std::string_view text) {
    if (is_valid(text)) return std::string(text);
    std::string out;
    // Only a starting size, since one bad byte becomes the three bytes EF BF BD.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) append(out, next(text, pos));
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // On malformed text this can differ from decode(): a stray continuation byte counts as zero
    // here but decodes to one U+FFFD.
    for (char ch : text)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    return n;
}

char32_t fold_case(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 0x20;
    if (c < 0xC0) return c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;  // Latin-1 À..Þ
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Latin Extended-A pairs: even upper / odd lower, except the 0x139..0x148 and 0x179..0x17E runs.
        const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // 0x100 is even and folds to 0x101; 0x139 lies in an odd-upper run and folds to 0x13A.
        if (odd_upper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
        return c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;  // Greek capitals
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;                // Cyrillic А..Я
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;                // Ѐ..Џ (Ё)
    if (c >= 0x460 && c <= 0x4FF && c % 2 == 0 && !(c >= 0x482 && c <= 0x489) && c != 0x4C0) {
        if (c >= 0x4C1 && c <= 0x4CE) return c;  // odd-upper run, rare
        return c + 1;
    }
    return c;
}

std::u32string fold_case(std::u32string chars) {
    for (auto& c : chars) c = fold_case(c);
    return chars;
}

}  // namespace kivo::utf8
