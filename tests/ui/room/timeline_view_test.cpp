/*
 * Drives the QML timeline through a real model and an 800 x 600 window, then checks what a user
 * would meet: texts, sizes, pixels, keyboard focus and outgoing requests. The tests share a
 * fixture that loads the view over an empty model. They feed rows through apply_batch, wait or
 * settle until the delegates exist, and look items up by name. Splices count rows from the oldest,
 * while model and view indexes count from the newest, so the two numberings run in opposite
 * directions. Clicks and keys leave as signals on the root item, where spies catch them.
 */
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QtQml/qqmlextensionplugin.h>

#include <atomic>
#include <memory>

#include "core/runtime.h"
#include "media/link_preview_store.h"
#include "status_clip_player.h"
#include "timeline_fixtures.h"
#include "ui/components/icon_provider.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/theme.h"
#include "ui/room/timeline_model.h"

// The QML module is linked statically, so nothing else here refers to its plugin class. This
// import keeps the plugin in the binary and registers it, which the load from qrc:/ in SetUp
// relies on.
Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomPlugin)

using namespace timeline_fixtures;

namespace {

// Timeline.qml offscreen in an 800 x 600 window, over a model the test feeds.
class TimelineView : public ::testing::Test {
protected:
    // The import path and both image providers must be in place before the component is created,
    // because bindings can ask for icons and media as soon as the items exist. The engine takes
    // ownership of the providers.
    void SetUp() override {
        engine_.addImportPath("qrc:/");
        engine_.addImageProvider("kivo-icon", new kivo::ui::IconProvider);
        engine_.addImageProvider("kivo-media", new kivo::ui::MediaImageProvider);
        window_.resize(800, 600);
        QQmlComponent component(&engine_, QUrl("qrc:/Kivo/Ui/Room/Timeline.qml"));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        // The model goes in as an initial property, so bindings see it from their first
        // evaluation. The cast gives null if creation fails or the root is not an item, and the
        // next assertion then stops the setup.
        root_.reset(qobject_cast<QQuickItem*>(
            component.createWithInitialProperties({{"timelineModel", QVariant::fromValue(&model_)}})));
        ASSERT_NE(root_, nullptr) << component.errorString().toStdString();
        // This sets the visual parent, which puts the item in the window's scene. Lifetime stays
        // with root_.
        root_->setParentItem(window_.contentItem());
        root_->setSize({800, 600});
        window_.show();
    }
    // The view goes while the model, window and engine it uses are still alive. This also runs
    // when an assertion in SetUp failed, where resetting an empty pointer does nothing.
    void TearDown() override { root_.reset(); }

    // Searches afresh on each call and gives null when no such item exists, which some tests use
    // to show that a row has no card.
    QQuickItem* item(const std::string& name) { return find_item(root_.get(), QString::fromStdString(name)); }
    // The outcome of the wait is dropped and the lookup repeated, so a timeout shows up as null.
    // Callers assert on the result before they use it.
    QQuickItem* wait_for(const std::string& name) {
        kivo::test::wait_until([&] { return item(name) != nullptr; });
        return item(name);
    }
    // Lets the list lay out its delegates after a change.
    void settle() {
        // Pending events go first, so that queued model and binding changes are part of the frame.
        // The second round handles what the frame itself posted.
        QCoreApplication::processEvents();
        root_->polish();
        window_.grabWindow();  // one full frame: polish, layout, sync
        QCoreApplication::processEvents();
    }

