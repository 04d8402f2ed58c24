/*
 * Runs decode_html_entities over a table of inputs and expected outputs, one test per row, plus a
 * separate check for a decoded zero character. The rows pin two rules: a reference that can't be
 * decoded stays in the text as written, and text produced by decoding is not decoded again.
 */
#include <gtest/gtest.h>

#include "content/entities.h"

using kivo::content::decode_html_entities;

struct EntityCase {
    const char* input;
    const char* expected;
};

class Entities : public ::testing::TestWithParam<EntityCase> {};

TEST_P(Entities, Decode) { EXPECT_EQ(decode_html_entities(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, Entities,
    ::testing::Values(EntityCase{"plain text", "plain text"}, EntityCase{"&amp;lt;", "&lt;"},  // decoded once only
                      EntityCase{"&&amp;", "&&"},
                      EntityCase{"&AMP; &copy;", "&AMP; &copy;"},  // other case, unknown name
                      EntityCase{"&lt;b&gt; &quot;x&quot; &apos;&#39;", "<b> \"x\" ''"},
                      EntityCase{"&#65;&#x41;", "AA"}, EntityCase{"&#X41;", "&#X41;"},  // capital X is not hexadecimal
                      EntityCase{"&#x4a;&#x4A;", "JJ"},
                      EntityCase{"&#128512;&#x1F600;", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
                      EntityCase{"&#xD800;&#x110000;", "&#xD800;&#x110000;"},
                      EntityCase{"&#0000065;", "A"},             // eight characters of name
                      EntityCase{"&#00000065;", "&#00000065;"},  // nine: too long
                      EntityCase{"&#+65;", "A"}, EntityCase{"&#xZZ;", "&#xZZ;"},
                      EntityCase{"&#99999999999;", "&#99999999999;"},  // beyond 32 bits
                      EntityCase{"&; &#; end&", "&; &#; end&"}, EntityCase{"&nbsp;", "\xC2\xA0"},
                      EntityCase{"&am&amp;", "&am&"}));  // a failed name is copied, its "&" starts anew

// The expected value is built with an explicit length of 3. A plain const char*, as EntityCase
// holds, would end at the zero byte and compare as just "a".
TEST(EntitiesNul, ZeroIsAllowed) { EXPECT_EQ(decode_html_entities("a&#0;b"), std::string("a\0b", 3)); }
