/*
 * Two table-driven suites pin down how message bodies become display text. The first renders a
 * plain or HTML body and compares the text, the styled runs in the compact form that describe()
 * prints, and the code blocks taken out of the text. The second checks the reduction of a plain
 * body to a single line. Behaviour is added or changed by editing table rows, as each test body
 * only compares fields.
 */
#include <gtest/gtest.h>

#include "content/body_render.h"
#include "content/plain_body.h"
#include "describe.h"

using namespace kivo::content;

// The pointers are stored, not copied, so rows must use string literals or other text that
// outlives the tests.
struct RenderCase {
    const char* name;
    const char* plain;
    // Both nullopt and an empty string make the renderer use `plain`; rows that test HTML leave
    // `plain` empty instead.
    std::optional<std::string> html;
    const char* own;
    const char* text;
    // Runs are start-end:flags, separated by spaces, with an exclusive end and a link target after
    // '>'. Offsets count UTF-8 bytes of the rendered text, not of the source: "use `ls` now"
    // becomes "use ls now", so the code run is 4-6.
    const char* runs;
    // An empty list means no block, while {""} means one block with nothing in it, as two adjacent
    // fences give.
    std::vector<std::string> blocks = {};
};

class BodyRender : public ::testing::TestWithParam<RenderCase> {};

// The checks are EXPECTs, so one bad row reports text, runs and blocks together, and the name
// identifies the row.
TEST_P(BodyRender, Renders) {
    const auto& c = GetParam();
    const RenderedBody body = render_html_body(c.plain, c.html, c.own);
    EXPECT_EQ(body.text, c.text) << c.name;
    EXPECT_EQ(describe(body), c.runs) << c.name;
    EXPECT_EQ(body.code_blocks, c.blocks) << c.name;
}

// The capital M is deliberate to the table: rows spell this id as @me:Example.org or
// @ME:EXAMPLE.ORG and still expect the 'm' flag, so matching must ignore case.
const char* kMe = "@Me:example.org";