    // Members are destroyed in reverse order, so the declaration order matters: root_ would go
    // first, then the model, the window and the engine, each before what it may depend on.
    kivo::ui::Theme theme_{nullptr};
    QQmlEngine engine_;
    QQuickWindow window_;
    TimelineModel model_;
    std::unique_ptr<QQuickItem> root_;
};

// The declared 4000 x 3000 size is the part the layout tests rest on: the box has to take its
// shape from this info, before any pixel is loaded.
json image_event(const std::string& sender, std::uint64_t ts) {
    return {{"type", "m.room.message"},
            {"sender", sender},
            {"origin_server_ts", ts},
            {"content",
             {{"msgtype", "m.image"},
              {"body", "cat.png"},
              {"url", "mxc://example.org/cat"},
              {"info", {{"w", 4000}, {"h", 3000}, {"mimetype", "image/png"}}}}}};
}

// One batch covers the whole row mix, since grouping depends on neighbours: a2 and b2 follow a row
// of the same sender, while a1 comes after the day line and b1 after a state line.
TEST_F(TimelineView, RowsGroupsDaysAndHostileMarkup) {
    // The string holds an entity as well as tags. Were it parsed as markup even once, "&lt;" would
    // turn into "<" and the exact comparison below would fail.
    const std::string hostile = "<b>x</b> &lt; <img src=x onerror=alert(1)>";
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Reset{{
        day("d1", static_cast<std::int64_t>(kNoon)),
        text("a1", anna, kNoon, "первое"),
        text("a2", anna, kNoon + 60'000, "второе"),
        state_line("s1", "Борис", "вошёл в комнату"),
        from_event("b1", text_event(boris, kNoon + 120'000, hostile), "Борис"),
        from_event("b2",
                   text_event(boris, kNoon + 130'000, "",
                              "<a href=\"javascript:alert(1)\">жми</a> <a href=\"https://example.org\">сайт</a>"),
                   "Борис"),
        from_event("i1", image_event(anna, kNoon + 140'000), "Анна"),
    }}}}));

    // Rows are built after the batch is applied, so the test waits for the newest one before it
    // looks at the others.
    ASSERT_NE(wait_for("row-i1"), nullptr);
    settle();
    ASSERT_NE(item("day-d1"), nullptr);
    ASSERT_NE(item("state-s1"), nullptr);
    // The avatar and name only where a sender run begins.
    const auto shown = [&](const char* name) { return item(name) != nullptr && item(name)->isVisible(); };
    EXPECT_TRUE(shown("sender-a1"));
    EXPECT_FALSE(shown("sender-a2"));
    EXPECT_TRUE(shown("sender-b1"));  // after a state line
    EXPECT_FALSE(shown("sender-b2"));
    EXPECT_FALSE(shown("sender-name-a2"));
    EXPECT_EQ(item("sender-name-a1")->property("text").toString(), "anna");

    // Someone else's markup is text; a javascript: link is no link.
    auto* body = item("body-b1");
    ASSERT_NE(body, nullptr);
    // The document behind the QML text item is read directly, because it holds the parsed result:
    // plain text and character formats rather than the source markup.
    const auto* doc = body->property("textDocument").value<QQuickTextDocument*>()->textDocument();
    EXPECT_EQ(doc->toPlainText().toStdString(), hostile);
    const auto* links = item("body-b2")->property("textDocument").value<QQuickTextDocument*>()->textDocument();
    QStringList anchors;
    // A link is a property of a text fragment, so every block and each fragment in it is visited.
    // Comparing the whole list then proves two things: the https link survived, and the javascript
    // one left no anchor behind.
    for (auto block = links->begin(); block != links->end(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isAnchor()) anchors << it.fragment().charFormat().anchorHref();
        }
    }
    EXPECT_EQ(anchors, QStringList{"https://example.org"});
    EXPECT_EQ(body->property("textFormat").toInt(), 1);  // TextEdit.RichText, built escaped in C++

    // A picture's box is reserved before it loads.
    auto* media = item("media-i1");
    ASSERT_NE(media, nullptr);
    // The declared 4000 x 3000 is scaled to a width of 380, which gives a height of 380 * 3000 /
    // 4000 = 285.
    EXPECT_NEAR(media->width(), 380, 0.5);
    EXPECT_NEAR(media->height(), 285, 0.5);
}

// Until its picture arrives, a picture's box is drawn in the inset colour with the inset border,
// in either theme.
TEST_F(TimelineView, APictureNotLoadedYetIsTheInsetBox) {
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Reset{{
        from_event("i1", image_event(anna, kNoon), "Анна"),
    }}}}));
    auto* media = wait_for("media-i1");
    ASSERT_NE(media, nullptr);
    // The theme is reached through a shared instance, so a change made here would carry over to
    // later tests. That is why light is restored at the end.
    auto* theme = kivo::ui::Theme::instance();
    // Allows a difference of 2 in each of red, green and blue to absorb rounding while drawing.
    // Alpha is not compared.
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
               std::abs(a.blue() - b.blue()) <= 2;
    };
    for (const bool dark : {false, true}) {
        theme->apply_theme(dark);
        // The new colours have to pass through the bindings and a frame before the window is
        // grabbed, or the image would still show the previous theme.
        settle();
        ASSERT_EQ(theme->dark(), dark);
        const QImage drawn = window_.grabWindow();
        // Scene coordinates are used directly as pixel positions in the grabbed image, which works
        // when one scene unit is one pixel.
        const QPoint middle = media->mapToScene({media->width() / 2, media->height() / 2}).toPoint();
        EXPECT_TRUE(near(drawn.pixelColor(middle), theme->panel()))
            << dark << " " << drawn.pixelColor(middle).name().toStdString();
        // The border is the one pixel row where the box begins (its place may fall between rows).
        const QPointF top = media->mapToScene({media->width() / 2, 0});
        QStringList column;
        bool bordered = false;
        // Four rows are sampled around the edge. With a top at 40.5, for example, they are 39 to
        // 42, and one match is enough. The colours are collected so that a failure can print them
        // all.
        for (int y = static_cast<int>(top.y()) - 1; y <= static_cast<int>(top.y()) + 2; ++y) {
            const QColor c = drawn.pixelColor(static_cast<int>(top.x()), y);
            column << c.name();
            bordered = bordered || near(c, theme->panel_alt());
        }
        EXPECT_TRUE(bordered) << dark << " " << column.join(' ').toStdString();
    }
    theme->apply_theme(false);
}

