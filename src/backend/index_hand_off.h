#pragma once
// Live indexing: the messages of an open room's timeline reach the search index as they arrive,
// without waiting for the history crawler. The timeline task never waits for the index.
#include <memory>
#include <string>
#include <vector>

#include "content/list_edits.h"
#include "content/timeline_entry.h"

namespace kivo::search {
class IndexWriter;
}
namespace kivo::session {
struct StatusWatches;
}

namespace kivo::backend {

// What a timeline task holds for the index: the session's index writer (none without an index)
// and its status record, whose index revision is raised after each written batch.
struct IndexHandOff {
    std::shared_ptr<search::IndexWriter> writer;
    std::shared_ptr<session::StatusWatches> status;
};

// Queues the message records of one batch of edits (in edit order) for the index. A batch without
// messages, or no index, queues nothing. Batches are written in the order they were handed over,
// after anything queued before them (the crawler's pages too).
void index_new_messages(const IndexHandOff& search, const std::string& room_id,
                        const std::vector<content::ListSplice<content::TimelineEntry>>& edits);

}  // namespace kivo::backend
