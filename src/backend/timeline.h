#pragma once
// Timelines of one room for the room view: opening (live, around one event, attachments only),
// forwarding their changes, history pages and reply details. Client thread only: the
// view spawns these on the run time and drains the update channel on the UI thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "backend/index_hand_off.h"
#include "backend/list_feed.h"
#include "content/message_entry.h"
#include "content/timeline_entry.h"
#include "core/error.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/timeline.h"

namespace kivo::backend {

inline constexpr const char* kRoomNotFound = "комната не найдена";

// "$" and, when there is a ":", a valid server name after the first one.
bool is_event_id(std::string_view text);

// The room the client knows by this id, or "комната не найдена" (also for a malformed id).
Result<std::shared_ptr<mx::Room>> find_room(const mx::Client& client, std::string_view room_id);

// Replied-to ids of the items whose reply details were never asked for, in item order.
std::vector<std::string> missing_reply_ids(const std::vector<mx::TimelineItemPtr>& items);
// Asks for each new id once per subscription (`handled` remembers them, malformed ids too) and
// starts a detached fetch for the valid ones. Client thread.
void request_reply_details(const std::shared_ptr<mx::Timeline>& timeline, const std::vector<std::string>& ids,
                           std::set<std::string>& handled);
QCoro::Task<void> fetch_reply_details(std::shared_ptr<mx::Timeline> timeline, std::string event_id);

// The library's pages: true when the start of the room was reached. A failed request is an error,
// never "the start was reached".
QCoro::Task<Result<bool>> paginate_backwards(std::shared_ptr<mx::Timeline> timeline);
// Up to three pages of 100: true when the start was reached, false after three full pages.
QCoro::Task<Result<bool>> paginate_backwards_deep(std::shared_ptr<mx::Timeline> timeline);

// Loads the room's members so senders get their names; the outcome is not looked at.
QCoro::Task<void> update_sender_profiles(std::shared_ptr<mx::Timeline> timeline);

// Turns one timeline item into the record the room view shows.
template <class Entry>
using TimelineMapper = std::function<Entry(const mx::TimelineItemPtr&, const std::string& own_user_id)>;

// What opening a timeline gives the room view. Dropping it stops the forwarding task, which
// closes the channel.
template <class Entry>
struct BasicOpenedTimeline {
    Channel<ListBatch<Entry>> updates;
    std::shared_ptr<mx::Timeline> timeline;
    ListFeedControl control;

