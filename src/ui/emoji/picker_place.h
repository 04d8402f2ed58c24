#pragma once
// Where the 348 × 392 picker opens for the control that opened it: its right edge 44 px right of
// the anchor and its bottom 18 px above it, kept 8 px inside the window; below the anchor when
// there is no room above. Window coordinates.
#include <QPointF>
#include <QSizeF>

namespace kivo::ui::emoji {

inline constexpr qreal kPickerWidth = 348;
inline constexpr qreal kPickerHeight = 392;

QPointF picker_place(QPointF anchor, QSizeF window);

}  // namespace kivo::ui::emoji
