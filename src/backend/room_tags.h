#pragma once
// How one room is treated for the user alone: pinned (the "m.favourite" tag) and its notification
// mode (the account's push rules whose rule id is the room id). Client thread.
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "content/room_entry.h"
#include "core/error.h"
#include "matrix/client/client.h"

namespace kivo::backend {

// Pinning also drops "m.lowpriority"; unpinning only removes "m.favourite".
QCoro::Task<Result<void>> set_room_tag(std::shared_ptr<mx::Client> client, std::string room_id, bool favourite);

// Default removes the room's own rules; the other modes leave exactly the one rule of the mode.
// The rules are read from the server first, so a change made moments ago (not yet synced) or by
// another session is taken into account.
QCoro::Task<Result<void>> set_room_notification_mode(std::shared_ptr<mx::Client> client, std::string room_id,
                                                     content::RoomNotifyMode mode);

}  // namespace kivo::backend
