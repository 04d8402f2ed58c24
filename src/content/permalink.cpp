/*
 * Checks the scheme of a link target and decodes "%XX" escapes; both functions work on bytes and
 * keep no state.
 */
#include "content/permalink.h"

#include <cctype>

namespace kivo::content {

bool is_allowed_link(std::string_view target) {
    const auto colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme;
    // Any other character before the colon means there is no scheme: "/a:b" fails at the slash.
    // The cast to unsigned char is needed because isalnum and tolower are undefined for negative
    // values.
    for (char c : target.substr(0, colon)) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
        scheme.push_back(static_cast<char>(std::tolower(u)));
    }
    return scheme == "https" || scheme == "http" || scheme == "mailto" || scheme == "matrix";
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            const int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                // For "%40" this gives 4 * 16 + 0 = 64, which is "@". The loop's own step then
                // passes the third character.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace kivo::content
