/*
 * Squeezes a message body into one line of readable text. The quoted reply lines go first, while
 * line starts can still be recognised, then mention links shrink to their labels, code fences are
 * erased, and the remaining lines are trimmed and joined with spaces.
 */
#include "content/plain_body.h"

#include "content/permalink.h"
#include "core/unicode.h"

namespace kivo::content {
namespace {

// Drops the quoted lines of a reply fallback: the first must begin with "> ", later ones with ">".
std::string_view drop_reply_fallback(std::string_view body) {
    // A body that does not open with "> " is returned untouched, leading newlines included.
    if (body.size() < 2 || !body.starts_with("> ")) return body;
    while (true) {
        const auto nl = body.find('\n');
        // Only lines ended by a newline are dropped. "> hi\n\nyes" loses "> hi\n", then the empty
        // line, and leaves "yes".
        if (nl == std::string_view::npos || !body.starts_with('>')) break;
        body.remove_prefix(nl + 1);
    }
    while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    return body;
}

// Mentions written as Markdown links to a permalink keep their label only.
std::string drop_mention_links(std::string_view text) {
    std::string continuation = "](";
    continuation += kPermalinkPrefix;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto open = text.find('[', i);
        if (open == std::string_view::npos) break;
        const auto link = text.find(continuation, open + 1);
        if (link == std::string_view::npos) break;
        const std::string_view label = text.substr(open + 1, link - open - 1);
        const auto close = text.find(')', link + continuation.size());
        // A "]" or newline in the label means this bracket is not the link's own. In "[x]
        // [Bob](…)" the first label would be "x] [Bob", so just "[" is copied and the search
        // resumes behind it, finding "Bob" later.
        if (close == std::string_view::npos || label.find(']') != std::string_view::npos ||
            label.find('\n') != std::string_view::npos) {
            out.append(text.substr(i, open + 1 - i));
            i = open + 1;
            continue;
        }
        out.append(text.substr(i, open - i));
        out.append(label);
        i = close + 1;
    }
    out.append(text.substr(i));
    return out;
}

}  // namespace

std::string clean_plain_body(std::string_view body) {
    std::string text = drop_mention_links(drop_reply_fallback(body));
    // The search can resume at the same place: a match starts at the first backtick of its row, so
    // erasing it joins no new fence with the text before.
    for (auto at = text.find("```"); at != std::string::npos; at = text.find("```", at)) text.erase(at, 3);
    std::string out;
    std::size_t from = 0;
    // The last line sets from to size + 1, which ends the loop.
    while (from <= text.size()) {
        auto nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        const std::string piece = kivo::unicode::trim_white_space(std::string_view(text).substr(from, nl - from));
        if (!piece.empty()) {
            if (!out.empty()) out += ' ';
            out += piece;
        }
        from = nl + 1;
    }
    return out;
}

}  // namespace kivo::content
