/*
 * Builds and restyles the styled byte ranges of a message body. append_styled_text grows the text
 * and its runs together, and mark_ranges later rewrites the run list to add a link or flag without
 * touching the text. Both rely on the runs being sorted and free of overlap, and text without a
 * run is plain.
 */
#include "content/rendered_body.h"

#include <algorithm>

namespace kivo::content {

// A style field left out of this test would be lost, since append_styled_text records no run for a
// plain style.
bool RunStyle::is_plain() const {
    return !link && !color && !bold && !italic && !underline && !strikethrough && !code && !quote && !heading &&
           !permalink && !own_mention && !bare_user_id && !spoiler;
}

void append_styled_text(RenderedBody& body, std::string_view piece, const RunStyle& style) {
    if (piece.empty()) return;
    const auto old = static_cast<std::uint64_t>(body.text.size());
    body.text.append(piece);
    const auto now = static_cast<std::uint64_t>(body.text.size());
    if (style.is_plain()) return;
    // A piece that directly follows a run of equal style extends it, so neighbouring pieces do not
    // pile up as separate runs.
    if (!body.runs.empty() && body.runs.back().end == old && body.runs.back().style == style) {
        body.runs.back().end = now;
        return;
    }
    body.runs.push_back({old, now, style});
}

namespace {

// Works on its own copy and keeps the other properties: a bold run stays bold under a link. A link
// already there is replaced.
RunStyle with_mark(RunStyle style, const RangeMark& mark) {
    switch (mark.kind) {
        case RangeMark::Kind::Link: style.link = mark.link; break;
        case RangeMark::Kind::BareUserId: style.bare_user_id = true; break;
        case RangeMark::Kind::OwnMention: style.own_mention = true; break;
    }
    return style;
}

}  // namespace

void mark_ranges(RenderedBody& body, const std::vector<MarkedRange>& ranges) {
    if (ranges.empty()) return;
    std::vector<TextRun> out;
    out.reserve(body.runs.size() + 2 * ranges.size());
    std::size_t next = 0;
    std::optional<TextRun> carry;  // the rest of a run that reached past the previous range
    auto peek = [&]() -> const TextRun* {
        if (carry) return &*carry;
        return next < body.runs.size() ? &body.runs[next] : nullptr;
    };
    // May only be called after peek returned a run. It also ends the life of what peek pointed to,
    // so callers read that first.
    auto pop = [&]() -> TextRun {
        if (carry) {
            TextRun r = std::move(*carry);
            carry.reset();
            return r;
        }
        return std::move(body.runs[next++]);
    };
    const RunStyle plain;
    std::uint64_t done = 0;  // end of the last range applied
    for (const auto& m : ranges) {
        // Going back is impossible, as earlier runs are already written out. A range may start
        // exactly where the last one ended.
        if (m.start >= m.end || m.start < done) continue;
        done = m.end;
        while (const TextRun* r = peek()) {
            if (r->end > m.start) break;
            out.push_back(pop());
        }
        // The first byte of the range not yet written out; a gap between it and the next run is
        // unstyled text that needs a run of its own.
        std::uint64_t cursor = m.start;
        while (const TextRun* peeked = peek()) {
            if (peeked->start >= m.end) break;
            TextRun r = pop();
            if (r.start < m.start) out.push_back({r.start, m.start, r.style});
            const std::uint64_t s = std::max(m.start, r.start);
            if (cursor < s) out.push_back({cursor, s, with_mark(plain, m.mark)});
            const std::uint64_t e = std::min(m.end, r.end);
            out.push_back({s, e, with_mark(r.style, m.mark)});
            cursor = e;
            if (r.end > m.end) {
                // With a bold run 0-10 and a range 3-5, 0-3 stays bold, 3-5 is bold and marked,
                // and 5-10 waits here for the next range, which may cut it again.
                carry = TextRun{m.end, r.end, std::move(r.style)};
                break;
            }
        }
        // Covers the unstyled tail, or the whole range when no run touches it.
        if (cursor < m.end) out.push_back({cursor, m.end, with_mark(plain, m.mark)});
    }
    while (peek()) out.push_back(pop());
    body.runs = std::move(out);
}

}  // namespace kivo::content
