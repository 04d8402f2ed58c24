/*
 * Decodes HTML character references in one pass from left to right, copying anything that is not a
 * known reference unchanged. The output is not scanned again, so "&amp;lt;" becomes "&lt;" and not
 * "<".
 */
#include "content/entities.h"

#include <cstdint>
#include <optional>

#include "core/utf8.h"

namespace kivo::content {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An optional "+", then at least one digit of the base; the value must fit 32 bits.
std::optional<std::uint32_t> parse_number(std::string_view s, int base) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const int d = base == 16 ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Checked after every digit, so the 64-bit value cannot overflow however many digits
        // follow.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::optional<char32_t> reference(std::string_view name) {
    if (name == "amp") return U'&';
    if (name == "lt") return U'<';
    if (name == "gt") return U'>';
    if (name == "quot") return U'"';
    if (name == "apos" || name == "#39") return U'\'';
    if (name == "nbsp") return U'\u00A0';
    if (name.size() < 2 || name.front() != '#') return std::nullopt;
    std::optional<std::uint32_t> v;
    // For "&#x41;" the name is "#x41" and "41" is read in base 16, giving 65, the letter "A";
    // "&#65;" gives the same through base 10.
    if (name[1] == 'x') v = parse_number(name.substr(2), 16);
    else v = parse_number(name.substr(1), 10);
    // Surrogates and values above 0x10FFFF are not characters and have no UTF-8 form, so
    // "&#xD800;" stays as written.
    if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(*v);
}

}  // namespace

std::string decode_html_entities(std::string_view text) {
    std::size_t amp = text.find('&');
    if (amp == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (amp != std::string_view::npos) {
        out.append(text.substr(i, amp - i));
        // The name ends at a ";" among the next nine characters.
        std::size_t j = amp + 1;
        std::optional<std::size_t> semi;
        // The ";" counts among the nine, so a name has at most eight characters. A character of
        // several bytes counts once.
        for (int chars = 0; chars < 9 && j < text.size(); ++chars) {
            if (text[j] == ';') {
                semi = j;
                break;
            }
            utf8::next(text, j);
        }
        std::optional<char32_t> c;
        if (semi) c = reference(text.substr(amp + 1, *semi - amp - 1));
        if (c) {
            utf8::append(out, *c);
            i = *semi + 1;
        } else {
            out.push_back('&');
            // Only the "&" is consumed, so a reference right behind it is still found: "&&lt;"
            // gives "&<".
            i = amp + 1;
        }
        amp = text.find('&', i);
    }
    out.append(text.substr(i));
    return out;
}

}  // namespace kivo::content
