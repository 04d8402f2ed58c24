/*
 * Forwards reactions and redactions to the timeline, but carries out a retry itself against the
 * room's send queue: find the echo, clear its failure, then switch the queue back on.
 */
#include "backend/reactions.h"

#include <algorithm>
#include <variant>

#include "matrix/client/client.h"
#include "matrix/core/error.h"

namespace kivo::backend {

QCoro::Task<Result<void>> toggle_reaction(std::shared_ptr<mx::Timeline> timeline, mx::ItemId item_id,
                                          std::string reaction_key) {
    co_return co_await timeline->toggle_reaction(std::move(item_id), std::move(reaction_key));
}

QCoro::Task<Result<void>> redact_event(std::shared_ptr<mx::Timeline> timeline, mx::ItemId item_id) {
    std::optional<std::string> no_reason;
    co_return co_await timeline->redact(std::move(item_id), std::move(no_reason));
}

QCoro::Task<Result<void>> retry_send(std::shared_ptr<mx::Timeline> timeline, mx::ItemId item_id) {
    const auto* txn = std::get_if<mx::TransactionId>(&item_id);
    if (!txn) co_return Result<void>{};
    auto client = timeline->room()->client_handle();
    if (!client) co_return std::unexpected(client.error());
    auto queue = (*client)->send_queue().for_room(timeline->room()->room_id());
    // An echo the server already took stays listed as sent until sync brings the event back.
    auto echoes = queue->local_echoes();
    bool queued = std::any_of(echoes.begin(), echoes.end(), [&](const mx::LocalEcho& e) {
        return e.transaction_id == txn->str() && e.state.kind != mx::EventSendState::Kind::Sent;
    });
    if (!queued) co_return fail(kNoLongerQueued);
    // Reactions too: a failed reaction would otherwise stay failed while the retry reports success.
    auto cleared = co_await queue->unwedge(txn->str());
    if (!cleared) {
        // The echo can leave the queue while unwedge is awaited, after the check above has passed;
        // that gets the same answer as an echo missing from the start.
        if (mx::kind_of(cleared.error()) == mx::ErrorKind::ItemNotFound) co_return fail(kNoLongerQueued);
        co_return std::unexpected(cleared.error());
    }
    // Comes last, so that a queue which starts running again finds the echo already cleared; a
    // failed unwedge returns earlier and leaves the queue's switch as it was.
    if (!queue->is_enabled()) queue->set_enabled(true);
    co_return Result<void>{};
}

}  // namespace kivo::backend
