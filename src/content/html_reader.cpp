/*
 * Turns message HTML into a RenderedBody: flat text, style runs over it and a separate list of
 * code blocks. One Reader handles one input: its read loop cuts the HTML at "<" and ">", sends
 * text through append_html_text and tags through open_tag and close_tag. Tags change the current
 * style and raise flags; the line breaks those flags ask for are written later, when visible text
 * arrives. While a pre block is open, the loop bypasses all that and gathers raw input until the
 * closing tag.
 */
#include "content/html_reader.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <vector>

#include "content/entities.h"
#include "content/permalink.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace kivo::content {
namespace {

// List markers are indented four spaces a level; deeper nesting is drawn at this level so that hostile
// nesting cannot make the text grow with the square of the input.
constexpr std::size_t kMaxListIndentLevels = 16;

bool ends_with_newline(const std::string& s) { return !s.empty() && s.back() == '\n'; }

// Adds a newline unless the text is empty or already at a line start, so several blocks ending
// together give one break, not a run of empty lines.
void break_unless_fresh(RenderedBody& body, const RunStyle& style) {
    if (!body.text.empty() && !ends_with_newline(body.text)) append_styled_text(body, "\n", style);
}

// Takes the run of letters, digits and "-" that begins the tag text and lower-cases it: "BR/" and
// "br class" both give "br". Text that begins with another character, such as "!--", gives an
// empty name.
std::string tag_name(std::string_view text) {
    std::size_t i = 0;
    bool ascii = true;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (!std::isalnum(b) && b != '-') break;
            ++i;
            continue;
        }
        std::size_t next = i;
        const char32_t c = utf8::next(text, next);
        // A genuine U+FFFD takes three bytes, so a replacement that advanced by one byte stands
        // for a malformed one.
        if (c == utf8::kReplacement && next == i + 1) break;  // not UTF-8
        if (!kivo::unicode::is_letter_or_digit(c)) break;
        ascii = false;
        i = next;
    }
    const std::string_view name = text.substr(0, i);
    if (!ascii) return kivo::unicode::to_lower(name);
    std::string out(name);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Reads hex digits after optional "#" signs and one "+", white space around them trimmed:
