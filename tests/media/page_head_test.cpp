/*
 * Checks five separate helpers against small literal inputs: picking preview fields out of HTML,
 * cleaning text, decoding page bytes to UTF-8, collecting a download under a byte limit, and
 * scaling a preview picture. The tests share no state and touch no network, so they can run in any
 * order. Most expected values fix a choice between competing inputs, such as which tag, charset
 * label or limit wins. A changed expectation is therefore a changed rule.
 */
#include <gtest/gtest.h>

#include "media/link_preview.h"
#include "media/page_head.h"

#include <QBuffer>
#include <QImage>

using namespace kivo::media;

TEST(PageHead, RealWorldShapedPage) {
    const char* page = R"(<!DOCTYPE html><html lang="ru"><head>
<meta charset="utf-8"><title>Запасной заголовок</title>
<META PROPERTY="OG:TITLE" CONTENT="Новости   дня
 и недели">
<meta property="og:title" content="Second og title">
<meta name="twitter:title" content="Twitter title">
<meta name=description content=Hello world>
<meta property='og:image' content='/img/card.png?a=1&amp;b="2"'>
<meta name="og:site_name" property="ignored" content=" Пример &amp; Ко ">
<link rel="stylesheet" href="x.css"></head><body>never read</body></html>)";
    const PageHead head = parse_link_preview_html(page);
    // Tag names, attribute names and the og:title key match in any letter case. The first og:title
    // beats the second, the twitter one and the title element, and its spaces and line break
    // shrink to single spaces.
    EXPECT_EQ(head.title, "Новости дня и недели");
    // An unquoted value ends at the first space, so "Hello world" gives only "Hello".
    EXPECT_EQ(head.description, "Hello");
    // Double quotes inside a single-quoted value stay, and the entity is decoded.
    EXPECT_EQ(head.image, "/img/card.png?a=1&b=\"2\"");
    // The key is found in name even though the same tag also carries a property that matches
    // nothing.
    EXPECT_EQ(head.site_name, "Пример & Ко");
}

TEST(PageHead, FallbacksAndBlankValues) {
    // A blank first og:title falls back to twitter:title, not to the second og:title.
    auto h = parse_link_preview_html(
        R"(<meta property="og:title" content="  "><meta property="og:title" content="B"><meta name="twitter:title" content="T">)");
    EXPECT_EQ(h.title, "T");
    h = parse_link_preview_html("<head><title>Only <b>title</b></title></head>");
    // The title's content is plain text: markup inside it is kept as written.
    EXPECT_EQ(h.title, "Only <b>title</b>");
    EXPECT_FALSE(h.description || h.image || h.site_name);
    // Not blank before cleaning, empty after: no title and no fallback.
    h = parse_link_preview_html(R"(<meta property="og:title" content="&nbsp;"><title>x</title>)");
    EXPECT_FALSE(h.title.has_value());
    h = parse_link_preview_html(R"(<meta name=description content=Hello/><meta name=description content=late>)");
    // The slash belongs to the unquoted value, which runs up to the closing bracket. The first
    // description wins over the later one.
    EXPECT_EQ(h.description, "Hello/");
    // The unfinished tag at the end must not spoil what was read before it.
    h = parse_link_preview_html("<meta property=\"og:description\" content=\"a\n\n   b\tc\"><meta name=\"x\"");
    EXPECT_EQ(h.description, "a b c");
}

TEST(PageHead, CleaningCutsByCharacters) {
    const std::string two_hundred(200, 'a');
    // Exactly at the limit nothing is cut and no ellipsis is added.
    EXPECT_EQ(clean_preview_text(two_hundred, 200), two_hundred);
    std::string long_text;
    for (int i = 0; i < 250; ++i) long_text += "\xD1\x8F";  // я
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "\xD1\x8F";
    // Each letter here takes two bytes, so a byte limit would keep 100 of them. 200 letters stay
    // and the ellipsis comes on top, giving 201 characters.
    EXPECT_EQ(clean_preview_text(long_text, 200), expected + "\u2026");
    EXPECT_EQ(clean_preview_text(std::nullopt, 10), std::nullopt);
    // The no-break space counts as white space too, and text with nothing left is nullopt, not an
    // empty string.
    EXPECT_EQ(clean_preview_text("  \u00A0 ", 10), std::nullopt);
}

// The image address is trimmed of Unicode white space at both ends (entities decoded first), and
// only there.
TEST(PageHead, ImageAddressIsTrimmedOfWhiteSpace) {
    const std::pair<const char*, const char*> cases[] = {
        {"\u3000&nbsp; /a b.png\u2028\t", "/a b.png"},
        {"/x.png\u200B", "/x.png\u200B"},  // a zero-width space is no white space
        {"\xFF /y.png ", "\xFF /y.png"},   // a bad byte ends the trimming
    };
    for (const auto& [content, image] : cases) {
        const auto head = parse_link_preview_html(std::string("<meta property=\"og:image\" content=\"") + content +
                                                  "\">");
        EXPECT_EQ(head.image, image) << content;
    }
}