// Multi-byte rows show the offset arithmetic. In the cut sequence, 'a' is one byte, each of the
// two stray bytes turns into a three-byte U+FFFD, and a space follows, so the link starts at 1 + 6
// + 1 = 8 and ends at 17. In the guillemets row the opening mark takes two bytes, giving 2-15.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyRender,
    ::testing::Values(
        RenderCase{"plain", "\n\nhello\n", std::nullopt, "", "hello", ""},
        RenderCase{"reply fallback", "> <@a:b.org> question\n> more\n\nanswer", std::nullopt, "", "answer", ""},
        RenderCase{"fenced block", "```rust\nlet a;\nlet b;\n```", std::nullopt, "", "", "", {"let a;\nlet b;"}},
        RenderCase{"indented fence", "x\n   ```\ncode\n```", std::nullopt, "", "x", "", {"code"}},
        RenderCase{"backticks mid-line are no fence", "a ``` b", std::nullopt, "", "a  b", "2-4:c"},
        RenderCase{"two fences in a row", "```\n```\nz", std::nullopt, "", "z", "", {""}},
        RenderCase{"inline code", "use `ls` now", std::nullopt, "", "use ls now", "4-6:c"},
        RenderCase{"three backticks inline", "a`b`c`d", std::nullopt, "", "abcd", "1-2:c 3-4:c"},
        RenderCase{"single backtick vanishes", "it`s", std::nullopt, "", "its", ""},
        RenderCase{"link in parentheses", "see (https://example.org/x).", std::nullopt, "",
                   "see (https://example.org/x).", "5-26:>https://example.org/x"},
        RenderCase{"www link", "go www.example.org now", std::nullopt, "", "go www.example.org now",
                   "3-18:>https://www.example.org"},
        RenderCase{"capital scheme is not linked", "HTTPS://EXAMPLE.ORG", std::nullopt, "", "HTTPS://EXAMPLE.ORG", ""},
        RenderCase{"bare user id", "hi @bob:example.org:8448!", std::nullopt, "", "hi @bob:example.org:8448!",
                   "3-24:U"},
        RenderCase{"no dot in server", "@bob:localhost", std::nullopt, "", "@bob:localhost", ""},
        RenderCase{"empty localpart", "@:example.org", std::nullopt, "", "@:example.org", ""},
        RenderCase{"non-ASCII localpart", "@\xD0\xB1ob:example.org", std::nullopt, "", "@\xD0\xB1ob:example.org", ""},
        RenderCase{"guillemets", "\xC2\xABhttps://a.org\xC2\xBB", std::nullopt, "", "\xC2\xABhttps://a.org\xC2\xBB",
                   "2-15:>https://a.org"},
        RenderCase{"anchor text is not linked again", "", "<a href=\"https://a.org\">https://b.org</a>", "",
                   "https://b.org", "0-13:>https://a.org"},
        RenderCase{"link inside code keeps code", "", "<code>https://a.org</code>", "", "https://a.org",
                   "0-13:c>https://a.org"},
        RenderCase{"own permalink other case", "", "<a href=\"https://matrix.to/#/@me:Example.org\">Me</a>", kMe, "Me",
                   "0-2:pm>https://matrix.to/#/@me:Example.org"},
        RenderCase{"own permalink encoded", "", "<a href=\"https://matrix.to/#/%40me%3Aexample.org?via=x\">Me</a>", kMe,
                   "Me", "0-2:pm>https://matrix.to/#/%40me%3Aexample.org?via=x"},
        RenderCase{"own id as text", "ping @ME:EXAMPLE.ORG", std::nullopt, kMe, "ping @ME:EXAMPLE.ORG", "5-20:mU"},
        RenderCase{"own id inside a web link", "https://x.org/@me:example.org", std::nullopt, kMe,
                   "https://x.org/@me:example.org", "0-29:>https://x.org/@me:example.org"},
        RenderCase{"empty own id marks nothing", "@me:example.org", std::nullopt, "", "@me:example.org", "0-15:U"},
        RenderCase{"empty html uses plain", "*x*", std::string(), "", "*x*", ""},
        RenderCase{"invalid UTF-8 is replaced",
                   "a\xFF"
                   "b",
                   std::nullopt, "",
                   "a\xEF\xBF\xBD"
                   "b",
                   ""},
        RenderCase{"a cut sequence gives one replacement per byte", "a\xE2\x82 www.x.org", std::nullopt, "",
                   "a\xEF\xBF\xBD\xEF\xBF\xBD www.x.org", "8-17:>https://www.x.org"},
        RenderCase{"html with a bad byte", "", "<b>\xFF</b>x", "", "\xEF\xBF\xBDx", "0-3:b"}));

struct CleanCase {
    const char* body;
    const char* expected;
};

// A fixture class of its own is needed because a parameterized fixture has one parameter type.
class CleanPlainBody : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanPlainBody, Cleans) { EXPECT_EQ(clean_plain_body(GetParam().body), GetParam().expected) << GetParam().body; }

INSTANTIATE_TEST_SUITE_P(
    Table, CleanPlainBody,
    ::testing::Values(CleanCase{"> <@a:b.org> hi\n\nanswer", "answer"}, CleanCase{"> first\n>second\nanswer", "answer"},
                      CleanCase{">no blank\nnext", ">no blank next"}, CleanCase{"> only a quote", "> only a quote"},
                      CleanCase{"\n\nword", "word"},
                      CleanCase{"Hi [Alice](https://matrix.to/#/@alice:example.org)!", "Hi Alice!"},
                      CleanCase{"[a] [Bob](https://matrix.to/#/@bob:x.org)", "[a] Bob"},
                      CleanCase{"[x](https://matrix.to/#/@bob:x.org", "[x](https://matrix.to/#/@bob:x.org"},
                      CleanCase{"[x](https://example.org)", "[x](https://example.org)"},
                      CleanCase{"```word```", "word"}, CleanCase{"  a  \n \t \n\n b ", "a b"}, CleanCase{"", ""}));
