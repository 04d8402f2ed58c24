#pragma once
// What the security dialog starts in the background, and how the program starts the security
// service for a session. The dialog only awaits these; the service's own progress comes on the
// update channel.
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/channel.h"
#include "core/error.h"
#include "core/runtime.h"
#include "matrix/core/secret.h"
#include "security/security_update.h"

namespace kivo::session {
struct ActiveSession;
}

namespace kivo::ui::security_view {

class SecurityOps {
public:
    virtual ~SecurityOps() = default;
    virtual QCoro::Task<Result<void>> recover_with_key(mx::SecretString key) = 0;
    // The new flow's id.
    virtual QCoro::Task<Result<std::string>> request_self_verification() = 0;
    virtual QCoro::Task<Result<void>> accept_incoming_request(std::string flow_id) = 0;
    // Started and left to run: the outcome comes as updates.
    virtual void confirm_sas(std::string flow_id, bool matches) = 0;
    virtual void cancel_verification(std::string flow_id) = 0;
    // The person kept the new recovery key: it is no longer kept for them.
    virtual QCoro::Task<Result<void>> forget_new_recovery_key() = 0;
};

struct SecurityStart {
    std::shared_ptr<SecurityOps> ops;
    Channel<security::SecurityUpdate> updates;
};

// Starts the session's security service on the client thread (without waiting for it) and gives
// the dialog its operations and the receiving end of the service's updates. UI thread.
SecurityStart start_security(Runtime runtime, const std::shared_ptr<session::ActiveSession>& session);

}  // namespace kivo::ui::security_view
