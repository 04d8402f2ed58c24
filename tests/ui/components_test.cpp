/*
 * Builds small QML snippets from the Kivo.Ui module in a real engine, without a window, and reads
 * the resulting items back through their properties. The fixture installs the light variant and
 * registers the icon provider before a snippet is created; make() then compiles the text and hands
 * the root item to the test. Expected colours come from the same Theme object or from the C++
 * identity functions, so the tests compare QML with C++ instead of repeating most values.
 */
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include "identity.h"
#include "ui/icon_provider.h"
#include "ui/theme.h"

namespace {

// theme_ is declared before engine_, so the engine is destroyed first and the theme outlives it.
class ComponentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        theme_.apply_theme(false);
        // The engine takes ownership of the provider, which is why the bare new has no matching
        // delete.
        engine_.addImageProvider("kivo-icon", new kivo::ui::IconProvider);
        engine_.addImportPath("qrc:/");  // where the module's qmldir lives
    }

    // Returns null after recording a failure if the snippet does not compile or its root is not a
    // QQuickItem, so callers assert the result before using it. The caller owns the item and must
    // drop it before the fixture's engine goes.
    std::unique_ptr<QQuickItem> make(const QByteArray& body) {
        QQmlComponent component(&engine_);
        component.setData("import QtQuick\nimport Kivo.Ui\n" + body, QUrl("qrc:/kivo-test/Test.qml"));
        EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
        std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
        EXPECT_TRUE(item) << component.errorString().toStdString();
        return item;
    }

    kivo::ui::Theme theme_{nullptr};
    QQmlEngine engine_;
};

// Searches all descendants and returns the first whose text matches exactly, or null. Items
// without a text property read as an empty string, so an empty search text would match them too.
QQuickItem* child_with_text(QQuickItem* root, const QString& text) {
    for (auto* item : root->findChildren<QQuickItem*>())
        if (item->property("text").toString() == text) return item;
    return nullptr;
}

}  // namespace

TEST_F(ComponentsTest, AvatarShowsInitialsOnTheIdentityColourAndFollowsTheVariant) {
    auto avatar = make(R"(Avatar { name: "Рабочий чат"; identity: "!room:kivo.test"; size: 42; square: true })");
    ASSERT_TRUE(avatar);
    auto* initials = child_with_text(avatar.get(), "РЧ");
    ASSERT_NE(initials, nullptr);
    EXPECT_EQ(initials->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_DOUBLE_EQ(avatar->property("radius").toDouble(), 13.0);
    EXPECT_EQ(avatar->property("color").value<QColor>().rgba(),
              kivo::ui::to_qcolor(kivo::ui::avatar_color("!room:kivo.test", false)).rgba());
    // The same avatar is read again after the switch, without being rebuilt, so its radius and
    // colour must be live bindings: 13 becomes 12 at size 42.
    theme_.apply_theme(true);
    EXPECT_DOUBLE_EQ(avatar->property("radius").toDouble(), 12.0);
    EXPECT_EQ(avatar->property("color").value<QColor>().rgba(),
              kivo::ui::to_qcolor(kivo::ui::avatar_color("!room:kivo.test", true)).rgba());
}

TEST_F(ComponentsTest, ColourDotReadsRoleColoursOrFades) {
    struct Case {
        const char* text;
        bool reads;
    };
    // A doubled hash and a trailing space are tolerated, while five digits are not a colour. The
    // word "red" is refused as well, although QColor itself knows that name.
    for (const Case& c : {Case{"#e01b24", true}, Case{"##e01b24 ", true}, Case{"#e01b2", false}, Case{"red", false}}) {
        SCOPED_TRACE(c.text);
        auto dot = make(QByteArray("ColorDot { colourText: \"") + c.text + "\" }");
        ASSERT_TRUE(dot);
        const QColor colour = dot->property("color").value<QColor>();
        if (c.reads) {
            EXPECT_EQ(colour, QColor("#e01b24"));
        } else {
            // rgb() leaves the alpha out, so the hue and the fading to 0.45 are checked
            // separately.
            EXPECT_EQ(colour.rgb(), theme_.text_muted().rgb());
            EXPECT_NEAR(colour.alphaF(), 0.45, 0.01);
        }
    }
}

TEST_F(ComponentsTest, CheckedMenuRowShowsTheCheckAndNoArrow) {
    auto row = make(R"(MenuRow { label: "Закрепить"; trailing: "2"; checked: true; hasMore: true; danger: true })");
    ASSERT_TRUE(row);
    // hasMore is set too, so this shows that the check takes precedence over the arrow. The arrow
    // item must still exist, merely hidden, because the pointer is used directly.
    EXPECT_FALSE(child_with_text(row.get(), "›")->isVisible());
    EXPECT_EQ(child_with_text(row.get(), "Закрепить")->property("color").value<QColor>().rgba(), theme_.danger().rgba());
    // Starting from false makes a row without any item named "check" fail too.
    bool check_shown = false;
    for (auto* item : row->findChildren<QQuickItem*>())
        if (item->property("name").toString() == "check") check_shown = item->isVisible();
    EXPECT_TRUE(check_shown);
}

TEST_F(ComponentsTest, IconsAreDrawnInTheirColour) {
    kivo::ui::IconProvider provider;
    QSize size;
    const QImage image = provider.requestImage("ffc42b1c/xmark/16/1.5.svg", &size, QSize(32, 32));
    EXPECT_EQ(size, QSize(32, 32));
    int painted = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor px = image.pixelColor(x, y);
            // Edge pixels are blended and partly transparent, so the exact colour is demanded of
            // fully opaque ones alone.
            if (px.alpha() == 255) {
                ++painted;
                EXPECT_EQ(px.rgb(), QColor("#c42b1c").rgb());
            }
        }
    // Without a minimum of opaque pixels, a blank image would pass the loop above unnoticed.
    EXPECT_GT(painted, 20);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    // An unknown icon name still yields an image large enough to read its centre, and that centre
    // is transparent.
    EXPECT_EQ(provider.requestImage("ffc42b1c/unknown/16/1.5.svg", &size, QSize(16, 16)).pixelColor(8, 8).alpha(), 0);
}

