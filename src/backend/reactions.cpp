#include "backend/reactions.h"

#include <algorithm>

#include "matrix/client/client.h"
#include "matrix/core/error.h"

namespace kivo::backend {

QCoro::Task<Result<void>> toggle_reaction(std::shared_ptr<mx::Timeline> timeline, ItemKey item_key,
                                          std::string reaction_key) {
    auto id = timeline_item_id(item_key);
    if (!id) co_return std::unexpected(id.error());
    co_return co_await timeline->toggle_reaction(std::move(*id), std::move(reaction_key));
}

QCoro::Task<Result<void>> redact_event(std::shared_ptr<mx::Timeline> timeline, ItemKey item_key) {
    auto id = timeline_item_id(item_key);
    if (!id) co_return std::unexpected(id.error());
    std::optional<std::string> no_reason;
    co_return co_await timeline->redact(std::move(*id), std::move(no_reason));
}

QCoro::Task<Result<void>> retry_send(std::shared_ptr<mx::Timeline> timeline, ItemKey item_key) {
    if (item_key.kind == ItemKey::Kind::EventId) co_return Result<void>{};
    auto client = timeline->room()->client_handle();
    if (!client) co_return std::unexpected(client.error());
    auto queue = (*client)->send_queue().for_room(timeline->room()->room_id());
    // An echo the server already took stays listed as sent until sync brings the event back.
    auto echoes = queue->local_echoes();
    bool queued = std::any_of(echoes.begin(), echoes.end(), [&](const mx::LocalEcho& e) {
        return e.transaction_id == item_key.id && e.state.kind != mx::EventSendState::Kind::Sent;
    });
    if (!queued) co_return fail(kNoLongerQueued);
    // Reactions too: a failed reaction would otherwise stay failed while the retry reports success.
    auto cleared = co_await queue->unwedge(item_key.id);
    if (!cleared) {
        if (mx::kind_of(cleared.error()) == mx::ErrorKind::ItemNotFound) co_return fail(kNoLongerQueued);
        co_return std::unexpected(cleared.error());
    }
    if (!queue->is_enabled()) queue->set_enabled(true);
    co_return Result<void>{};
}

}  // namespace kivo::backend