// The theme's code tint is translucent: the code span keeps its alpha, so the text under it shows.
TEST_F(TimelineView, InlineCodeKeepsTheTranslucentTint) {
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Reset{{
        from_event("c1", text_event(boris, kNoon, "run `make`", "run <code>make</code>"), "Борис"),
    }}}}));
    auto* body = wait_for("body-c1");
    ASSERT_NE(body, nullptr);
    const auto* doc = body->property("textDocument").value<QQuickTextDocument*>()->textDocument();
    // The plain text is "run make", so the word begins at position 4.
    const int at = doc->toPlainText().indexOf("make");
    ASSERT_GE(at, 0);
    // QTextCursor takes a non-const document. The cursor is used for reading alone, so the
    // document does not change.
    QTextCursor cursor(const_cast<QTextDocument*>(doc));
    // A cursor reports the format of the character before it. Position 5 therefore reads the "m",
    // while position 4 would read the untinted space.
    cursor.setPosition(at + 1);
    const QColor tint = cursor.charFormat().background().color();
    const QColor expected = kivo::ui::Theme::instance()->code_bg();
    // With an opaque theme colour, a lost alpha could not be told from a kept one, so the test
    // insists on a translucent tint first.
    ASSERT_LT(expected.alpha(), 255);
    // rgb() leaves the alpha out, so colour and alpha are compared separately, the alpha with room
    // for one step of rounding.
    EXPECT_EQ(tint.rgb(), expected.rgb());
    EXPECT_NEAR(tint.alpha(), expected.alpha(), 1);
}

// Loading a page of older messages must keep the reader's place. The check follows one delegate's
// position in the scene across the insertion.
TEST_F(TimelineView, HistoryAboveDoesNotMoveTheBubbleUnderTheReader) {
    std::vector<TimelineEntry> rows;
    // Text lengths run from 20 to 219 characters, so rows wrap to different heights. With equal
    // rows, a view that merely guesses the height of unseen rows could pass by luck.
    for (int i = 0; i < 80; ++i) {
        rows.push_back(text("m" + std::to_string(i), i % 3 == 0 ? boris : anna, kNoon + 400'000ULL * i,
                            std::string(static_cast<std::size_t>(20 + (i * 37) % 200), 'x')));
    }
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Reset{std::move(rows)}}}));
    settle();
    // Read somewhere in the middle.
    QMetaObject::invokeMethod(root_.get(), "positionViewAtIndex", Q_ARG(int, 40), Q_ARG(int, 0));
    settle();
    auto* bubble = wait_for("row-m40");
    ASSERT_NE(bubble, nullptr);
    const double before = bubble->mapToScene({0, 0}).y();
    QSignalSpy near(root_.get(), SIGNAL(nearStartReached()));

    // Each splice puts one row at position 0 and replaces nothing, because its range from 0 to 0
    // is empty. Later entries are older and land above earlier ones, so the batch ends with old39
    // at the top.
    std::vector<ListSplice<TimelineEntry>> page;
    for (int i = 0; i < 40; ++i) {
        page.push_back({ListSplice<TimelineEntry>::Splice{
            {text("old" + std::to_string(i), boris, kNoon - 1'000'000ULL * (i + 1), "старое сообщение")}, 0, 0}});
    }
    ASSERT_TRUE(model_.apply_batch(page));
    settle();
    // The same pointer means the delegate was kept and not rebuilt. This has to come before the
    // position check, since bubble would dangle if the view had destroyed the item.
    ASSERT_EQ(item("row-m40"), bubble);
    EXPECT_NEAR(bubble->mapToScene({0, 0}).y(), before, 1.0);
    (void)near;
}

