/*
 * Checks body_html by its effect on a reader: event text goes through the content mapping, the
 * resulting HTML is loaded into a QTextDocument, and the visible text and link targets are
 * compared. Colours, weight and font are lost on that path, so those checks search the raw HTML
 * string instead.
 */
#include "ui/room/body_html.h"

#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextDocument>

#include "timeline_fixtures.h"

using kivo::content::RenderedBody;
using kivo::ui::room::body_html;
using kivo::ui::room::BodyStyle;
using namespace timeline_fixtures;

namespace {

// Filled by position, so the values must follow the field order of BodyStyle.
const BodyStyle style{"#111111", "#222222", "#333333", "#0000ff", "#eeeeee",      "#ddddff",
                      "#ffeecc", "#552200", "#999999", "Onest",   "IBM Plex Mono"};

// The body of a message event, as the content mapping renders it.
RenderedBody rendered(const std::string& body, std::optional<std::string> html = std::nullopt) {
    // The entry is a named local because m below refers into it; the body is returned by value
    // since the entry ends with this call.
    const auto entry = from_event("x", text_event("@anna:example.org", 1, body, std::move(html)));
    const auto& m = *std::get<kivo::content::TimelineEntry::Message>(entry.kind).entry;
    return *std::get<kivo::content::MessageContent::Text>(m.content.kind).body;
}

// What a reader sees and which links are anchors, read back through Qt's own rich text engine.
struct Read {
    QString text;
    QStringList anchors;
};

Read read(const std::string& html) {
    QTextDocument doc;
    doc.setHtml(QString::fromStdString(html));
    Read r;
    r.text = doc.toPlainText();
    for (auto block = doc.begin(); block != doc.end(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const auto f = it.fragment().charFormat();
            // Adds one href per text fragment, so a link whose text changes format midway would be
            // listed more than once.
            if (f.isAnchor()) r.anchors << f.anchorHref();
        }
    }
    return r;
}

TEST(BodyHtml, HostileMarkupShowsAsText) {
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> html;
        QString shown;
    };
    // Qt undoes one level of escaping. A plain "&lt;" must therefore leave body_html as "&amp;lt;"
    // to be shown unchanged, while "&amp;amp;" given as HTML is shown as "&amp;".
    const Case cases[] = {
        {"tags in a plain body", "<b>жирный</b> &lt; <img src=x onerror=alert(1)>", std::nullopt,
         "<b>жирный</b> &lt; <img src=x onerror=alert(1)>"},
        {"escaped text in HTML stays escaped once", "", "a &lt;b&gt; &amp;amp;", "a <b> &amp;"},
        {"a script in HTML is its text", "", "<script>alert(1)</script>ok", "alert(1)ok"},
        {"quotes and apostrophes", "\"'\"", std::nullopt, "\"'\""},
        {"line breaks and blanks", "a\n  b", std::nullopt, "a\n  b"},
    };
    for (const auto& c : cases) {
        const auto r = read(body_html(rendered(c.body, c.html), style, "", false, false));
        EXPECT_EQ(r.text, c.shown) << c.what;
        EXPECT_TRUE(r.anchors.isEmpty()) << c.what;
    }
}

TEST(BodyHtml, OnlyWebAndMailLinksAreAnchors) {
    const auto r = read(body_html(
        rendered("",
                 "<a href=\"javascript:alert(1)\">js</a> <a href=\"https://a.example/?q=1&amp;x=&quot;2\">web</a> "
                 "<a href=\"mailto:a@b.example\">mail</a> <a href=\"file:///etc/passwd\">file</a>"),
        style, "", false, false));
    EXPECT_EQ(r.text, "js web mail file");
    // The hrefs come back decoded: &amp; as & and &quot; as a quote. A bare quote in the output
    // would end the attribute early and shorten the first address.
    EXPECT_EQ(r.anchors, (QStringList{"https://a.example/?q=1&x=\"2", "mailto:a@b.example"}));
}

TEST(BodyHtml, PrefixEditedMarkAndCodeBlocks) {
    const auto body = rendered("", "<b>жир</b> и <code>код</code><pre><code>x &lt; y</code></pre>");
    const auto r = read(body_html(body, style, "* Анна ", true, false));
    // Only the start is compared, because the code block and the edited mark add further text.
    EXPECT_TRUE(r.text.startsWith("* Анна жир и код")) << r.text.toStdString();
    EXPECT_TRUE(r.text.contains("  (изменено)"));
    EXPECT_TRUE(r.text.contains("x < y"));
    const auto html = body_html(body, style, "", false, false);
    EXPECT_NE(html.find("font-weight:600"), std::string::npos);
    EXPECT_NE(html.find("IBM Plex Mono"), std::string::npos);
}

TEST(BodyHtml, SpoilersStayCoveredUntilRevealed) {
    const auto body = rendered("", "тайна: <span data-mx-spoiler>кот</span>");
    const auto covered = read(body_html(body, style, "", false, false));
    // A covered spoiler is itself a link, with kSpoilerHref as its target; revealing it removes
    // the anchor.
    EXPECT_EQ(covered.anchors, QStringList{QString::fromUtf8(kivo::ui::room::kSpoilerHref.data())});
    const auto html = body_html(body, style, "", false, false);
    // Text and background share one colour, which hides the word although it is still in the
    // document.
    EXPECT_NE(html.find("color:" + style.spoiler + ";background-color:" + style.spoiler), std::string::npos);
    EXPECT_TRUE(read(body_html(body, style, "", false, true)).anchors.isEmpty());
}

}  // namespace
