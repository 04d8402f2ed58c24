/*
 * Derives colours and initials from identifiers and names by pure computation, so the same input
 * gives the same result without anything being stored. A hash of the identifier fixes the hue,
 * which avatar and name colours share while differing in lightness and chroma. Text is split into
 * code points before it is trimmed or tested, and initials go back to UTF-8 one code point at a
 * time.
 */
#include "shell/identity.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

namespace kivo::ui {
namespace {

// U8_NEXT moves past at least one byte even on malformed input and then yields a negative value,
// so the loop ends and bad bytes become U+FFFD.
std::vector<UChar32> decode(std::string_view s) {
    std::vector<UChar32> out;
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

// Other number characters such as ½ count too; an emoji does not.
bool letter_or_digit(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto cat = static_cast<UCharCategory>(u_charType(c));
    return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

// Full upper-casing, which may give more than one character (ß gives SS).
std::string upper(UChar32 c) {
    // Two UTF-16 units hold any code point; the append macro does no bounds check.
    UChar src[2];
    int32_t len = 0;
    U16_APPEND_UNSAFE(src, len, c);
    UChar dst[16];
    UErrorCode status = U_ZERO_ERROR;
    int32_t out_len = u_strToUpper(dst, 16, src, len, "", &status);
    // If the mapping fails, the character is kept as it was.
    if (U_FAILURE(status)) {
        out_len = len;
        std::copy(src, src + len, dst);
    }
    // Sixteen UTF-16 units need at most 48 bytes in UTF-8.
    char utf8[64];
    int32_t utf8_len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8, sizeof utf8, &utf8_len, dst, out_len, &status);
    return U_FAILURE(status) ? std::string() : std::string(utf8, static_cast<std::size_t>(utf8_len));
}

bool trimmed(UChar32 c) { return c == ' ' || c == '!' || c == '#' || c == '+' || c == '@'; }

}  // namespace

unsigned identity_hue(std::string_view id) {
    if (id.empty()) return 61;
    std::uint32_t h = 2166136261u;
    // Bytes are read as unsigned: sign extension of those from 0x80 up would change the hash.
    for (unsigned char b : id) {
        h ^= b;
        h *= 16777619u;
    }
    return h % 360;
}

theme::Hsla avatar_color(std::string_view id, bool dark) {
    const auto hue = static_cast<float>(identity_hue(id));
    return dark ? theme::oklch_to_rgb(0.60f, 0.10f, hue) : theme::oklch_to_rgb(0.64f, 0.11f, hue);
}

// Text needs more contrast than an avatar's background, so lightness moves much further between
// the themes: 0.78 on dark, 0.50 on light.
theme::Hsla name_color(std::string_view id, bool dark) {
    const auto hue = static_cast<float>(identity_hue(id));
    return dark ? theme::oklch_to_rgb(0.78f, 0.13f, hue) : theme::oklch_to_rgb(0.50f, 0.14f, hue);
}

// "@red_fox:home" is trimmed to "red_fox:home", cut to "red_fox" and gives "RF".
std::string avatar_initials(std::string_view name) {
    std::vector<UChar32> s = decode(name);
    // Direction controls, joiners and other invisible formatting draw no letter.
    std::erase_if(s, [](UChar32 c) { return u_charType(c) == U_FORMAT_CHAR; });
    std::size_t begin = 0, end = s.size();
    while (begin < end && trimmed(s[begin])) ++begin;
    while (end > begin && trimmed(s[end - 1])) --end;
    std::vector<UChar32> base(s.begin() + static_cast<std::ptrdiff_t>(begin),
                              s.begin() + static_cast<std::ptrdiff_t>(end));

    // A Matrix identifier: only the part before the server name counts.
    const bool has_colon = std::find(base.begin(), base.end(), U':') != base.end();
    const bool has_space = std::find(base.begin(), base.end(), U' ') != base.end();
    // A colon in a text with spaces is ordinary punctuation: "Team: north" stays whole and gives
    // "TN".
    if (has_colon && !has_space) base.erase(std::find(base.begin(), base.end(), U':'), base.end());

    std::vector<UChar32> firsts;
    bool at_piece_start = true;
    for (UChar32 c : base) {
        if (c == ' ' || c == '-' || c == '_') {
            at_piece_start = true;
            continue;
        }
        if (at_piece_start && letter_or_digit(c)) firsts.push_back(c);
        at_piece_start = false;
    }
    if (firsts.size() >= 2) return upper(firsts[0]) + upper(firsts[1]);
    // With fewer than two usable pieces the first remaining character is taken whatever it is, so
    // a lone emoji stands for itself.
    if (!base.empty()) return upper(base[0]);
    return "?";
}

std::optional<theme::Rgb> parse_hex_color(std::string_view text) {
    std::vector<UChar32> s = decode(text);
    std::size_t begin = 0, end = s.size();
    while (begin < end && u_isUWhiteSpace(s[begin])) ++begin;
    while (end > begin && u_isUWhiteSpace(s[end - 1])) --end;
    while (begin < end && s[begin] == '#') ++begin;
    // Counted in characters after the "#" signs, so the three-digit short form is refused.
    if (end - begin != 6) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const UChar32 c = s[i];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        value = value * 16 + digit;
    }
    return theme::Rgb{static_cast<float>((value >> 16) & 0xff) / 255.0f,
                      static_cast<float>((value >> 8) & 0xff) / 255.0f, static_cast<float>(value & 0xff) / 255.0f};
}

}  // namespace kivo::ui
