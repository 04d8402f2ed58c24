/*
 * Turns an id into a tinted icon: requestImage splits it at the first slash into colour and path,
 * gets the SVG through load_asset, then draws and recolours it.
 */
#include "ui/components/icon_provider.h"

#include <QColor>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include "shell/icons.h"
#include "ui/components/qt_text.h"

namespace kivo::ui {

IconProvider::IconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

std::optional<QByteArray> load_asset(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    const QByteArray utf8 = path.toUtf8();
    if (utf8.startsWith(QByteArray::fromRawData(kIconPrefix.data(), static_cast<qsizetype>(kIconPrefix.size())))) {
        auto doc = icon_document(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
        if (!doc) return std::nullopt;
        return QByteArray(doc->data(), static_cast<qsizetype>(doc->size()));
    }
    QFile file(QStringLiteral(":/kivo/assets/") + path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requested_size) {
    const qsizetype slash = id.indexOf(u'/');
    const QColor colour = QColor::fromString(QStringLiteral("#") + id.left(slash));
    const QString rest = id.mid(slash + 1);
    const auto doc = load_asset(qs(kIconPrefix) + rest);
    const QStringList parts = rest.split(u'/');
    // In "name/20/2.svg" parts[1] is "20", so 20 pixels; text that is no number converts to 0 and
    // is raised to 1.
    const int logical = parts.size() >= 2 ? qMax(1, qRound(parts[1].toFloat())) : 16;
    const QSize out_size = requested_size.isValid() && !requested_size.isEmpty() ? requested_size
                                                                                 : QSize(logical, logical);
    if (size) *size = out_size;
    QImage image(out_size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, and the early return below hands this one out as it
    // is.
    image.fill(Qt::transparent);
    if (slash < 0 || !doc || !colour.isValid()) return image;
    QSvgRenderer renderer(*doc);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    // SourceIn keeps the drawn coverage and takes the fill's colour, scaled by its alpha:
    // #80ff0000 gives half-transparent red with soft edges.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
    return image;
}

}  // namespace kivo::ui