// A message that arrives (and an echo that becomes sent) while the user reads older rows does not
// move the bubble under the viewport.
TEST_F(TimelineView, NewMessagesWhileReadingHistoryDoNotMoveTheBubble) {
    std::vector<TimelineEntry> rows;
    // Lengths vary from 30 to 209 characters, again to give uneven row heights.
    for (int i = 0; i < 80; ++i) {
        rows.push_back(text("m" + std::to_string(i), i % 2 == 0 ? boris : anna, kNoon + 400'000ULL * i,
                            std::string(static_cast<std::size_t>(30 + (i * 53) % 180), 'y')));
    }
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Reset{std::move(rows)}}}));
    settle();
    // Index 50 counted from the newest of 80 rows is m29 (79 - 50), the bubble followed below.
    QMetaObject::invokeMethod(root_.get(), "positionViewAtIndex", Q_ARG(int, 50), Q_ARG(int, 0));
    settle();
    auto* bubble = wait_for("row-m29");
    ASSERT_NE(bubble, nullptr);
    const double before = bubble->mapToScene({0, 0}).y();

    // The echo has no readers and is still being sent. It is kept in a variable because the later
    // move inserts the same entry again, with the same id.
    const auto echo = with_readers(text("echo", kMe, kNoon + 400'000ULL * 81, "моё"), {},
                                   kivo::content::SendState::Kind::Sending);
    // The rows fill positions 0 to 79, so an empty range at 80 appends. The 300 characters make a
    // tall row, and any shift it caused would be plain to see.
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Splice{
        {text("new", anna, kNoon + 400'000ULL * 80, std::string(300, 'z'))}, 80, 80}}}));
    // The echo comes in a batch of its own, so the model handles two separate arrivals and not one
    // combined change.
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Splice{{echo}, 81, 81}}}));
    settle();
    EXPECT_NEAR(bubble->mapToScene({0, 0}).y(), before, 1.0);
    // The echo moves above the newer message when the server places it: a move, still no shift.
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Splice{{}, 81, 82}},
                                    {ListSplice<TimelineEntry>::Splice{{with_readers(echo, {})}, 80, 80}}}));
    settle();
    ASSERT_EQ(item("row-m29"), bubble);
    EXPECT_NEAR(bubble->mapToScene({0, 0}).y(), before, 1.0);
}

// Reaching the oldest loaded rows has to raise nearStartReached, the view's request for more
// history.
TEST_F(TimelineView, ScrollingToTheOldestRowsAsksForHistory) {
    std::vector<TimelineEntry> rows;
    for (int i = 0; i < 60; ++i) rows.push_back(text("m" + std::to_string(i), anna, kNoon + 400'000ULL * i));
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Reset{std::move(rows)}}}));
    settle();
    // The spy is attached after the first layout, so signals raised while the rows were being
    // filled in are not counted.
    QSignalSpy near(root_.get(), SIGNAL(nearStartReached()));
    // Since the view counts from the newest row, its end is the oldest message.
    QMetaObject::invokeMethod(root_.get(), "positionViewAtEnd");
    settle();
    EXPECT_TRUE(kivo::test::wait_until([&] { return near.count() > 0; }, 2000));
}

