// What the timeline draws for content from outside: colour emoji, a flood of reaction keys, a long
// code block, and names built to deface or spoof. Real Timeline.qml offscreen, pixels read back.
#include <gtest/gtest.h>

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <functional>
#include <map>

#include "platform/platform.h"
#include "support/pixels.h"
#include "support/view_harness.h"
#include "support/visual_text.h"
#include "timeline_fixtures.h"
#include "ui/components/theme.h"
#include "ui/room/timeline_model.h"

Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomPlugin)

using kivo::content::ReactionGroup;
using kivo::test::Ink;
using kivo::test::ink_of;
using kivo::test::wait_until;
using namespace timeline_fixtures;

namespace {

class TimelineRender : public ::testing::Test {
protected:
    void SetUp() override {
        theme_.apply_theme(false);
        ASSERT_TRUE(ui_.load(QUrl("qrc:/Kivo/Ui/Room/Timeline.qml"), {{"timelineModel", QVariant::fromValue(&model_)}}))
            << ui_.error().toStdString();
        ASSERT_TRUE(ui_.show());
    }
    void TearDown() override { ui_.unload(); }

    void reset(std::vector<TimelineEntry> rows) {
        ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Reset{std::move(rows)}}}));
    }
    QQuickItem* wait_for(const QString& name) {
        wait_until([&] { return ui_.shown(name); });
        return ui_.find(name);
    }
    QImage frame() {
        ui_.window()->setColor(theme_.bg());
        return ui_.window()->grabWindow();
    }

    // The popups that exist in the view, shown or not.
    int tooltips() const {
        int n = 0;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            for (auto* o : item->children())
                if (o->inherits("QQuickToolTip")) ++n;
            for (auto* child : item->childItems()) walk(child);
        };
        walk(ui_.window()->contentItem());
        return n;
    }

    kivo::ui::Theme theme_{nullptr};
    TimelineModel model_;
    kivo::test::ViewHarness ui_{{800, 600}};
};

TimelineEntry with_reactions(const TimelineEntry& e, std::vector<ReactionGroup> groups) {
    auto m = *std::get<TimelineEntry::Message>(e.kind).entry;
    m.reactions = std::move(groups);
    return TimelineEntry{e.id, TimelineEntry::Message(std::move(m))};
}

json state_event(const std::string& sender, const std::string& type, json content) {
    return {{"type", type},
            {"state_key", ""},
            {"sender", sender},
            {"origin_server_ts", kNoon},
            {"content", std::move(content)}};
}

std::vector<ReactionGroup> keys(int n, int first_count = 1) {
    std::vector<ReactionGroup> out;
    for (int i = 0; i < n; ++i)
        out.push_back({kivo::content::SharedString("k" + std::to_string(i)),
                       static_cast<std::uint64_t>(i == 0 ? first_count : 1),
                       {kivo::content::SharedString("@u" + std::to_string(i) + ":example.org")},
                       false});
    return out;
}

// The label's text in the order a reader sees it, left to right.
QString visual(QQuickItem* label) {
    return kivo::test::visual_order(label->property("text").toString(), label->property("font").value<QFont>());
}

}  // namespace

// 😀 and the joined ❤️‍🔥 come from the colour emoji font: coloured pixels, one glyph each (a face
// that lacks the sequence draws ❤ and 🔥 apart), in both themes.
TEST_F(TimelineRender, ColourEmojiAreColouredAndJoinedInTheTimeline) {
    ASSERT_FALSE(kivo::platform::colour_emoji_fonts().isEmpty()) << "Noto Color Emoji is installed by install-deps";
    reset({text("e1", anna, kNoon, "😀"), text("e2", anna, kNoon + 1000, "❤️‍🔥")});
    for (const bool dark : {false, true}) {
        theme_.apply_theme(dark);
        auto* face = wait_for("body-e1");
        auto* fire = wait_for("body-e2");
        ASSERT_TRUE(face && fire);
        const QImage shot = frame();
        for (auto* body : {face, fire}) {
            const Ink ink = ink_of(shot, body, theme_.bg());
            SCOPED_TRACE(body->objectName().toStdString() + (dark ? " dark" : " light"));
            EXPECT_GT(ink.coloured, 40) << "a monochrome outline has no coloured pixels";
            EXPECT_EQ(ink.runs, 1) << "one glyph, not its parts side by side";
            EXPECT_LT(ink.width, 30) << "one glyph at the body's size";
        }
    }
    ui_.shoot("timeline-colour-emoji");
}

