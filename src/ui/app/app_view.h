#pragma once
// The content of the main window: the product name while the saved login is restored, then the
// sign-in view or the main view. The window buttons are drawn by AppView.qml.
#include <filesystem>
#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "core/runtime.h"
#include "core/view_task.h"
#include "session/services.h"
#include "session/sync_state.h"
#include "ui/main/main_view.h"
#include "ui/signin/login_view.h"

namespace kivo::prefs {
class PrefsStore;
}

namespace kivo::ui {

class AppView : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppViewController)
    QML_UNCREATABLE("created by the program")
    Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)
    Q_PROPERTY(kivo::ui::LoginView* loginView READ login_view NOTIFY screenChanged)
    Q_PROPERTY(kivo::ui::main_view::MainView* mainView READ main_view NOTIFY screenChanged)

public:
    enum class Screen { Restoring, SignIn, Main };
    Q_ENUM(Screen)

    using RestoreResult = Result<std::shared_ptr<session::ActiveSession>>;
    using Restore = std::function<QCoro::Task<RestoreResult>(std::filesystem::path)>;

    AppView(Runtime runtime, std::filesystem::path data_dir, prefs::PrefsStore* prefs = nullptr,
            session::SessionOptions options = {}, QObject* parent = nullptr);
    ~AppView() override;

    // Restores the saved login on the run time; the result switches the screen. Once per process.
    void start();
    void start(Restore restore);

    void on_restored(RestoreResult result);
    void show_login(QString notice = {});
    void show_main(std::shared_ptr<session::ActiveSession> session, bool fresh_login);
    // The sign-in view's "signed in" event; an already taken session changes nothing.
    void on_logged_in();
    // The main view's "signed out" event.
    void on_signed_out();

    Screen screen() const { return screen_; }
    LoginView* login_view() const { return login_; }
    main_view::MainView* main_view() const { return main_; }

    // Clears the launcher badge after a sign-out; the program wires the platform call in.
    std::function<void()> clear_badge;
    // The window and desktop calls the main view makes (badge, toasts, activation).
    main_view::MainViewHooks main_hooks;
    // How the main view follows the sync (tests shorten the restart delay).
    session::SyncWatchOptions sync_options;

signals:
    void screenChanged();

private:
    void replace_screen(Screen screen, LoginView* login, main_view::MainView* main);
    session::SessionOptions options_now() const;

    Runtime runtime_;
    std::filesystem::path data_dir_;
    prefs::PrefsStore* prefs_;
    session::SessionOptions options_;
    ViewTask restore_task_;
    Screen screen_ = Screen::Restoring;
    QPointer<LoginView> login_;
    QPointer<main_view::MainView> main_;
};

}  // namespace kivo::ui
