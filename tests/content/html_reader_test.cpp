/*
 * Feeds HTML to read_html_body and compares the three things it produces: the plain text, the
 * styled runs in the form written by describe, and the code blocks, which are kept apart from the
 * text. Smaller tests pin the attribute search and the list number parser that such markup depends
 * on, and a last one feeds very deep nesting and many unmatched closing tags.
 */
#include <gtest/gtest.h>

#include "content/html_reader.h"
#include "describe.h"

using namespace kivo::content;

// Run offsets count bytes of the resulting text, not of the HTML. Rows that leave out blocks
// expect no code block at all.
struct HtmlCase {
    const char* name;
    const char* html;
    const char* text;
    const char* runs;
    std::vector<std::string> blocks = {};
};

class HtmlReader : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlReader, Reads) {
    const auto& c = GetParam();
    const RenderedBody body = read_html_body(c.html);
    EXPECT_EQ(body.text, c.text) << c.name;
    EXPECT_EQ(describe(body), c.runs) << c.name;
    EXPECT_EQ(body.code_blocks, c.blocks) << c.name;
}

// Some rows pin results that are easy to break. A list start below 1 or not numeric falls back to
// 1. Each nested list level adds four blanks. A closed pre loses its outer line feeds, while an
// unclosed one keeps them. The colour "#f00" is read as the plain number 0xf00 and so printed as
// #000f00, not widened to six digits. The tag name in <A HREF=...> is recognised in capitals, but
// the attribute is not, so that row has no run.
INSTANTIATE_TEST_SUITE_P(
    Table, HtmlReader,
    ::testing::Values(
        HtmlCase{"paragraphs", "<p>a</p><p>b</p>", "a\n\nb", ""},
        HtmlCase{"paragraphs in one item", "<ul><li><p>a</p><p>b</p></li></ul>", "\u2022 a\nb", ""},
        HtmlCase{"bullets", "<ul><li>a</li><li>b</li></ul>", "\u2022 a\n\u2022 b", ""},
        HtmlCase{"ordered from 3", "<ol start=\"3\"><li>x</li><li>y</li></ol>", "3. x\n4. y", ""},
        HtmlCase{"ordered from 0", "<ol start=\"0\"><li>x</li></ol>", "1. x", ""},
        HtmlCase{"ordered negative", "<ol start=\"-2\"><li>x</li></ol>", "1. x", ""},
        HtmlCase{"ordered non-numeric", "<ol start=\"abc\"><li>x</li></ol>", "1. x", ""},
        HtmlCase{"nested lists", "<ul><li>a<ul><li>b<ul><li>c</li></ul></li></ul></li></ul>",
                 "\u2022 a\n    \u2022 b\n        \u2022 c", ""},
        HtmlCase{"item holding a paragraph", "<ol><li><p>one</p></li></ol>", "1. one", ""},
        HtmlCase{"leading br", "<br>x", "\nx", ""}, HtmlCase{"closing p at the end", "<p>x</p>", "x", ""},
        HtmlCase{"pre with code", "<pre><code>x\n</code></pre>", "", "", {"x"}},
        HtmlCase{"pre keeps other tags", "<pre><b>x</b></pre>", "", "", {"<b>x</b>"}},
        HtmlCase{"pre entities", "<pre>\n&lt;a&gt;\n\n</pre>after", "after", "", {"<a>"}},
        HtmlCase{"unclosed pre", "<pre>\nx&amp;\n", "", "", {"\nx&\n"}},
        HtmlCase{"source line feeds", "a\nb", "a b", ""}, HtmlCase{"encoded brackets", "&lt;b&gt;x", "<b>x", ""},
        HtmlCase{"lone lt", "a < b", "a < b", ""},
        HtmlCase{"bold italic", "<b>a</b><i>b</i><strong><em>c</em></strong>", "abc", "0-1:b 1-2:i 2-3:bi"},
        HtmlCase{"underline strike code", "<u>a</u><ins>b</ins><s>c</s><del>d</del><strike>e</strike><code>f</code>",
                 "abcdef", "0-2:u 2-5:s 5-6:c"},
        HtmlCase{"misnested", "<i>a<b>b</i>c</b>", "abc", "0-1:i 1-2:bi"},
        HtmlCase{"font colour", "<font color=\"#ff0000\">r</font>", "r", "0-1:#ff0000"},
        HtmlCase{"named colour drops inherited", "<font color=\"#ff0000\"><span data-mx-color=\"red\">x</span></font>",
                 "x", ""},
        HtmlCase{"short hex colour", "<span data-mx-color=\"#f00\">x</span>", "x", "0-1:#000f00"},
        HtmlCase{"spoiler", "<span data-mx-spoiler>x</span>", "x", "0-1:S"},
        HtmlCase{"user permalink", "<a href=\"https://matrix.to/#/@alice:example.org\">Alice</a>", "Alice",
                 "0-5:p>https://matrix.to/#/@alice:example.org"},
        HtmlCase{"encoded sigil permalink", "<a href=\"https://matrix.to/#/%40alice:example.org\">A</a>", "A",
                 "0-1:p>https://matrix.to/#/%40alice:example.org"},
        HtmlCase{"single quotes", "<a href='https://x.org/?a=1&amp;b=2'>x</a>", "x", "0-1:>https://x.org/?a=1&b=2"},
        HtmlCase{"unquoted href", "<a href=https://x.org>x</a>", "x", ""},
        HtmlCase{"javascript link is plain", "<a href=\"javascript:alert(1)\">x</a>", "x", ""},
        HtmlCase{"file link is plain", "<a href=\"file:///etc/passwd\">x</a>", "x", ""},
        HtmlCase{"relative link is plain", "<a href=\"/local\">x</a>", "x", ""},
        HtmlCase{"mailto link", "<a href=\"MAILTO:a@b.org\">m</a>", "m", "0-1:>MAILTO:a@b.org"},
        HtmlCase{"reply only", "<mx-reply><blockquote>q</blockquote></mx-reply>", "", ""},
        HtmlCase{"reply then text", "<mx-reply><blockquote>q</blockquote></mx-reply>answer", "answer", ""},
        HtmlCase{"img alt", "<b><img src=\"mxc://x/y\" alt=\"&lt;3\"></b>", "<3", "0-2:b"},
        HtmlCase{"img without alt", "a<img src=\"x\">b", "ab", ""},
        HtmlCase{"table and sup", "<table><tr><td>a</td><td>b</td></tr></table>x<sup>2</sup>", "abx2", ""},
        HtmlCase{"upper-case tags", "<B>x</B><A HREF=\"https://x.org\">y</A>", "xy", "0-1:b"},
        HtmlCase{"blockquote", "<blockquote>q</blockquote>after", "q\nafter", "0-1:q"},
        HtmlCase{"heading", "<h2>T</h2>body", "T\nbody", "0-1:h"}, HtmlCase{"hr", "a<hr>b", "a\nb", ""},
        HtmlCase{"comment is ignored", "a<!-- c -->b", "ab", ""}, HtmlCase{"self-closed other tag", "<b/>x", "x", ""}));

