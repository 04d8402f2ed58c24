/*
 * Turns a message body into display text with styled runs, in three passes over one RenderedBody.
 * The text is laid out first, from the HTML or the plain form; detect_links then marks web
 * addresses and bare user ids, and mark_own_mentions marks the places that name the signed-in
 * user. The order matters, because the later passes read the runs left by the earlier ones to skip
 * words already inside a link and to recognise permalinks. Positions are byte offsets into UTF-8
 * text, not character counts.
 */
#include "content/body_render.h"

#include <algorithm>
#include <vector>

#include "content/html_reader.h"
#include "content/permalink.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace kivo::content {
namespace {

// The lines are views into `text`, which must outlive them. There is at least one: empty text
// gives a single empty line, and "a\n" gives "a" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    while (true) {
        const auto nl = text.find('\n', from);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(from));
            return lines;
        }
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
}

using kivo::unicode::is_white_space;

// Steps by whole characters, so white space that takes several bytes is removed entirely or not at
// all.
std::string_view trim_leading_white_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        if (!is_white_space(utf8::next(s, next))) break;
        i = next;
    }
    return s.substr(i);
}

const RunStyle& code_style() {
    static const RunStyle style = [] {
        RunStyle s;
        s.code = true;
        return s;
    }();
    return style;
}

// Index of the run containing byte `at`, searching forward from `hint` (callers ask in rising order).
bool inside_link_run(const std::vector<TextRun>& runs, std::size_t& hint, std::uint64_t at) {
    while (hint < runs.size() && runs[hint].end <= at) ++hint;
    // `hint` only moves forward, so one hint serves one rising scan; a later question about an
    // earlier byte would miss its run. A byte that falls between runs gives false.
    return hint < runs.size() && runs[hint].start <= at && at < runs[hint].end && runs[hint].style.link.has_value();
}

// Accepts "@", a non-empty local part, ":" and a server name with a dot in it. For
// "@ann:example.org:8448" the local part is "ann" and the server is cut at the second colon to
// "example.org"; "@ann:localhost" fails for want of a dot.
bool is_user_id_word(std::string_view w) {
    if (w.size() < 2 || w.front() != '@') return false;
    const auto colon = w.find(':');
    if (colon == std::string_view::npos || colon == 1) return false;
    for (char c : w.substr(1, colon - 1)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '=' || c == '-' || c == '/';
        if (!ok) return false;
    }
    std::string_view server = w.substr(colon + 1);
    if (const auto second = server.find(':'); second != std::string_view::npos) server = server.substr(0, second);
    if (server.find('.') == std::string_view::npos) return false;
    for (char c : server) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.';
        if (!ok) return false;
    }
    return true;
}

// The entries are strings rather than chars because the angle quotes take two bytes in UTF-8;
// trimming has to remove the whole size of the entry.
constexpr std::string_view kTrailing[] = {",", ".", "!", ")", ";", "?", ":", "\"", "\u00BB"};
constexpr std::string_view kLeading[] = {"\"", "(", "\u00AB"};

}  // namespace

RenderedBody render_plain_body(std::string_view plain_body) {
    RenderedBody body;
    std::string_view source = plain_body;
    // Declared outside the branch because `source` becomes a view of it and is read further down.
    std::string without_fallback;
    // An opening "> <" is taken as the quoted original of a reply. The quoted lines and the blank
    // ones after them are dropped, so "> <@ann:example.org> hi\n\nyes" leaves "yes". A body that
    // opens with "> hi" keeps its quote.
    if (plain_body.size() > 2 && plain_body.starts_with("> <")) {
        auto lines = split_lines(plain_body);
        std::size_t k = 0;
        while (k < lines.size() && (lines[k] == ">" || lines[k].starts_with("> "))) ++k;
        while (k < lines.size() && lines[k].empty()) ++k;
        for (std::size_t j = k; j < lines.size(); ++j) {
            if (j > k) without_fallback += '\n';
            without_fallback += lines[j];
        }
        source = without_fallback;
    }
    std::string text;
    bool in_block = false;
    bool first_text_line = true;
    std::string block;
    bool block_has_line = false;
    for (std::string_view line : split_lines(source)) {
        // A fence line switches the mode and is not output itself, including whatever follows the
        // backticks. "a\n```cpp\nx\n```\nb" gives the text "a\nb" and one code block "x".
        if (trim_leading_white_space(line).starts_with("```")) {
            if (in_block) {
                body.code_blocks.push_back(std::move(block));
                block.clear();
                block_has_line = false;
            }
            in_block = !in_block;
            continue;
        }
        if (in_block) {
            // The flag is needed because an empty first line leaves `block` empty too: the lines
            // "" and "x" must give "\nx", not "x". first_text_line does the same for the text.
            if (block_has_line) block += '\n';
            block += line;
            block_has_line = true;
        } else {
            if (!first_text_line) text += '\n';
            text += line;
            first_text_line = false;
        }
    }
    // A fence that is never closed runs to the end of the body, and its lines are kept as a block.
    if (in_block) body.code_blocks.push_back(std::move(block));
    const auto first = text.find_first_not_of('\n');
    if (first == std::string::npos) {
        text.clear();
    } else {
        text.erase(text.find_last_not_of('\n') + 1);
        text.erase(0, first);
    }
    // Inline code: pieces between backticks alternate plain and code, when there are at least two.
    std::vector<std::string_view> pieces;
    {
        std::string_view t = text;
        std::size_t from = 0;
        while (true) {
            const auto tick = t.find('`', from);
            if (tick == std::string_view::npos) {
                pieces.push_back(t.substr(from));
                break;
            }
            pieces.push_back(t.substr(from, tick - from));
            from = tick + 1;
        }
    }
    const RunStyle plain;
    // n backticks give n + 1 pieces, and the odd ones lie between a pair: "a `b` c" splits into "a
    // ", "b" and " c", with "b" as code.
    const bool alternate = pieces.size() >= 3;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        append_styled_text(body, pieces[k], alternate && k % 2 == 1 ? code_style() : plain);
    }
    return body;
}

