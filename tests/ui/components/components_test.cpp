/*
 * Builds the shared QML components from short snippets and checks their geometry, colours, text
 * handling and input. Most tests call make(), which compiles a snippet in the fixture's engine and
 * returns the item without a window; the keyboard test needs focus and therefore loads its snippet
 * into a ViewHarness window. Parts inside a component are found by their text, icon name or class,
 * so renaming a label in a snippet also means changing the lookup. Colours are compared with the
 * fixture's theme, which has to be set to light or dark before the expected value is read. The
 * large table of looks is driven by one loop that picks the comparison from the type of each
 * expected value.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>

#include "shell/icons.h"
#include "shell/identity.h"
#include "support/view_harness.h"
#include "ui/components/icon_provider.h"
#include "ui/components/theme.h"

namespace {

// One theme and one engine per test. The theme is declared first and so outlives the engine, and
// the items a test makes are local to it, so they are gone before either.
class ComponentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        theme_.apply_theme(false);
        // The engine takes ownership of the provider, so nothing here deletes it.
        engine_.addImageProvider("kivo-icon", new kivo::ui::IconProvider);
        engine_.addImportPath("qrc:/");  // where the module's qmldir lives
    }

    // Compiles the snippet with the two imports put in front and returns the root item, owned by
    // the caller. A snippet that does not compile, or whose root is no QQuickItem, is recorded as
    // a failure and gives null. EXPECT does not stop the test, which is why callers assert on the
    // result before using it.
    std::unique_ptr<QQuickItem> make(const QByteArray& body) {
        QQmlComponent component(&engine_);
        // The data is compiled under a qrc: URL, which is local, so the component can be checked
        // for readiness on the next line without waiting.
        component.setData("import QtQuick\nimport Kivo.Ui\n" + body, QUrl("qrc:/kivo-test/Test.qml"));
        EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
        std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
        EXPECT_TRUE(item) << component.errorString().toStdString();
        return item;
    }

    kivo::ui::Theme theme_{nullptr};
    QQmlEngine engine_;
};

// Returns the first match in the QObject tree, or null. Items made by a Repeater are not in that
// tree; drawn_inside() reaches those. An item without a text property reads as an empty string, so
// an empty search text would match the first such item.
QQuickItem* child_with_text(QQuickItem* root, const QString& text) {
    for (auto* item : root->findChildren<QQuickItem*>())
        if (item->property("text").toString() == text) return item;
    return nullptr;
}

}  // namespace

TEST_F(ComponentsTest, AvatarShowsInitialsOnTheIdentityColourAndFollowsTheVariant) {
    auto avatar = make(R"(Avatar { name: "Рабочий чат"; identity: "!room:kivo.test"; size: 42; square: true })");
    ASSERT_TRUE(avatar);
    // The initials are the first letters of the two words, the second one raised to upper case:
    // "Рабочий чат" gives "РЧ".
    auto* initials = child_with_text(avatar.get(), "РЧ");
    ASSERT_NE(initials, nullptr);
    EXPECT_EQ(initials->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_DOUBLE_EQ(avatar->property("radius").toDouble(), 13.0);
    EXPECT_EQ(avatar->property("color").value<QColor>().rgba(),
              kivo::ui::to_qcolor(kivo::ui::avatar_color("!room:kivo.test", false)).rgba());
    // The same avatar is kept while the theme changes, so the new radius and colour can only come
    // from live bindings, not from a fresh item.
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
    // The second case shows what is tolerated, a doubled hash and a trailing space. Five digits or
    // a colour name do not count as a colour, even though Qt itself knows "red".
    for (const Case& c : {Case{"#e01b24", true}, Case{"##e01b24 ", true}, Case{"#e01b2", false}, Case{"red", false}}) {
        SCOPED_TRACE(c.text);
        auto dot = make(QByteArray("ColorDot { colourText: \"") + c.text + "\" }");
        ASSERT_TRUE(dot);
        const QColor colour = dot->property("color").value<QColor>();
        if (c.reads) {
            EXPECT_EQ(colour, QColor("#e01b24"));
        } else {
            // rgb() leaves the alpha out, so the muted colour and its fading to 0.45 are checked
            // separately. The tolerance covers the rounding of alpha to a stored integer.
            EXPECT_EQ(colour.rgb(), theme_.text_muted().rgb());
            EXPECT_NEAR(colour.alphaF(), 0.45, 0.01);
        }
    }
}

TEST_F(ComponentsTest, CheckedMenuRowShowsTheCheckAndNoArrow) {
    // hasMore and checked are both set to make them compete for the end of the row: the arrow item
    // still exists but must be hidden, and the check is visible.
    auto row = make(R"(MenuRow { label: "Закрепить"; trailing: "2"; checked: true; hasMore: true; danger: true })");
    ASSERT_TRUE(row);
    EXPECT_FALSE(child_with_text(row.get(), "›")->isVisible());
    EXPECT_EQ(child_with_text(row.get(), "Закрепить")->property("color").value<QColor>().rgba(),
              theme_.danger().rgba());
    // Starts as false, so a row with no check icon at all fails the test as well.
    bool check_shown = false;
    for (auto* item : row->findChildren<QQuickItem*>())
        if (item->property("name").toString() == "check") check_shown = item->isVisible();
    EXPECT_TRUE(check_shown);
}

TEST_F(ComponentsTest, IconsAreDrawnInTheirColour) {
    kivo::ui::IconProvider provider;
    QSize size;
    // The id carries the colour as alpha, red, green, blue, then the icon name, its size and the
    // stroke width. The requested 32 by 32 wins over the 16 in the id, as the reported size shows.
    const QImage image = provider.requestImage("ffc42b1c/xmark/16/1.5.svg", &size, QSize(32, 32));
    EXPECT_EQ(size, QSize(32, 32));
    int painted = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor px = image.pixelColor(x, y);
            // Only fully opaque pixels are compared. Those along the smoothed edges are partly
            // transparent, and their colour may be off by rounding.
            if (px.alpha() == 255) {
                ++painted;
                EXPECT_EQ(px.rgb(), QColor("#c42b1c").rgb());
            }
        }
    // Without a minimum count, an empty image would pass the loop above without a single
    // comparison.
    EXPECT_GT(painted, 20);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    // An unknown name still gives an image of the requested size, and its middle pixel is
    // transparent.
    EXPECT_EQ(provider.requestImage("ffc42b1c/unknown/16/1.5.svg", &size, QSize(16, 16)).pixelColor(8, 8).alpha(), 0);
}

TEST_F(ComponentsTest, SnippetHighlightsMatchesAndNeverReadsMarkup) {
    // The first piece holds markup and the last an ampersand, to show that both are escaped.
    // Twenty repeats of the long phrase cannot fit two lines of 200 pixels, so the text must be
    // cut.
    auto snippet = make(R"(HighlightedSnippet {
        width: 200
        maxLines: 2
        pieces: [{ text: "<b>не</b> жирный, ", matched: false }, { text: "поиск", matched: true },
                 { text: " & ещё " + "очень длинный текст ".repeat(20), matched: false }]
    })");
    ASSERT_TRUE(snippet);
    QQuickItem* body = nullptr;
    // The snippet has to use rich text to colour its matches, so the item with that format is the
    // one that holds the generated HTML.
    for (auto* item : snippet->findChildren<QQuickItem*>())
        if (item->property("textFormat").toInt() == Qt::RichText) body = item;
    ASSERT_NE(body, nullptr);
    const QString html = body->property("text").toString();
    EXPECT_TRUE(html.startsWith("&lt;b&gt;не&lt;/b&gt; жирный, <span style=\"color:"));
    // One span for the one matched piece: the unmatched pieces are written without any.
    EXPECT_EQ(html.count("<span"), 1);
    EXPECT_TRUE(html.contains(">поиск</span> &amp; ещё"));
    EXPECT_TRUE(snippet->property("cut").toBool());
    EXPECT_EQ(snippet->height(), 2 * 17);
    EXPECT_TRUE(child_with_text(snippet.get(), "…")->isVisible());
}

TEST_F(ComponentsTest, LabelsKeepFractionalPixelSizes) {
    for (double px : {11.0, 12.5, 13.5, 22.0}) {
        SCOPED_TRACE(px);
        auto label = make("KLabel { text: \"Тест\"; size: " + QByteArray::number(px) + " }");
        ASSERT_TRUE(label);
        const QFont font = label->property("font").value<QFont>();
        // QFont holds pixel sizes as integers, so a fractional size has to be stored in points. At
        // 96 dpi, 12.5 px is 9.375 pt, and 9.375 * 96 / 72 gives 12.5 again. A font set in pixels
        // would report a point size of -1 and fail here.
        EXPECT_DOUBLE_EQ(font.pointSizeF() * 96.0 / 72.0, px);
        EXPECT_EQ(label->property("textFormat").toInt(), Qt::PlainText);
    }
}

namespace {

// One expected property of a component or of one of its parts. `part`: null for the component
// itself, "bg" for a control's background, "hover" for its hover handler (the pointer cursor),
// "icon:<name>" for an icon, else the text of a label in it.
// A colour is named by its palette field ("=accent") or given as text ("#ffffff").
struct Expect {
    const char* part;
    const char* property;
    // The type chooses the comparison, so 14.0 is compared as a double, 500 as an int and false as
    // a bool. Text starting with "=" or "#" is compared as a colour, other text as it stands.
    QVariant value;
};

// One snippet in one theme with the properties it must show. A row lists only what matters for its
// case; properties left out are not checked.
struct LookCase {
    const char* name;
    bool dark;
    QByteArray qml;
    std::vector<Expect> expect;
};

// Every item drawn inside `root`, also those a Repeater made (they have no QObject parent).
QList<QQuickItem*> drawn_inside(QQuickItem* root) {
    // Walks the visual tree depth first, each item ahead of its own children, so a search through
    // the list meets an outer item before the ones inside it.
    QList<QQuickItem*> out;
    for (auto* child : root->childItems()) {
        out << child;
        out << drawn_inside(child);
    }
    return out;
}

// Turns a part name from the table into an object, or null when there is none. The result is a
// QObject because the hover handler is not an item. The reserved names are tried first, so a label
// whose text is "bg" or "hover" could not be looked up.
QObject* part_of(QQuickItem* root, const char* part) {
    if (!part) return root;
    const QString key = QString::fromUtf8(part);
    // The background is read from the control's property, so it needs no name or text of its own
    // to be found.
    if (key == "bg") return qvariant_cast<QQuickItem*>(root->property("background"));
    if (key == "hover") {
        // Handlers do not appear among the child items, so the QObject children are searched, and
        // only those directly under the component.
        for (auto* child : root->children())
            if (QByteArray(child->metaObject()->className()) == "QQuickHoverHandler") return child;
        return nullptr;
    }
    for (auto* item : drawn_inside(root)) {
        // mid(5) drops the "icon:" prefix, so "icon:search" looks for an item whose name is
        // "search".
        if (key.startsWith("icon:") && item->property("name").toString() == key.mid(5)) return item;
        if (item->property("text").toString() == key) return item;
    }
    return nullptr;
}

}  // namespace

TEST_F(ComponentsTest, ComponentsTakeTheirSizesAndColoursFromTheVariant) {
    // Stored as an int so that the table's Int comparison applies; cursorShape converts to the
    // same number.
    const QVariant pointer = int(Qt::PointingHandCursor);
    const QVariant arrow = int(Qt::ArrowCursor);
    // Several components appear in both themes or in two states, because the result differs: an
    // active light chip has radius 14, an idle dark one 8. Disabled buttons lose their accent or
    // danger colour, and their hover handler is off.
    const std::vector<LookCase> cases = {
        {"primary button",
         false,
         R"(TextButton { label: "Войти" })",
         {{"bg", "color", "=accent"}, {"Войти", "color", "=on_accent"}, {"hover", "cursorShape", pointer}}},
        {"secondary button",
         false,
         R"(TextButton { label: "Отмена"; variant: "secondary" })",
         {{"bg", "color", "=control"}, {"Отмена", "color", "=text"}}},
        {"danger button",
         true,
         R"(TextButton { label: "Выйти"; variant: "danger" })",
         {{"bg", "color", "=control"}, {"Выйти", "color", "=danger"}}},
        {"disabled primary button",
         false,
         R"(TextButton { label: "Войти"; enabled: false })",
         {{"bg", "color", "=control"},
          {"Войти", "color", "=text_muted"},
          {"hover", "enabled", false},
          {nullptr, "hoverEnabled", false}}},
        {"disabled danger button",
         true,
         R"(TextButton { label: "Выйти"; variant: "danger"; enabled: false })",
         {{"bg", "color", "=control"}, {"Выйти", "color", "=text_muted"}, {"hover", "enabled", false}}},
        {"active chip, light",
         false,
         R"(Chip { label: "Все"; active: true })",
         {{"bg", "color", "=text"},
          {"Все", "color", "=bg"},
          {"bg", "radius", 14.0},
          {nullptr, "height", 26.0},
          {"hover", "cursorShape", pointer}}},
        {"idle chip, dark",
         true,
         R"(Chip { label: "Все" })",
         {{"bg", "color", "=control"}, {"Все", "color", "=text_secondary"}, {"bg", "radius", 8.0}}},
        {"highlighted counter",
         false,
         R"(CounterBadge { text: "3"; highlighted: true })",
         {{nullptr, "color", "=accent"},
          {"3", "color", "=on_accent"},
          {nullptr, "height", 20.0},
          {nullptr, "width", 20.0},
          {nullptr, "radius", 10.0}}},
        {"plain counter",
         true,
         R"(CounterBadge { text: "3" })",
         {{nullptr, "color", "=badge_muted"}, {"3", "color", "=on_badge_muted"}}},
        {"active round button",
         false,
         R"(RoundIconButton { iconName: "search"; active: true })",
         {{"bg", "color", "=text"},
          {"icon:search", "colour", "=bg"},
          {nullptr, "width", 32.0},
          {nullptr, "height", 32.0},
          {"bg", "radius", 9.0},
          {"icon:search", "stroke", 1.5}}},
        {"idle round button",
         true,
         R"(RoundIconButton { iconName: "search" })",
         {{"bg", "color", "=control"}, {"icon:search", "colour", "=text_secondary"}}},
        {"switch on",
         false,
         R"(ToggleSwitch { on: true })",
         {{nullptr, "color", "=accent"}, {nullptr, "width", 36.0}, {nullptr, "height", 20.0}}},
        {"switch off", true, R"(ToggleSwitch {})", {{nullptr, "color", "=switch_off"}}},
        {"menu row",
         false,
         R"(MenuRow { label: "Ответить"; trailing: "Все"; hasMore: true })",
         {{nullptr, "height", 33.0},
          {"bg", "radius", 7.0},
          {"Ответить", "color", "=text"},
          {"Все", "color", "=text_muted"},
          {"›", "color", "=text_muted"},
          {"Все", "visible", true}}},
        {"dangerous checked menu row",
         true,
         R"(MenuRow { label: "Удалить"; danger: true; checked: true })",
         {{"Удалить", "color", "=danger"},
          {"icon:check", "colour", "=accent_strong"},
          {"icon:check", "size", 13.0},
          {"icon:check", "stroke", 1.7}}},
        {"switch row",
         false,
         R"(SwitchRow { title: "Звук"; hint: "Коротко"; divider: true })",
         {{"Звук", "size", 13.5},
          {"Звук", "weight", 500},
          {"Коротко", "size", 12.0},
          {"Коротко", "color", "=text_muted"},
          {"hover", "cursorShape", pointer}}},
        {"popover surface", true, R"(PopoverSurface { width: 100; height: 50 })", {{nullptr, "radius", 10.0}}},
        {"framed image tile without its image",
         false,
         R"(ImageTile { size: 50; framed: true })",
         {{nullptr, "width", 50.0},
          {nullptr, "radius", 11.0},
          {nullptr, "color", "=control"},
          {"icon:smile", "visible", true},
          {"icon:smile", "size", 20.0},
          {"icon:smile", "stroke", 1.5},
          {"icon:smile", "colour", "=text_muted"}}},
        {"icon",
         false,
         R"(Icon { name: "check"; size: 13; stroke: 1.7; colour: "#c42b1c" })",
         {{nullptr, "source", "image://kivo-icon/ffc42b1c/check/13/1.7.svg"}, {nullptr, "width", 13.0}}},
        {"icon at a fractional size",
         false,
         R"(Icon { name: "chevron-left"; size: 14.5; stroke: 1.8 })",
         {{nullptr, "source", "image://kivo-icon/ff211e1a/chevron-left/14.5/1.8.svg"}}},
        {"unframed image tile without its image",
         true,
         R"(ImageTile { size: 50 })",
         {{nullptr, "radius", 6.0}, {nullptr, "color", "#00000000"}, {"icon:smile", "visible", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the item is made, and again for every row, as rows switch between light and
        // dark in no fixed order.
        theme_.apply_theme(c.dark);
        auto item = make(c.qml);
        ASSERT_TRUE(item);
        for (const auto& e : c.expect) {
            SCOPED_TRACE(std::string(e.part ? e.part : "(component)") + "." + e.property);
            QObject* target = part_of(item.get(), e.part);
            ASSERT_NE(target, nullptr);
            const QVariant got = target->property(e.property);
            // A property that does not exist gives an invalid variant, which would convert to
            // false or 0 and could match an expected value by accident. A misspelt name in the
            // table therefore stops here.
            ASSERT_TRUE(got.isValid());
            const QString want_text = e.value.typeId() == QMetaType::QString ? e.value.toString() : QString();
            // For "=accent" the rest, "accent", is read from the theme as a property. The expected
            // colour thus follows the palette in use and is not repeated in the table.
            if (want_text.startsWith('=')) {
                const QColor want = theme_.property(want_text.mid(1).toUtf8().constData()).value<QColor>();
                EXPECT_EQ(got.value<QColor>().rgba(), want.rgba()) << want_text.toStdString();
            } else if (want_text.startsWith('#')) {
                // Text with eight digits has the alpha first, so "#00000000" means fully
                // transparent, as for the unframed tile.
                EXPECT_EQ(got.value<QColor>().rgba(), QColor(want_text).rgba());
            } else if (e.value.typeId() == QMetaType::Double) {
                EXPECT_DOUBLE_EQ(got.toDouble(), e.value.toDouble());
            } else if (e.value.typeId() == QMetaType::Int) {
                EXPECT_EQ(got.toInt(), e.value.toInt());
            } else if (e.value.typeId() == QMetaType::Bool) {
                EXPECT_EQ(got.toBool(), e.value.toBool());
            } else {
                // Reached by text that names no colour, such as the icon's source, whose URL is
                // compared in its string form.
                EXPECT_EQ(got.toString(), e.value.toString());
            }
        }
    }
}

TEST_F(ComponentsTest, SwitchKnobSitsAtTheEndOfItsState) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        auto track = make(on ? "ToggleSwitch { on: true }" : "ToggleSwitch {}");
        ASSERT_TRUE(track);
        // The knob is the white disc of 16 inside the 2 px padding.
        QQuickItem* knob = nullptr;
        // The knob has no name to search by, so it is recognised by its white colour; a null
        // result means no child had it.
        for (auto* item : track->findChildren<QQuickItem*>())
            if (item->property("color").value<QColor>() == QColor("#ffffff")) knob = item;
        ASSERT_NE(knob, nullptr);
        EXPECT_EQ(knob->width(), 16);
        EXPECT_EQ(knob->y(), 2);
        // The track is 36 wide, so the knob sits at 36 - 16 - 2 = 18 when on and at 2 when off,
        // with the same gap at either end.
        EXPECT_EQ(knob->x(), on ? 36 - 16 - 2 : 2);
    }
}

TEST_F(ComponentsTest, MonospaceLinesAreClippedNotWrapped) {
    // Inside the raw string \n stays as two characters, and QML turns it into a line break. The
    // text has four lines, and the 200 letters make the third far wider than the block.
    auto block = make(R"(MonospaceLines { text: "{\n  \"type\": \"m.room.message\",\n  \"body\": \")" +
                      QByteArray(200, 'x') + R"(\"\n}" })");
    ASSERT_TRUE(block);
    EXPECT_EQ(block->width(), 520);
    EXPECT_TRUE(block->clip());
    EXPECT_DOUBLE_EQ(block->property("radius").toDouble(), 10.0);
    EXPECT_EQ(block->property("color").value<QColor>().rgba(), theme_.code_bg().rgba());
    int lines = 0;
    // drawn_inside() is used here because it also finds lines made by a Repeater, which
    // findChildren() would miss.
    for (auto* item : drawn_inside(block.get())) {
        // Only text items have a wrapMode, so this skips containers and leaves the lines to be
        // counted.
        if (!item->property("wrapMode").isValid()) continue;
        ++lines;
        EXPECT_EQ(item->property("wrapMode").toInt(), 0);  // Text.NoWrap
        EXPECT_EQ(item->property("font").value<QFont>().family(), "IBM Plex Mono");
        EXPECT_EQ(item->height(), 20);
    }
    EXPECT_EQ(lines, 4);
    // Four lines of 20 plus 22 around them make 102. A wrapped long line would raise the height.
    EXPECT_EQ(block->height(), 4 * 20 + 22);
}

// These paths have no colour part: the icon set's name, then icon, size and stroke. An unknown
// icon, a missing stroke and an empty path must all give no value rather than an empty document.
TEST_F(ComponentsTest, AssetPathsAreAnsweredByTheIconSetOrTheResources) {
    struct Case {
        const char* path;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"kivo-icon/check/13/1.7.svg", kivo::ui::icon_document("kivo-icon/check/13/1.7.svg")},
        {"kivo-icon/bell-dot/16/1.5.svg", kivo::ui::icon_document("kivo-icon/bell-dot/16/1.5.svg")},
        {"kivo-icon/unknown/16/1.5.svg", std::nullopt},
        {"kivo-icon/check/16.svg", std::nullopt},
        {"", std::nullopt},
        // Not an icon: looked up among the compiled-in resources, which hold no such file.
        {"icons/arrow.svg", std::nullopt},
        {"icons/arrow.png", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto got = kivo::ui::load_asset(QString::fromUtf8(c.path));
        // Stops the test on a mismatch, so c.want surely holds a value when it is dereferenced
        // below.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->toStdString(), *c.want);
        }
    }
}

TEST_F(ComponentsTest, ImageTileShowsItsImageInPlaceOfTheSmile) {
    // Any image source will do; an icon stands in for a sticker here.
    auto tile = make(R"(ImageTile { size: 40; framed: true; image: "image://kivo-icon/ff000000/check/16/1.5.svg" })");
    ASSERT_TRUE(tile);
    QQuickItem* picture = nullptr;
    // The tile also contains the smile icon, which has a name property. The picture is the image
    // item without one.
    for (auto* item : drawn_inside(tile.get()))
        if (QByteArray(item->metaObject()->className()).startsWith("QQuickImage") && item->property("name").isNull())
            picture = item;
    ASSERT_NE(picture, nullptr);
    // The image may load after the tile is created, and the picture's size and visibility are
    // checked only once it is ready.
    ASSERT_TRUE(QTest::qWaitFor([&] { return picture->property("status").toInt() == 1; }, 3000));  // Image.Ready
    EXPECT_TRUE(picture->isVisible());
    EXPECT_FALSE(part_of(tile.get(), "icon:smile")->property("visible").toBool());
    EXPECT_EQ(picture->width(), 40);
}

TEST_F(ComponentsTest, PressableComponentsTakeTheKeyboardAndSayWhatTheyAre) {
    // Keyboard focus, clicks and hover need a real window, which the items from make() do not
    // have.
    kivo::test::ViewHarness ui({400, 300});
    // Each control adds a different power of ten to presses, so the sum tells which were pressed
    // and how often. The disabled button has no handler and only serves the Tab order.
    ASSERT_TRUE(ui.load_data(R"(
        import QtQuick
        import Kivo.Ui
        Column {
            property int presses: 0
            TextButton { objectName: "send"; label: "Отправить"; onClicked: parent.presses += 1 }
            Chip { objectName: "chip"; label: "Все"; onClicked: parent.presses += 10 }
            RoundIconButton { objectName: "search"; iconName: "search"; text: "Поиск"; onClicked: parent.presses += 100 }
            MenuRow { objectName: "row"; label: "Закрепить"; onClicked: parent.presses += 1000 }
            TextButton { objectName: "off"; label: "Нельзя"; enabled: false }
        })"))
        << ui.error().toStdString();
    ASSERT_TRUE(ui.show());
    // Key events reach the focused item only while its window is active, so this must come before
    // the focus is set.
    ASSERT_TRUE(QTest::qWaitForWindowActive(ui.window()));
    ui.find("send")->forceActiveFocus();
    // Tab visits each enabled control once and skips the disabled one.
    EXPECT_EQ(ui.tab_names(4), (std::vector<QString>{"chip", "search", "row", "send"}));
    // Space and Enter press the focused control; the ring shows the keyboard focus.
    ui.key(Qt::Key_Space);
    ui.key(Qt::Key_Tab);
    EXPECT_TRUE(ui.find("chip")->property("visualFocus").toBool());
    ui.key(Qt::Key_Return);
    ui.key(Qt::Key_Tab);
    ui.key(Qt::Key_Enter);
    ui.key(Qt::Key_Tab);
    ui.key(Qt::Key_Space);
    // The four Tab steps above ended on "send" again. Space there adds 1, Return on the chip 10,
    // Enter on the search button 100 and Space on the row 1000, which makes 1111 if each fired
    // exactly once.
    EXPECT_EQ(ui.root()->property("presses").toInt(), 1111);
    // A click presses it too, and hover is a state of its own.
    ASSERT_TRUE(ui.click("search"));
    // One click on the search button adds its 100 to 1111.
    EXPECT_EQ(ui.root()->property("presses").toInt(), 1211);
    ui.hover("row");
    EXPECT_TRUE(ui.find("row")->property("hovered").toBool());
    // The pointer was on this button for the click, so this checks that its hover ended when the
    // pointer moved on.
    EXPECT_FALSE(ui.find("search")->property("hovered").toBool());
    // What assistive technology hears: the role and a name, also for the icon-only button.
    struct Case {
        const char* name;
        QAccessible::Role role;
        const char* text;
    };
    for (const Case& c : {Case{"send", QAccessible::Button, "Отправить"}, Case{"search", QAccessible::Button, "Поиск"},
                          Case{"row", QAccessible::MenuItem, "Закрепить"}}) {
        SCOPED_TRACE(c.name);
        // The icon-only button draws no label, so the name expected for it is the text given in
        // the snippet.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(ui.find(c.name));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), c.role);
        EXPECT_EQ(a->text(QAccessible::Name), QString::fromUtf8(c.text));
    }
}
