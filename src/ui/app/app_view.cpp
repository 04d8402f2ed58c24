#include "ui/app/app_view.h"
#include "media/session_media.h"

#include <exception>

#include "core/result_task.h"
#include "session/restore.h"
#include "shell/prefs.h"

namespace kivo::ui {

AppView::AppView(Runtime runtime, std::filesystem::path data_dir, prefs::PrefsStore* prefs,
                 session::SessionOptions options, QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      data_dir_(std::move(data_dir)),
      prefs_(prefs),
      options_(std::move(options)) {}

AppView::~AppView() {
    delete login_.data();
    delete main_.data();
}

session::SessionOptions AppView::options_now() const {
    session::SessionOptions options = options_;
    // Read here, on the UI thread, so the session starts with the user's choice.
    if (prefs_) options.index_history = prefs_->get().index_history;
    return options;
}

void AppView::start() {
    auto options = options_now();
    auto runtime = runtime_;
    start([runtime, options](std::filesystem::path dir) { return session::restore_session(runtime, dir, options); });
}

void AppView::start(Restore restore) {
    restore_task_.start([this, restore = std::move(restore)]() -> ViewCoroutine {
        RestoreResult result;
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

void AppView::on_restored(RestoreResult result) {
    if (!result) {
        show_login(QStringLiteral("Сессию не удалось восстановить: ") +
                   QString::fromStdString(result.error().display()));
    } else if (!*result) {
        show_login();
    } else {
        show_main(std::move(*result), false);
    }
}

void AppView::replace_screen(Screen screen, LoginView* login, main_view::MainView* main) {
    LoginView* old_login = login ? login_.data() : nullptr;
    main_view::MainView* old_main = main ? main_.data() : nullptr;
    if (login) login_ = login;
    if (main) main_ = main;
    if (screen == Screen::SignIn && main_) old_main = main_;
    if (screen == Screen::Main && login_) old_login = login_;
    screen_ = screen;
    emit screenChanged();
    // The old screen's QML is deleted later by its Loader; its controller goes after it, so no
    // binding of the old screen ever sees a null controller.
    for (QObject* old : {static_cast<QObject*>(old_login), static_cast<QObject*>(old_main)}) {
        if (!old) continue;
        old->disconnect(this);
        old->deleteLater();
    }
}

void AppView::show_login(QString notice) {
    auto* login = new LoginView(runtime_, data_dir_, prefs_, std::move(notice), options_now());
    connect(login, &LoginView::loggedIn, this, &AppView::on_logged_in);
    replace_screen(Screen::SignIn, login, nullptr);
}

void AppView::show_main(std::shared_ptr<session::ActiveSession> session, bool fresh_login) {
    // Every image of the previous session goes with its cache.
    kivo::media::MediaCache::install(
        std::make_shared<kivo::media::MediaCache>(kivo::media::session_media_loader(session->client), runtime_));
    auto* main = new main_view::MainView(runtime_, std::move(session), fresh_login, prefs_, main_hooks, sync_options);
    connect(main, &main_view::MainView::signedOut, this, &AppView::on_signed_out);
    replace_screen(Screen::Main, nullptr, main);
}

void AppView::on_logged_in() {
    if (!login_) return;
    auto session = login_->take_session();
    if (!session) return;
    show_main(std::move(session), true);
}

void AppView::on_signed_out() {
    if (clear_badge) clear_badge();
    // The session's pictures and the names QML knew them by go with it.
    kivo::media::MediaCache::install(nullptr);
    show_login(main_ ? main_->sign_out_notice() : QString());
}

}  // namespace kivo::ui
