#pragma once
// Following the sync service for the main view: its state as a one-byte status, a restart 5 s
// after each failure, and the end of the session when the server has forgotten our token.
#include <chrono>
#include <cstdint>
#include <memory>

#include <QCoroTask>

#include "core/channel.h"
#include "core/error.h"
#include "session/services.h"

namespace mx {
enum class SyncServiceStateKind;
}

namespace kivo::session {

enum class SyncStatus : std::uint8_t { Idle = 0, Running = 1, Offline = 2, Error = 3 };

SyncStatus sync_status_of(mx::SyncServiceStateKind kind);

// A failure that no restart can mend: the access token is gone for good (not a soft logout).
bool is_dead_token(const Error& error);

struct SyncWatchOptions {
    std::chrono::milliseconds restart_delay{5000};
};

// Reports every state to `status` until the receiver is gone or the service ends. An error state
// is answered by a restart after the delay, unless the token is dead: then the error goes to
// `ended` and the watcher stops. Runs on the client thread.
// Takes the session's parts, not the session: holding it would keep it alive after its view.
QCoro::Task<void> watch_sync_state(std::shared_ptr<mx::SyncService> sync_service, std::weak_ptr<mx::Client> client,
                                   std::shared_ptr<SessionScope> scope, Sender<SyncStatus> status, Sender<Error> ended,
                                   SyncWatchOptions options = {});

// Waits, then starts the sync service again, unless the session ended in the meantime.
QCoro::Task<void> restart_sync_after_delay(std::shared_ptr<mx::SyncService> sync_service,
                                           std::shared_ptr<SessionScope> scope, std::chrono::milliseconds delay);

}  // namespace kivo::session