// "#ff8000" gives 0xff8000. No digits, a foreign character or a value above 32 bits gives none.
std::optional<std::uint32_t> parse_color(std::string value) {
    const std::string trimmed = kivo::unicode::trim_white_space(value);
    std::string_view v = trimmed;
    while (!v.empty() && v.front() == '#') v.remove_prefix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        n = n * 16 + static_cast<std::uint64_t>(d);
        // Tested after each digit, so n enters a round with at most 32 bits and the multiplication
        // by 16 cannot overflow.
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

struct ListEntry {
    // The number of the last item drawn. list_item raises it before use, so a list that starts at
    // 5 is stored as 4.
    std::uint64_t counter = 0;
    bool ordered = false;
};

class Reader {
public:
    RenderedBody read(std::string_view html);

private:
    void open_tag(std::string_view tag_text, const std::string& name, bool self_closed);
    void close_tag(const std::string& name);
    void list_item();
    void text(std::string_view segment) { append_html_text(body_, segment, style_, flags_); }
    void push_style(const std::string& name);
    void end_block();

    RenderedBody body_;
    // The style the next text gets; tags change it and closing tags put an earlier one back.
    RunStyle style_;
    struct StackEntry {
        std::string name;
        RunStyle saved;
    };
    std::vector<StackEntry> stack_;
    // Positions of open entries by name, so a closing tag finds its namesake without walking the stack.
    std::unordered_map<std::string, std::vector<std::size_t>> open_by_name_;
    // Open lists, outermost first; their count sets the indent of a marker.
    std::vector<ListEntry> lists_;
    HtmlTextFlags flags_;
    // Has a value while a pre block is open, even an empty one; read chooses its mode by that, not
    // by the content.
    std::optional<std::string> pre_;
};

// Has to run before open_tag changes style_, because it saves the style to return to. The stack
// size is taken before the push, which makes it the new entry's own position.
void Reader::push_style(const std::string& name) {
    open_by_name_[name].push_back(stack_.size());
    stack_.push_back({name, style_});
}

// Starts a line for the item and writes its marker. An item outside a list gets the new line but
// no marker.
void Reader::list_item() {
    break_unless_fresh(body_, style_);
    flags_.after_marker = false;
    // The break has just been written; left pending, it would part the marker from the item's
    // text.
    flags_.pending_break = false;
    // A paragraph closed before the list still owes a gap: "<p>a</p><ul><li>b" gives "a", an empty
    // line, then the marker and "b".
    if (flags_.pending_gap) {
        if (!body_.text.empty()) append_styled_text(body_, "\n", style_);
        flags_.pending_gap = false;
    }
    if (lists_.empty()) return;
    ListEntry& top = lists_.back();
    ++top.counter;
    const std::size_t levels = std::min(lists_.size(), kMaxListIndentLevels);
    // The outermost list has no indent, the second level has four spaces, and level 16 and deeper
    // have 60.
    std::string marker(4 * (levels - 1), ' ');
    if (top.ordered) marker += std::to_string(top.counter) + ". ";
    else marker += "\u2022 ";
    append_styled_text(body_, marker, style_);
    flags_.after_marker = true;
}

// br, hr, img, pre and self-closed tags return before push_style, so they leave no stack entry
// waiting for a closing tag.
void Reader::open_tag(std::string_view tag_text, const std::string& name, bool self_closed) {
    if (name == "br") {
        append_styled_text(body_, "\n", style_);
        // The newline just written settles what was owed; a gap kept here would add an empty line.
        flags_.pending_break = false;
        flags_.pending_gap = false;
        return;
    }
    if (name == "hr") {
        break_unless_fresh(body_, style_);
        flags_.after_marker = false;
        flags_.pending_gap = false;
        return;
    }
    if (name == "img") {
        if (auto alt = html_attribute(tag_text, "alt")) text(*alt);
        return;
    }
    if (name == "pre") {
        break_unless_fresh(body_, style_);
        flags_.after_marker = false;
        pre_.emplace();
        return;
    }
    if (self_closed) return;
    push_style(name);
    if (name == "a") {
        if (auto href = html_attribute(tag_text, "href")) {
            // Decoded before the check, so that the check sees the same string that is stored as
            // the link.
            std::string link = decode_html_entities(*href);
            // Only web and mail links may be opened from a message; other schemes stay plain text.
            if (is_allowed_link(link)) {
                // Has to come before the next statement moves link away.
                style_.permalink = is_entity_permalink(link);
                style_.link = SharedString(std::move(link));
            }
        }
    } else if (name == "b" || name == "strong") {
        style_.bold = true;
    } else if (name == "i" || name == "em") {
        style_.italic = true;
    } else if (name == "u" || name == "ins") {
        style_.underline = true;
    } else if (name == "s" || name == "del" || name == "strike") {
        style_.strikethrough = true;
    } else if (name == "code") {
        style_.code = true;
    } else if (name == "blockquote") {
        style_.quote = true;
        flags_.pending_break = true;
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
        style_.heading = true;
        flags_.pending_break = true;
    } else if (name == "p" || name == "div") {
        // A paragraph opened right after a list marker stays on the marker's line.
        if (!flags_.after_marker) flags_.pending_break = true;
    } else if (name == "ul") {
        lists_.push_back({0, false});
        flags_.pending_break = true;
    } else if (name == "ol") {
        std::uint64_t counter = 0;
        if (auto start = html_attribute(tag_text, "start")) {
            // A missing, unreadable or zero start counts from 1.
            if (auto v = parse_list_start(*start); v && *v >= 1) counter = *v - 1;
        }
        lists_.push_back({counter, true});
        flags_.pending_break = true;
    } else if (name == "li") {
        list_item();
    } else if (name == "span" || name == "font") {
        if (tag_text.find("data-mx-spoiler") != std::string_view::npos) style_.spoiler = true;
        auto value = html_attribute(tag_text, "data-mx-color");
        if (!value) value = html_attribute(tag_text, "color");
        // A colour that cannot be read clears the one taken over from an outer tag.
        if (value) style_.color = parse_color(*value);
    }
}

// Puts back the style from before the nearest open tag of this name and drops that entry with all
// above it, so in "<b><i>x</b>y" the "y" is neither bold nor italic. Without an open namesake the
// style stays, but a block tag still asks for its break.
void Reader::close_tag(const std::string& name) {
    if (name == "pre") return;
    if (auto it = open_by_name_.find(name); it != open_by_name_.end() && !it->second.empty()) {
        const std::size_t at = it->second.back();
        style_ = std::move(stack_[at].saved);
        while (stack_.size() > at) {
            // Positions under a name rise in stack order, so the top entry's position is the last
            // one under its name. Both have to be popped together or later lookups would point
            // past the stack.
            auto& positions = open_by_name_[stack_.back().name];
            positions.pop_back();
            stack_.pop_back();
        }
    }
    if (name == "blockquote" || name == "li" || name == "div" ||
        (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6')) {
        flags_.pending_break = true;
    } else if (name == "p") {
        flags_.pending_break = true;
        // Outside lists an empty line follows a paragraph; inside them a plain line break does.
        flags_.pending_gap = lists_.empty();
    } else if (name == "ul" || name == "ol") {
        if (!lists_.empty()) lists_.pop_back();
        flags_.pending_break = true;
    }
}

// Entities are decoded once the block is complete, so an escaped closing tag inside it cannot end
// it. Newlines at both ends go, inner ones stay, and a block of nothing but newlines is kept as an
// empty one.
void Reader::end_block() {
    std::string block = decode_html_entities(*pre_);
    pre_.reset();
    const auto first = block.find_first_not_of('\n');
    if (first == std::string::npos) {
        block.clear();
    } else {
        block.erase(block.find_last_not_of('\n') + 1);
        block.erase(0, first);
    }
    body_.code_blocks.push_back(std::move(block));
}

RenderedBody Reader::read(std::string_view html) {
    // Declared outside the inner block because html may point into it until the method returns.
    std::string stripped;
    {
        const auto open = html.find("<mx-reply>");
        const auto close = html.find("</mx-reply>");
        if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
            stripped.reserve(html.size());
            stripped.append(html.substr(0, open));
            // 11 is the length of "</mx-reply>".
            stripped.append(html.substr(close + 11));
            html = stripped;
        }
    }
    std::size_t i = 0;
    // The next ">" at or after a position: positions only grow, so one search serves many "<".
    std::size_t gt_at = html.find('>');
    auto next_gt = [&](std::size_t from) {
        if (gt_at != std::string_view::npos && gt_at < from) {
            gt_at = html.find('>', from);
        }
        return gt_at;
    };
    // Text from `i` up to the next "<" searched from `from`, or to the end.
    auto take_text = [&](std::size_t from) {
        const std::size_t lt = html.find('<', from);
        const std::size_t end = lt == std::string_view::npos ? html.size() : lt;
        const std::string_view segment = html.substr(i, end - i);
        if (pre_) pre_->append(segment);
        else text(segment);
        i = end;
    };
    while (i < html.size()) {
        if (html[i] != '<') {
            take_text(i);
            continue;
        }
        const std::size_t gt = next_gt(i + 1);
        if (gt == std::string_view::npos) {
            take_text(i + 1);  // a "<" that opens no tag is text
            continue;
        }
        const std::string_view whole = html.substr(i, gt - i + 1);
        std::string_view tag_text = html.substr(i + 1, gt - i - 1);
        const bool closing = !tag_text.empty() && tag_text.front() == '/';
        if (closing) tag_text.remove_prefix(1);
        const std::string name = tag_name(tag_text);
        i = gt + 1;
        // Inside pre, code tags are dropped and other markup is kept as written:
        // "<pre><code>a<b></code></pre>" yields the block "a<b>".
        if (pre_) {
            if (closing && name == "pre") end_block();
            else if (name != "code") pre_->append(whole);
            continue;
        }
        if (closing) {
            close_tag(name);
        } else {
            const bool self_closed = (!tag_text.empty() && tag_text.back() == '/');
            open_tag(tag_text, name, self_closed);
        }
    }
    if (pre_) {
        // A block whose closing tag never came is kept too, so its content is not lost.
        body_.code_blocks.push_back(decode_html_entities(*pre_));
        pre_.reset();
    }
    while (ends_with_newline(body_.text)) body_.text.pop_back();
    // Runs may reach into the newlines just cut off. At a length of 5, a run from 3 to 7 ends at
    // 5, and one from 5 to 7 is dropped.
    const auto len = static_cast<std::uint64_t>(body_.text.size());
    std::erase_if(body_.runs, [len](TextRun& r) {
        r.end = std::min(r.end, len);
        return r.start >= r.end;
    });
    return std::move(body_);
}

}  // namespace

