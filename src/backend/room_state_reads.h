#pragma once
// Reads of room state that the pack and role operations build on: a room's packs from its whole
// state, the pack events of a state list for the pack editor, and one state content that tells an
// absent event from a failed read. Client thread.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "matrix/client/client.h"
#include "packs/packs.h"

namespace kivo::backend {

// One room pack with the state key of its event.
using RoomPack = std::pair<std::string, packs::StickerPack>;

// The room's packs in the server's order, named after the room (the first "m.room.name" event's
// string "name"). Works for any room id, also one the client does not hold.
QCoro::Task<Result<std::vector<RoomPack>>> fetch_room_state(std::shared_ptr<mx::Client> client, std::string room_id);

// Picks the editable packs out of a room's state events: from `next` on, the next event of type
// "im.ponies.room_emotes" that reads as a pack; `next` is moved past it. Nothing at the end.
std::optional<packs::EditablePack> next_editable_room_pack(const nlohmann::ordered_json& events, std::size_t& next);

// The content of the room's state event of `event_type` with the empty state key. Nothing when the
// server answers M_NOT_FOUND or the content is not an object; every other failure is an error.
QCoro::Task<Result<std::optional<nlohmann::ordered_json>>> fetch_state_content(std::shared_ptr<mx::Client> client,
                                                                               std::string room_id,
                                                                               std::string event_type);

}  // namespace kivo::backend
