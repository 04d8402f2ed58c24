#pragma once
// Serves the built-in icons to QML: "image://kivo-icon/{aarrggbb}/{name}/{size}/{stroke}.svg".
// The document is drawn as a mask and filled with the colour, so the black in it never shows.
#include <QQuickImageProvider>

namespace kivo::ui {

class IconProvider : public QQuickImageProvider {
public:
    IconProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requested_size) override;
};

// Where the program's asset paths are answered: "kivo-icon/..." by the icon set, anything else
// by the compiled-in resources (":/kivo/assets/..."). Nothing when the path is not there.
std::optional<QByteArray> load_asset(const QString& path);

}  // namespace kivo::ui
