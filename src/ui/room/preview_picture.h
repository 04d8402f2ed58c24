#pragma once
// A decoded picture drawn as it is held, for the link preview card: the picture came with the page's
// preview and is no media of the room, so it has no address for an image provider.
#include <QImage>
#include <QQuickPaintedItem>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace kivo::ui::room {

class PreviewPicture : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A QImage (as the model hands it), held as a variant so QML tooling knows the type.
    Q_PROPERTY(QVariant image READ image WRITE set_image NOTIFY imageChanged)
    Q_PROPERTY(qreal radius READ radius WRITE set_radius NOTIFY radiusChanged)

public:
    explicit PreviewPicture(QQuickItem* parent = nullptr);

    QVariant image() const { return QVariant(image_); }
    void set_image(const QVariant& image);
    qreal radius() const { return radius_; }
    void set_radius(qreal radius);

    // Scaled to cover the item, centred, the corners rounded.
    void paint(QPainter* painter) override;

signals:
    void imageChanged();
    void radiusChanged();

private:
    QImage image_;
    qreal radius_ = 0;
};

}  // namespace kivo::ui::room