TEST_F(ComponentsTest, SnippetHighlightsMatchesAndNeverReadsMarkup) {
    auto snippet = make(R"(HighlightedSnippet {
        width: 200
        maxLines: 2
        pieces: [{ text: "<b>не</b> жирный, ", matched: false }, { text: "поиск", matched: true },
                 { text: " & ещё " + "очень длинный текст ".repeat(20), matched: false }]
    })");
    ASSERT_TRUE(snippet);
    QQuickItem* body = nullptr;
    for (auto* item : snippet->findChildren<QQuickItem*>())
        if (item->property("textFormat").toInt() == Qt::RichText) body = item;
    ASSERT_NE(body, nullptr);
    const QString html = body->property("text").toString();
    EXPECT_TRUE(html.startsWith("&lt;b&gt;не&lt;/b&gt; жирный, <span style=\"color:"));
    // One span for three pieces: just the matched piece is wrapped, and the tags inside the first
    // piece have become escaped text.
    EXPECT_EQ(html.count("<span"), 1);
    EXPECT_TRUE(html.contains(">поиск</span> &amp; ещё"));
    EXPECT_TRUE(snippet->property("cut").toBool());
    // The text is far longer than two lines at width 200, so the height stops at 2 * 17 = 34 and
    // the ellipsis appears.
    EXPECT_EQ(snippet->height(), 2 * 17);
    EXPECT_TRUE(child_with_text(snippet.get(), "…")->isVisible());
}

TEST_F(ComponentsTest, LabelsKeepFractionalPixelSizes) {
    for (double px : {11.0, 12.5, 13.5, 22.0}) {
        SCOPED_TRACE(px);
        auto label = make("KLabel { text: \"Тест\"; size: " + QByteArray::number(px) + " }");
        ASSERT_TRUE(label);
        const QFont font = label->property("font").value<QFont>();
        // Pixel sizes in QFont are integers, so a fractional size has to travel as points at 96
        // dpi: 12.5 px is 9.375 pt, and 9.375 * 96 / 72 gives 12.5 again.
        EXPECT_DOUBLE_EQ(font.pointSizeF() * 96.0 / 72.0, px);
        EXPECT_EQ(label->property("textFormat").toInt(), Qt::PlainText);
    }
}
