/*
 * Watches a session's sync on the run time and brings the results back through two channels, one
 * for status and one for the error that ends the session. A status changes the text on display;
 * the ending error starts a sign-out. A requested sign-out takes the same path, so both finish
 * with signedOut.
 */
#include "ui/app/main_placeholder.h"

#include <exception>

#include "core/channel.h"
#include "core/result_task.h"
#include "session/logout.h"
#include "shell/prefs.h"

namespace kivo::ui {

MainPlaceholder::MainPlaceholder(Runtime runtime, std::shared_ptr<session::ActiveSession> session, bool fresh_login,
                                 prefs::PrefsStore* prefs, session::SyncWatchOptions sync_options, QObject* parent)
    : QObject(parent), runtime_(std::move(runtime)), session_(std::move(session)), fresh_login_(fresh_login) {
    if (prefs) {
        // Stored before the watch is spawned; without a prefs store the session keeps the value it
        // has.
        session_->watches->index_history.store(prefs->get().index_history);
        if (fresh_login_) prefs->set_changelog_seen("0.1.0");
    }
    auto [status_tx, status_rx] = make_channel<session::SyncStatus>();
    auto [ended_tx, ended_rx] = make_channel<Error>();
    // The client is captured weakly, so this capture alone does not keep it alive.
    auto watch = [sync = session_->sync_service, client = std::weak_ptr<mx::Client>(session_->client),
                  scope = session_->scope, status_tx, ended_tx, sync_options] {
        return session::watch_sync_state(sync, client, scope, status_tx, ended_tx, sync_options);
    };
    auto watching = runtime_.spawn(std::move(watch));
    (void)watching;
    view_task(this, [this, rx = std::move(status_rx)]() mutable -> ViewCoroutine {
        while (auto status = co_await rx.next()) {
            status_ = *status;
            emit changed();
        }
    });
    view_task(this, [this, rx = std::move(ended_rx)]() mutable -> ViewCoroutine {
        // Waits for one error only; if the channel yields nothing, no sign-out starts.
        if (auto error = co_await rx.next())
            sign_out_with(QStringLiteral("Сервер завершил сессию: ") + QString::fromStdString(error->display()));
    });
}

QString MainPlaceholder::user_id() const { return QString::fromStdString(session_->user_id); }

QString MainPlaceholder::sync_text() const {
    switch (status_) {
        case session::SyncStatus::Running: return QStringLiteral("Синхронизация идёт");
        case session::SyncStatus::Offline: return QStringLiteral("Нет связи с сервером");
        case session::SyncStatus::Error: return QStringLiteral("Ошибка синхронизации");
        case session::SyncStatus::Idle: break;
    }
    return QStringLiteral("Синхронизация остановлена");
}

void MainPlaceholder::sign_out() { sign_out_with({}); }

void MainPlaceholder::sign_out_with(QString notice) {
    // The first request wins: one that arrives during a sign-out is dropped together with its
    // notice.
    if (signing_out_) return;
    signing_out_ = true;
    emit changed();
    view_task(this, [this, notice = std::move(notice)]() -> ViewCoroutine {
        QString out = notice;
        try {
            // The job holds its own reference to the session, which keeps it alive while the
            // logout runs.
            auto job = [session = session_] { return session::logout(session); };
            auto task = runtime_.spawn(std::move(job));
            auto result = co_await std::move(task);
            if (!result) {
                // A failed logout still ends in signedOut; its text stands alone or follows the
                // given notice after "; ".
                const QString text = QStringLiteral("Выход не завершён: ") +
                                     QString::fromStdString(result.error().display());
                out = out.isEmpty() ? text : out + QStringLiteral("; ") + text;
            }
        } catch (const std::exception&) {
            // The run time is going away with the program.
        }
        // Set before the signal, so a directly connected slot can already read the notice.
        sign_out_notice_ = out;
        signing_out_ = false;
        emit signedOut();
    });
}

}  // namespace kivo::ui
