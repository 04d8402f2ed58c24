// Names from outside as they are drawn: direction controls dropped, marks capped, the emoji
// presentation selector gone, the rest of the text as it was.
#include "core/outside_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kivo::unicode::isolate_outside_text;
using kivo::unicode::tame_outside_text;
using kivo::unicode::without_emoji_selectors;

std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

struct TameCase {
    const char* what;
    std::string in;
    std::string out;
};

class Tame : public ::testing::TestWithParam<TameCase> {};

TEST_P(Tame, AsDrawn) {
    const auto& c = GetParam();
    EXPECT_EQ(tame_outside_text(c.in), c.out) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Tame,
    ::testing::Values(TameCase{"plain Cyrillic and Latin stay", "Алиса Liddell", "Алиса Liddell"},
                      TameCase{"an override cannot turn a file name around", "a\u202Eexe.txt", "aexe.txt"},
                      TameCase{"embeddings, isolates and their pops go",
                               "\u202Ax\u202B\u202Cy\u2066\u2067\u2068z\u2069", "xyz"},
                      TameCase{"marks the language needs stay", "e\u0301 й ё", "e\u0301 й ё"},
                      TameCase{"500 accents keep four", "A" + repeat("\u0301", 500), "A" + repeat("\u0301", 4)},
                      TameCase{"every base starts its own run", repeat("a" + repeat("\u0308", 6), 3),
                               repeat("a" + repeat("\u0308", 4), 3)},
                      TameCase{"right-to-left letters stay, marks included", "שָׁלוֹם", "שָׁלוֹם"},
                      TameCase{"a joined emoji stays joined, without its selector", "❤️‍🔥", "❤‍🔥"},
                      TameCase{"skin tones are no marks", "👍🏽👍🏽", "👍🏽👍🏽"},
                      TameCase{"bad bytes become replacement characters", std::string("a\xff") + "b", "a\uFFFDb"},
                      TameCase{"nothing stays nothing", "", ""}));

// Inside a sentence the name sits between one first-strong isolate and its pop, tamed: a name's own
// pop or override cannot end our isolate early or reach past it.
TEST(OutsideText, ANameInASentenceIsIsolatedAfterTaming) {
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"a right-to-left name", "שלום", "\u2068שלום\u2069"},
        {"an override in the name", "\u202Eevil", "\u2068evil\u2069"},
        {"the name's own pop and isolate", "a\u2069b\u2067c", "\u2068abc\u2069"},
        {"capped marks", "A" + repeat("\u0308", 9), "\u2068A" + repeat("\u0308", 4) + "\u2069"},
        {"nothing to isolate", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(isolate_outside_text(c.in), c.out) << c.what;
}

TEST(OutsideText, OnlyTheEmojiSelectorGoesFromABody) {
    EXPECT_EQ(without_emoji_selectors("❤️ и ❤️‍🔥 \u202Eтекст"),
              "❤ и ❤‍🔥 \u202Eтекст");
    EXPECT_EQ(without_emoji_selectors("\xEF\xB8"), "\xEF\xB8") << "a cut sequence is left alone";
}

}  // namespace