// A message with thousands of reaction keys shows the first chips and one "+N" for the rest; the
// chips change in place, and no chip holds a tooltip until it is hovered.
TEST_F(TimelineRender, AFloodOfReactionKeysIsCappedWithOneMoreChip) {
    auto row = text("r1", boris, kNoon, "много реакций");
    reset({with_reactions(row, keys(3000))});
    ASSERT_NE(wait_for("reaction-r1-more"), nullptr);
    EXPECT_EQ(ui_.text("reaction-r1-more-key"), QStringLiteral("+2981"));
    EXPECT_EQ(ui_.find_all("reaction-r1-").size(), 19u * 3 + 2) << "19 chips with key and count, and the one more";
    EXPECT_TRUE(ui_.shown("reaction-r1-18"));
    EXPECT_FALSE(ui_.shown("reaction-r1-19"));
    EXPECT_EQ(tooltips(), 0) << "tooltips are built when they show";
    // The bubble stays a bubble: 20 chips wrap into a few lines.
    EXPECT_LT(ui_.find("reaction-r1-more")->mapToScene({0, 0}).y() - ui_.find("reaction-r1-0")->mapToScene({0, 0}).y(),
              4 * 32);

    QQuickItem* third = ui_.find("reaction-r1-2");
    auto more = keys(3001, 5);
    reset({with_reactions(row, more)});  // one more key, the first counted up
    ASSERT_TRUE(wait_until([&] { return ui_.text("reaction-r1-more-key") == QStringLiteral("+2982"); }));
    EXPECT_EQ(ui_.text("reaction-r1-0-count"), QStringLiteral("5"));
    EXPECT_EQ(ui_.find("reaction-r1-2"), third) << "a chip that did not change is the same item";

    ui_.hover("reaction-r1-1");
    ASSERT_TRUE(ui_.wait_shown("tooltip-person-@u1:example.org"));
    EXPECT_EQ(tooltips(), 1);
    // The popup has a size of its own, so its background is drawn around the people.
    QQuickItem* popup = ui_.find("tooltip-person-@u1:example.org");
    while (popup && !popup->inherits("QQuickPopupItem")) popup = popup->parentItem();
    ASSERT_NE(popup, nullptr);
    EXPECT_GT(popup->width(), 100);
    EXPECT_GT(popup->height(), 50);
    ui_.shoot("timeline-reaction-flood");
}

