#pragma once
// One emoji drawn from a picture made once per emoji and size. A colour emoji font keeps its
// glyphs as PNG bitmaps, and a Text item decodes them again at every layout: with the picker's
// cells changing on each keystroke of a search that cost most of a frame.
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kivo::ui::emoji {

class EmojiGlyph : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE set_text NOTIFY textChanged)
    Q_PROPERTY(int pixelSize READ pixel_size WRITE set_pixel_size NOTIFY pixelSizeChanged)

public:
    explicit EmojiGlyph(QQuickItem* parent = nullptr);

    QString text() const { return text_; }
    void set_text(const QString& text);
    int pixel_size() const { return pixel_size_; }
    void set_pixel_size(int size);

    void paint(QPainter* painter) override;

    // The picture of `text` at `pixel_size` logical pixels for this pixel ratio, from the shared
    // cache or drawn now. Any thread (the scene graph may paint on its own).
    static QImage picture(const QString& text, int pixel_size, qreal ratio);

signals:
    void textChanged();
    void pixelSizeChanged();

private:
    QString text_;
    int pixel_size_ = 22;
};

}  // namespace kivo::ui::emoji
