/*
 * Decodes UTF-8 to code points, folds them to lower case and encodes them again; fold_case_utf8
 * chains the three steps. The functions share no state. Folding maps one code point to one, so it
 * works in place and keeps the number of code points.
 */
#include "matrix/core/text.h"

namespace mx {

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        int len = 0;
        char32_t cp = 0;
        // Smallest code point that needs this length. It exposes overlong forms: C0 AF decodes to
        // 0x2F, below 0x80, and is refused.
        char32_t min = 0;
        if (b0 < 0x80) { cp = b0; len = 1; }
        else if ((b0 & 0xE0) == 0xC0) { cp = b0 & 0x1F; len = 2; min = 0x80; }
        else if ((b0 & 0xF0) == 0xE0) { cp = b0 & 0x0F; len = 3; min = 0x800; }
        else if ((b0 & 0xF8) == 0xF0) { cp = b0 & 0x07; len = 4; min = 0x10000; }
        // A stray continuation byte leaves len at 0, and a sequence cut off by the end of the text
        // fails the size test, so the loop below never reads past the end.
        bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (b & 0x3F);
        }
        if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            out.push_back(U'\uFFFD');
            // Advances one byte only, so good text after a broken lead byte survives: E2 41 gives
            // U+FFFD, then 'A'.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

std::string encode_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

char32_t fold_case(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 0x20;
    if (c < 0xC0) return c;
    // 0xD7 is the multiplication sign and has no case.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;         // Latin-1 À..Þ
    // 0x130 and 0x138 are even, so the pair rule below would turn them into unrelated letters.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Latin Extended-A pairs: even upper / odd lower, except the 0x139..0x148 and 0x179..0x17E runs.
        const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // Even 0x100 folds to 0x101, while odd 0x139 folds to 0x13A. The other half of each pair
        // is returned unchanged.
        if (odd_upper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
        return c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;        // Greek capitals
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;                       // Cyrillic А..Я
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;                       // Ѐ..Џ (Ё)
    // 0x482 to 0x489 are a sign and combining marks, and the lower case of 0x4C0 is not the next
    // code point.
    if (c >= 0x460 && c <= 0x4FF && c % 2 == 0 && !(c >= 0x482 && c <= 0x489) && c != 0x4C0) {
        // Even code points here are already lower case; adding one would turn 0x4C2 into the
        // capital 0x4C3.
        if (c >= 0x4C1 && c <= 0x4CE) return c;                          // odd-upper run, rare
        return c + 1;
    }
    return c;
}

std::u32string fold_case(std::u32string s) {
    for (auto& c : s) c = fold_case(c);
    return s;
}

std::string fold_case_utf8(std::string_view s) { return encode_utf8(fold_case(decode_utf8(s))); }

}  // namespace mx
