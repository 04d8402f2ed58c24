#pragma once
// A text in the order a reader sees it, left to right, as Qt's bidi algorithm lays it out on one
// line: for tests that a name from outside cannot move the words and quotes around it. Format
// characters (isolates, marks) take no place and are left out.
#include <QFont>
#include <QGlyphRun>
#include <QRectF>
#include <QString>
#include <QTextLayout>

#include <algorithm>
#include <utility>
#include <vector>

namespace kivo::test {

inline QString visual_order(const QString& text, const QFont& font = QFont()) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(100000);
    layout.endLayout();
    std::vector<std::pair<qreal, QChar>> at;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i].isSurrogate() || text[i].category() == QChar::Other_Format) continue;
        // Where the character's own glyph lies: a cursor position at the edge of a run of the
        // other direction is ambiguous, the glyph is not.
        const auto runs = layout.glyphRuns(i, 1);
        if (runs.isEmpty()) continue;
        const QRectF box = runs.first().boundingRect();
        at.emplace_back(box.center().x(), text[i]);
    }
    std::stable_sort(at.begin(), at.end(), [](auto& a, auto& b) { return a.first < b.first; });
    QString out;
    for (auto& [x, c] : at) out += c;
    return out;
}

}  // namespace kivo::test
