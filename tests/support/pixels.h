#pragma once
// Reading a frame back: the ink an item put on the screen, for tests of what is drawn rather than
// of the properties that should draw it.
#include <QColor>
#include <QImage>
#include <QQuickItem>

#include <algorithm>
#include <cstdlib>

namespace kivo::test {

// The pixels inside an item that differ from the background: how many are strongly coloured, into
// how many runs of inked columns (split by blank columns) they fall, and how wide they spread.
struct Ink {
    int coloured = 0;
    int runs = 0;
    int width = 0;
};

inline Ink ink_of(const QImage& frame, const QQuickItem* item, QColor background) {
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const qreal ratio = frame.devicePixelRatio();
    const QRect px(QPoint(int(box.left() * ratio), int(box.top() * ratio)),
                   QPoint(int(box.right() * ratio) - 1, int(box.bottom() * ratio) - 1));
    Ink ink;
    bool in_run = false;
    int first = -1, last = -1;
    for (int x = std::max(0, px.left()); x <= std::min(frame.width() - 1, px.right()); ++x) {
        bool inked = false;
        for (int y = std::max(0, px.top()); y <= std::min(frame.height() - 1, px.bottom()); ++y) {
            const QColor c = frame.pixelColor(x, y);
            const int d = std::max({std::abs(c.red() - background.red()), std::abs(c.green() - background.green()),
                                    std::abs(c.blue() - background.blue())});
            if (d < 40) continue;
            inked = true;
            if (c.hsvSaturationF() > 0.45 && c.valueF() > 0.3) ++ink.coloured;
        }
        if (inked && !in_run) ++ink.runs;
        if (inked) {
            if (first < 0) first = x;
            last = x;
        }
        in_run = inked;
    }
    ink.width = first < 0 ? 0 : last - first + 1;
    return ink;
}

}  // namespace kivo::test
