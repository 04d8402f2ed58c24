#pragma once
// Signing out on this device.
#include <memory>
#include <optional>

#include <QCoroTask>

#include "core/error.h"
#include "session/services.h"

namespace kivo::session {

// How a sign-out went on the server. When it did not confirm it, the device stays in the account's
// session list until it is removed from another device.
struct LogoutReport {
    std::optional<Error> server_error;
};

// Ends the session's background work (forwarders, crawler, waiting sync restarts), stops the sync
// service, signs out on the server (a failure there is logged and reported, and the sign-out goes
// on), closes the search index and the stores, then deletes "session.json". The only error is a
// "session.json" that could not be deleted: the next start would sign in again with it. Client thread.
QCoro::Task<Result<LogoutReport>> logout(std::shared_ptr<ActiveSession> session);

}  // namespace kivo::session
