/*
 * Follows the sync service's states for one session, forwards them as a simpler status and
 * restarts the service after errors. An error with a dead token is reported through ended and
 * stops the watcher; other errors start a delayed restart beside it. Both coroutines count as
 * running in the session scope and check for cancellation after their waits.
 */
#include "session/sync_state.h"

#include <qcoro/qcorotimer.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/sync_service.h"
#include "matrix/core/error.h"

namespace kivo::session {

SyncStatus sync_status_of(mx::SyncServiceStateKind kind) {
    switch (kind) {
        case mx::SyncServiceStateKind::Running: return SyncStatus::Running;
        case mx::SyncServiceStateKind::Offline: return SyncStatus::Offline;
        case mx::SyncServiceStateKind::Error: return SyncStatus::Error;
        case mx::SyncServiceStateKind::Idle:
        // Terminated shares the result of Idle through the return below the switch.
        case mx::SyncServiceStateKind::Terminated: break;
    }
    return SyncStatus::Idle;
}

// An error that did not come from HTTP is not a dead token. Neither is a soft logout, where Matrix
// lets the client log in again and keep its device.
bool is_dead_token(const Error& error) {
    const mx::HttpFailure* http = mx::http_of(error);
    return http && http->errcode == "M_UNKNOWN_TOKEN" && !http->soft_logout;
}

QCoro::Task<void> restart_sync_after_delay(std::shared_ptr<mx::SyncService> sync_service,
                                           std::shared_ptr<SessionScope> scope, std::chrono::milliseconds delay) {
    SessionScope::Running running(scope);
    // Sliced, so a sign-out ends the wait instead of holding the service for the whole delay.
    const auto until = std::chrono::steady_clock::now() + delay;
    // The deadline is fixed beforehand, so late wake-ups do not add up. A 250 ms delay sleeps
    // about 100, 100 and 50 ms.
    while (!scope->cancelled()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        co_await QCoro::sleepFor(std::min(left, std::chrono::milliseconds(100)));
    }
    // The loop also ends on cancellation, and starting then would revive sync after sign-out.
    if (scope->cancelled()) co_return;
    auto starting = sync_service->start();
    (void)co_await std::move(starting);
}

QCoro::Task<void> watch_sync_state(std::shared_ptr<mx::SyncService> sync_service, std::weak_ptr<mx::Client> client,
                                   std::shared_ptr<SessionScope> scope, Sender<SyncStatus> status, Sender<Error> ended,
                                   SyncWatchOptions options) {
    auto states = sync_service->state().subscribe();
    SessionScope::Running running(scope);
    while (auto state = co_await states.next()) {
        if (scope->cancelled()) break;
        if (!status.send(sync_status_of(state->kind))) break;
        if (state->kind != mx::SyncServiceStateKind::Error) continue;
        // Locked just for this check and released before the next wait, so the watcher does not
        // keep the client alive.
        auto c = client.lock();
        const bool dead = (state->error && is_dead_token(*state->error)) ||
                          (c && c->session_state().get() == mx::SessionState::LoggedOut);
        if (dead) {
            // Restarting with a token the server has dropped would fail every 5 s forever.
            ended.send(state->error.value_or(Error("сессия завершена сервером")));
            break;
        }
        // Not awaited, so the loop can go on receiving states during the delay. A QCoro task keeps
        // running after its handle is destroyed, and it holds its own references to the service
        // and scope.
        auto restart = restart_sync_after_delay(sync_service, scope, options.restart_delay);
        (void)restart;
    }
}

}  // namespace kivo::session
