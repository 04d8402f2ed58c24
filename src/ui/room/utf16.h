#pragma once
// Positions in the composer's text: Qt's text fields count UTF-16 code units, the logic below
// them counts UTF-8 bytes. These convert between the two at that boundary and nowhere else.
#include <cstddef>
#include <string_view>

#include <QStringView>

namespace kivo::ui::room {

// The UTF-8 byte offset of the UTF-16 position `pos` of `text` (clamped to its end), as
// QString::toUtf8 encodes it: a lone surrogate becomes "?" (1 byte). A position inside a
// surrogate pair counts as the pair's start.
std::size_t utf8_offset(QStringView text, qsizetype pos);

// The UTF-16 position of the UTF-8 byte offset `offset` of `text` (clamped to its end), as
// QString::fromUtf8 decodes it: every byte of a broken sequence becomes one U+FFFD. An offset
// inside a character counts as that character's start.
qsizetype utf16_position(std::string_view text, std::size_t offset);

}  // namespace kivo::ui::room
