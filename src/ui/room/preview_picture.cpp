/*
 * Paints a held image so that it fills the item, cutting off what does not fit; a new image or
 * radius asks for a repaint.
 */
#include "ui/room/preview_picture.h"

#include <QPainter>
#include <QPainterPath>

namespace kivo::ui::room {

PreviewPicture::PreviewPicture(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void PreviewPicture::set_image(const QVariant& value) {
    const QImage image = value.value<QImage>();
    // The key identifies the shared pixel data, so setting the same image again costs no
    // comparison of pixels and no repaint.
    if (image.cacheKey() == image_.cacheKey()) return;
    image_ = image;
    emit imageChanged();
    update();
}

void PreviewPicture::set_radius(qreal radius) {
    if (qFuzzyCompare(radius, radius_)) return;
    radius_ = radius;
    emit radiusChanged();
    update();
}

void PreviewPicture::paint(QPainter* painter) {
    if (image_.isNull() || width() <= 0 || height() <= 0) return;
    const QRectF frame(0, 0, width(), height());
    // The larger ratio covers both sides. A 400x200 image in a 100x100 item gives 0.5, so 200x200
    // of it is shown, starting at x = 100.
    const qreal scale = std::max(frame.width() / image_.width(), frame.height() / image_.height());
    const QSizeF shown(frame.width() / scale, frame.height() / scale);
    const QRectF source((image_.width() - shown.width()) / 2, (image_.height() - shown.height()) / 2, shown.width(),
                        shown.height());
    QPainterPath clip;
    clip.addRoundedRect(frame, radius_, radius_);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(clip);
    painter->drawImage(frame, image_, source);
}

}  // namespace kivo::ui::room
