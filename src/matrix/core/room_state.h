#pragma once
// Our membership in a room, as the room list and the membership checks see it.
namespace mx {

enum class RoomState { Joined, Invited, Left, Knocked, Banned };

}  // namespace mx
