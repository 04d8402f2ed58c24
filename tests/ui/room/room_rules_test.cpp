/*
 * Checks the room screen's text rules as plain functions, with no server, window or timeline
 * behind them: mapping offsets between UTF-8 and UTF-16, wrapping a selection in markdown, and
 * wording the pinned bar, typing line, subtitle and unread badge. Most tests walk a table of
 * inputs and expected results, with a trace that tells which row failed. The subtitle and badge
 * test instead changes one room step by step, so its checks depend on their order.
 */
#include <gtest/gtest.h>

#include <QString>

#include "support/visual_text.h"
#include "ui/room/markdown_format.h"
#include "ui/room/room_rules.h"
#include "ui/room/utf16.h"

using namespace kivo::ui::room;

namespace {

// Each case: a text, a UTF-16 position in it, the UTF-8 offset it maps to and the position that
// offset maps back to (a whole character).
struct Utf16Case {
    const char* name;
    QString text;
    // May lie past the end of the text or between the two halves of a surrogate pair.
    qsizetype utf16;
    std::size_t utf8;
    // Differs from utf16 when that was no character boundary: in "a👍b" position 2 comes back as 1,
    // and 99 in a six-letter word comes back as 6.
    qsizetype back;
};

}  // namespace

TEST(Utf16Offsets, MatchQtsOwnEncodingBothWays) {
    const QString thumbs = QString::fromUtf8("a👍b");                   // a surrogate pair, 4 bytes
    const QString precomposed = QString::fromUtf8("caf\u00e9!");       // é as one code point, 2 bytes
    const QString combining = QString::fromUtf8("cafe\u0301!");        // e + combining acute, 1 + 2 bytes
    // Nine units up to "y": 1 for "x", 2 for each person, 1 for each joiner. In UTF-8 a person
    // takes 4 bytes and a joiner 3, so position 5, inside the second person, maps to byte 1 + 4 +
    // 3 = 8.
    const QString family = QString::fromUtf8("x👨‍👩‍👧y");  // 3 pairs joined by two ZWJs
    const QString cyrillic = QString::fromUtf8("Привет");
    const QString lone = QString(QChar(0xD83D)) + QStringLiteral("z");  // a stray high surrogate
    const std::vector<Utf16Case> cases = {
        {"ascii start", QStringLiteral("abc"), 0, 0, 0},
        {"ascii end", QStringLiteral("abc"), 3, 3, 3},
        {"before 👍", thumbs, 1, 1, 1},
        {"after 👍", thumbs, 3, 5, 3},
        {"inside 👍 counts as its start", thumbs, 2, 1, 1},
        {"after precomposed é", precomposed, 4, 5, 4},
        {"between e and its accent", combining, 4, 4, 4},
        {"after the combining accent", combining, 5, 6, 5},
        {"after the ZWJ family", family, 9, 1 + 4 + 3 + 4 + 3 + 4, 9},
        {"inside the family's second person", family, 5, 1 + 4 + 3, 4},
        {"Cyrillic middle", cyrillic, 3, 6, 3},
        {"past the end is the end", cyrillic, 99, 12, 6},
        {"after a lone surrogate (Qt writes \"?\")", lone, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_offset(c.text, c.utf16), c.utf8);
        const std::string utf8 = c.text.toStdString();
        // Fatal on purpose: the last check below reads c.utf8 bytes straight from this buffer.
        ASSERT_LE(c.utf8, utf8.size());
        // Back again: the same place, on a whole character.
        EXPECT_EQ(utf16_position(utf8, c.utf8), c.back);
        // Qt decodes that prefix to the same number of units.
        EXPECT_EQ(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(c.utf8)).size(), c.back);
    }
}

// The expected counts come from Qt's decoder, not from fixed numbers. In the inputs "b" is a
// separate literal, because a hex escape would otherwise take it in as another digit.
TEST(Utf16Offsets, InvalidBytesCountAsQtDecodesThem) {
    // A stray continuation byte, a truncated sequence and an overlong form inside valid text.
    for (const std::string& bytes :
         {std::string("a\x80") + "b", std::string("a\xE2\x82") + "b", std::string("a\xC0\xAF") + "b"}) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        const QString decoded = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
        EXPECT_EQ(utf16_position(bytes, bytes.size()), decoded.size());
        // The last byte is an ASCII "b", exactly one unit, so leaving it out must lower the count
        // by one.
        EXPECT_EQ(utf16_position(bytes, bytes.size() - 1), decoded.size() - 1);  // before "b"
        EXPECT_EQ(utf16_position(bytes, 1), 1);
    }
}

