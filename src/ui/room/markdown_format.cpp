/*
 * Builds the marked-up draft as a new string with its cursor, leaving the input untouched.
 */
#include "ui/room/markdown_format.h"

#include <algorithm>

namespace kivo::ui::room {

FormattedText apply_markdown_format(std::string_view text, std::size_t start, std::size_t end, std::string_view prefix,
                                    std::string_view suffix, FormatKind kind) {
    start = std::min(start, text.size());
    end = std::min(end, text.size());
    if (start > end) std::swap(start, end);
    FormattedText out;
    if (kind == FormatKind::Wrap) {
        out.text.reserve(text.size() + prefix.size() + suffix.size());
        out.text.append(text.substr(0, start)).append(prefix).append(text.substr(start, end - start));
        out.text.append(suffix).append(text.substr(end));
        // Wrapping "ab" (0 to 2) in "**" puts the cursor at 2+2+2=6, after the closing marker; an
        // empty selection leaves it between the markers.
        out.cursor = start == end ? start + prefix.size() : end + prefix.size() + suffix.size();
        return out;
    }
    // Searching from start - 1 skips a newline right at the cursor, which ends this line; at 0 the
    // subtraction would wrap around.
    const auto newline = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    out.text.reserve(text.size() + prefix.size());
    out.text.append(text.substr(0, line_start)).append(prefix).append(text.substr(line_start));
    out.cursor = start + prefix.size();
    return out;
}

}  // namespace kivo::ui::room
