#pragma once
// The room-list stream: the library's list "all_rooms", filtered, one page of 1000 rooms, sent to
// the main view as batches of list edits. Client thread only.
#include <functional>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "backend/list_feed.h"
#include "matrix/client/room_list_service.h"
#include "matrix/client/sync_service.h"

namespace kivo::backend {

inline constexpr std::size_t kRoomListPageSize = 1000;

using RoomPredicate = std::function<bool(const mx::RoomInfo&, const mx::RoomLookup&)>;

// Joined, invited or knocked rooms pass; left and banned rooms do not.
bool room_state_filter(const mx::RoomInfo& room, const mx::RoomLookup& rooms);
// Keeps one version of an upgraded room (see the successor rule in room_list.cpp).
bool room_successor_filter(const mx::RoomInfo& room, const mx::RoomLookup& rooms);

// All-of: asks the predicates in order and stops at the first that fails; none passes everything.
class RoomListFilters {
public:
    explicit RoomListFilters(std::vector<RoomPredicate> predicates) : predicates_(std::move(predicates)) {}
    bool operator()(const mx::RoomInfo& room, const mx::RoomLookup& rooms) const {
        for (const auto& p : predicates_)
            if (!p(room, rooms)) return false;
        return true;
    }

private:
    std::vector<RoomPredicate> predicates_;
};

// The state filter, then the successor filter.
RoomListFilters room_list_filters();

template <class Entry>
using RoomMapper = std::function<Entry(const mx::RoomInfo&)>;

// Opens the list with the filter and forwards it until the list ends, the receiver is gone or it
// is stopped. Without the list "all_rooms" it ends at once and closes the channel.
template <class Entry>
QCoro::Task<void> run_room_list_with(std::shared_ptr<mx::SyncService> sync_service, Sender<ListBatch<Entry>> sender,
                                     Channel<ListFeedRequest> requests, RoomMapper<Entry> map) {
    auto service = sync_service->room_list_service();
    auto list = service ? service->room_list("all_rooms") : nullptr;
    if (!list) co_return;
    auto entries = list->entries_with_dynamic_adapters(kRoomListPageSize);
    auto controller = entries.controller;
    controller->set_filter(room_list_filters());
    ListFeed<mx::RoomListItem, Entry> feed;
    feed.subscribe = [controller] { return controller->subscribe(); };
    feed.map = [map = std::move(map)](const mx::RoomListItem& item) { return map(*item.info); };
    feed.out = std::move(sender);
    feed.requests = std::move(requests);
    feed.send_initial_when_empty = false;
    co_await forward_list(std::move(feed));
}

}  // namespace kivo::backend

#include "content/room_entry.h"
#include "core/runtime.h"

namespace kivo::backend {

using RoomListUpdate = ListBatch<content::RoomEntry>;

// run_room_list over the rooms' display records.
QCoro::Task<void> run_room_list(std::shared_ptr<mx::SyncService> sync_service, Sender<RoomListUpdate> sender,
                                Channel<ListFeedRequest> requests);

struct RoomListStream {
    Channel<RoomListUpdate> updates;
    ListFeedControl control;
};

// Creates the channels and spawns run_room_list on the run time's client thread.
RoomListStream start_room_list(const Runtime& runtime, std::shared_ptr<mx::SyncService> sync_service);

}  // namespace kivo::backend
