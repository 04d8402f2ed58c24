#include "content/utf8.h"

#include "core/unicode.h"

namespace kivo::content::utf8 {

char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    length = 1;
    if (b0 < 0x80) return b0;
    std::size_t n = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; cp = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 3; cp = b0 & 0x0F; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 4; cp = b0 & 0x07; min = 0x10000; }
    else return 0xFFFD;
    if (i + n > text.size()) return 0xFFFD;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    length = n;
    return cp;
}

std::size_t char_length(std::string_view text, std::size_t i) {
    std::size_t n = 1;
    decode_at(text, i, n);
    return n;
}

void append(std::string& out, char32_t c) { kivo::unicode::append_utf8(out, c); }

bool is_valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) { ++i; continue; }
        std::size_t n = 1;
        if (decode_at(text, i, n) == 0xFFFD && n == 1) return false;
        i += n;
    }
    return true;
}

std::string make_valid(std::string_view text) {
    if (is_valid(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = 1;
        decode_at(text, i, n);
        if (n == 1 && static_cast<unsigned char>(text[i]) >= 0x80) append(out, 0xFFFD);
        else out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace kivo::content::utf8
