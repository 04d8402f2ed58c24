#pragma once
// Small text helpers shared by the matching code: UTF-8 decoding and a case fold that covers
// the scripts our users write in (Latin, Latin-1, Greek, Cyrillic) without pulling in ICU.
#include <string>
#include <string_view>
#include <vector>

namespace mx {

// Invalid sequences become U+FFFD, one per bad byte.
std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);

char32_t fold_case(char32_t c);
std::u32string fold_case(std::u32string s);
// Folded UTF-8, for case-insensitive comparisons and sorting keys.
std::string fold_case_utf8(std::string_view s);

}  // namespace mx
