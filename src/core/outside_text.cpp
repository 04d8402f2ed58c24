#include "core/outside_text.h"

#include <unicode/uchar.h>

#include "core/utf8.h"

namespace kivo::unicode {

namespace {

// Embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069): each could reorder what
// follows the name, or a part of the name itself.
bool is_direction_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

constexpr char32_t kEmojiSelector = 0xFE0F;

bool is_combining_mark(char32_t c) {
    const auto category = u_charType(static_cast<UChar32>(c));
    return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_COMBINING_SPACING_MARK;
}

}  // namespace

std::string tame_outside_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t marks = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = utf8::next(text, pos);
        if (is_direction_control(c) || c == kEmojiSelector) continue;
        if (is_combining_mark(c)) {
            if (++marks > kMaxCombiningMarks) continue;
        } else {
            marks = 0;
        }
        utf8::append(out, c);
    }
    return out;
}

std::string isolate_outside_text(std::string_view text) {
    // The name's own isolates went with its direction controls, so ours are balanced.
    if (text.empty()) return {};
    return "\u2068" + tame_outside_text(text) + "\u2069";
}

std::string without_emoji_selectors(std::string_view text) {
    static constexpr std::string_view kSelector = "\xEF\xB8\x8F";
    std::string out;
    out.reserve(text.size());
    for (std::size_t from = 0;;) {
        const auto at = text.find(kSelector, from);
        out += text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
        if (at == std::string_view::npos) return out;
        from = at + kSelector.size();
    }
}

}  // namespace kivo::unicode