// A text message's first web link gets its card once the store has the page; a click on any part of
// the card hands the address up. A page that failed gets no card and is not asked for again.
TEST_F(TimelineView, LinkPreviewCardUnderTheText) {
    using kivo::media::LinkPreview;
    using kivo::media::link_card::LinkPreviewStore;
    // Declared before the store is set up with its handle, the runtime lasts until the test
    // returns, after the store has been reset.
    kivo::RuntimeOwner runtime;
    // The store is shared by the whole process. Starting from a reset keeps pages and failures
    // remembered by another test from changing the fetch count.
    LinkPreviewStore::reset_for_tests();
    LinkPreviewStore::ensure(runtime.handle());
    // Atomic, so that the stub may run on another thread while this one reads the count.
    std::atomic<int> fetches{0};
    // Stands in for the network. An address containing "broken" fails, and any other yields a page
    // with a picture but no description, which is why the description line is expected to be
    // hidden. It captures fetches by reference, so it must not outlive this test.
    LinkPreviewStore::instance()->set_fetch_for_tests([&](const std::string& url) -> std::optional<LinkPreview> {
        ++fetches;
        if (url.find("broken") != std::string::npos) return std::nullopt;
        QImage picture(120, 60, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        return LinkPreview{url, "Пример", "Заголовок страницы", std::nullopt,
                           std::make_shared<const QImage>(std::move(picture))};
    });
    model_.set_link_previews(true);
    // l1 holds two links. A fetch of the second would raise the total to 3, so the count of 2
    // checked later also proves that the first link alone is looked up.
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Reset{{
        from_event("l1", text_event(boris, kNoon, "смотри https://example.org/page и https://example.com/other"),
                   "Борис"),
        from_event("l2", text_event(anna, kNoon + 1000, "https://broken.example.org/x"), "Анна"),
    }}}}));
    auto* card = wait_for("link-l1");
    ASSERT_NE(card, nullptr);
    settle();
    EXPECT_EQ(item("link-title-l1")->property("text").toString(), "Заголовок страницы");
    EXPECT_EQ(item("link-site-l1")->property("text").toString(), "Пример");
    EXPECT_FALSE(item("link-description-l1")->isVisible());
    EXPECT_TRUE(item("link-picture-l1")->isVisible());
    EXPECT_LE(card->width(), 440);

    QSignalSpy opened(root_.get(), SIGNAL(linkPreviewOpened(QString)));
    // The title and the picture are separate items, but a click on either must report the same
    // page address.
    for (const char* part : {"link-title-l1", "link-picture-l1"}) {
        auto* target = item(part);
        const QPointF at = target->mapToScene({target->width() / 2, target->height() / 2});
        QTest::mouseClick(&window_, Qt::LeftButton, {}, at.toPoint());
    }
    ASSERT_EQ(opened.count(), 2);
    EXPECT_EQ(opened[0][0].toString(), "https://example.org/page");
    EXPECT_EQ(opened[1][0].toString(), "https://example.org/page");

    // The failed page leaves no item to wait for, so the fetch count is the sign that l2 has been
    // tried. After that, the missing card means failure and not delay.
    ASSERT_TRUE(kivo::test::wait_until([&] { return fetches.load() == 2; }, 2000));
    settle();
    EXPECT_EQ(item("link-l2"), nullptr);
    // Drawing the row again asks for nothing more.
    (void)model_.data(model_.index(0), TimelineModel::LinkPreviewRole);
    QCoreApplication::processEvents();
    EXPECT_EQ(fetches.load(), 2);

    model_.set_link_previews(false);
    settle();
    EXPECT_TRUE(item("link-l1") == nullptr || !item("link-l1")->isVisible());
    // The view goes before the store it shows previews from, and both go before the runtime leaves
    // scope.
    root_.reset();
    LinkPreviewStore::reset_for_tests();
}

json content_event(const std::string& sender, std::uint64_t ts, json content, const char* type = "m.room.message") {
    return {{"type", type}, {"sender", sender}, {"origin_server_ts", ts}, {"content", std::move(content)}};
}

// The message is copied, changed and wrapped in a new entry with the same id, so the entry passed
// in keeps its own reactions. The row must be a message: std::get throws for a day or state line.
TimelineEntry with_reactions(const TimelineEntry& e, std::vector<kivo::content::ReactionGroup> groups) {
    auto m = *std::get<TimelineEntry::Message>(e.kind).entry;
    m.reactions = std::move(groups);
    return TimelineEntry{e.id, TimelineEntry::Message(std::move(m))};
}

