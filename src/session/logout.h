#pragma once
// Signing out on this device.
#include <memory>

#include <QCoroTask>

#include "core/error.h"
#include "session/services.h"

namespace kivo::session {

// Ends the session's background work (forwarders, crawler, waiting sync restarts), stops the sync
// service, signs out on the server (a failure there is only logged), closes the search index and
// the stores, then deletes "session.json". The only error is a "session.json" that could not be
// deleted: the next start would sign in again with it. Client thread.
QCoro::Task<Result<void>> logout(std::shared_ptr<ActiveSession> session);

}  // namespace kivo::session
