#include "ui/emoji/picker_place.h"

#include <algorithm>

namespace kivo::ui::emoji {

QPointF picker_place(QPointF anchor, QSizeF window) {
    // The right limit wins over the left one in a window too narrow for both.
    const qreal x = std::min(std::max(anchor.x() - 304, qreal(8)), window.width() - 356);
    const qreal above = anchor.y() - 410;
    const qreal y = above >= 8 ? above : std::min(anchor.y() + 24, window.height() - 400);
    return {x, y};
}

}  // namespace kivo::ui::emoji
