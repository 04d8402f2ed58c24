#pragma once
// The room's pinned messages ("m.room.pinned_events"): pinning and unpinning one event, and whether
// the user may change the list at all. The room view learns the new list from its pinned-events
// watcher. Client thread only.
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/result_task.h"
#include "matrix/client/timeline.h"

namespace kivo::backend {

// Pins append at the end; unpinning removes the first occurrence. Nothing is sent when the list
// would not change. Succeeds only once the server took the new list.
QCoro::Task<Result<void>> set_event_pinned(std::shared_ptr<mx::Timeline> timeline, std::string event_id, bool pin);
// Whether the own member may send "m.room.pinned_events" under the room's power levels; every
// failure counts as no.
QCoro::Task<bool> can_pin_events(std::shared_ptr<mx::Timeline> timeline);

}  // namespace kivo::backend
