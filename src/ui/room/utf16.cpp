/*
 * Both conversions walk the text from its start and add up its length in the other encoding,
 * stopping before a character that would pass the wanted position, so the cost grows with that
 * position.
 */
#include "ui/room/utf16.h"

#include "core/utf8.h"

namespace kivo::ui::room {

std::size_t utf8_offset(QStringView text, qsizetype pos) {
    if (pos > text.size()) pos = text.size();
    std::size_t bytes = 0;
    qsizetype i = 0;
    while (i < pos) {
        const char16_t u = text[i].unicode();
        // For "я😀", position 3 gives 2 + 4 = 6 bytes, while position 2 falls inside the pair and
        // gives 2.
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            if (i + 1 >= pos) break;  // inside the pair: its start
            bytes += 4;
            i += 2;
            continue;
        }
        if (QChar::isSurrogate(u)) bytes += 1;  // a lone surrogate: Qt writes "?"
        else bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        ++i;
    }
    return bytes;
}

qsizetype utf16_position(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    qsizetype units = 0;
    std::size_t pos = 0;
    while (pos < offset) {
        std::size_t next = pos;
        const char32_t c = utf8::next(text, next);
        if (next > offset) break;  // inside the character: its start
        units += c >= 0x10000 ? 2 : 1;
        pos = next;
    }
    return units;
}

}  // namespace kivo::ui::room
