/*
 * Builds the HTML of one message body in a single string. body_html() opens with the optional bold
 * prefix, then walks the runs in order, sending unstyled gaps to append_text() and styled
 * stretches to append_run(), and puts code blocks after the closing div. Message text reaches the
 * output through escape_html(), either directly or by way of append_text(). No state is kept
 * between calls, so revealing spoilers means building the body again.
 */
#include "ui/room/body_html.h"

#include <algorithm>

#include "content/permalink.h"
#include "core/outside_text.h"

namespace kivo::ui::room {

namespace {

// Text with line breaks kept; the block is pre-wrap, so runs of blanks stay as written too.
void append_text(std::string& out, std::string_view text) {
    // `from` may equal the size, so "a\n" still gives "a<br/>" followed by an empty last piece,
    // and empty text adds nothing.
    std::size_t from = 0;
    while (from <= text.size()) {
        const auto nl = text.find('\n', from);
        // Selectors are dropped and the piece escaped before the break tag is added, otherwise the
        // tag itself would be escaped.
        out += escape_html(unicode::without_emoji_selectors(
            text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from)));
        if (nl == std::string_view::npos) break;
        out += "<br/>";
        from = nl + 1;
    }
}

// Takes the low 24 bits from the highest nibble down: 0x0A1B2C gives "#0a1b2c", leading zero
// included.
std::string hex_colour(std::uint32_t rgb) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s = "#";
    for (int shift = 20; shift >= 0; shift -= 4) s += kDigits[(rgb >> static_cast<unsigned>(shift)) & 0xFU];
    return s;
}

// Later conditions override earlier ones: colour and background are single values that each step
// may replace, so an own mention wins over a permalink, and that over a plain link or code.
void append_run(std::string& out, std::string_view text, const content::RunStyle& run, const BodyStyle& style,
                bool revealed) {
    std::string css;
    std::string colour;
    std::string background;
    if (run.bold || run.heading) css += "font-weight:600;";
    if (run.italic) css += "font-style:italic;";
    if (run.quote) colour = style.secondary;
    if (run.code) {
        css += "font-family:'" + escape_html(style.mono_font) + "';";
        colour = style.text;
        background = style.code_bg;
    }
    if (run.color) colour = hex_colour(*run.color & 0xFFFFFFU);
    // A link with a target that is not allowed gets no href and no link colour; its text is still
    // shown.
    const bool link = run.link && content::is_allowed_link(run.link->view());
    if (link) {
        colour = style.link;
        if (run.bare_user_id) css += "font-weight:500;";
    } else if (run.bare_user_id) {
        colour = style.link;
        css += "font-weight:500;";
    }
    if (run.permalink) {
        background = style.mention_bg;
        colour = style.link;
        css += "font-weight:600;";
    }
    if (run.own_mention) {
        background = style.mention_me_bg;
        colour = style.mention_me_text;
        css += "font-weight:600;";
    }
    // A covered spoiler paints text and background in one colour, which hides the words. This has
    // to come after every other colour choice, or a link or mention would show through.
    const bool covered = run.spoiler && !revealed;
    if (run.spoiler) {
        if (covered) colour = style.spoiler;
        background = covered ? style.spoiler : style.code_bg;
    }
    std::string decoration;
    if (run.underline) decoration += " underline";
    if (run.strikethrough) decoration += " line-through";
    // A link is underlined by the rich text engine unless told otherwise.
    css += decoration.empty() ? std::string("text-decoration:none;") : "text-decoration:" + decoration + ";";
    if (!colour.empty()) css += "color:" + colour + ";";
    if (!background.empty()) css += "background-color:" + background + ";";

    // The spoiler address takes precedence over the run's own link, so a click on hidden text
    // cannot open a target the reader has not seen yet.
    std::string href;
    if (covered) href = kSpoilerHref;
    else if (link) href = run.link->str();
    if (!href.empty()) out += "<a href=\"" + escape_html(href) + "\" style=\"" + css + "\">";
    else out += "<span style=\"" + css + "\">";
    append_text(out, text);
    out += href.empty() ? "</span>" : "</a>";
}

}  // namespace

// Works byte by byte, which suits UTF-8: the five replaced characters are ASCII and never occur
// inside a multi-byte sequence. Both quote characters are covered because the result also goes
// into attribute values.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string body_html(const content::RenderedBody& body, const BodyStyle& style, std::string_view prefix, bool edited,
                      bool spoilers_revealed) {
    std::string out;
    out.reserve(body.text.size() * 2 + 64);
    out += "<div style=\"white-space:pre-wrap\">";
    if (!prefix.empty()) {
        out += "<span style=\"font-weight:600\">";
        append_text(out, prefix);
        out += "</span>";
    }
    const std::string_view text = body.text;
    std::uint64_t previous = 0;
    for (const auto& run : body.runs) {
        // Clamping keeps previous <= start <= end <= text.size(), so overlapping or overlong runs
        // neither repeat text nor read past it. With 10 bytes of text and previous at 4, a run
        // 2..12 becomes 4..10.
        const auto start = std::clamp<std::uint64_t>(run.start, previous, text.size());
        const auto end = std::clamp<std::uint64_t>(run.end, start, text.size());
        if (start > previous) append_text(out, text.substr(previous, start - previous));
        if (end > start) append_run(out, text.substr(start, end - start), run.style, style, spoilers_revealed);
        previous = end;
    }
    if (previous < text.size()) append_text(out, text.substr(previous));
    if (edited) out += "<span style=\"color:" + style.muted + "\">  (изменено)</span>";
    out += "</div>";
    // A code block wraps within the bubble (long lines anywhere): a preformatted line would run
    // past the bubble into the side panel.
    for (const auto& block : body.code_blocks) {
        out += "<pre style=\"white-space:pre-wrap;font-family:'" + escape_html(style.mono_font) +
               "';background-color:" + style.code_bg + "\">";
        // Line breaks stay as raw newlines here, since the pre element keeps them.
        out += escape_html(block);
        out += "</pre>";
    }
    return out;
}

}  // namespace kivo::ui::room
