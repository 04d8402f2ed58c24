// Room operations shared by the HTTP handlers and the seed loader.
#pragma once

#include "server.h"

namespace hs {

// Creates a room as /createRoom does; returns its id. Throws MatrixError on bad input.
std::string create_room(Model& m, const std::string& creator, const json& body);

// Member event content for `target` with its current profile.
json member_content(Model& m, const std::string& target, const std::string& membership);

// Membership changes with the permission rules; each throws MatrixError when not allowed.
void do_join(Model& m, Room& room, const std::string& user);
void do_invite(Model& m, Room& room, const std::string& sender, const std::string& target, bool is_direct);
void do_leave(Model& m, Room& room, const std::string& user);

// The room, or 404; `must_join` also demands the caller's current membership.
Room& room_or_404(Model& m, const std::string& room_id);
Room& joined_room(Ctx& c, const std::string& room_id);

// Sends a message-like event after the power level check, honouring the transaction id.
std::string send_event(Ctx& c, Room& room, const std::string& type, json content, const std::string& txn_id);

}  // namespace hs
