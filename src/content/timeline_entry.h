#pragma once
// The display record of one timeline item. Every item gives exactly one entry, also the ones drawn as
// nothing, so positions in the displayed list stay those of the library's timeline.
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "content/list_edits.h"
#include "content/message_entry.h"
#include "content/shared_string.h"
#include "matrix/client/timeline_item.h"

namespace kivo::content {

struct TimelineEntry {
    struct DaySeparator {
        std::uint64_t time;  // ms since the epoch
    };
    struct UnreadMarker {};
    struct HistoryStart {};
    struct StateLine {
        SharedString name;  // begins the sentence
        SharedString text;  // the rest, without the name
    };
    // Shared and immutable: copies of a row (the model's target list, a resend) cost a pointer, not the
    // message, so a change costs what changed rather than the rows loaded.
    struct Message {
        std::shared_ptr<const MessageEntry> entry;
        explicit Message(MessageEntry e) : entry(std::make_shared<const MessageEntry>(std::move(e))) {}
    };
    struct Hidden {};

    SharedString id;
    std::variant<DaySeparator, UnreadMarker, HistoryStart, StateLine, Message, Hidden> kind;
};

TimelineEntry map_timeline_item(const mx::TimelineItem& item, std::string_view own_user_id);
TimelineEntry map_timeline_item(const mx::TimelineItemPtr& item, std::string_view own_user_id);

ListSplice<TimelineEntry> map_timeline_diff(std::size_t& tracked_length,
                                            const mx::VectorDiff<mx::TimelineItemPtr>& change,
                                            std::string_view own_user_id);

}  // namespace kivo::content
