/*
 * Turns timeline edits into index entries at once and leaves the writing to a job on the writer's
 * queue.
 */
#include "backend/index_hand_off.h"

#include "indexing/index_entries.h"
#include "search/write_queue.h"
#include "search/writer.h"
#include "session/services.h"

namespace kivo::backend {

void index_new_messages(const IndexHandOff& search, const std::string& room_id,
                        const std::vector<content::ListSplice<content::TimelineEntry>>& edits) {
    if (!search.writer) return;
    auto entries = indexing::message_index_entries(edits);
    if (entries.empty()) return;
    // The job owns the entries, the room id and a share of the status, since it can outlive this
    // call.
    search.writer->submit([entries = std::move(entries), room_id, status = search.status](search::SearchIndex& index) {
        search::index_live_batch_blocking(index, entries, room_id);
        if (status) status->raise_index_revision();
    });
}

}  // namespace kivo::backend
