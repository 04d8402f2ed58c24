/*
 * Checks the decisions behind the timeline's rows (grouping, picture sizes, texts, link handling,
 * poll votes, read receipts) by calling plain functions and comparing what they return, with no
 * view loaded. Most tests are a table of cases and a loop: each case holds the inputs and the
 * expected result, and the loop prints a label or the input itself when a case fails. Rows and
 * events are built by the shared fixtures, so the functions get the same entry types as the
 * timeline model. The tests share no mutable state and can run in any order.
 */
#include "ui/room/timeline_rules.h"

#include <gtest/gtest.h>

#include "timeline_fixtures.h"

using kivo::ui::room::DisplaySize;
using namespace timeline_fixtures;

namespace {

// A message starts a group unless the nearest visible row above it is a message by the same
// sender, at most five minutes older. Hidden rows are looked through, while state lines and day
// separators break the run.
TEST(TimelineRules, SenderRuns) {
    struct Case {
        const char* what;
        std::vector<kivo::content::TimelineEntry> rows;
        bool starts;  // of the last row
    };
    // Timestamps are in milliseconds, so the limit is 300'000: from 1000 to 301'000 the gap is
    // exactly that and the run goes on, and 301'001 breaks it. A message stamped earlier than the
    // one above gives a negative gap, which also continues the run. A row that is not a message
    // itself reports true.
    const Case cases[] = {
        {"first row", {text("a", anna, 0)}, true},
        {"exactly five minutes", {text("a", anna, 1000), text("b", anna, 301'000)}, false},
        {"one ms more", {text("a", anna, 1000), text("b", anna, 301'001)}, true},
        {"earlier timestamp continues", {text("a", anna, 5000), text("b", anna, 1000)}, false},
        {"other sender", {text("a", anna, 1000), text("b", boris, 1001)}, true},
        {"hidden rows are skipped", {text("a", anna, 1000), hidden("h1"), hidden("h2"), text("b", anna, 2000)}, false},
        {"only hidden above", {hidden("h"), text("b", anna, 2000)}, true},
        {"state line ends a run",
         {text("a", anna, 1000), state_line("s", "Анна", "вошла"), text("b", anna, 2000)},
         true},
        {"day separator ends a run", {text("a", anna, 1000), day("d", 0), text("b", anna, 2000)}, true},
        {"not a message", {text("a", anna, 1000), hidden("h")}, true},
    };
    for (const auto& c : cases) {
        // The row asked about is the last one, so a case needs at least one row; with an empty
        // list the index would wrap around to a huge number.
        EXPECT_EQ(kivo::ui::room::starts_message_group(c.rows, c.rows.size() - 1), c.starts) << c.what;
    }
}

TEST(TimelineRules, MediaDisplaySize) {
    struct Case {
        std::optional<std::uint32_t> w, h;
        bool sticker;
        DisplaySize size;
    };
    // A picture is scaled to fit 380 by 300, then each side is raised to at least 120 by 80, which
    // may give up the aspect ratio. 4000x3000 is limited by width: 380/4000 of 3000 is 285.
    // 200x2000 is limited by height to 30x300, and the width then goes up to 120. A missing or
    // zero side gives the fixed 380x220. Stickers scale their longer side to 152, upwards too, so
    // 64x64 becomes 152x152 and 300x150 becomes 152x76.
    const Case cases[] = {
        {4000, 3000, false, {380, 285, 12}}, {100, 50, false, {120, 80, 12}},
        {200, 2000, false, {120, 300, 12}},  {640, std::nullopt, false, {380, 220, 12}},
        {640, 0, false, {380, 220, 12}},     {64, 64, true, {152, 152, 0}},
        {300, 150, true, {152, 76, 0}},      {std::nullopt, std::nullopt, true, {152, 152, 0}},
    };
    for (const auto& c : cases) {
        // A missing side prints as 0 here, so the failure text alone cannot tell the absent height
        // from the zero one.
        EXPECT_EQ(kivo::ui::room::media_display_size(c.w, c.h, c.sticker), c.size)
            << c.w.value_or(0) << "x" << c.h.value_or(0) << (c.sticker ? " sticker" : "");
    }
}

TEST(TimelineRules, FileSizeText) {
    // Units step by 1000, not 1024, so 1536 bytes read 1,5 and not 1,5 by way of 1024. The unit is
    // picked before rounding: 999'999 is still below a million, and 999,999 then rounds up to
    // 1000,0 КБ. Exact halves go to the even digit, so 1,25 gives 1,2 and 1,75 gives 1,8. ГБ is
    // the largest unit, and bigger sizes just grow in front of it.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 байт"},
        {999, "999 байт"},
        {1000, "1,0 КБ"},
        {1250, "1,2 КБ"},
        {1750, "1,8 КБ"},
        {1536, "1,5 КБ"},
        {999'999, "1000,0 КБ"},
        {1'048'576, "1,0 МБ"},
        {5'000'000'000, "5,0 ГБ"},
        {7'000'000'000'000, "7000,0 ГБ"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(kivo::ui::room::format_file_size(bytes), text) << bytes;
}

TEST(TimelineRules, SummaryText) {
    // Goes through the whole event mapping, so the summary is taken from content as the timeline
    // would hold it. std::get throws if the event did not map to a message, which fails the test.
    const auto summary = [](json content, const std::string& type = "m.room.message") {
        json e = {{"type", type}, {"sender", "@anna:example.org"}, {"origin_server_ts", 1}, {"content", content}};
        const auto entry = from_event("x", e);
        return kivo::ui::room::message_summary_text(
            std::get<kivo::content::TimelineEntry::Message>(entry.kind).entry->content);
    };
    // Runs of whitespace, line breaks included, become one space and the ends are trimmed, so the
    // summary fits on one line.
    EXPECT_EQ(summary({{"msgtype", "m.text"}, {"body", "  раз\n\nдва\t"}}), "раз два");
    // Only the body is trimmed: a blank emote keeps its prefix with the trailing space.
    EXPECT_EQ(summary({{"msgtype", "m.emote"}, {"body", " \n "}}), "* ");
    EXPECT_EQ(summary({{"msgtype", "m.file"}, {"body", "a.pdf"}}), "📎 a.pdf");
    // An image's file name is dropped for a fixed word, while a file keeps its name. A location
    // likewise ignores its body.
    EXPECT_EQ(summary({{"msgtype", "m.image"}, {"body", "cat.png"}}), "Фото");
    EXPECT_EQ(summary({{"msgtype", "m.location"}, {"body", "Москва"}, {"geo_uri", "geo:55.7,37.6"}}), "📍 Геопозиция");
}

TEST(TimelineRules, ReceiptLine) {
    using kivo::ui::room::receipt_line;
    // Every leading @ goes, not just the first, and so does the server part; a string with neither
    // comes back whole.
    EXPECT_EQ(kivo::ui::room::reader_fallback_name("@@anna:example.org"), "anna");
    EXPECT_EQ(kivo::ui::room::reader_fallback_name("plain"), "plain");
    // Each name sits between U+2068 and U+2069, which isolate its text direction, so a
    // right-to-left name cannot reorder the commas or the count.
    EXPECT_EQ(receipt_line({"a", "b"}, false), "Прочитали: \u2068a\u2069, \u2068b\u2069");
    // Three names are written out and the rest counted: 5 - 3 = 2.
    EXPECT_EQ(receipt_line({"a", "b", "c", "d", "e"}, false),
              "Прочитали: \u2068a\u2069, \u2068b\u2069, \u2068c\u2069 и ещё 2");
    // With the flag set the names are left out altogether.
    EXPECT_EQ(receipt_line({"a", "b"}, true), "Прочитано");
}

// Links that may open, and where: a sender's link is only ever a web or mail link or a permalink; a
// preview card's address, though it came from the program's own fetch, is checked again.
TEST(TimelineRules, LinkTargets) {
    using kivo::ui::room::link_opening;
    using T = kivo::ui::room::LinkOpening;
    struct Case {
        const char* href;
        T message;
        T preview;
    };
    // The two columns differ in two places. A mail link opens from a message but not from a card,
    // and a matrix.to address is a permalink in a message but an ordinary web page on a card. The
    // scheme is matched without regard to case, and a web address needs a valid host.
    const Case cases[] = {
        {"https://example.org/page", T::System, T::System},
        {"HTTP://example.org", T::System, T::System},
        {"mailto:anna@example.org", T::System, T::Refused},
        {"https://matrix.to/#/!room:example.org/$event", T::Permalink, T::System},
        {"javascript:alert(1)", T::Refused, T::Refused},
        {"file:///etc/passwd", T::Refused, T::Refused},
        {"data:text/html,<b>x</b>", T::Refused, T::Refused},
        {"kivo-spoiler:", T::Refused, T::Refused},
        {"ftp://example.org/file", T::Refused, T::Refused},
        {"https:///no-host", T::Refused, T::Refused},
        {"/relative/path", T::Refused, T::Refused},
        {"", T::Refused, T::Refused},
        {"https://exa mple.org", T::Refused, T::Refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(link_opening(c.href, false), c.message) << c.href;
        EXPECT_EQ(link_opening(c.href, true), c.preview) << c.href;
    }
}

// The card is about the first link a preview may fetch: pills and links it may not fetch are passed
// over, and whatever comes after the first such link never counts.
TEST(TimelineRules, PreviewLinkIsTheFirstPreviewableLink) {
    using kivo::content::RenderedBody;
    using kivo::content::RunStyle;
    // Each link gets its own piece of text, in the order given. The list is taken by value, so
    // writing the target into the style changes only this copy, and flags such as permalink stay
    // as the case set them.
    const auto body = [](std::vector<std::pair<std::string, RunStyle>> links) {
        RenderedBody b;
        for (auto& [target, style] : links) {
            style.link = kivo::content::SharedString(target);
            kivo::content::append_styled_text(b, "x ", style);
        }
        return b;
    };
    RunStyle pill;
    pill.permalink = true;
    RunStyle plain;
    struct Case {
        const char* what;
        RenderedBody body;
        std::optional<std::string> link;
    };
    // The pill's address is an ordinary https one, so only its permalink flag makes it be passed
    // over. The matrix.to link carries no such flag and is turned down by its address.
    const Case cases[] = {
        {"no links", RenderedBody{"text", {}, {}}, std::nullopt},
        {"one web link", body({{"https://example.org/a", plain}}), "https://example.org/a"},
        {"first of two", body({{"https://example.org/a", plain}, {"https://example.com/b", plain}}),
         "https://example.org/a"},
        {"pill passed over", body({{"https://example.org/@anna", pill}, {"https://example.com/b", plain}}),
         "https://example.com/b"},
        {"plain http is never fetched", body({{"http://example.org/a", plain}, {"https://example.com/b", plain}}),
         "https://example.com/b"},
        {"mail and private hosts passed over",
         body({{"mailto:a@example.org", plain}, {"https://localhost/x", plain}, {"https://10.0.0.1/x", plain}}),
         std::nullopt},
        {"matrix.to is no page", body({{"https://matrix.to/#/!r:example.org", plain}}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kivo::ui::room::preview_link(c.body), c.link) << c.what;
}

TEST(TimelineRules, PollChoicesOfAClick) {
    using kivo::content::PollContent;
    using Set = std::set<std::string>;
    // Votes map an answer's id to the users who chose it.
    const auto poll = [](std::uint64_t max, std::map<std::string, std::vector<std::string>> votes) {
        PollContent p;
        p.question = "?";
        p.answers = {{"a", "А"}, {"b", "Б"}, {"c", "В"}};
        p.votes = std::move(votes);
        p.max_selections = max;
        return p;
    };
    struct Case {
        const char* what;
        PollContent poll;
        std::optional<Set> shown;
        const char* answer;
        Set choices;
        bool over_limit;
    };
    // An absent set means this view has made no choice and the server's votes count; an empty set
    // means the user took everything back, and the server's vote must not return. With a limit of
    // one, or zero, a new answer replaces the old. With a higher limit answers add up, and a click
    // past it leaves the set as it was and raises over_limit.
    const Case cases[] = {
        {"first vote", poll(1, {}), std::nullopt, "a", {"a"}, false},
        {"one-answer poll replaces", poll(1, {{"a", {kMe}}}), std::nullopt, "b", {"b"}, false},
        {"max 0 acts as one", poll(0, {{"a", {kMe}}}), std::nullopt, "b", {"b"}, false},
        {"chosen answer taken back", poll(1, {{"a", {kMe, anna}}}), std::nullopt, "a", {}, false},
        {"others' votes are not ours", poll(1, {{"a", {anna}}}), std::nullopt, "a", {"a"}, false},
        {"added under the limit", poll(2, {{"a", {kMe}}}), std::nullopt, "b", {"a", "b"}, false},
        {"over the limit nothing changes", poll(2, {{"a", {kMe}}, {"b", {kMe}}}), std::nullopt, "c", {"a", "b"}, true},
        {"this view's choices win over the server's", poll(2, {{"a", {kMe}}}), Set{"c"}, "b", {"b", "c"}, false},
        {"an emptied view choice stays empty", poll(1, {{"a", {kMe}}}), Set{}, "b", {"b"}, false},
    };
    for (const auto& c : cases) {
        const auto vote = kivo::ui::room::next_poll_choices(c.poll, c.shown, kMe, c.answer);
        EXPECT_EQ(vote.choices, c.choices) << c.what;
        EXPECT_EQ(vote.over_limit, c.over_limit) << c.what;
    }

    // Shown votes: the user's server votes give way to this view's choices; others' stay.
    const auto p = poll(2, {{"a", {kMe, anna}}, {"b", {boris}}});
    // The user leaves "a", is added after boris in "b", and gets a new entry under "c", which had
    // no votes.
    const auto tally = kivo::ui::room::poll_tally(p, Set{"b", "c"}, kMe);
    EXPECT_EQ(tally.at("a"), std::vector<std::string>{anna});
    EXPECT_EQ(tally.at("b"), (std::vector<std::string>{boris, kMe}));
    EXPECT_EQ(tally.at("c"), std::vector<std::string>{kMe});
    EXPECT_EQ(kivo::ui::room::poll_tally(p, std::nullopt, kMe), p.votes);
}

// Only the newest sent message carries receipts; older ones are never searched.
TEST(TimelineRules, ReceiptsRowIsTheNewestSentMessage) {
    using Kind = kivo::content::SendState::Kind;
    using kivo::ui::room::receipts_row;
    const std::string carol = "@carol:example.org";
    struct Case {
        const char* what;
        std::vector<kivo::content::TimelineEntry> rows;
        std::optional<std::size_t> index;
        std::vector<std::string> readers;
    };
    // The index is a position in the whole list, state lines and hidden rows included. The
    // sender's own receipt is dropped from the readers, and if nobody else is left there is no row
    // at all, even when an older message has readers.
    const Case cases[] = {
        {"empty", {}, std::nullopt, {}},
        {"only state lines", {state_line("s", "Анна", "вошла")}, std::nullopt, {}},
        {"newest sent, order kept",
         {with_readers(text("a", anna, 1), {carol}), with_readers(text("b", anna, 2), {boris, carol})},
         1,
         {boris, carol}},
        {"sender left out", {with_readers(text("a", anna, 1), {anna, boris})}, 0, {boris}},
        {"read only by its sender: none, the older one is not searched",
         {with_readers(text("a", anna, 1), {boris}), with_readers(text("b", anna, 2), {anna})},
         std::nullopt,
         {}},
        {"unsent echo skipped",
         {with_readers(text("a", anna, 1), {boris}), with_readers(text("b", kMe, 2), {}, Kind::Sending)},
         0,
         {boris}},
        {"failed echo skipped",
         {with_readers(text("a", anna, 1), {boris}), with_readers(text("b", kMe, 2), {}, Kind::Failed)},
         0,
         {boris}},
        {"rows after the message do not matter",
         {with_readers(text("a", anna, 1), {boris}), state_line("s", "Борис", "вышел"), hidden("h")},
         0,
         {boris}},
    };
    for (const auto& c : cases) {
        const auto row = receipts_row(c.rows);
        // This must stop the test on a mismatch, since the lines below dereference both optionals;
        // when both are empty there is nothing more to compare.
        ASSERT_EQ(row.has_value(), c.index.has_value()) << c.what;
        if (!row) continue;
        EXPECT_EQ(row->index, *c.index) << c.what;
        EXPECT_EQ(row->readers, c.readers) << c.what;
    }
}

}  // namespace
