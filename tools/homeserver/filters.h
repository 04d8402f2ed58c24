// The parts of sync and room-event filters that this server honours.
#pragma once

#include "server.h"

#include <optional>
#include <set>

namespace hs {

struct RoomFilter {
  size_t timeline_limit = 10;
  bool lazy_load_members = false;
  bool include_redundant_members = false;  // lazy members again even when this device has them
  std::optional<std::set<std::string>> ephemeral_types;
  bool include_leave = false;  // left rooms in an initial sync
};

// `text` is a filter id stored by the user or inline JSON; throws M_INVALID_PARAM / M_NOT_FOUND.
json resolve_filter(Ctx& c, const std::string& text);
// Reads a sync filter ({room: {timeline, state, ephemeral}}).
RoomFilter sync_filter(const json& filter);
// Reads a room-event filter (/messages): only lazy loading matters.
bool event_filter_lazy(const json& filter);

// Member events of `senders` (and `extra` users) from the room's current state.
json member_events_of(const Room& room, const std::set<std::string>& users, const std::string& viewer_user,
                      const std::string& viewer_device, bool with_room_id);

}  // namespace hs
