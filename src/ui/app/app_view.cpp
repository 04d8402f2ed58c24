#include "ui/app/app_view.h"

#include <exception>

namespace kivo::ui {
AppView::AppView(Runtime runtime, std::filesystem::path data_dir, QObject* parent)
    : QObject(parent), runtime_(std::move(runtime)), data_dir_(std::move(data_dir)) {}

void AppView::start(Restore restore) {
    restore_task_.start([this, restore = std::move(restore)]() -> ViewCoroutine {
        RestoreOutcome result;
        try {
            // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
            auto job = [restore, dir = data_dir_] { return restore(dir); };
            auto task = runtime_.spawn(std::move(job));
            result = co_await std::move(task);
        } catch (const std::exception& e) {
            // A restore that died or was cancelled counts as a failed restore. (Nothing broader is
            // caught: dropping the view unwinds this frame with an exception of its own.)
            result = fail(e.what());
        }
        on_restored(std::move(result));
    });
}

void AppView::on_restored(RestoreOutcome result) {
    if (!result) {
        show_login(QStringLiteral("Сессию не удалось восстановить: ") + QString::fromStdString(result.error().display()));
    } else if (!result->session) {
        show_login();
    } else {
        show_main(std::move(result->session), false);
    }
}

void AppView::show_login(QString notice) {
    session_.reset();
    screen_ = Screen::SignIn;
    notice_ = std::move(notice);
    fresh_login_ = false;
    emit screenChanged();
}

void AppView::show_main(std::shared_ptr<ActiveSession> session, bool fresh_login) {
    session_ = std::move(session);
    screen_ = Screen::Main;
    notice_.clear();
    fresh_login_ = fresh_login;
    emit screenChanged();
}

void AppView::on_logged_in(std::shared_ptr<ActiveSession>& slot) {
    if (!slot) return;
    show_main(std::exchange(slot, nullptr), true);
}

void AppView::on_signed_out() {
    if (clear_badge) clear_badge();
    show_login();
}

}  // namespace kivo::ui
