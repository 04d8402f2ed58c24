/*
 * Decides which rooms the list shows and starts the stream that feeds it. start_room_list makes an
 * update channel and a request channel, keeps one end of each for the caller and gives the others
 * to run_room_list, which adds the mapping from room info to display record and leaves the rest to
 * the template.
 */
#include "backend/room_list.h"

namespace kivo::backend {

bool room_state_filter(const mx::RoomInfo& room, const mx::RoomLookup&) {
    return room.state == mx::RoomState::Joined || room.state == mx::RoomState::Invited ||
           room.state == mx::RoomState::Knocked;
}

bool room_successor_filter(const mx::RoomInfo& room, const mx::RoomLookup& rooms) {
    std::shared_ptr<const mx::RoomInfo> successor;
    if (room.successor) successor = rooms.info(*room.successor);
    if (!successor) return true;
    // A joined room stays until the user is in (or done with) its replacement; any other room
    // with a known replacement is hidden.
    if (room.state != mx::RoomState::Joined) return false;
    // Example: a joined room whose replacement is Invited stays listed; once the replacement is
    // Joined, the old room goes.
    return successor->state == mx::RoomState::Invited || successor->state == mx::RoomState::Knocked;
}

RoomListFilters room_list_filters() { return RoomListFilters({room_state_filter, room_successor_filter}); }

}  // namespace kivo::backend

namespace kivo::backend {

QCoro::Task<void> run_room_list(std::shared_ptr<mx::SyncService> sync_service, Sender<RoomListUpdate> sender,
                                Channel<ListFeedRequest> requests) {
    RoomMapper<content::RoomEntry> map = [](const mx::RoomInfo& info) { return content::build_room_entry(info); };
    co_await run_room_list_with<content::RoomEntry>(std::move(sync_service), std::move(sender), std::move(requests),
                                                    std::move(map));
}

RoomListStream start_room_list(const Runtime& runtime, std::shared_ptr<mx::SyncService> sync_service) {
    auto [tx, rx] = make_channel<RoomListUpdate>();
    auto [control_tx, control_rx] = make_channel<ListFeedRequest>();
    auto requests = std::make_shared<Channel<ListFeedRequest>>(std::move(control_rx));
    auto job = [sync_service, tx, requests]() mutable {
        // The captures move into the parameters of run_room_list, so the coroutine does not depend
        // on this lambda staying alive. That empties them, which makes the job good for one run.
        return run_room_list(std::move(sync_service), std::move(tx), std::move(*requests));
    };
    runtime.spawn_detached(std::move(job));  // ends with the list, the receiver or a stop
    return RoomListStream{std::move(rx), ListFeedControl(std::move(control_tx))};
}

}  // namespace kivo::backend
