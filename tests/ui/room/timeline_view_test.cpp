#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

#include "timeline_fixtures.h"
#include "ui/components/icon_provider.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/theme.h"
#include "ui/room/timeline_model.h"

Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomPlugin)

using kivo::content::ListSplice;
using kivo::content::TimelineEntry;
using kivo::ui::room::TimelineModel;
using namespace timeline_fixtures;

namespace {

const std::string anna = "@anna:example.org";
const std::string boris = "@boris:example.org";
constexpr std::uint64_t kNoon = 1'765'000'000'000;

// Timeline.qml offscreen in an 800 x 600 window, over a model the test feeds.
class TimelineView : public ::testing::Test {
protected:
    void SetUp() override {
        engine_.addImportPath("qrc:/");
        engine_.addImageProvider("kivo-icon", new kivo::ui::IconProvider);
        engine_.addImageProvider("kivo-media", new kivo::ui::MediaImageProvider);
        window_.resize(800, 600);
        QQmlComponent component(&engine_, QUrl("qrc:/Kivo/Ui/Room/Timeline.qml"));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        root_.reset(qobject_cast<QQuickItem*>(
            component.createWithInitialProperties({{"timelineModel", QVariant::fromValue(&model_)}})));
        ASSERT_NE(root_, nullptr) << component.errorString().toStdString();
        root_->setParentItem(window_.contentItem());
        root_->setSize({800, 600});
        window_.show();
    }
    void TearDown() override { root_.reset(); }

    QQuickItem* item(const std::string& name) { return find_item(root_.get(), QString::fromStdString(name)); }
    QQuickItem* wait_for(const std::string& name) {
        kivo::test::wait_until([&] { return item(name) != nullptr; });
        return item(name);
    }
    // Lets the list lay out its delegates after a change.
    void settle() {
        QCoreApplication::processEvents();
        root_->polish();
        window_.grabWindow();  // one full frame: polish, layout, sync
        QCoreApplication::processEvents();
    }

    kivo::ui::Theme theme_{nullptr};
    QQmlEngine engine_;
    QQuickWindow window_;
    TimelineModel model_;
    std::unique_ptr<QQuickItem> root_;
};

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

TEST_F(TimelineView, RowsGroupsDaysAndHostileMarkup) {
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

    ASSERT_NE(wait_for("row-i1"), nullptr);
    settle();
    ASSERT_NE(item("day-d1"), nullptr);
    ASSERT_NE(item("state-s1"), nullptr);
    // The avatar and name only where a sender run begins.
    EXPECT_TRUE(item("sender-a1")->isVisible());
    EXPECT_FALSE(item("sender-a2")->isVisible());
    EXPECT_TRUE(item("sender-b1")->isVisible());  // after a state line
    EXPECT_FALSE(item("sender-b2")->isVisible());
    EXPECT_EQ(item("sender-name-a1")->property("text").toString(), "anna");

    // Someone else's markup is text; a javascript: link is no link.
    auto* body = item("body-b1");
    ASSERT_NE(body, nullptr);
    const auto* doc = body->property("textDocument").value<QQuickTextDocument*>()->textDocument();
    EXPECT_EQ(doc->toPlainText().toStdString(), hostile);
    const auto* links = item("body-b2")->property("textDocument").value<QQuickTextDocument*>()->textDocument();
    QStringList anchors;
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
    EXPECT_NEAR(media->width(), 380, 0.5);
    EXPECT_NEAR(media->height(), 285, 0.5);
}

TEST_F(TimelineView, HistoryAboveDoesNotMoveTheBubbleUnderTheReader) {
    std::vector<TimelineEntry> rows;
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

    std::vector<ListSplice<TimelineEntry>> page;
    for (int i = 0; i < 40; ++i) {
        page.push_back({ListSplice<TimelineEntry>::Splice{
            {text("old" + std::to_string(i), boris, kNoon - 1'000'000ULL * (i + 1), "старое сообщение")}, 0, 0}});
    }
    ASSERT_TRUE(model_.apply_batch(page));
    settle();
    ASSERT_EQ(item("row-m40"), bubble);
    EXPECT_NEAR(bubble->mapToScene({0, 0}).y(), before, 1.0);
    (void)near;
}

TEST_F(TimelineView, ScrollingToTheOldestRowsAsksForHistory) {
    std::vector<TimelineEntry> rows;
    for (int i = 0; i < 60; ++i) rows.push_back(text("m" + std::to_string(i), anna, kNoon + 400'000ULL * i));
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Reset{std::move(rows)}}}));
    settle();
    QSignalSpy near(root_.get(), SIGNAL(nearStartReached()));
    QMetaObject::invokeMethod(root_.get(), "positionViewAtEnd");
    settle();
    EXPECT_TRUE(kivo::test::wait_until([&] { return near.count() > 0; }, 2000));
}

}  // namespace