// Searches the whole tag for the double-quoted form before trying apostrophes. A value whose
// closing quote is missing counts as not found in that form.
std::optional<std::string> html_attribute(std::string_view tag_text, std::string_view name) {
    for (char quote : {'"', '\''}) {
        std::string needle(name);
        needle += '=';
        needle += quote;
        const auto at = tag_text.find(needle);
        if (at == std::string_view::npos) continue;
        const auto from = at + needle.size();
        const auto to = tag_text.find(quote, from);
        if (to == std::string_view::npos) continue;
        return std::string(tag_text.substr(from, to - from));
    }
    return std::nullopt;
}

bool is_entity_permalink(std::string_view link) {
    if (link.size() <= kPermalinkPrefix.size() || !link.starts_with(kPermalinkPrefix)) return false;
    // Clients percent-encode the sigil too ("%40alice:example.org").
    std::string_view rest = link.substr(kPermalinkPrefix.size());
    // Three bytes hold one escape such as "%40", which is enough to learn the first character.
    const std::string decoded = percent_decode(rest.substr(0, std::min<std::size_t>(rest.size(), 3)));
    const char sigil = decoded.empty() ? '\0' : decoded.front();
    return sigil == '@' || sigil == '!' || sigil == '#';
}

std::optional<std::uint64_t> parse_list_start(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying that v * 10 + d still fits: 18446744073709551615 passes, one
        // more gives none.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Writes a piece of text together with the break and gap owed before it. Newlines in the source
// count as spaces.
void append_html_text(RenderedBody& body, std::string_view segment, const RunStyle& style, HtmlTextFlags& flags) {
    std::string s = decode_html_entities(segment);
    std::replace(s.begin(), s.end(), '\n', ' ');
    if (flags.pending_break || flags.after_marker || body.text.empty() || ends_with_newline(body.text)) {
        const auto first = s.find_first_not_of(' ');
        // Spaces between blocks write nothing and leave the flags set, so the break waits for real
        // text and trailing blocks add no empty lines.
        if (first == std::string::npos) return;
        s.erase(0, first);
        if (flags.pending_break) {
            break_unless_fresh(body, style);
            flags.pending_break = false;
        }
    } else if (s.empty()) {
        return;
    }
    // Comes after the break, so this second newline makes the empty line: "<p>a</p><p>b</p>" gives
    // "a\n\nb".
    if (flags.pending_gap) {
        if (!body.text.empty()) append_styled_text(body, "\n", style);
        flags.pending_gap = false;
    }
    append_styled_text(body, s, style);
    flags.after_marker = false;
}

RenderedBody read_html_body(std::string_view html) { return Reader().read(html); }

}  // namespace kivo::content
