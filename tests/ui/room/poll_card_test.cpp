// The poll card in the real Timeline.qml offscreen: its status line, marks, counts and bars, the
// winners once ended, who voted, and the author's end with its question.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>

#include "support/view_harness.h"
#include "timeline_fixtures.h"
#include "ui/components/theme.h"
#include "ui/room/timeline_model.h"
#include "ui/room/timeline_rules.h"

Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomPlugin)

using kivo::content::MessageContent;
using kivo::content::PollContent;
using namespace timeline_fixtures;

namespace {

PollContent poll(std::uint64_t max, bool disclosed, bool ended, std::map<std::string, std::vector<std::string>> votes) {
    PollContent p;
    p.question = "Куда поедем летом?";
    p.answers = {{"a1", "На море"}, {"a2", "В горы"}, {"a3", "Останемся дома"}};
    p.votes = std::move(votes);
    p.max_selections = max;
    p.disclosed = disclosed;
    p.ended = ended;
    return p;
}

// A poll message from `sender`, with an event id unless `echo`.
TimelineEntry poll_row(const std::string& id, const std::string& sender, std::uint64_t ts, PollContent content,
                       bool echo = false) {
    const auto base = text(id, sender, ts);
    auto m = *std::get<TimelineEntry::Message>(base.kind).entry;
    m.content.kind = MessageContent::Poll{std::move(content)};
    if (echo) m.event_id.reset();
    return TimelineEntry{base.id, TimelineEntry::Message(std::move(m))};
}

class PollCard : public ::testing::Test {
protected:
    void SetUp() override {
        model_.set_own_user_id(kMe);
        ASSERT_TRUE(
            screen_.load(QUrl("qrc:/Kivo/Ui/Room/Timeline.qml"), {{"timelineModel", QVariant::fromValue(&model_)}}))
            << screen_.error().toStdString();
        ASSERT_TRUE(screen_.show());
    }
    void show(std::vector<TimelineEntry> rows) {
        ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Reset{std::move(rows)}}}));
        ASSERT_TRUE(screen_.wait_shown("poll-card-" + QString::fromStdString(shown_id())));
        kivo::test::polish_chain(screen_.find("poll-card-" + QString::fromStdString(shown_id())));
    }
    std::string shown_id() const {
        const auto& rows = model_.rows();
        return rows.empty() ? std::string() : rows.back().id.str();
    }
    QQuickItem* at(const QString& name) const { return screen_.find(name); }
    bool visible(const QString& name) const {
        auto* it = at(name);
        return it != nullptr && it->isVisible();
    }
    QVariant prop(const QString& name, const char* property) const {
        auto* it = at(name);
        return it != nullptr ? it->property(property) : QVariant();
    }
    QColor border_colour(const QString& name) const {
        auto* border = prop(name, "border").value<QObject*>();
        return border != nullptr ? border->property("color").value<QColor>() : QColor();
    }

    kivo::ui::Theme theme_{nullptr};
    TimelineModel model_;
    kivo::test::ViewHarness screen_{{760, 560}};
};

}  // namespace

// The hint under the question, by the limit, the results and the end.
TEST(PollStatus, TextsByLimitResultsAndEnd) {
    const struct {
        std::uint64_t max;
        bool disclosed;
        bool ended;
        const char* text;
    } cases[] = {
        {1, true, false, "Один вариант"},
        {0, true, false, "Один вариант"},
        {1, false, false, "Один вариант · итоги после завершения"},
        {3, true, false, "Можно выбрать до 3 вариантов"},
        {21, true, false, "Можно выбрать до 21 варианта"},
        {11, true, false, "Можно выбрать до 11 вариантов"},
        {12, false, false, "Можно выбрать до 12 вариантов · итоги после завершения"},
        {101, true, false, "Можно выбрать до 101 варианта"},
        {3, false, true, "Голосование завершено"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kivo::ui::room::poll_status_text(poll(c.max, c.disclosed, c.ended, {})), c.text)
            << c.max << " " << c.disclosed << " " << c.ended;
    }
}