// The cards, the undecryptable box, the chips and the receipts as the layout places them.
TEST_F(TimelineView, CardsBoxesChipsAndReceiptsAsLaidOut) {
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Reset{{
        from_event("f1",
                   content_event(anna, kNoon,
                                 {{"msgtype", "m.file"},
                                  {"body", "report.pdf"},
                                  {"url", "mxc://example.org/report"},
                                  {"info", {{"size", 123456}}}}),
                   "Анна"),
        from_event("f2",
                   content_event(anna, kNoon + 1000,
                                 {{"msgtype", "m.file"}, {"body", "README"}, {"url", "mxc://example.org/readme"}}),
                   "Анна"),
        from_event("v1",
                   content_event(anna, kNoon + 2000,
                                 {{"msgtype", "m.audio"},
                                  {"body", "voice.ogg"},
                                  {"url", "mxc://example.org/voice"},
                                  {"info", {{"duration", 4200}}}}),
                   "Анна"),
        from_event("e1",
                   content_event(boris, kNoon + 3000,
                                 {{"algorithm", "m.megolm.v1.aes-sha2"},
                                  {"sender_key", "c2VuZGVy"},
                                  {"session_id", "c2Vzc2lvbg"},
                                  {"ciphertext", "Y2lwaGVy"}},
                                 "m.room.encrypted"),
                   "Борис"),
        with_readers(with_reactions(text("r1", boris, kNoon + 4000),
                                    {{"👍", 2, {anna, kMe}, true}, {"<b>x</b>", 12, {anna}, false}}),
                     {anna}),
    }}}}));
    ASSERT_NE(wait_for("row-r1"), nullptr);
    settle();
    // In the coordinates of its row: every element here ends in or holds its two-letter row id.
    const auto geometry = [&](const std::string& name) {
        auto* it = item(name);
        if (it == nullptr || !it->isVisible()) return QRectF(-1, -1, -1, -1);
        for (const char* row : {"f1", "f2", "v1", "e1", "r1"}) {
            if (name.find(row) != std::string::npos)
                return it->mapRectToItem(item(std::string("row-") + row), it->boundingRect());
        }
        return QRectF(-1, -1, -1, -1);
    };
    const auto text_of = [&](const std::string& name) {
        auto* it = item(name);
        return it != nullptr ? it->property("text").toString() : QString("<none>");
    };

    // Sizes and places inside the row (content starts at x 78).
    const struct {
        const char* element;
        QRectF box;  // a negative x or y: not checked
    } boxes[] = {
        {"file-f1", {78, -1, 320, 60}},
        {"file-badge-f1", {88, -1, 40, 40}},
        {"audio-v1", {78, -1, 380, 60}},
        {"audio-v1-play", {88, -1, 38, 38}},
        {"audio-v1-save", {78 + 380 - 8 - 26, -1, 26, 26}},
        {"audio-v1-track", {-1, -1, -1, 12}},
        {"marker-e1", {78, -1, 520, -1}},
        {"receipts-r1", {82, -1, -1, 26}},
    };
    for (const auto& b : boxes) {
        const QRectF got = geometry(b.element);
        ASSERT_GE(got.width(), 0) << b.element << " not shown";
        if (b.box.x() >= 0) {
            EXPECT_NEAR(got.x(), b.box.x(), 0.5) << b.element;
        }
        if (b.box.width() >= 0) {
            EXPECT_NEAR(got.width(), b.box.width(), 0.5) << b.element;
        }
        // An expected height below zero is replaced by the measured one, so that comparison passes
        // and the height is left open.
        EXPECT_NEAR(got.height(), b.box.height() >= 0 ? b.box.height() : got.height(), 0.5) << b.element;
    }
    // The box is as tall as its two lines and their padding.
    EXPECT_GT(geometry("marker-e1").height(), 40);

    // 123456 bytes read as 123,5 because the unit is 1000 bytes; 1024 would give 120,6. A name
    // without an extension gets the FILE badge, and 4200 ms shows as 0:04. The second chip lists
    // one sender but shows 12, so the number comes from the group's count and not from the list.
    const struct {
        const char* element;
        const char* text;
    } texts[] = {
        {"file-badge-text-f1", "PDF"},
        {"file-name-f1", "report.pdf"},
        {"file-size-f1", "123,5 КБ"},
        {"download-f1", "Скачать"},
        {"file-badge-text-f2", "FILE"},
        {"audio-v1-status", "0:04"},
        {"undecryptable-title-e1", "Не удалось расшифровать сообщение"},
        {"undecryptable-reason-e1", "Ключ от отправителя ещё не получен"},
        {"reaction-r1-0-key", "👍"},
        {"reaction-r1-0-count", "2"},
        {"reaction-r1-1-key", "<b>x</b>"},
        {"reaction-r1-1-count", "12"},
    };
    for (const auto& t : texts) EXPECT_EQ(text_of(t.element), QString::fromUtf8(t.text)) << t.element;
    // A file without a size has no size line; a card nobody plays has an empty track and no knob.
    EXPECT_FALSE(item("file-size-f2")->isVisible());
    EXPECT_DOUBLE_EQ(item("audio-v1-fill")->width(), 0);
    EXPECT_FALSE(item("audio-v1-knob")->isVisible());
    // A reaction key is never markup; the count stands apart at weight 600.
    EXPECT_EQ(item("reaction-r1-1-key")->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(item("reaction-r1-0-count")->property("weight").toInt(), 600);
    EXPECT_EQ(item("reaction-r1-0-key")->property("weight").toInt(), 400);
    EXPECT_NEAR(item("reaction-r1-0")->height(), 26, 0.5);

    // The buttons go out as the room view's requests.
    QSignalSpy play(root_.get(), SIGNAL(audioPlayRequested(QString)));
    QSignalSpy seek(root_.get(), SIGNAL(audioSeekRequested(QString, double)));
    QSignalSpy save(root_.get(), SIGNAL(fileSaveRequested(QString)));
    // Clicks at a share of the item's width and at mid-height, so a track can be hit at a chosen
    // point.
    const auto click = [&](const std::string& name, double fraction = 0.5) {
        auto* it = item(name);
        const QPointF at = it->mapToScene({it->width() * fraction, it->height() / 2});
        QTest::mouseClick(&window_, Qt::LeftButton, {}, at.toPoint());
    };
    click("audio-v1-play");
    // This clip is not playing, yet its track still reports the click as a seek request.
    click("audio-v1-track", 0.25);
    click("audio-v1-save");
    click("download-f1");
    ASSERT_EQ(play.size(), 1);
    EXPECT_EQ(play[0][0].toString(), "v1");
    ASSERT_EQ(seek.size(), 1);
    // The click lands on a whole pixel, so the reported fraction can be slightly off 0.25.
    EXPECT_NEAR(seek[0][1].toDouble(), 0.25, 0.02);
    // Saving a clip and downloading a file share one signal, so both clicks arrive here in the
    // order they were made.
    ASSERT_EQ(save.size(), 2);
    EXPECT_EQ(save[0][0].toString(), "v1");
    EXPECT_EQ(save[1][0].toString(), "f1");
}

