/*
 * Wraps the core decoder, turning its end position into a length, and builds checking and repair
 * on that: both scans advance by the length decode_at reports.
 */
#include "content/utf8.h"

#include "core/utf8.h"

namespace kivo::content::utf8 {

char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    std::size_t next = i;
    const char32_t c = kivo::utf8::next(text, next);
    length = next - i;
    return c;
}

std::size_t char_length(std::string_view text, std::size_t i) {
    std::size_t n = 1;
    decode_at(text, i, n);
    return n;
}

void append(std::string& out, char32_t c) { kivo::utf8::append(out, c); }

bool is_valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 1;
        // The length tells a decoding failure from a genuine U+FFFD in the text, which takes three
        // bytes.
        if (decode_at(text, i, n) == 0xFFFD && n == 1) return false;
        i += n;
    }
    return true;
}

std::string make_valid(std::string_view text) {
    if (is_valid(text)) return std::string(text);
    std::string out;
    // Each bad byte grows from one byte to three, so the spare 8 covers four of them before the
    // string must reallocate.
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