// A running single-choice poll whose results wait for the end: round marks, the own choice
// checked, no counts or bars; the author may end it.
TEST_F(PollCard, HiddenResultsWhileItRuns) {
    show({poll_row("p1", kMe, kNoon, poll(1, false, false, {{"a2", {kMe, anna}}}))});
    EXPECT_EQ(screen_.text("poll-question-p1"), QStringLiteral("Куда поедем летом?"));
    EXPECT_EQ(screen_.text("poll-status-p1"), QStringLiteral("Один вариант · итоги после завершения"));
    EXPECT_EQ(screen_.text("poll-total-p1"), QStringLiteral("Проголосовали: 2"));
    EXPECT_DOUBLE_EQ(prop("poll-p1-0-mark", "radius").toDouble(), 8);  // round on a 16 px mark
    EXPECT_EQ(prop("poll-p1-1-mark", "color").value<QColor>(), theme_.accent());
    EXPECT_EQ(prop("poll-p1-0-mark", "color").value<QColor>().alpha(), 0);
    for (const char* hidden : {"poll-p1-0-count", "poll-p1-1-count", "poll-p1-1-track"})
        EXPECT_FALSE(visible(hidden)) << hidden;
    EXPECT_TRUE(visible("poll-end-p1"));
    EXPECT_TRUE(screen_.find_by_text(QStringLiteral("Завершить"), at("poll-end-p1")) != nullptr);
    screen_.shoot("poll-hidden-results");
}

// A disclosed multi-choice poll: square marks, counts and bars over the voters, no winner yet; one
// voter with two answers fills both bars. Someone else's poll has no end link.
TEST_F(PollCard, DisclosedMultiChoiceCountsAndBars) {
    show({poll_row("p2", anna, kNoon, poll(3, true, false, {{"a1", {kMe}}, {"a2", {kMe}}}))});
    EXPECT_EQ(screen_.text("poll-status-p2"), QStringLiteral("Можно выбрать до 3 вариантов"));
    EXPECT_DOUBLE_EQ(prop("poll-p2-0-mark", "radius").toDouble(), 4);
    EXPECT_EQ(screen_.text("poll-p2-0-count"), QStringLiteral("1"));
    EXPECT_EQ(screen_.text("poll-p2-2-count"), QStringLiteral("0"));
    EXPECT_EQ(screen_.text("poll-total-p2"), QStringLiteral("Проголосовали: 1"));
    const double track = at("poll-p2-0-track")->width();
    EXPECT_GT(track, 100);
    EXPECT_DOUBLE_EQ(at("poll-p2-0-bar")->width(), track);
    EXPECT_DOUBLE_EQ(at("poll-p2-1-bar")->width(), track);
    EXPECT_DOUBLE_EQ(at("poll-p2-2-bar")->width(), 0);
    EXPECT_EQ(prop("poll-p2-0-bar", "color").value<QColor>(), theme_.accent());        // the own choice
    EXPECT_EQ(prop("poll-p2-0-text", "font").value<QFont>().weight(), QFont::Normal);  // no winner while it runs
    EXPECT_FALSE(visible("poll-end-p2"));
    // The answer rows sit 14 in from the card's edge, their hover box 6 wider on each side.
    const QRectF row = at("poll-p2-0")->mapRectToItem(at("poll-card-p2"), at("poll-p2-0")->boundingRect());
    EXPECT_DOUBLE_EQ(row.x(), 8);
    EXPECT_DOUBLE_EQ(at("poll-card-p2")->width(), 420);
    screen_.shoot("poll-multi-choice");
}

// Ended: the winners (a tie gives two) in bold with the accent bar, the others muted; the rows
// no longer vote. Nobody voted: no winner at all.
TEST_F(PollCard, EndedShowsTheWinnersAndStopsVoting) {
    show({poll_row("p0", boris, kNoon, poll(1, false, true, {})),
          poll_row("p3", kMe, kNoon + 1000, poll(1, false, true, {{"a1", {anna}}, {"a2", {boris}}, {"a3", {}}}))});
    EXPECT_EQ(screen_.text("poll-status-p3"), QStringLiteral("Голосование завершено"));
    for (const char* winner : {"poll-p3-0", "poll-p3-1"}) {
        EXPECT_EQ(prop(QString(winner) + "-text", "font").value<QFont>().weight(), QFont::DemiBold) << winner;
        EXPECT_EQ(prop(QString(winner) + "-bar", "color").value<QColor>(), theme_.accent()) << winner;
    }
    EXPECT_EQ(prop("poll-p3-2-text", "font").value<QFont>().weight(), QFont::Normal);
    EXPECT_EQ(border_colour("poll-p3-2-mark"), theme_.border());
    EXPECT_FALSE(prop("poll-p3-0", "enabled").toBool());
    EXPECT_FALSE(visible("poll-end-p3"));
    EXPECT_EQ(prop("poll-p0-0-text", "font").value<QFont>().weight(), QFont::Normal);
    EXPECT_EQ(screen_.text("poll-total-p0"), QStringLiteral("Пока никто не голосовал"));

    QSignalSpy votes(screen_.root(), SIGNAL(pollVoted(QString, QString)));
    screen_.click("poll-p3-2");
    EXPECT_EQ(votes.count(), 0);
    screen_.shoot("poll-ended");
}

