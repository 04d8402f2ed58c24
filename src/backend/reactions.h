#pragma once
// Actions on one event of the open room's timeline: reactions, deletion and retrying a failed send.
// Their effect reaches the screen through the ordinary timeline updates; the result is only success
// or an error. Client thread only.
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "backend/timeline.h"
#include "core/error.h"
#include "core/result_task.h"
#include "matrix/client/timeline.h"

namespace kivo::backend {

inline constexpr const char* kNoLongerQueued = "сообщение уже не в очереди";

// Adds the user's reaction with this key, or takes it back when the user already reacted with it.
QCoro::Task<Result<void>> toggle_reaction(std::shared_ptr<mx::Timeline> timeline, mx::ItemId item_id,
                                          std::string reaction_key);
// A sent event is redacted (no reason); a local echo still queued is dropped without reaching the server.
QCoro::Task<Result<void>> redact_event(std::shared_ptr<mx::Timeline> timeline, mx::ItemId item_id);
// Makes the queue try a failed local echo again and re-enables a disabled room queue. A sent event
// has nothing to retry; an echo no longer queued is "сообщение уже не в очереди".
QCoro::Task<Result<void>> retry_send(std::shared_ptr<mx::Timeline> timeline, mx::ItemId item_id);

}  // namespace kivo::backend
