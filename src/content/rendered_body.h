#pragma once
// A message body as display text: UTF-8 text with ordered, non-overlapping styled byte ranges, and the
// preformatted blocks apart. Producers only append styled text and mark ranges after the fact.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "content/shared_string.h"

namespace kivo::content {

struct RunStyle {
    std::optional<SharedString> link;
    std::optional<std::uint32_t> color;  // 0xRRGGBB
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikethrough = false;
    bool code = false;
    bool quote = false;
    bool heading = false;
    bool permalink = false;
    bool own_mention = false;
    bool bare_user_id = false;
    bool spoiler = false;

    bool is_plain() const;
    friend bool operator==(const RunStyle&, const RunStyle&) = default;
};

struct TextRun {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    RunStyle style;
    friend bool operator==(const TextRun&, const TextRun&) = default;
};

struct RenderedBody {
    std::string text;
    std::vector<TextRun> runs;
    std::vector<std::string> code_blocks;
    friend bool operator==(const RenderedBody&, const RenderedBody&) = default;
};

void append_styled_text(RenderedBody& body, std::string_view piece, const RunStyle& style);

// One more property for a byte range: a link target, or one of two flags.
struct RangeMark {
    enum class Kind { Link, BareUserId, OwnMention };
    Kind kind = Kind::Link;
    SharedString link;  // Kind::Link only

    static RangeMark with_link(SharedString target) { return {Kind::Link, std::move(target)}; }
    static RangeMark bare_user_id() { return {Kind::BareUserId, {}}; }
    static RangeMark own_mention() { return {Kind::OwnMention, {}}; }
};

struct MarkedRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    RangeMark mark;
};

// Marks each range in order, in one pass over the runs. The ranges must be
// sorted and must not overlap; an empty, overlapping or out-of-order range is skipped.
void mark_ranges(RenderedBody& body, const std::vector<MarkedRange>& ranges);

}  // namespace kivo::content
