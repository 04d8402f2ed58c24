#pragma once
// What the index reads of a message record: the one mapping shared by the crawler and the live
// hand-off of an open room, so both write a message the same way.
#include <vector>

#include "content/list_edits.h"
#include "content/message_entry.h"
#include "content/timeline_entry.h"
#include "search/writer.h"

namespace kivo::indexing {

search::IndexEntry index_entry_of(const content::MessageEntry& message);

// The message records among the new entries of `edits`, in edit order (the whole list of a reset,
// the entries of every replaced range); removals bring none.
std::vector<search::IndexEntry> message_index_entries(
    const std::vector<content::ListSplice<content::TimelineEntry>>& edits);

}  // namespace kivo::indexing
