#pragma once
// Bringing the user into rooms: creating one from the new-room form, joining by a typed address,
// accepting an invitation and naming who sent it. Client thread only.
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "backend/room_ops.h"
#include "core/error.h"
#include "core/result_task.h"
#include "matrix/client/client.h"

namespace kivo::backend {

inline constexpr const char* kBadRoomAddress = "неверный адрес комнаты";

// What the new-room form hands over: the name trimmed and never empty, the topic trimmed or none,
// the alias (local part only) read only for public rooms.
struct CreateRoomParams {
    std::string name;
    std::optional<std::string> topic;
    std::optional<std::string> alias;
    bool is_public = false;
    bool encrypted = false;
};

// The request the library sends for the form: no invitees, version, creation content or power
// levels of our own, so the server's defaults hold.
mx::CreateRoomRequest create_room_request(const CreateRoomParams& params);

// The new room's id.
QCoro::Task<Result<std::string>> create_new_room(std::shared_ptr<mx::Client> client, CreateRoomParams params);
// A room id ("!…") or alias ("#…"), joined without via servers; anything else is
// "неверный адрес комнаты" over the parse failure and sends nothing. The joined room's id.
QCoro::Task<Result<std::string>> join_room_by_address(std::shared_ptr<mx::Client> client, std::string address);
// The room id a room address names: a room id as it is, an alias through the server's directory.
// Nothing is joined.
QCoro::Task<Result<std::string>> resolve_room_address(std::shared_ptr<mx::Client> client, std::string address);
// Joins a room the client knows (invited or left); "комната не найдена" for any other.
QCoro::Task<Result<void>> accept_invite(std::shared_ptr<mx::Client> client, std::string room_id);
// The inviter of an invitation the client knows; none for every failure.
QCoro::Task<std::optional<RoomMemberEntry>> fetch_invite_details(std::shared_ptr<mx::Client> client,
                                                                 std::string room_id);

}  // namespace kivo::backend
