#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

#include "platform/platform.h"
#include "ui/components/theme.h"

Q_IMPORT_QML_PLUGIN(Kivo_UiPlugin)

int main(int argc, char** argv) {
    // Test discovery runs the binary without the test environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("KIVO_THEME");
#ifdef KIVO_TEST_SCALE_FACTOR
    qputenv("QT_SCALE_FACTOR", KIVO_TEST_SCALE_FACTOR);
#endif
    QGuiApplication app(argc, argv);
    kivo::ui::Theme::load_fonts();
    // Before any text is laid out: emoji in colour and joined, as the program draws them.
    kivo::ui::Theme::add_fallback_fonts(kivo::platform::colour_emoji_fonts());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
