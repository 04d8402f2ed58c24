#include "ui/app/window_load.h"

#include <gtest/gtest.h>

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

using kivo::ui::load_window;

namespace {

// The engine, with the number of listeners on its warnings in view.
class Engine : public QQmlApplicationEngine {
public:
    int warning_listeners() const { return receivers(SIGNAL(warnings(QList<QQmlError>))); }
};

QUrl write_qml(const TempDir& dir, const std::string& name, const std::string& text) {
    const auto path = dir.path() / name;
    std::ofstream(path) << text;
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

QStringList g_messages;
void keep_message(QtMsgType, const QMessageLogContext&, const QString& text) { g_messages << text; }

TEST(WindowLoad, ProblemsWhileLoadingAreHandedBackAndNoWindowIsMade) {
    struct Case {
        const char* qml;
        bool has_problem;
    };
    const Case cases[] = {
        {"import QtQuick\nWindow { width: }\n", true},     // does not parse
        {"import QtQuick\nWindow { nosuch: 1 }\n", true},  // no such property
        {"import QtQuick\nItem { width: 10 }\n", false},   // loads, but is no window
    };
    for (const auto& c : cases) {
        TempDir dir;
        Engine engine;
        auto loaded = load_window(engine, write_qml(dir, "Main.qml", c.qml));
        EXPECT_EQ(loaded.window, nullptr) << c.qml;
        EXPECT_EQ(!loaded.problems.isEmpty(), c.has_problem) << c.qml << loaded.problems.join("; ").toStdString();
        if (c.has_problem) EXPECT_TRUE(loaded.problems.join("\n").contains("Main.qml")) << c.qml;
    }
}

// A warning long after start-up (a script error in a binding or handler) must not reach the
// start-up frame that collected the first ones; the engine still prints it.
TEST(WindowLoad, AWarningAfterStartUpIsPrintedAndTouchesNothingOfTheLoad) {
    TempDir dir;
    Engine engine;
    const QUrl url = write_qml(dir, "Main.qml",
                               "import QtQuick\nWindow {\n  function fail() { return missing.value }\n}\n");
    QQuickWindow* window = [&] { return load_window(engine, url).window; }();  // its problem list is gone now
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(engine.warning_listeners(), 0);

    g_messages.clear();
    const auto previous = qInstallMessageHandler(keep_message);
    QMetaObject::invokeMethod(window, "fail");
    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_messages.join("\n").contains("missing")) << g_messages.join("\n").toStdString();
}

}  // namespace