TEST(MarkdownFormat, WrapsTheSelectionOrPrefixesTheLine) {
    struct Case {
        const char* name;
        std::string text;
        // Byte offsets into text, in either order and possibly past its end.
        std::size_t start, end;
        // An index into kFormatButtons, so reordering that table breaks these cases.
        std::size_t button;
        std::string out;
        // A byte offset into out. With a selection it lands after the closing mark: 4 + 2 + 3 + 2
        // = 11 for "one **two**". Without one it stays between the marks, and for a line prefix it
        // moves by the prefix's length, 9 to 11 for the quote.
        std::size_t cursor;
    };
    const std::vector<Case> cases = {
        {"bold at the cursor", "ab", 1, 1, 0, "a****b", 3},
        {"bold around a word", "one two", 4, 7, 0, "one **two**", 11},
        {"reversed selection", "one two", 7, 4, 0, "one **two**", 11},
        {"link around a word", "see here", 4, 8, 4, "see [here](https://)", 20},
        {"quote on the second line", "first\nsecond", 9, 9, 5, "first\n> second", 11},
        {"list on the first line", "item", 2, 2, 6, "- item", 4},
        {"code past the end is clamped", "x", 9, 9, 3, "x``", 2},
        {"bold around Cyrillic keeps bytes whole", "да нет", 5, 11, 0, "да **нет**", 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& b = kFormatButtons.at(c.button);
        const auto out = apply_markdown_format(c.text, c.start, c.end, b.prefix, b.suffix, b.kind);
        EXPECT_EQ(out.text, c.out);
        EXPECT_EQ(out.cursor, c.cursor);
    }
}

// A single pin gets no number, and the bar stops at four segments, so with six pins some share a
// segment: index 2 lights segment 1 and index 5 the last, 3.
TEST(RoomRules, PinnedBarNumbersAndSegments) {
    struct Case {
        std::size_t count, index;
        std::string title;
        std::size_t segments, active;
    };
    const std::vector<Case> cases = {
        {0, 0, "", 0, 0},
        {1, 0, "Закреплённое сообщение", 1, 0},
        {2, 1, "Закреплённое сообщение #2", 2, 1},
        {2, 7, "Закреплённое сообщение #2", 2, 1},  // clamped
        {6, 5, "Закреплённое сообщение #6", 4, 3},
        {6, 2, "Закреплённое сообщение #3", 4, 1},
        {6, 0, "Закреплённое сообщение #1", 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.index));
        const auto bar = pinned_bar(c.count, c.index);
        EXPECT_EQ(bar.title, c.title);
        EXPECT_EQ(bar.segments, c.segments);
        EXPECT_EQ(bar.active_segment, c.active);
    }
}

TEST(RoomRules, TypingLineUsesFirstNamesAndCounts) {
    const std::map<std::string, MemberProfile> profiles = {{"@bob:x", {"Bob Stone", {}}}, {"@eve:x", {"Ева", {}}}};
    EXPECT_EQ(typing_line({}, profiles), "");
    EXPECT_EQ(typing_line({"@bob:x"}, profiles), "\u2068Bob\u2069 печатает…");
    EXPECT_EQ(typing_line({"@bob:x", "@zed:x"}, profiles), "\u2068Bob\u2069 и \u2068@zed:x\u2069 печатают…");
    EXPECT_EQ(typing_line({"@eve:x", "@bob:x", "@a:x", "@b:x"}, profiles), "\u2068Ева\u2069 и ещё 3 печатают…");
}

// A right-to-left name first would make the whole line right-to-left ("печатает…" on the left);
// isolated, each name reads right to left in its own place and the line stays ours.
TEST(RoomRules, RightToLeftNamesCannotTurnTheTypingLineAround) {
    const std::map<std::string, MemberProfile> profiles = {{"@h:x", {"שלום עליכם", {}}}, {"@a:x", {"عربي", {}}}};
    const struct {
        std::vector<std::string> who;
        // The line as the eye meets it from left to right, so the letters of each name stand in
        // reverse of their stored order.
        QString read;
    } cases[] = {
        {{"@h:x"}, QStringLiteral("םולש печатает…")},
        {{"@h:x", "@a:x"}, QStringLiteral("םולש и يبرع печатают…")},
    };
    for (const auto& c : cases) {
        const QString line = QString::fromStdString(typing_line(c.who, profiles));
        SCOPED_TRACE(line.toStdString());
        EXPECT_FALSE(line.isRightToLeft());
        // The base direction alone would not show a name landing in the wrong place, so the
        // displayed order is compared too.
        EXPECT_EQ(kivo::test::visual_order(line), c.read);
    }
}

TEST(RoomRules, SubtitleAndJumpBadge) {
    kivo::content::RoomEntry room;
    room.member_count = 3;
    // Blank lines and leading spaces are skipped: the subtitle is the first line of the topic with
    // text in it.
    room.topic = kivo::content::SharedString("   \n  слово");
    EXPECT_EQ(room_subtitle(room), "слово");
    room.topic = kivo::content::SharedString("первая\r\nвторая");
    EXPECT_EQ(room_subtitle(room), "первая");
    // A blank topic counts as none and gives way to the member count. It stays set for the direct
    // chat checks below.
    room.topic = kivo::content::SharedString("    ");
    EXPECT_EQ(room_subtitle(room), "3 участника");
    // A direct chat never falls back to the member count: without a partner id the subtitle is
    // empty, though member_count is still 3.
    room.is_direct = true;
    EXPECT_EQ(room_subtitle(room), "");
    room.dm_user_id = kivo::content::SharedString("@bob:x");
    EXPECT_EQ(room_subtitle(room), "@bob:x");

    // The badge shows the larger of the two counts, 7 for 3 and 7, and turns to "999+" from 1000
    // on.
    const auto badge = [&](std::uint64_t a, std::uint64_t b) {
        room.unread_messages = a;
        room.unread_notifications = b;
        return jump_badge(room);
    };
    EXPECT_EQ(badge(0, 0), "");
    EXPECT_EQ(badge(3, 7), "7");
    EXPECT_EQ(badge(999, 5), "999");
    EXPECT_EQ(badge(1000, 0), "999+");
}
