/*
 * Checks the styled runs that lie over a body's text: append_styled_text builds them piece by
 * piece, then mark_ranges lays links and mentions over them. Runs are half-open ranges in
 * ascending order, and plain text has no run, so gaps are normal. Marking has to split runs at the
 * edges of a mark, keep their other styling and fill the gaps. A slower reference is compared with
 * mark_ranges on random bodies.
 */
#include <gtest/gtest.h>

#include <random>

#include "content/rendered_body.h"

using namespace kivo::content;

namespace {

RunStyle bold() {
    RunStyle s;
    s.bold = true;
    return s;
}
RunStyle linked(const char* target) {
    RunStyle s;
    s.link = SharedString(target);
    return s;
}

// The single-range rebuild written out step by step, as the oracle for the one-pass version.
void reference_mark(RenderedBody& body, std::uint64_t start, std::uint64_t end, const RangeMark& mark) {
    // Takes the style by value, so the parts outside the mark keep theirs. A link mark replaces a
    // link already there, while the two flags are added to what is set.
    auto plus = [&](RunStyle s) {
        if (mark.kind == RangeMark::Kind::Link) s.link = mark.link;
        if (mark.kind == RangeMark::Kind::BareUserId) s.bare_user_id = true;
        if (mark.kind == RangeMark::Kind::OwnMention) s.own_mention = true;
        return s;
    };
    std::vector<TextRun> out;
    std::size_t k = 0;
    for (; k < body.runs.size() && body.runs[k].end <= start; ++k) out.push_back(body.runs[k]);
    std::uint64_t cursor = start;
    for (; k < body.runs.size(); ++k) {
        const TextRun& r = body.runs[k];
        // The run lies past the mark. What is left of the mark is written once; moving cursor to
        // end keeps later runs and the check after the loop from writing it again.
        if (r.start >= end) {
            if (cursor < end) out.push_back({cursor, end, plus({})});
            cursor = end;
            out.push_back(r);
            continue;
        }
        if (r.start < start) out.push_back({r.start, start, r.style});
        const auto s = std::max(start, r.start);
        if (cursor < s) out.push_back({cursor, s, plus({})});
        const auto e = std::min(end, r.end);
        out.push_back({s, e, plus(r.style)});
        cursor = e;
        if (r.end > end) out.push_back({end, r.end, r.style});
    }
    if (cursor < end) out.push_back({cursor, end, plus({})});
    body.runs = out;
}

}  // namespace

// The plain "c" adds text but no run, which leaves the gap 2-3 between the bold pieces. Runs merge
// only if the whole style is equal: links to different targets stay apart, and so do bold pieces
// that differ in colour.
TEST(RenderedBody, AppendMergesOnlyEqualNeighbours) {
    RenderedBody b;
    append_styled_text(b, "a", bold());
    append_styled_text(b, "", linked("x"));  // empty pieces change nothing, merging goes on
    append_styled_text(b, "b", bold());
    append_styled_text(b, "c", {});
    append_styled_text(b, "d", bold());
    append_styled_text(b, "e", linked("https://a"));
    append_styled_text(b, "f", linked("https://b"));
    RunStyle coloured = bold();
    coloured.color = 0xFF0000;
    append_styled_text(b, "g", coloured);
    append_styled_text(b, "h", bold());
    EXPECT_EQ(b.text, "abcdefgh");
    const std::vector<TextRun> want = {
        {0, 2, bold()},   {3, 4, bold()}, {4, 5, linked("https://a")}, {5, 6, linked("https://b")},
        {6, 7, coloured}, {7, 8, bold()}};
    EXPECT_EQ(b.runs, want);
}

TEST(RenderedBody, MarkSplitsAroundAndBeyondRuns) {
    RenderedBody b;
    b.text = "0123456789";
    b.runs = {{0, 4, bold()}};
    // The mark 2-6 cuts the bold run at 2, keeps bold on 2-4 and creates a run for 4-6, where
    // there was none.
    mark_ranges(b, {MarkedRange{2, 6, RangeMark::bare_user_id()}});
    RunStyle marked_bold = bold();
    marked_bold.bare_user_id = true;
    RunStyle marked;
    marked.bare_user_id = true;
    const std::vector<TextRun> want = {{0, 2, bold()}, {2, 4, marked_bold}, {4, 6, marked}};
    EXPECT_EQ(b.runs, want);

    RenderedBody inside;
    inside.text = "0123456789";
    inside.runs = {{0, 10, bold()}};
    mark_ranges(inside, {MarkedRange{3, 5, RangeMark::with_link("https://x")}});
    ASSERT_EQ(inside.runs.size(), 3u);
    EXPECT_EQ(inside.runs[1].style.link->str(), "https://x");
    EXPECT_TRUE(inside.runs[1].style.bold);

    RenderedBody none;
    none.text = "0123456789";
    mark_ranges(none, {MarkedRange{3, 5, RangeMark::own_mention()}});
    ASSERT_EQ(none.runs.size(), 1u);
    EXPECT_EQ(none.runs[0].start, 3u);
    EXPECT_EQ(none.runs[0].end, 5u);
}

TEST(RenderedBody, OnePassMarkingEqualsMarkingOneRangeAtATime) {
    // The fixed seed draws the same bodies each time, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        RenderedBody body;
        body.text = std::string(40, 'x');
        std::uint64_t at = 0;
        while (at < 40) {
            // A gap of 0 to 3 gives touching runs as well as holes. Near the end, at = 39 with a
            // gap of 2 gives start 41 and end 40, and the break stops the loop.
            const std::uint64_t start = at + rng() % 4;
            const std::uint64_t end = std::min<std::uint64_t>(40, start + 1 + rng() % 6);
            if (start >= end) break;
            RunStyle s;
            s.bold = rng() % 2;
            s.italic = !s.bold;
            if (rng() % 3 == 0) s.link = SharedString("https://l" + std::to_string(rng() % 3));
            body.runs.push_back({start, end, s});
            at = end;
        }
        std::vector<MarkedRange> marks;
        std::uint64_t pos = 0;
        while (pos < 40) {
            // Starting from the end of the previous mark keeps the marks sorted and free of
            // overlap, though they may touch.
            const std::uint64_t start = pos + rng() % 6;
            const std::uint64_t end = std::min<std::uint64_t>(40, start + 1 + rng() % 8);
            if (start >= end) break;
            const int kind = static_cast<int>(rng() % 3);
            marks.push_back({start, end,
                             kind == 0   ? RangeMark::with_link("https://m")
                             : kind == 1 ? RangeMark::bare_user_id()
                                         : RangeMark::own_mention()});
            pos = end;
        }
        // Copied before mark_ranges changes body. The comparison includes run boundaries, so
        // neighbours that end up with equal styles must stay unmerged, as the reference leaves
        // them.
        RenderedBody expected = body;
        for (const auto& m : marks) reference_mark(expected, m.start, m.end, m.mark);
        mark_ranges(body, marks);
        ASSERT_EQ(body.runs, expected.runs) << "round " << round;
    }
}
