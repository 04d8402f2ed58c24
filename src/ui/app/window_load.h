#pragma once
// Loading the program's window: the QML problems met on the way, for the error that ends start-up.
#include <QStringList>
#include <QUrl>

class QQmlApplicationEngine;
class QQuickWindow;

namespace kivo::ui {

struct LoadedWindow {
    QQuickWindow* window = nullptr;  // nullptr when the document made no window
    QStringList problems;            // the engine's warnings while it loaded the document
};

// Loads `url` into `engine` and hands back its root window. Warnings after this returns are
// the engine's own business (it prints them); nothing here listens any more.
LoadedWindow load_window(QQmlApplicationEngine& engine, const QUrl& url);

}  // namespace kivo::ui