TEST(Charset, LabelsHeadersAndByteOrderMarks) {
    // Both byte strings spell the same word and neither is valid UTF-8, so a label that is ignored
    // shows up as replacement characters.
    const std::string cp1251 = "\xcf\xf0\xe8\xe2\xe5\xf2";  // Привет
    const std::string koi8 = "\xf0\xd2\xc9\xd7\xc5\xd4";
    const std::string utf8 = "Привет";
    EXPECT_EQ(decode_html_charset(cp1251, "text/html; charset=windows-1251"), utf8);
    // The label may be quoted and in capitals.
    EXPECT_EQ(decode_html_charset(koi8, "text/html; charset=\"KOI8-R\""), utf8);
    // The header names no charset, so the page's own meta tag decides. The tag itself stays in the
    // output.
    EXPECT_EQ(decode_html_charset("<meta charset='windows-1251'>" + cp1251, "text/html"),
              "<meta charset='windows-1251'>" + utf8);
    // A meta charset after the first 4,096 bytes is not seen.
    const std::string late = std::string(4100, ' ') + "<meta charset=windows-1251>" + cp1251;
    // 4,100 spaces push the tag out of the searched part, so the bytes are read as UTF-8 and turn
    // into U+FFFD.
    EXPECT_NE(decode_html_charset(late, "text/html").find("\xEF\xBF\xBD"), std::string::npos);
    // Parameters after the label make it unknown: UTF-8.
    EXPECT_EQ(decode_html_charset(utf8, "text/html; charset=windows-1251; x=y"), utf8);
    // An empty header label matches nothing and the page is not searched.
    EXPECT_EQ(decode_html_charset("<meta charset=koi8-r>" + utf8, "text/html; charset="),
              "<meta charset=koi8-r>" + utf8);
    // A byte order mark beats the header's label and is removed from the text.
    EXPECT_EQ(decode_html_charset("\xEF\xBB\xBF" + utf8, "text/html; charset=windows-1251"), utf8);
    // The length 6 is needed because the literal holds zero bytes, at which a plain C string would
    // end. The mark FF FE selects little-endian UTF-16.
    EXPECT_EQ(decode_html_charset(std::string("\xFF\xFEh\0i\0", 6), ""), "hi");
    // The literals are split because b is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(decode_html_charset("a\xFF"
                                  "b",
                                  ""),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(LimitedBodyTest, MarkersLimitsAndErrors) {
    // The arguments are the byte limit, an optional marker that ends the body, and whether a cut
    // or broken body is still usable. add() returns false once no more data is wanted.
    LimitedBody head(1 << 20, std::string("</head>"), true);
    EXPECT_TRUE(head.add("<html><head><title>x</title></HE"));
    EXPECT_FALSE(head.add("AD><body>rest"));  // the marker split across two chunks
    // The marker is matched in any case and kept, and what follows it in the same chunk is
    // dropped.
    EXPECT_EQ(head.finish(false), "<html><head><title>x</title></HEAD>");

    LimitedBody cut(10, std::string("</head>"), true);
    // 13 bytes against a limit of 10: the first ten are kept, since this body may be partial.
    EXPECT_FALSE(cut.add("0123456789abc"));
    EXPECT_EQ(cut.finish(false), "0123456789");

    LimitedBody image(8, std::nullopt, false);
    EXPECT_TRUE(image.add("1234567"));
    EXPECT_FALSE(image.add("8"));  // reaching the limit refuses
    EXPECT_EQ(image.finish(false), std::nullopt);

    LimitedBody broken(100, std::nullopt, true);
    EXPECT_TRUE(broken.add("abc"));
    // Passing true to finish() reports a failed transfer. A page keeps what had arrived, while the
    // picture below gives nothing.
    EXPECT_EQ(broken.finish(true), "abc");
    LimitedBody broken_image(100, std::nullopt, false);
    EXPECT_TRUE(broken_image.add("abc"));
    EXPECT_EQ(broken_image.finish(true), std::nullopt);
}

TEST(PreviewImage, SizeRules) {
    auto png = [](int w, int h) {
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(Qt::gray);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "png");
        return bytes.toStdString();
    };
    // A picture this narrow is refused outright, not scaled.
    EXPECT_FALSE(decode_preview_image(png(40, 400)).has_value());
    const auto wide = decode_preview_image(png(1200, 630));
    ASSERT_TRUE(wide.has_value());
    EXPECT_LE(std::max((*wide)->width(), (*wide)->height()), 411);
    // The longer side shrinks from 1200 to 411, which puts the height near 216.
    EXPECT_EQ((*wide)->width(), 411);
    const auto strip = decode_preview_image(png(2000, 100));
    ASSERT_TRUE(strip.has_value());
    // A strip twenty times as wide as it is high may stay wider than 411. At 864 its height is
    // about 43.
    EXPECT_EQ((*strip)->width(), 864);
}
