#include "backend/pinned_events.h"

#include "matrix/client/client.h"
#include "matrix/core/ids.h"

namespace kivo::backend {

QCoro::Task<Result<void>> set_event_pinned(std::shared_ptr<mx::Timeline> timeline, std::string event_id, bool pin) {
    auto id = mx::EventId::parse(event_id);
    if (!id) co_return std::unexpected(id.error());
    // The library changes the server's current list, not the synced copy, so a pin another member
    // made a moment ago is kept rather than overwritten.
    co_return co_await timeline->room()->set_pinned(std::move(*id), pin);
}

QCoro::Task<bool> can_pin_events(std::shared_ptr<mx::Timeline> timeline) {
    auto room = timeline->room();
    auto client = room->client_handle();
    if (!client) co_return false;
    auto own = (*client)->user_id();
    if (!own) co_return false;
    auto member = co_await room->own_member();
    if (!member || !*member || (*member)->membership != mx::Membership::Join) co_return false;
    co_return room->info()->power_levels.can_send_state(own->str(), "m.room.pinned_events");
}

}  // namespace kivo::backend