void detect_links(RenderedBody& body) {
    const std::string_view text = body.text;
    if (text.find('.') == std::string_view::npos && text.find('@') == std::string_view::npos) return;
    // Collected during the scan and applied together at its end, so the runs that inside_link_run
    // walks do not change under `hint`.
    std::vector<MarkedRange> marks;
    std::size_t hint = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        if (is_white_space(utf8::next(text, next))) {
            i = next;
            continue;
        }
        std::size_t end = i;
        while (end < text.size()) {
            next = end;
            if (is_white_space(utf8::next(text, next))) break;
            end = next;
        }
        std::size_t ws = i;
        std::size_t we = end;
        // Set before the trimming so that each `continue` below moves on to the next word.
        i = end;
        for (bool trimmed = true; trimmed && we > ws;) {
            trimmed = false;
            for (auto t : kTrailing) {
                if (text.substr(ws, we - ws).ends_with(t)) {
                    we -= t.size();
                    trimmed = true;
                    break;
                }
            }
        }
        for (bool trimmed = true; trimmed && we > ws;) {
            trimmed = false;
            for (auto t : kLeading) {
                if (text.substr(ws, we - ws).starts_with(t)) {
                    ws += t.size();
                    trimmed = true;
                    break;
                }
            }
        }
        if (we <= ws) continue;
        const std::string_view w = text.substr(ws, we - ws);
        std::optional<RangeMark> mark;
        if ((w.size() >= 7 && w.starts_with("http://")) || (w.size() >= 8 && w.starts_with("https://"))) {
            mark = RangeMark::with_link(std::string(w));
        } else if (w.size() >= 5 && w.starts_with("www.")) {
            // The shown word stays as typed; only the link target gets the scheme it lacks.
            mark = RangeMark::with_link("https://" + std::string(w));
        } else if (is_user_id_word(w)) {
            mark = RangeMark::bare_user_id();
        }
        if (!mark) continue;
        // A word inside an existing link keeps that link's target.
        if (inside_link_run(body.runs, hint, ws)) continue;
        marks.push_back({ws, we, std::move(*mark)});
    }
    mark_ranges(body, marks);
}

void mark_own_mentions(RenderedBody& body, std::string_view own_user_id) {
    if (own_user_id.empty()) return;
    const std::string id = kivo::unicode::to_lower(own_user_id);
    std::vector<MarkedRange> permalinks;
    for (const auto& run : body.runs) {
        if (!run.style.permalink || !run.style.link || !run.style.link->view().starts_with(kPermalinkPrefix)) continue;
        std::string_view rest = run.style.link->view().substr(kPermalinkPrefix.size());
        // A permalink may carry a query after the id, which must go before the ids are compared.
        if (const auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
        std::string decoded = percent_decode(rest);
        // Percent-decoding can produce bytes that are not UTF-8; the undecoded form is compared
        // then.
        if (!utf8::is_valid(decoded)) decoded = std::string(rest);
        if (kivo::unicode::to_lower(decoded) == id)
            permalinks.push_back({run.start, run.end, RangeMark::own_mention()});
    }
    // Applied after the loop because mark_ranges works on the same body whose runs the loop
    // iterates.
    mark_ranges(body, permalinks);

    const std::string lower = kivo::unicode::to_lower(body.text);
    // Offsets found in `lower` are used on body.text, so the search is skipped when lower-casing
    // changed the byte length. An empty id would match everywhere and keep the loop below from
    // advancing.
    if (lower.size() != body.text.size() || id.empty()) return;
    std::vector<MarkedRange> plain;
    std::size_t hint = 0;
    for (std::size_t at = lower.find(id); at != std::string::npos; at = lower.find(id, at + id.size())) {
        const std::size_t end = at + id.size();
        if (!utf8::is_boundary(body.text, at) || !utf8::is_boundary(body.text, end)) continue;
        if (inside_link_run(body.runs, hint, at)) continue;
        plain.push_back({at, end, RangeMark::own_mention()});
    }
    mark_ranges(body, plain);
}

// An html_body that is present but empty counts as absent, and the plain body is rendered instead.
RenderedBody render_html_body(std::string_view plain_body, const std::optional<std::string>& html_body,
                              std::string_view own_user_id) {
    // Bodies come from other people: anything that is not UTF-8 is replaced before it is read.
    RenderedBody body = html_body && !html_body->empty() ? read_html_body(utf8::to_valid(*html_body))
                                                         : render_plain_body(utf8::to_valid(plain_body));
    detect_links(body);
    mark_own_mentions(body, own_user_id);
    return body;
}

}  // namespace kivo::content
