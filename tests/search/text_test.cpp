/*
 * Pins down how search text is normalised, using tables of input and expected output for pure
 * functions that need no index. Folding is the base step: tokenizing returns folded words with
 * their place in the source text, and stems and typo checks then work on such words. Expected
 * values are exact, so a change in folding or stemming shows up here as a changed word.
 */
#include <gtest/gtest.h>

#include "core/utf8.h"
#include "search/text.h"

namespace kivo::search {
namespace {

TEST(SearchText, FoldWord) {
    struct Case {
        std::string raw;
        std::string folded;
    };
    // Precomposed and decomposed spellings must fold alike: "Café" with one code point and "cafe"
    // plus U+0301 both give "cafe".
    const std::vector<Case> cases = {
        {"Ёлка", "елка"},     {"ЁЖИК", "ежик"},
        {"Café", "cafe"},     {"cafe\u0301", "cafe"},
        {"naïve", "naive"},   {"ΟΔΟΣ", "οδος"},  // final sigma
        {"ΣΟΦΙΑ", "σοφια"},   {"ǖ", "u"},
        {"Straße", "straße"},                          // no canonical decomposition: kept
        {"Łódź", "łodz"},     {"Йод", "йод"},          // precomposed outside the Latin range stays whole
        {"ї", "ї"},           {"мо\u0301ре", "море"},  // stress mark dropped
        {"HELLO", "hello"},   {"İ", "i"},  // full lower-case mapping gives i + combining dot, the mark is dropped
    };
    for (const auto& c : cases) EXPECT_EQ(fold_word(c.raw), c.folded) << c.raw;
}

// The Cyrillic shortcut must agree with the general Unicode path for every letter it handles.
TEST(SearchText, FoldBasicCyrillicMatchesUnicodePath) {
    // The range holds both cases of each letter, including ё at U+0451, which loses its dots.
    for (char32_t c = 0x0400; c <= 0x045F; ++c) {
        std::string word;
        utf8::append(word, c);
        // A leading Greek letter forces the general path.
        std::string general = fold_word("α" + word);
        EXPECT_EQ("α" + fold_word(word), general) << static_cast<unsigned>(c);
    }
}

// Ranges are half-open byte offsets into the original text, not character counts: "東" takes three
// bytes, so it spans 3 to 6.
TEST(SearchText, Tokenize) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::vector<WordToken> tokens;
    };
    // 64 letters is the longest word kept. The 65-letter word yields no token, but its bytes still
    // count: 2 + 65 + 1 puts "y" at 68.
    const std::string w64(64, 'a');
    const std::string w65(65, 'b');
    const std::vector<Case> cases = {
        {"abc東京def", 100, {{"abc", 0, 3}, {"東", 3, 6}, {"京", 6, 9}, {"def", 9, 12}}},
        {"don't-stop_now", 100, {{"don", 0, 3}, {"t", 4, 5}, {"stop", 6, 10}, {"now", 11, 14}}},
        {"x " + w65 + " y", 100, {{"x", 0, 1}, {"y", 68, 69}}},
        {w64, 100, {{w64, 0, 64}}},
        {"a \u0301b", 100, {{"a", 0, 1}, {"b", 4, 5}}},  // mark after a space is dropped
        {"e\u0301t", 100, {{"et", 0, 4}}},               // mark inside a word widens its range
        {"a b c", 2, {{"a", 0, 1}, {"b", 2, 3}}},
        {"a b c", 0, {}},
        // A word that fills the limit leaves no room for an ideograph right after it.
        {"ab中", 1, {{"ab", 0, 2}}},
        {"ab 中文", 2, {{"ab", 0, 2}, {"中", 3, 6}}},
        {"Привет, МИР!", 100, {{"привет", 0, 12}, {"мир", 14, 20}}},
        {"№1 ½ ©", 100, {{"1", 3, 4}, {"½", 5, 7}}},
        {"😀 hi", 100, {{"hi", 5, 7}}},
        {"", 100, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenize_text(c.text, c.limit), c.tokens) << c.text;
}

TEST(SearchText, TokenizeSurvivesBrokenUtf8) {
    // FF and FE cannot occur in UTF-8, and the final D0 is a lead byte without its second byte.
    // They must neither stop the scan nor join a word.
    const std::string text = "ok\xff\xfe да\xd0";
    const auto tokens = tokenize_text(text, 10);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].word, "ok");
    EXPECT_EQ(tokens[1].word, "да");
}