// The playing clip's track is reached by Tab and moved by the arrows, five seconds a press, never
// past either end; a clip that is not playing keeps its track out of the Tab order.
TEST_F(TimelineView, ThePlayingClipsTrackMovesByKeyboard) {
    using namespace kivo::media::audio;
    StandInPlayback stand_in;
    AudioPlayback& playback = *stand_in.playback;
    PlayerStatus& status = stand_in.status;
    // Clears the model's player pointer when the test leaves, also after a failed assertion.
    // Declared after stand_in, it is destroyed first, so the model, which outlives this test, is
    // not left pointing at a playback that is gone.
    struct Unset {
        TimelineModel* model;
        ~Unset() { model->set_audio_player(nullptr); }
    } unset{&model_};
    model_.set_audio_player(&playback);
    // Both clips last 50000 ms, the 50 seconds that the expected fractions below divide by.
    const auto audio = [&](const char* id, const char* url) {
        return from_event(id,
                          content_event(anna, kNoon,
                                        {{"msgtype", "m.audio"},
                                         {"body", std::string(id) + ".ogg"},
                                         {"url", url},
                                         {"info", {{"duration", 50000}}}}),
                          "Анна");
    };
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Reset{
        {audio("v1", "mxc://example.org/one"), audio("v2", "mxc://example.org/two")}}}}));
    ASSERT_NE(wait_for("audio-v2-track"), nullptr);
    settle();
    EXPECT_FALSE(item("audio-v1-track")->activeFocusOnTab());

    // The clip carries the media address of v1 and not its row id. The checks below expect v1 to
    // become the playing row while v2 stays as it was.
    playback.on_audio_play_click(
        AudioClip{50.0, {std::nullopt, {"mxc://example.org/one", std::nullopt}}, "audio/ogg", "v1.ogg"});
    // The status is filled in once a player exists, and the knob showing up is the sign that it
    // has travelled through the model to the view.
    ASSERT_TRUE(kivo::test::wait_until([&] { return playback.has_player(); }));
    status = {true, 50, 2.5, false, false, true};
    ASSERT_TRUE(kivo::test::wait_until([&] { return item("audio-v1-knob")->isVisible(); }));
    EXPECT_TRUE(item("audio-v1-track")->activeFocusOnTab());
    EXPECT_FALSE(item("audio-v2-track")->activeFocusOnTab());

    // Tab from the play button lands on the track, which rings.
    item("audio-v1-play")->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&window_, Qt::Key_Tab);
    // The key presses below go to whichever item has focus, so the test cannot go on unless the
    // track holds it.
    ASSERT_TRUE(item("audio-v1-track")->hasActiveFocus());

    QSignalSpy seek(root_.get(), SIGNAL(audioSeekRequested(QString, double)));
    const struct {
        Qt::Key key;
        double position;  // where the player stands before the press
        double fraction;
    } presses[] = {
        {Qt::Key_Right, 2.5, 0.15},  // 2.5 s + 5 s of 50
        {Qt::Key_Left, 2.5, 0.0},    // not before the start
        {Qt::Key_Right, 48.0, 1.0},  // not past the end
        {Qt::Key_Home, 30.0, 0.0},
    };
    for (const auto& p : presses) {
        status.position = p.position;
        const double progress = p.position / 50;
        // A press is worked out from the progress the view knows. Without this wait, the press at
        // 48 s could start from the earlier 2.5 s. For 48 s the model has to report 0.96.
        ASSERT_TRUE(kivo::test::wait_until([&] {
            return std::abs(model_.data(model_.index(model_.row_of("v1")), TimelineModel::AudioRole)
                                .toMap()["progress"]
                                .toDouble() -
                            progress) < 1e-9;
        }));
        // Clearing leaves the signals of this press alone, so a count of 1 also rules out a
        // doubled request.
        seek.clear();
        QTest::keyClick(&window_, p.key);
        ASSERT_EQ(seek.size(), 1) << p.key;
        EXPECT_EQ(seek[0][0].toString(), "v1");
        // The fraction is calculated and not taken from a pixel, so the tolerance is far tighter
        // than for a mouse click.
        EXPECT_NEAR(seek[0][1].toDouble(), p.fraction, 1e-9) << p.key;
    }
}

