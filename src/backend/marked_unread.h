#pragma once
// The marked-unread flag of one room, cleared before a read receipt. Client thread only.
#include <memory>

#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/result_task.h"
#include "matrix/client/room.h"

namespace kivo::backend {

// Clears the room's marked-unread flag when it is set; a room not marked sends nothing.
QCoro::Task<Result<void>> clear_marked_unread(std::shared_ptr<mx::Room> room);

}  // namespace kivo::backend
