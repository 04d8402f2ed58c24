#pragma once
// One QML view of the room module in a window of its own, with the program's theme and image
// providers, as the benches draw it (offscreen, or under Xvfb).
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QUrl>
#include <QVariantMap>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "ui/components/icon_provider.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/theme.h"

namespace kivo::bench {

struct OffscreenView {
    ui::Theme theme{nullptr};
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> root;

    explicit OffscreenView(QSize size) {
        engine.addImportPath("qrc:/");
        engine.addImageProvider("kivo-icon", new ui::IconProvider);
        engine.addImageProvider("kivo-media", new ui::MediaImageProvider);
        window.resize(size);
        window.show();
    }
    // Replaces the shown view; the old one is gone before the new one is made.
    void load(const QUrl& url, const QVariantMap& properties) {
        root.reset();
        QQmlComponent component(&engine, url);
        root.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(properties)));
        if (!root) throw std::runtime_error(component.errorString().toStdString());
        root->setParentItem(window.contentItem());
        root->setSize(window.size());
    }
    QQuickItem* find(const char* name) const { return root->findChild<QQuickItem*>(QString::fromUtf8(name)); }
    // Polishes and renders one frame.
    void frame() { (void)window.grabWindow(); }
};

// Resident memory now, from /proc (peak RSS would hide what a view gives back).
inline double rss_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace kivo::bench
