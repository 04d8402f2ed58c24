#pragma once
// The composer's formatting toolbar and Ctrl+B / Ctrl+I: Markdown markers put around the selection
// or at the start of the cursor's line. Pure, over UTF-8 byte offsets.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::ui::room {

enum class FormatKind { Wrap, LinePrefix };

struct FormatButton {
    const char* label;
    const char* prefix;
    const char* suffix;
    int label_style;  // 0 bold, 1 italic, 2 struck through, 3 monospace, 4 plain
    FormatKind kind;
};

inline constexpr std::array<FormatButton, 7> kFormatButtons = {{
    {"B", "**", "**", 0, FormatKind::Wrap},
    {"I", "_", "_", 1, FormatKind::Wrap},
    {"S", "~~", "~~", 2, FormatKind::Wrap},
    {"</>", "`", "`", 3, FormatKind::Wrap},
    {"Ссылка", "[", "](https://)", 4, FormatKind::Wrap},
    {"Цитата", "> ", "", 4, FormatKind::LinePrefix},
    {"Список", "- ", "", 4, FormatKind::LinePrefix},
}};

struct FormattedText {
    std::string text;
    std::size_t cursor = 0;  // byte offset
};

// `start` and `end` are the selection (byte offsets, clamped to the text; swapped when reversed).
FormattedText apply_markdown_format(std::string_view text, std::size_t start, std::size_t end, std::string_view prefix,
                                    std::string_view suffix, FormatKind kind);

}  // namespace kivo::ui::room