// The newest sent message shows who read it: up to five avatars and three names; the members' names
// and avatars replace the localparts once the member list has loaded.
TEST_F(TimelineView, ReceiptsUnderTheNewestMessage) {
    std::vector<std::string> seven;
    for (int i = 1; i <= 7; ++i) seven.push_back("@reader" + std::to_string(i) + ":example.org");
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Reset{{
        with_readers(text("old", boris, kNoon), {anna}),
        with_readers(text("new", boris, kNoon + 1000), {seven[0], seven[1], seven[2], boris}),
    }}}}));
    EXPECT_EQ(model_.receipts_item_id(), "new");
    ASSERT_NE(wait_for("row-new"), nullptr);
    settle();
    // Every row names its line "receipts-line", so the search starts at the row and not at the
    // root, where it could find another row's line.
    const auto line = [&](const std::string& row) -> QQuickItem* {
        auto* r = item("row-" + row);
        return r != nullptr ? find_item(r, "receipts-line") : nullptr;
    };
    ASSERT_NE(line("new"), nullptr);
    EXPECT_TRUE(line("new")->isVisible());
    EXPECT_EQ(line("new")->property("text").toString(),
              "Прочитали: \u2068reader1\u2069, \u2068reader2\u2069, \u2068reader3\u2069");
    EXPECT_FALSE(line("old") != nullptr && line("old")->isVisible());
    auto* stack = find_item(item("row-new"), "receipts-avatars");
    ASSERT_NE(stack, nullptr);
    // Avatars overlap: comparing 51 for three with 79 for five gives 14 per further avatar and 23
    // for the first. Counting the sender would make it 65.
    EXPECT_DOUBLE_EQ(stack->width(), 51);  // three readers: the sender is not one

    // A profile is supplied for the first reader alone, so the others have to keep their
    // localparts and an empty avatar.
    model_.set_member_profiles({{seven[0], {"Вера", std::string("mxc://example.org/vera")}}});
    settle();
    EXPECT_EQ(line("new")->property("text").toString(),
              "Прочитали: \u2068Вера\u2069, \u2068reader2\u2069, \u2068reader3\u2069");
    // Index 0 is the newest row, "new", although it was second in the batch.
    const auto readers = model_.data(model_.index(0), TimelineModel::ReadersRole).toList();
    ASSERT_EQ(readers.size(), 3);
    EXPECT_EQ(readers[0].toMap()["name"].toString(), "Вера");
    EXPECT_EQ(readers[1].toMap()["name"].toString(), "reader2");
    EXPECT_TRUE(readers[1].toMap()["avatar"].toString().isEmpty());

    // Seven readers: five avatars, three names and the rest counted.
    ASSERT_TRUE(model_.apply_batch(
        {{ListSplice<TimelineEntry>::Splice{{with_readers(text("newest", anna, kNoon + 2000), seven)}, 2, 2}}}));
    EXPECT_EQ(model_.receipts_item_id(), "newest");
    ASSERT_NE(wait_for("row-newest"), nullptr);
    settle();
    // The remainder is counted from the names and not from the avatars: 7 - 3 = 4.
    EXPECT_EQ(line("newest")->property("text").toString(),
              "Прочитали: \u2068Вера\u2069, \u2068reader2\u2069, \u2068reader3\u2069 и ещё 4");
    EXPECT_DOUBLE_EQ(find_item(item("row-newest"), "receipts-avatars")->width(), 79);
    // The receipts belong to one row at a time. Once a newer message has them, the former line
    // must be hidden or gone.
    EXPECT_FALSE(line("new") != nullptr && line("new")->isVisible());

    // With one other person in the chat, names add nothing, so the line shrinks to a plain "read"
    // even though this row still holds seven readers.
    model_.set_direct_chat(true);
    settle();
    EXPECT_EQ(line("newest")->property("text").toString(), "Прочитано");
}

}  // namespace
