#pragma once
// The content of the main window: the product name while the saved login is restored, then the
// sign-in view or the main view. The window buttons are drawn by AppView.qml.
#include <filesystem>
#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "core/runtime.h"
#include "core/view_task.h"
#include "ui/app/restore.h"

namespace kivo::ui {

class AppView : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppViewController)
    QML_UNCREATABLE("created by the program")
    Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY screenChanged)
    Q_PROPERTY(bool freshLogin READ fresh_login NOTIFY screenChanged)

public:
    enum class Screen { Restoring, SignIn, Main };
    Q_ENUM(Screen)

    using Restore = std::function<QCoro::Task<RestoreOutcome>(std::filesystem::path)>;

    AppView(Runtime runtime, std::filesystem::path data_dir, QObject* parent = nullptr);

    // Starts restoring the saved login on the run time; the result switches the screen.
    void start(Restore restore = restore_saved_login);

    void on_restored(RestoreOutcome result);
    void show_login(QString notice = {});
    void show_main(std::shared_ptr<ActiveSession> session, bool fresh_login);
    // The sign-in view's "signed in" event; an already taken session changes nothing.
    void on_logged_in(std::shared_ptr<ActiveSession>& slot);
    // The main view's "signed out" event.
    void on_signed_out();

    Screen screen() const { return screen_; }
    QString notice() const { return notice_; }
    bool fresh_login() const { return fresh_login_; }
    const std::shared_ptr<ActiveSession>& session() const { return session_; }

    // Clears the launcher badge after a sign-out; the program wires the platform call in.
    std::function<void()> clear_badge;

signals:
    void screenChanged();

private:
    Runtime runtime_;
    std::filesystem::path data_dir_;
    ViewTask restore_task_;
    Screen screen_ = Screen::Restoring;
    QString notice_;
    bool fresh_login_ = false;
    std::shared_ptr<ActiveSession> session_;
};

}  // namespace kivo::ui
