#include "core/utf8.h"

#include <gtest/gtest.h>

#include "core/unicode.h"

namespace kivo {
namespace {

constexpr char32_t R = utf8::kReplacement;

// Every input decodes; a bad byte becomes one U+FFFD and decoding goes on at the next byte.
TEST(CoreUtf8, Decode) {
    struct Case {
        std::string in;
        std::u32string out;
    };
    const std::vector<Case> cases = {
        {"", U""},
        {"aЖ€😀", U"aЖ€😀"},
        {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
        {"\x80", {R}},         // stray continuation byte
        {"\xFF\xFE", {R, R}},  // never valid
        {"\xC3", {R}},         // truncated at the end
        {"\xE2\x82"
         "a",
         {R, R, U'a'}},                      // truncated before ASCII
        {"\xC0\xAF", {R, R}},                // overlong '/'
        {"\xE0\x80\xAF", {R, R, R}},         // overlong, three bytes
        {"\xED\xA0\x80", {R, R, R}},         // a surrogate
        {"\xF4\x90\x80\x80", {R, R, R, R}},  // past U+10FFFF
        {"\xF0\x9F\x98\x80\x80", {U'😀', R}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::decode(c.in), c.out) << testing::PrintToString(c.in);
        std::size_t pos = 0;
        std::u32string stepped;
        while (pos < c.in.size()) stepped.push_back(utf8::next(c.in, pos));
        EXPECT_EQ(stepped, c.out);
        EXPECT_EQ(utf8::decode(utf8::to_valid(c.in)), c.out);  // to_valid keeps what decode sees
    }
}

// What the body renderer, link previews and file names rely on: valid text passes unchanged (an
// encoded U+FFFD included), and each bad byte becomes one U+FFFD of its own.
TEST(CoreUtf8, ValidityAndRepair) {
    struct Case {
        std::string in;
        bool valid;
        std::string repaired;
    };
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"", true, ""},
        {"aЖ€😀", true, "aЖ€😀"},
        {r, true, r},
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"a\xFF\xFE"
         "b",
         false, "a" + r + r + "b"},
        {"\xE2\x82 b", false, r + r + " b"},  // truncated: one per byte, not one per sequence
        {"\xC0\xAF", false, r + r},           // overlong
        {"\xED\xA0\x80", false, r + r + r},   // a surrogate
        {"\xF0\x9F\x98", false, r + r + r},   // cut at the end
        {"😀\x80", false, "😀" + r},            // stray continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::is_valid(c.in), c.valid) << testing::PrintToString(c.in);
        EXPECT_EQ(utf8::to_valid(c.in), c.repaired) << testing::PrintToString(c.in);
        EXPECT_TRUE(utf8::is_valid(utf8::to_valid(c.in))) << testing::PrintToString(c.in);
    }
    const std::string text = "aЖ😀";
    std::string starts;
    for (std::size_t i = 0; i <= text.size() + 1; ++i) starts += utf8::is_boundary(text, i) ? '|' : '.';
    EXPECT_EQ(starts, "||.|...||");
}

TEST(CoreUtf8, EncodeNeverWritesInvalidUtf8) {
    struct Case {
        char32_t c;
        std::string out;
    };
    const std::vector<Case> cases = {
        {U'a', "a"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {U'Ж', "Ж"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {U'€', "€"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {U'😀', "😀"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        utf8::append(out, c.c);
        EXPECT_EQ(out, "x" + c.out) << std::hex << static_cast<std::uint32_t>(c.c);
        EXPECT_EQ(utf8::encode(std::u32string(1, c.c)), c.out);
    }
    EXPECT_EQ(utf8::encode(U"aЖ€😀"), "aЖ€😀");
}

TEST(CoreUtf8, CharCount) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0}, {"abc", 3}, {"привет", 6}, {"a😀€", 3}, {"e\u0301", 2},
    };
    for (const auto& [text, n] : cases) {
        EXPECT_EQ(utf8::char_count(text), n) << text;
        EXPECT_EQ(utf8::decode(text).size(), n) << text;
    }
}

TEST(CoreUtf8, SimpleCaseFold) {
    struct Case {
        char32_t in;
        char32_t out;
    };
    const std::vector<Case> cases = {
        {U'A', U'a'}, {U'z', U'z'}, {U'@', U'@'},   {U'[', U'['}, {U'À', U'à'}, {U'Þ', U'þ'},
        {U'×', U'×'}, {U'ß', U'ß'},  // Latin-1, the sign stays
        {U'Ā', U'ā'}, {U'ā', U'ā'}, {U'Ĺ', U'ĺ'},   {U'Ž', U'ž'}, {U'İ', U'İ'}, {U'ſ', U'ſ'},  // Extended-A runs
        {U'Σ', U'σ'}, {U'Ω', U'ω'}, {0x3A2, 0x3A2},                              // Greek, the unassigned slot stays
        {U'Я', U'я'}, {U'Ё', U'ё'}, {U'Ѐ', U'ѐ'},   {U'Ѣ', U'ѣ'}, {U'Ӑ', U'ӑ'},  // Cyrillic and its supplement
        {U'😀', U'😀'},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<std::uint32_t>(utf8::fold_case(c.in)), static_cast<std::uint32_t>(c.out))
            << utf8::encode(std::u32string(1, c.in));
    EXPECT_EQ(utf8::fold_case(utf8::decode("Привет, WORLD, Ёж")), utf8::decode("привет, world, ёж"));
}

// The ICU side of text: White_Space, full lower-casing.
TEST(CoreUnicode, WhiteSpaceAndLowerCase) {
    for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(unicode::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    for (char32_t c : {0x08, 0x0E, 0x200B, 0xFEFF, 0x61, 0x180E})
        EXPECT_FALSE(unicode::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(unicode::trim_white_space("\u3000 a b\u00A0\n"), "a b");
    EXPECT_EQ(unicode::trim_white_space(" \xFF "), "\xFF");

    const std::vector<std::pair<std::string, std::string>> lower = {
        {"Hello, World", "hello, world"},
        {"ПРИВЕТ Ёж", "привет ёж"},
        {"ΟΔΟΣ ΣΑ", "οδο\u03C2 σα"},  // final sigma
        {"İ", "i\u0307"},             // root locale, not Turkish
        {"Straße", "straße"},
        {"A\xFF"
         "Б",
         "a\xFF"
         "б"},  // a bad byte stays as it is
    };
    for (const auto& [in, out] : lower) EXPECT_EQ(unicode::to_lower(in), out) << in;
}

}  // namespace
}  // namespace kivo
