#include "ui/app/window_load.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>

namespace kivo::ui {

LoadedWindow load_window(QQmlApplicationEngine& engine, const QUrl& url) {
    LoadedWindow out;
    // Only this load's warnings: the engine lives on and warns about scripts long after `out` has
    // been handed back, so the listener goes before this returns.
    const auto collecting = QObject::connect(&engine, &QQmlApplicationEngine::warnings,
                                             [&out](const QList<QQmlError>& warnings) {
                                                 for (const auto& w : warnings) out.problems << w.toString();
                                             });
    engine.load(url);
    QObject::disconnect(collecting);
    const auto roots = engine.rootObjects();
    out.window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    return out;
}

}  // namespace kivo::ui
