#pragma once
// The room list: every room the client knows, filtered by the application, ordered by recency,
// delivered as batches of list changes.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/watch.h"
#include "matrix/client/client_thread.h"
#include "matrix/client/room.h"
#include "matrix/client/room_info.h"
#include "matrix/core/observable_vector.h"

namespace mx {

class Client;

struct RoomListItem {
    std::shared_ptr<Room> room;
    std::shared_ptr<const RoomInfo> info;
    bool operator==(const RoomListItem&) const = default;
};

// Read access to other rooms for filters (a room's successor, for example).
class RoomLookup {
public:
    virtual ~RoomLookup() = default;
    virtual std::shared_ptr<const RoomInfo> info(const std::string& room_id) const = 0;
};

using RoomFilter = std::function<bool(const RoomInfo&, const RoomLookup&)>;

struct RoomListLoadingState {
    bool loaded = false;
    std::size_t total = 0;  // rooms that pass the filter, when loaded
    bool operator==(const RoomListLoadingState&) const = default;
};

// Recency first, then display name (lower-cased bytes), then room id.
bool room_list_order(const RoomInfo& a, const RoomInfo& b);

// The changes that turn `from` into `to` (items matched by room id; a changed info pointer is a
// changed entry): Remove for rooms that left or moved, Insert for new or moved rooms, Set for
// rooms whose snapshot changed in place.
std::vector<VectorDiff<RoomListItem>> room_list_diff(const std::vector<RoomListItem>& from,
                                                     const std::vector<RoomListItem>& to);

// The same changes when only the rooms in `touched` (sorted addresses) can have changed or moved:
// the others keep their order, so only the touched rooms and the page's end are looked at
// closely. Nothing when the lists do not have that shape (the caller then uses room_list_diff).
std::optional<std::vector<VectorDiff<RoomListItem>>> room_list_diff_touched(const std::vector<RoomListItem>& from,
                                                                            const std::vector<RoomListItem>& to,
                                                                            const std::vector<const Room*>& touched);

class RoomListController : public std::enable_shared_from_this<RoomListController> {
public:
    RoomListController(std::weak_ptr<Client> client, std::size_t page_size,
                       std::shared_ptr<kivo::Watch<RoomListLoadingState>> loading);
    void set_filter(RoomFilter filter);  // one Reset
    void add_one_page();
    void reset_to_one_page();

    VectorSubscription<RoomListItem> subscribe() { return entries_.subscribe(); }
    const std::vector<RoomListItem>& items() const { return entries_.items(); }
    // Re-runs the filter over every room and publishes one batch of the differences.
    void refresh(bool as_reset = false);
    // The same for a change of these rooms only: the others keep their verdict and place.
    void refresh_rooms(const std::vector<std::string>& changed);

private:
    // A room that passes the filter, with its sort name made once.
    struct Keyed {
        RoomListItem item;
        std::string name;
    };
    struct KeyedOrder {
        bool operator()(const Keyed& a, const Keyed& b) const;
    };
    using Sorted = std::set<Keyed, KeyedOrder>;
    // Runs the filter on one room and files it.
    // `consulted` is set when the filter reads other rooms through `lookup`.
    void evaluate(const std::shared_ptr<Room>& room, const RoomLookup& lookup, bool& consulted);
    // `touched`: the only rooms that changed (sorted addresses, old and new objects), if known.
    void publish(bool as_reset, const std::vector<const Room*>* touched = nullptr);
    // The same for a few touched rooms, placed in the published page by binary search instead of
    // a walk over it. `listed_before`: rooms that passed the filter before the change; `was`: the
    // touched rooms' entries as they were listed, `now`: their entries now. False (nothing
    // published) when the page is not what those describe.
    bool publish_moves(std::size_t listed_before, const std::vector<Keyed>& was,
                       std::vector<Sorted::const_iterator> now, const std::vector<const Room*>& touched);
    static constexpr std::size_t kFewRooms = 64;

    ClientThread client_thread_;
    friend class RoomList;
    void attach();

    std::weak_ptr<Client> client_;
    std::size_t page_size_;
    std::size_t pages_ = 1;
    RoomFilter filter_;
    // Every room that passes the filter, in list order; valid after the first refresh.
    Sorted sorted_;
    bool sorted_valid_ = false;
    std::unordered_map<std::string, Sorted::iterator> listed_;  // room id -> its entry
    std::unordered_set<std::string> evaluated_;                 // rooms the filter has seen
    // Rooms whose verdict read other rooms: while there are any, a change refreshes everything.
    std::unordered_set<std::string> consulting_;
    ObservableVector<RoomListItem> entries_;
    std::shared_ptr<kivo::Watch<RoomListLoadingState>> loading_;
    std::shared_ptr<std::function<void(const std::vector<std::string>&)>> observer_;
};

struct RoomListEntries {
    VectorSubscription<RoomListItem> entries;
    std::shared_ptr<RoomListController> controller;
};

class RoomList {
public:
    explicit RoomList(std::weak_ptr<Client> client);
    RoomListEntries entries_with_dynamic_adapters(std::size_t page_size);
    const kivo::Watch<RoomListLoadingState>& loading_state() const { return *loading_; }
    void mark_loaded_if_cached();

private:
    ClientThread client_thread_;
    std::weak_ptr<Client> client_;
    std::shared_ptr<kivo::Watch<RoomListLoadingState>> loading_;
    std::shared_ptr<std::function<void(const std::vector<std::string>&)>> observer_;
};

class RoomListService {
public:
    explicit RoomListService(std::weak_ptr<Client> client);
    // "all_rooms"; null for any other name.
    std::shared_ptr<RoomList> room_list(std::string_view name) const;
    void on_cache_loaded();

private:
    ClientThread client_thread_;
    std::shared_ptr<RoomList> all_rooms_;
};

}  // namespace mx
