#pragma once
// Operations on other people: the user directory, direct chats, invitations, kick and ban, and
// whether we may invite at all. Client thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "backend/room_ops.h"
#include "core/error.h"
#include "core/result_task.h"
#include "matrix/client/client.h"

namespace kivo::backend {

inline constexpr const char* kBadMatrixId = "неверный Matrix ID";
inline constexpr std::uint32_t kUserSearchLimit = 20;

// Directory matches in the server's order, at most kUserSearchLimit; no rank (3).
QCoro::Task<Result<std::vector<RoomMemberEntry>>> search_users(std::shared_ptr<mx::Client> client, std::string term);
// The first direct chat with the user the client knows, else a new one; "неверный Matrix ID"
// over the parse failure when the text is not a user id.
QCoro::Task<Result<std::string>> open_direct_chat(std::shared_ptr<mx::Client> client, std::string user_id);

// One invitation that did not go through: the id as the caller gave it and why.
struct InviteFailure {
    std::string user_id;
    std::string error;
    friend bool operator==(const InviteFailure&, const InviteFailure&) = default;
};

// Invites one after the other in input order; every id is tried. The failures, in input order.
QCoro::Task<std::vector<InviteFailure>> invite_user(std::shared_ptr<mx::Room> room, std::vector<std::string> user_ids);
// Kicks, or bans when `ban` is set, with the reason as given (none sends none).
QCoro::Task<Result<void>> member_action(std::shared_ptr<mx::Room> room, std::string user_id,
                                        std::optional<std::string> reason, bool ban);
// Whether our own power level reaches the room's invite level; false for every failure.
QCoro::Task<bool> can_invite_users(std::shared_ptr<mx::Room> room);

}  // namespace kivo::backend