TEST(SearchText, Stem) {
    struct Case {
        std::string word;
        std::string stem;
    };
    // An ending goes only if enough of the word remains, so "sing" and "ing" stay whole. A word
    // mixing Cyrillic and Latin letters is left alone.
    const std::vector<Case> cases = {
        {"работали", "работ"},  {"были", "был"},  {"коты", "кот"},
        {"кот", "кот"},         {"sing", "sing"}, {"ing", "ing"},
        {"testing", "test"},    {"goes", "goe"},  {"сделавшись", "сделавшис"},
        {"книгами", "книг"},    {"dogs", "dog"},  {"кatalog", "кatalog"},
        {"играющимися", "игр"},
    };
    for (const auto& c : cases) EXPECT_EQ(stem_word(c.word), c.stem) << c.word;
}

TEST(SearchText, StemVariant) {
    // Both words stem to "работ". The word itself does not count as its own variant.
    EXPECT_TRUE(is_stem_variant("работали", "работа", stem_word("работа")));
    EXPECT_FALSE(is_stem_variant("работа", "работа", stem_word("работа")));
    EXPECT_FALSE(is_stem_variant("работник", "работа", stem_word("работа")));  // its own stem differs
}

TEST(SearchText, EditDistance) {
    struct Case {
        std::u32string a, b;
        std::size_t bound;
        bool within;
    };
    // The bound is inclusive: "kitten" to "sitting" takes 3 edits. Swapped neighbours are not one
    // edit, so "abcd" to "badc" costs 3, not 2.
    const std::vector<Case> cases = {
        {U"привет", U"превет", 1, true},
        {U"привет", U"приветик", 1, false},
        {U"kitten", U"sitting", 2, false},
        {U"kitten", U"sitting", 3, true},
        {U"", U"ab", 2, true},
        {U"abc", U"abc", 0, true},
        {U"abcd", U"badc", 3, true},
        {U"abcd", U"badc", 2, false},
    };
    for (const auto& c : cases) EXPECT_EQ(edit_distance_within(c.a, c.b, c.bound), c.within);
}

TEST(SearchText, TypoVariantNeedsSameFirstCharacter) {
    const std::u32string hello = U"hello";
    // "jello" is one edit away, well within 5, but the first letter differs.
    EXPECT_FALSE(is_typo_variant("jello", hello, 5));
    EXPECT_TRUE(is_typo_variant("hallo", hello, 1));
    EXPECT_FALSE(is_typo_variant("hxllx", hello, 1));
}

TEST(SearchText, RetypeKeyboardLayout) {
    struct Case {
        std::string word;
        std::optional<std::string> retyped;
    };
    // Punctuation keys count as letters, so the comma in "lj,hjt" becomes "б". Digits and capitals
    // have no counterpart here and give no result.
    const std::vector<Case> cases = {
        {"ghbdtn", "привет"},   {"руддщ", "hello"},    {"привет", "ghbdtn"}, {"lj,hjt", "доброе"},
        {"1234", std::nullopt}, {"ABC", std::nullopt}, {"[]", "хъ"},
    };
    for (const auto& c : cases) EXPECT_EQ(retype_keyboard_layout(c.word), c.retyped) << c.word;
}

TEST(SearchText, JoinFoldedWords) {
    EXPECT_EQ(join_folded_words("Служба  Поддержки @support:example.org", 64), "служба поддержки support example org");
    EXPECT_EQ(join_folded_words("!!!", 32), "");
}

TEST(SearchText, ContactMatchesQuery) {
    // The query is compared as a substring of the lower-cased name or id. Marks are kept, unlike
    // in fold_word, so "елк" misses "Ёлка".
    EXPECT_TRUE(contact_matches_query("Ёлка", "@tree:x", "ёлк"));
    EXPECT_FALSE(contact_matches_query("Ёлка", "@tree:x", "елк"));
    EXPECT_TRUE(contact_matches_query("Support", "@s:x", "port"));
    EXPECT_TRUE(contact_matches_query("Bob", "@Robert:Example.org", "robert:ex"));
    EXPECT_TRUE(contact_matches_query("Bob", "@b:x", ""));
}

}  // namespace
}  // namespace kivo::search
