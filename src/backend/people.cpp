/*
 * Looks up, contacts, invites and removes other users through the Matrix client and its rooms.
 * User ids arriving as text are parsed before a request is made with them. Most functions stop at
 * the first failure and return it, while invite_user gathers failures and carries on, and
 * can_invite_users turns them into false.
 */
#include "backend/people.h"

#include "matrix/core/ids.h"

namespace kivo::backend {

QCoro::Task<Result<std::vector<RoomMemberEntry>>> search_users(std::shared_ptr<mx::Client> client, std::string term) {
    auto found = co_await client->search_users(std::move(term), kUserSearchLimit);
    if (!found) co_return std::unexpected(found.error());
    std::vector<RoomMemberEntry> out;
    for (auto& user : found->results) {
        // A server that ignores the limit still gets only a page's worth shown.
        if (out.size() == kUserSearchLimit) break;
        RoomMemberEntry e;
        // Has to run before user_id is moved out below. A missing or empty display name falls back
        // to the local part of the id.
        e.name = user.display_name && !user.display_name->empty() ? *user.display_name : user_localpart(user.user_id);
        e.user_id = std::move(user.user_id);
        e.avatar_url = std::move(user.avatar_url);
        e.rank = 3;
        out.push_back(std::move(e));
    }
    co_return out;
}

QCoro::Task<Result<std::string>> open_direct_chat(std::shared_ptr<mx::Client> client, std::string user_id) {
    auto user = mx::UserId::parse(user_id);
    if (!user) co_return std::unexpected(std::move(user.error()).context(kBadMatrixId));
    // A known chat ends the call here, so create_dm runs only when none was found.
    if (auto existing = client->get_dm_room(*user)) co_return std::string(existing->room_id());
    auto created = co_await client->create_dm(std::move(*user));
    if (!created) co_return std::unexpected(created.error());
    co_return std::string((*created)->room_id());
}

QCoro::Task<std::vector<InviteFailure>> invite_user(std::shared_ptr<mx::Room> room, std::vector<std::string> user_ids) {
    std::vector<InviteFailure> failures;
    for (auto& text : user_ids) {
        auto user = mx::UserId::parse(text);
        if (!user) {
            // The text is moved only into a failure entry, here or after a failed invite, and is
            // not read again. The parser works on it in place, so the entry keeps the caller's
            // spelling.
            failures.push_back({std::move(text), user.error().display()});
            continue;
        }
        auto invited = co_await room->invite_user_by_id(std::move(*user));
        if (!invited) failures.push_back({std::move(text), invited.error().display()});
    }
    co_return failures;
}

QCoro::Task<Result<void>> member_action(std::shared_ptr<mx::Room> room, std::string user_id,
                                        std::optional<std::string> reason, bool ban) {
    auto user = mx::UserId::parse(user_id);
    if (!user) co_return std::unexpected(user.error());
    if (ban) co_return co_await room->ban_user(std::move(*user), std::move(reason));
    co_return co_await room->kick_user(std::move(*user), std::move(reason));
}

QCoro::Task<bool> can_invite_users(std::shared_ptr<mx::Room> room) {
    auto client = room->client_handle();
    if (!client) co_return false;
    auto me = (*client)->user_id();
    if (!me) co_return false;
    auto member = co_await room->get_member(*me);
    // The member's data is not used further: a failed or empty lookup answers false before the
    // power levels are consulted.
    if (!member || !*member) co_return false;
    co_return room->info()->power_levels.can_invite(me->str());
}

}  // namespace kivo::backend
