#include "ui/emoji/emoji_glyph.h"

#include <QCache>
#include <QFont>
#include <QMutex>
#include <QMutexLocker>
#include <QPainter>
#include <QQuickWindow>

#include <cmath>

namespace kivo::ui::emoji {

namespace {

// The whole catalogue at one size is about 2,000 small pictures; the cost is in bytes.
constexpr qsizetype kCacheBytes = 16 * 1024 * 1024;

struct Cache {
    QMutex lock;
    QCache<QString, QImage> pictures{kCacheBytes};
};

Cache& cache() {
    static Cache shared;
    return shared;
}

}  // namespace

EmojiGlyph::EmojiGlyph(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void EmojiGlyph::set_text(const QString& text) {
    if (text == text_) return;
    text_ = text;
    emit textChanged();
    update();
}

void EmojiGlyph::set_pixel_size(int size) {
    if (size == pixel_size_ || size <= 0) return;
    pixel_size_ = size;
    emit pixelSizeChanged();
    update();
}

QImage EmojiGlyph::picture(const QString& text, int pixel_size, qreal ratio) {
    // The face and its fallbacks are part of the key: a picture drawn before the colour font was
    // named would otherwise stay monochrome.
    const QFont face;
    const QString key = face.family() + u'|' + QFont::substitutes(face.family()).join(u',') + u'/' +
                        QString::number(pixel_size) + u'/' + QString::number(ratio) + u'/' + text;
    auto& shared = cache();
    {
        QMutexLocker hold(&shared.lock);
        if (const QImage* found = shared.pictures.object(key)) return *found;
    }
    // A square with room for glyphs that reach past the em box.
    const int side = static_cast<int>(std::ceil(pixel_size * 1.4));
    QImage image(QSize(side, side) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        QFont font = face;
        font.setPixelSize(pixel_size);
        p.setFont(font);
        // Without the presentation selector, which no colour font maps: drawn from another face it
        // would cut a joined emoji in two.
        QString shown = text;
        shown.remove(QChar(0xFE0F));
        p.drawText(QRectF(0, 0, side, side), Qt::AlignCenter, shown);
    }
    QMutexLocker hold(&shared.lock);
    shared.pictures.insert(key, new QImage(image), image.sizeInBytes());
    return image;
}

void EmojiGlyph::paint(QPainter* painter) {
    if (text_.isEmpty()) return;
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const QImage image = picture(text_, pixel_size_, ratio);
    const QSizeF size = image.deviceIndependentSize();
    painter->drawImage(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), image);
}

}  // namespace kivo::ui::emoji
