#pragma once
// Taking the user out of a room: leaving, declining, and declining with the inviter ignored.
// Client thread only.
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/result_task.h"
#include "matrix/client/client.h"

namespace kivo::backend {

// Leaves a joined room or declines an invitation (the same leave for the server);
// "комната не найдена" for a room the client does not know.
QCoro::Task<Result<void>> leave_room(std::shared_ptr<mx::Client> client, std::string room_id);
// Declines the invitation, first putting the inviter (when given) on the ignored-users list. The
// room is looked up before anyone is ignored, and a failed ignore leaves the invitation in place.
QCoro::Task<Result<void>> decline_and_ignore(std::shared_ptr<mx::Client> client, std::string room_id,
                                             std::optional<std::string> inviter);

}  // namespace kivo::backend