// The name must be followed directly by = and a quoted value that is closed again; blanks around
// =, capitals or a missing end quote give no value. This is what makes the unquoted and upper-case
// href rows above plain text.
TEST(HtmlAttribute, FindsQuotedValuesBySubstring) {
    EXPECT_EQ(html_attribute("a href=\"x\"", "href"), "x");
    EXPECT_EQ(html_attribute("a href='y'", "href"), "y");
    EXPECT_EQ(html_attribute("a data-href=\"z\"", "href"), "z");  // a longer name ending in it matches
    EXPECT_EQ(html_attribute("a HREF=\"x\"", "href"), std::nullopt);
    EXPECT_EQ(html_attribute("a href=\"x", "href"), std::nullopt);
    EXPECT_EQ(html_attribute("a href = \"x\"", "href"), std::nullopt);
}

// A plus sign is accepted, but a leading blank, a minus sign and a number too large for 64 bits
// give no value.
TEST(ListStart, Parses) {
    EXPECT_EQ(parse_list_start("12"), 12u);
    EXPECT_EQ(parse_list_start("+3"), 3u);
    EXPECT_EQ(parse_list_start(" 3"), std::nullopt);
    EXPECT_EQ(parse_list_start("-1"), std::nullopt);
    EXPECT_EQ(parse_list_start("99999999999999999999"), std::nullopt);
}

// No time is measured; slow code would show as a very long run. Searching all 50000 open <b> for
// each of the 50000 </i> would take 2.5 billion steps.
TEST(HtmlReaderHostile, DeepNestingAndManyUnmatchedClosingTagsStayLinear) {
    std::string html;
    for (int i = 0; i < 50000; ++i) html += "<b>";
    for (int i = 0; i < 50000; ++i) html += "</i>";
    html += "x";
    for (int i = 0; i < 20000; ++i) html += "<ul><li>";
    html += "y";
    // The input is about 510000 bytes, so the limit below is about 5.1 million. If each of the
    // 20000 list levels wrote its own line with four more blanks than the last, the indentation
    // alone would reach about 800 million bytes.
    const RenderedBody body = read_html_body(html);
    // Deep lists are indented no deeper than a fixed level.
    EXPECT_LT(body.text.size(), 10 * html.size());
    // Text after all the nesting must still arrive, so stopping early would not pass.
    EXPECT_EQ(body.text.back(), 'y');
}