// Up to twenty keys every one is a chip; past that the twentieth place says how many more there are.
TEST_F(TimelineRender, ReactionChipsAreCappedAtTwentyPlaces) {
    const struct {
        int keys;
        std::size_t chips;
        QString more;  // empty: no "+N" chip
    } cases[] = {
        {20, 20, {}},
        {21, 19, QStringLiteral("+2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        const std::string id = "cap" + std::to_string(c.keys);
        const QString name = "reaction-" + QString::fromStdString(id) + "-";
        reset({with_reactions(text(id, boris, kNoon, "реакции"), keys(c.keys))});
        ASSERT_TRUE(wait_until([&] { return ui_.shown(name + "0"); }));
        std::size_t chips = 0;
        while (ui_.shown(name + QString::number(chips))) ++chips;
        EXPECT_EQ(chips, c.chips);
        EXPECT_EQ(ui_.shown(name + "more"), !c.more.isEmpty());
        if (!c.more.isEmpty()) {
            EXPECT_EQ(ui_.text(name + "more-key"), c.more);
        }
        EXPECT_EQ(ui_.text(name + QString::number(c.chips - 1) + "-key"),
                  QString::fromStdString("k" + std::to_string(c.chips - 1)));
    }
}

// A preformatted line longer than the bubble wraps inside it instead of running past its edge.
TEST_F(TimelineRender, ACodeBlockStaysWithinTheBubble) {
    const std::string line(400, 'x');
    const std::string words = "let value = compute(" + std::string(60, 'a') + ", other_argument, yet_another);";
    reset({from_event("c1", text_event(boris, kNoon, line, "<pre><code>" + line + "\n" + words + "</code></pre>"),
                      "Борис")});
    auto* body = wait_for("body-c1");
    ASSERT_NE(body, nullptr);
    kivo::test::polish_chain(body);
    auto* bubble = ui_.find("row-c1");
    ASSERT_NE(bubble, nullptr);
    const qreal bubble_right = bubble->mapToScene({bubble->width(), 0}).x();
    EXPECT_LE(bubble_right, ui_.window()->width() + 0.5) << "the bubble stays in the window";
    EXPECT_LE(body->mapToScene({body->width(), 0}).x(), bubble_right + 0.5) << "the body stays in the bubble";
    EXPECT_LE(body->property("contentWidth").toReal(), body->width() + 0.5) << "the text is laid out within the body";
    EXPECT_GT(body->property("lineCount").toInt(), 4) << "the long line wrapped";
    ui_.shoot("timeline-code-block");
}

// Names from outside: 500 combining marks are capped and clipped, a right-to-left override in a
// room name leaves the state line's closing quote where it belongs, a file name cannot pass for
// another extension, and two members of one name are told apart by their ids.
TEST_F(TimelineRender, OutsideNamesNeitherDefaceNorSpoof) {
    QString zalgo = QStringLiteral("A");
    for (int i = 0; i < 500; ++i) zalgo += QChar(0x0301);

    auto ambiguous = [](const std::string& id, const std::string& sender, const std::string& body) {
        mx::EventItem item;
        item.event_id = "$" + id;
        item.id = *mx::EventId::parse(*item.event_id);
        item.sender = sender;
        item.timestamp = static_cast<std::int64_t>(kNoon);
        item.sender_profile = {mx::ProfileDetails::Kind::Ready, std::string("Alice"), true, {}};
        json event = text_event(sender, kNoon, body);
        item.content = mx::parse_content(event);
        item.original_json = std::move(event);
        return kivo::content::map_timeline_item(mx::TimelineItem{id, std::move(item)}, kMe);
    };
    reset({
        from_event("z1", text_event(anna, kNoon, "привет"), zalgo.toStdString()),
        from_event("p1", text_event(boris, kNoon + 1000, "просто"), "Борис"),
        from_event("s1", state_event(boris, "m.room.name", {{"name", "\u202Eevil"}}), "Борис"),
        from_event(
            "f1",
            json{{"type", "m.room.message"},
                 {"sender", boris},
                 {"origin_server_ts", kNoon + 2000},
                 {"content", {{"msgtype", "m.file"}, {"body", "a\u202Eexe.txt"}, {"url", "mxc://example.org/f"}}}},
            "Борис"),
        ambiguous("m1", "@alice:example.org", "я Алиса"),
        ambiguous("m2", "@mallory:example.org", "и я Алиса"),
    });
    auto* zname = wait_for("sender-name-z1");
    auto* plain = wait_for("sender-name-p1");
    ASSERT_TRUE(zname && plain);
    const QString shown = zname->property("text").toString();
    EXPECT_EQ(shown.count(QChar(0x0301)), 4) << "the run of marks is capped for display";
    EXPECT_TRUE(zname->clip());
    EXPECT_LE(zname->height(), plain->height() + 1) << "the name keeps one line's height";
    EXPECT_NEAR(ui_.find("row-z1")->height(), ui_.find("row-p1")->height(), 1.5);

    auto* state = wait_for("state-text-s1");
    ASSERT_NE(state, nullptr);
    const QString read = visual(state);
    EXPECT_TRUE(read.endsWith(QStringLiteral("«evil»"))) << read.toStdString();

    auto* file = wait_for("file-name-f1");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(visual(file), QStringLiteral("aexe.txt"));

    ASSERT_NE(wait_for("sender-name-m2"), nullptr);
    EXPECT_EQ(ui_.text("sender-name-m1"), QStringLiteral("Alice (@alice:example.org)"));
    EXPECT_EQ(ui_.text("sender-name-m2"), QStringLiteral("Alice (@mallory:example.org)"));
    ui_.shoot("timeline-outside-names");
}

// A name from outside inside one of our sentences is isolated: a right-to-left name is read right to
// left within itself, its own "!" stays at its end, and our closing quote stays last; an override
// in the name is gone. Without the isolate the "!" would slip out past the name.
TEST_F(TimelineRender, NamesInStateLinesAreIsolatedAndKeepOurQuotes) {
    const struct {
        const char* id;
        json event;
        QString text;  // as the label holds it
        QString read;  // left to right, format characters left out
    } cases[] = {
        {"rtl", state_event(boris, "m.room.name", {{"name", "שלום!"}}),
         QStringLiteral("переименовал(а) комнату в «\u2068שלום!\u2069»"),
         QStringLiteral("переименовал(а) комнату в «!םולש»")},
        {"override", state_event(boris, "m.room.name", {{"name", "\u202Eevil"}}),
         QStringLiteral("переименовал(а) комнату в «\u2068evil\u2069»"),
         QStringLiteral("переименовал(а) комнату в «evil»")},
        {"topic", state_event(boris, "m.room.topic", {{"topic", "שלום, עולם!"}}),
         QStringLiteral("сменил(а) тему: \u2068שלום, עולם!\u2069"), QStringLiteral("сменил(а) тему: !םלוע ,םולש")},
    };
    std::vector<TimelineEntry> rows;
    for (const auto& c : cases) rows.push_back(from_event(c.id, c.event, "Борис"));
    reset(std::move(rows));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto* label = wait_for(QStringLiteral("state-text-") + c.id);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->property("text").toString(), c.text);
        EXPECT_EQ(visual(label), c.read);
    }
    ui_.shoot("timeline-isolated-names");
}