    BasicOpenedTimeline(Channel<ListBatch<Entry>> u, std::shared_ptr<mx::Timeline> t, ListFeedControl c)
        : updates(std::move(u)), timeline(std::move(t)), control(std::move(c)) {}
    BasicOpenedTimeline() = default;
    BasicOpenedTimeline(BasicOpenedTimeline&&) noexcept = default;
    BasicOpenedTimeline& operator=(BasicOpenedTimeline&&) noexcept = default;
    ~BasicOpenedTimeline() { control.stop(); }
};

// Spawns the forwarding of `timeline` on the current (client) thread. Every batch first asks for
// missing reply details; `on_batch` (live indexing) then sees the records.
template <class Entry>
BasicOpenedTimeline<Entry> start_timeline_forwarding(std::shared_ptr<mx::Timeline> timeline, std::string own_user_id,
                                                     TimelineMapper<Entry> map,
                                                     std::function<void(const ListBatch<Entry>&)> on_batch = {}) {
    auto [out, updates] = make_channel<ListBatch<Entry>>();
    auto [control_tx, control_rx] = make_channel<ListFeedRequest>();
    auto handled = std::make_shared<std::set<std::string>>();
    std::weak_ptr<mx::Timeline> weak = timeline;

    ListFeed<mx::TimelineItemPtr, Entry> feed;
    // The task keeps the timeline alive for as long as it forwards it.
    feed.subscribe = [timeline] { return timeline->subscribe(); };
    feed.map = [map = std::move(map), own = std::move(own_user_id)](const mx::TimelineItemPtr& item) {
        return map(item, own);
    };
    feed.before_send = [weak, handled, on_batch = std::move(on_batch)](const std::vector<mx::TimelineItemPtr>& items,
                                                                       const ListBatch<Entry>& batch) {
        if (auto t = weak.lock()) request_reply_details(t, missing_reply_ids(items), *handled);
        if (on_batch) on_batch(batch);
    };
    feed.out = std::move(out);
    feed.requests = std::move(control_rx);
    feed.send_initial_when_empty = true;
    auto task = forward_list(std::move(feed));
    (void)task;  // runs on its own; control.stop() or a dropped receiver ends it
    return BasicOpenedTimeline<Entry>(std::move(updates), std::move(timeline), ListFeedControl(std::move(control_tx)));
}

// The room's live timeline with its forwarding and the sender-profile task. `on_batch` (may be
// empty) sees every batch before it is sent. No default arguments: a default temporary inside a
// co_await is what g++ 12 gets wrong.
template <class Entry>
QCoro::Task<Result<BasicOpenedTimeline<Entry>>> open_room_timeline(
    std::shared_ptr<mx::Client> client, std::string room_id, TimelineMapper<Entry> map,
    std::function<void(const ListBatch<Entry>&)> on_batch) {
    auto room = find_room(*client, room_id);
    if (!room) co_return std::unexpected(room.error());
    mx::TimelineBuilder builder(*room);
    auto built = co_await builder.build();
    if (!built) co_return std::unexpected(built.error());
    auto timeline = *built;
    auto profiles = update_sender_profiles(timeline);
    (void)profiles;
    auto own = client->user_id();
    co_return start_timeline_forwarding<Entry>(timeline, own ? own->str() : std::string(), std::move(map),
                                               std::move(on_batch));
}

// Builds the timeline around one event (40 events of context, item ids prefixed "context-").
QCoro::Task<Result<std::shared_ptr<mx::Timeline>>> build_event_timeline(std::shared_ptr<mx::Client> client,
                                                                        std::string room_id, std::string event_id);
// Builds a second live timeline that keeps only attachments.
QCoro::Task<Result<std::shared_ptr<mx::Timeline>>> build_attachments_timeline(std::shared_ptr<mx::Client> client,
                                                                              std::string room_id);
// Keeps encrypted events and room messages (not redacted) of type image, video, audio and file.
bool attachments_event_filter(const mx::json& event, std::string_view room_version);

template <class Entry>
QCoro::Task<Result<BasicOpenedTimeline<Entry>>> open_event_timeline(std::shared_ptr<mx::Client> client,
                                                                    std::string room_id, std::string event_id,
                                                                    TimelineMapper<Entry> map) {
    auto own = client->user_id();
    auto built = co_await build_event_timeline(client, std::move(room_id), std::move(event_id));
    if (!built) co_return std::unexpected(built.error());
    co_return start_timeline_forwarding<Entry>(*built, own ? own->str() : std::string(), std::move(map));
}

template <class Entry>
QCoro::Task<Result<BasicOpenedTimeline<Entry>>> open_attachments_timeline(std::shared_ptr<mx::Client> client,
                                                                          std::string room_id,
                                                                          TimelineMapper<Entry> map) {
    auto own = client->user_id();
    auto built = co_await build_attachments_timeline(client, std::move(room_id));
    if (!built) co_return std::unexpected(built.error());
    co_return start_timeline_forwarding<Entry>(*built, own ? own->str() : std::string(), std::move(map));
}

// ---- the room view's timelines, as display records

using TimelineUpdate = ListBatch<content::TimelineEntry>;
using OpenedTimeline = BasicOpenedTimeline<content::TimelineEntry>;

TimelineMapper<content::TimelineEntry> timeline_entry_mapper();

QCoro::Task<Result<OpenedTimeline>> open_room_timeline(std::shared_ptr<mx::Client> client, std::string room_id);
// The same, handing every batch's new messages to the search index.
QCoro::Task<Result<OpenedTimeline>> open_room_timeline(std::shared_ptr<mx::Client> client, std::string room_id,
                                                       IndexHandOff search);
QCoro::Task<Result<OpenedTimeline>> open_event_timeline(std::shared_ptr<mx::Client> client, std::string room_id,
                                                        std::string event_id);
QCoro::Task<Result<OpenedTimeline>> open_attachments_timeline(std::shared_ptr<mx::Client> client, std::string room_id);

}  // namespace kivo::backend
