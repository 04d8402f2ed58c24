// Kivo's entry: prepares what lives for the whole process (data folder, log, fatal-error hook, run
// time), then runs the UI on the main thread until the main window is closed.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/log.h"
#include "core/runtime.h"
#include "indexing/crawler.h"
#include "platform/platform.h"
#include "session/restore.h"
#include "shell/prefs.h"
#include "ui/app/app_view.h"
#include "ui/app/window_load.h"
#include "ui/components/icon_provider.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/theme.h"
#include "updater/updater.h"

Q_IMPORT_QML_PLUGIN(Kivo_UiPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_AppPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_SignInPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_MainPlugin)

namespace {

using kivo::platform::Appearance;

// The window's build step: image providers and the root view inside the window.
QQuickWindow* open_main_window(QQmlApplicationEngine& engine, kivo::ui::AppView& view) {
    engine.addImageProvider(QStringLiteral("kivo-icon"), new kivo::ui::IconProvider);
    engine.addImageProvider(QString::fromLatin1(kivo::ui::kMediaImageProviderId), new kivo::ui::MediaImageProvider);
    // Qt 6.4 keeps compiled-in modules under qrc:/ but does not look there by itself.
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties({{QStringLiteral("view"), QVariant::fromValue(&view)}});
    auto loaded = kivo::ui::load_window(engine, QUrl(QStringLiteral("qrc:/Kivo/Ui/App/Main.qml")));
    if (!loaded.window) {
        // A fatal error: the panic hook logs it before the process ends.
        throw std::runtime_error("не удалось открыть окно: " + (loaded.problems.isEmpty()
                                                                    ? std::string("Main.qml не загрузился")
                                                                    : loaded.problems.join("; ").toStdString()));
    }
    return loaded.window;
}

int run_app(QGuiApplication& app, kivo::Runtime runtime, const std::filesystem::path& data_dir) {
    // The saved login and the store key, read and derived beside the window's set-up below.
    const auto begun = kivo::session::begin_restore(data_dir);
    QGuiApplication::setApplicationName(QStringLiteral("Kivo"));
    QGuiApplication::setDesktopFileName(
        QString::fromUtf8(kivo::platform::kAppId.data(), static_cast<qsizetype>(kivo::platform::kAppId.size())));
    kivo::platform::register_app_identity();
    kivo::updater::Updater::init(runtime);

    kivo::prefs::PrefsStore prefs(data_dir, kivo::prefs::Prefs::load(data_dir));

    kivo::ui::Theme theme(&prefs);
    kivo::ui::Theme::load_fonts();
    kivo::ui::Theme::add_fallback_fonts(kivo::platform::colour_emoji_fonts());
    kivo::platform::AppearanceWatcher appearance;
    theme.apply_theme(appearance.current() == Appearance::Dark);
    QObject::connect(&appearance, &kivo::platform::AppearanceWatcher::changed, &theme,
                     [&theme](Appearance a) { theme.apply_theme(a == Appearance::Dark); });

    kivo::session::SessionOptions session_options;
    session_options.start_crawler = kivo::indexing::crawler_launcher();
    kivo::ui::AppView view(runtime, data_dir, &prefs, session_options);
    QQmlApplicationEngine engine;
    QQuickWindow* window = open_main_window(engine, view);
    view.clear_badge = [window] { kivo::platform::set_taskbar_badge(window, 0); };
    view.main_hooks.set_badge = [window](std::uint32_t n) { kivo::platform::set_taskbar_badge(window, n); };
    view.main_hooks.window_active = [window] { return window->isActive(); };
    view.main_hooks.activate_window = [window] {
        window->showNormal();
        window->raise();
        window->requestActivate();
    };
    view.main_hooks.show_toast = [](kivo::platform::ToastRequest toast, std::function<void()> on_click) {
        kivo::platform::show_toast(std::move(toast), std::move(on_click));
    };
    view.main_hooks.clear_room_toasts = [](const std::string& room_id) {
        kivo::platform::clear_room_notifications(room_id);
    };

    if (QScreen* screen = window->screen()) {
        const QRect area = screen->availableGeometry();
        window->setPosition(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    window->show();
    window->requestActivate();
    view.start();
    return app.exec();
}

// Start-up cannot go on (the data folder is not ours, or another Kivo runs on it): says why on
// standard error and in a small window, and ends when that is closed.
int refuse_to_start(int argc, char** argv, const std::string& why) {
    std::fprintf(stderr, "Kivo: %s\n", why.c_str());
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    QObject::connect(&engine, &QQmlEngine::quit, &app, &QCoreApplication::quit);
    engine.setInitialProperties({{QStringLiteral("message"), QString::fromStdString(why)}});
    engine.loadData(R"qml(
        import QtQuick
        import QtQuick.Controls
        ApplicationWindow {
            required property string message
            visible: true
            title: "Kivo"
            width: 480
            height: column.implicitHeight + 40
            Column {
                id: column
                anchors.fill: parent
                anchors.margins: 20
                spacing: 16
                Label { width: parent.width; wrapMode: Text.Wrap; textFormat: Text.PlainText; text: message }
                Button { text: "Закрыть"; onClicked: Qt.quit() }
            }
        }
    )qml");
    if (engine.rootObjects().isEmpty()) return 1;
    app.exec();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The installer framework's start-up hook would run first; this build has none.
    const std::filesystem::path dir = kivo::platform::data_dir();
    // Private (0700): it holds the saved login, the stores and the log. Nothing is written before it
    // is known to be ours and this is the only Kivo using it (the log goes on from earlier runs).
    auto claimed = kivo::platform::claim_data_dir(dir);
    if (!claimed) return refuse_to_start(argc, argv, claimed.error().display());
    kivo::log::init(dir);
    kivo::install_panic_hook();
    // Pasted images and opened videos of the last run are not needed any more; the data folder lock
    // makes sure no other running Kivo still uses them.
    for (const char* kind : {"paste", "media"})
        kivo::platform::clear_private_dir(kivo::platform::private_temp_dir(kind));

    int code = 0;
    {
        // The run time's worker threads run Qt event loops, which need the application object.
        QGuiApplication app(argc, argv);
        kivo::RuntimeOwner runtime;
        code = run_app(app, runtime.handle(), dir);
        runtime.shutdown();
    }
    kivo::log::flush();
    return code;
}
