/*
 * Classifies code points, trims and lower-cases UTF-8 text through ICU, and removes members from
 * ordered JSON objects. The text functions work on byte offsets and return new strings, while
 * take_member changes the object it is given. Trimming shares its white-space test with callers
 * that check single code points.
 */
#include "core/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>

namespace kivo::unicode {

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t len = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < len) {
        int32_t next = begin;
        UChar32 c;
        // Moves next past one code point, giving a negative c for ill-formed bytes. Those stop the
        // trimming and are kept.
        U8_NEXT(s, next, len, c);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        begin = next;
    }
    int32_t end = len;
    // Stopping at begin makes text of nothing but white space come out empty. For a no-break space
    // (two bytes), "hi" and a space, begin becomes 2 and end drops from 5 to 4.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, 0, prev, c);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        end = prev;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string to_lower(std::string_view text) {
    // Pure ASCII, including empty text, skips ICU: 'A' (65) plus 32 gives 'a' (97).
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (auto& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
        return out;
    }
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode err = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                              err);
    // If ICU reports an error, the text is returned unchanged instead of a partial result.
    if (U_FAILURE(err)) return std::string(text);
    return out;
}

bool is_letter_or_digit(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    // The numeric type also admits characters such as ½ that are not decimal digits.
    return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::optional<nlohmann::ordered_json> take_member(nlohmann::ordered_json& object, const std::string& key) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    nlohmann::ordered_json removed = std::move(*found);
    const auto index = static_cast<std::size_t>(std::distance(object.begin(), found));
    const std::size_t last = object.size() - 1;
    nlohmann::ordered_json rebuilt = nlohmann::ordered_json::object();
    std::size_t i = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++i) {
        // Removing b from {a, b, c, d} gives {a, d, c}: d fills index 1 and is skipped at its old
        // place. Removing d itself moves nothing and leaves {a, b, c}.
        if (i == index) {
            if (index != last) {
                auto tail = std::prev(object.end());
                rebuilt[tail.key()] = std::move(tail.value());
            }
        } else if (i != last) {
            rebuilt[it.key()] = std::move(it.value());
        }
    }
    object = std::move(rebuilt);
    return removed;
}

}  // namespace kivo::unicode