// The author's end: "Завершить" asks the view; while the view holds the question the card shows it
// with its two buttons, which go back to the view. A poll that cannot be ended never shows it.
TEST_F(PollCard, TheEndAsksFirst) {
    show({poll_row("p5", anna, kNoon, poll(1, true, false, {})),
          poll_row("p6", kMe, kNoon + 500, poll(1, true, false, {}), true),
          poll_row("p4", kMe, kNoon + 1000, poll(2, true, false, {{"a1", {anna}}}))});
    QSignalSpy asked(screen_.root(), SIGNAL(pollEndRequested(QString)));
    QSignalSpy cancelled(screen_.root(), SIGNAL(pollEndCancelled()));
    QSignalSpy confirmed(screen_.root(), SIGNAL(pollEndConfirmed(QString)));
    EXPECT_FALSE(visible("poll-end-p6"));  // a local echo: no event id yet
    ASSERT_TRUE(screen_.click("poll-end-p4"));
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(asked.at(0).at(0).toString(), QStringLiteral("p4"));
    EXPECT_FALSE(visible("poll-end-confirm-p4"));  // the view decides

    model_.set_poll_end_confirm("p4");
    ASSERT_TRUE(screen_.wait_shown("poll-end-confirm-p4"));
    EXPECT_FALSE(visible("poll-end-p4"));
    EXPECT_NE(screen_.find_by_text(
                  QStringLiteral("Завершить голосование? Голосовать больше будет нельзя, итоги увидят все участники."),
                  at("poll-end-confirm-p4")),
              nullptr);
    EXPECT_EQ(prop("poll-end-confirm-p4", "color").value<QColor>(), theme_.warning_bg());
    EXPECT_DOUBLE_EQ(at("poll-end-ok-p4")->height(), 28);
    screen_.shoot("poll-end-confirm");
    ASSERT_TRUE(screen_.click("poll-end-cancel-p4"));
    EXPECT_EQ(cancelled.count(), 1);
    ASSERT_TRUE(screen_.click("poll-end-ok-p4"));
    ASSERT_EQ(confirmed.count(), 1);
    EXPECT_EQ(confirmed.at(0).at(0).toString(), QStringLiteral("p4"));

    // Held for polls that cannot end: someone else's, and the echo.
    for (const char* other : {"p5", "p6"}) {
        model_.set_poll_end_confirm(other);
        QCoreApplication::processEvents();
        EXPECT_FALSE(visible(QStringLiteral("poll-end-confirm-") + other)) << other;
    }
    EXPECT_FALSE(visible("poll-end-confirm-p4"));  // one question at a time
}

// Resting on an answer that has voters shows who, with the Russian plural of votes.
TEST_F(PollCard, VotersTooltipOnAnAnswer) {
    show({poll_row("p7", anna, kNoon, poll(1, true, false, {{"a1", {anna, boris, kMe}}}))});
    screen_.hover("poll-p7-0");
    ASSERT_TRUE(screen_.wait_shown("poll-tooltip-count"));
    EXPECT_EQ(screen_.text("poll-tooltip-count"), QStringLiteral("3 голоса"));
    EXPECT_TRUE(screen_.shown("tooltip-person-" + QString::fromStdString(boris)));
    EXPECT_TRUE(screen_.shown("tooltip-person-" + QString::fromStdString(kMe)));
    screen_.hover("poll-p7-2");  // nobody chose it: no tooltip
    ASSERT_TRUE(screen_.wait_gone("poll-tooltip-count"));
}

// The own poll sent from here shows no end while it is an echo; once the server's copy gives it an
// event id (the same content), the end appears.
TEST_F(PollCard, TheEndAppearsWhenTheEchoIsSent) {
    const auto content = poll(1, true, false, {});
    show({poll_row("p9", kMe, kNoon, content, true)});
    EXPECT_FALSE(visible("poll-end-p9"));
    ASSERT_TRUE(model_.apply_batch({{ListSplice<TimelineEntry>::Splice{{poll_row("p9", kMe, kNoon, content)}, 0, 1}}}));
    ASSERT_TRUE(screen_.wait_shown("poll-end-p9"));
}
