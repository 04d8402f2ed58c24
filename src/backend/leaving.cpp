/*
 * Takes the user out of a room, either plainly or after ignoring the inviter. Both functions find
 * the room in the client first and pass a failure back to the caller as soon as it occurs.
 */
#include "backend/leaving.h"

#include "backend/timeline.h"
#include "matrix/client/account.h"
#include "matrix/core/ids.h"

namespace kivo::backend {

QCoro::Task<Result<void>> leave_room(std::shared_ptr<mx::Client> client, std::string room_id) {
    auto room = find_room(*client, room_id);
    if (!room) co_return std::unexpected(room.error());
    co_return co_await (*room)->leave();
}

QCoro::Task<Result<void>> decline_and_ignore(std::shared_ptr<mx::Client> client, std::string room_id,
                                             std::optional<std::string> inviter) {
    // An unknown room must not cost the inviter an entry on the ignored list.
    auto room = find_room(*client, room_id);
    if (!room) co_return std::unexpected(room.error());
    if (inviter) {
        auto user = mx::UserId::parse(*inviter);
        if (!user) co_return std::unexpected(user.error());
        auto ignored = co_await client->account().ignore_user(std::move(*user));
        if (!ignored) co_return ignored;
    }
    // By now the ignore, if there was an inviter, has gone through; it is not taken back if this
    // leave fails.
    co_return co_await (*room)->leave();
}

}  // namespace kivo::backend
