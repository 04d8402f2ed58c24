/*
 * Opens a room's timeline in three forms (live, around one event, attachments only) and runs the
 * requests made against an opened one. Opening goes from the id strings through find_room and a
 * TimelineBuilder to a built timeline, which the templates in the header then forward as records
 * made by timeline_entry_mapper. During forwarding, missing_reply_ids picks the replies that lack
 * details and request_reply_details starts their fetches. The coroutines take their pointers and
 * strings by value, since they may outlive the caller's copies across a suspension.
 */
#include "backend/timeline.h"

#include "core/log.h"
#include "matrix/core/json.h"

namespace kivo::backend {

bool is_event_id(std::string_view text) { return mx::EventId::parse(text).has_value(); }

Result<std::shared_ptr<mx::Room>> find_room(const mx::Client& client, std::string_view room_id) {
    auto id = mx::RoomId::parse(room_id);
    if (!id) return fail(kRoomNotFound);
    auto room = client.get_room(*id);
    if (!room) return fail(kRoomNotFound);
    return room;
}

std::vector<std::string> missing_reply_ids(const std::vector<mx::TimelineItemPtr>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) {
        const mx::EventItem* event = item ? item->event() : nullptr;
        const mx::MsgLike* msg = event ? event->msg_like() : nullptr;
        // Any other kind is passed over, so details already asked for are not listed again.
        // Duplicates stay in: two replies to the same event give its id twice, and
        // request_reply_details drops the second.
        if (msg && msg->in_reply_to && msg->in_reply_to->kind == mx::InReplyTo::Kind::NotRequested)
            ids.push_back(msg->in_reply_to->event_id);
    }
    return ids;
}

void request_reply_details(const std::shared_ptr<mx::Timeline>& timeline, const std::vector<std::string>& ids,
                           std::set<std::string>& handled) {
    for (const auto& id : ids) {
        // The id enters the set before it is checked or fetched. A failed fetch is therefore not
        // repeated by later batches that share the set, and a malformed id is parsed only once.
        if (!handled.insert(id).second) continue;
        if (!is_event_id(id)) continue;
        // A QCoro task starts running at the call and goes on after its handle is dropped. The
        // coroutine owns a shared_ptr and a copy of the id, so it does not depend on the caller's
        // vector.
        auto task = fetch_reply_details(timeline, id);
        (void)task;  // detached: a slow fetch never holds up the forwarding
    }
}

QCoro::Task<void> fetch_reply_details(std::shared_ptr<mx::Timeline> timeline, std::string event_id) {
    auto id = mx::EventId::parse(event_id);
    if (!id) co_return;
    auto fetched = co_await timeline->fetch_details_for_event(std::move(*id));
    if (!fetched) log::get("kivo::backend")->debug("цитата {} не загрузилась: {}", event_id, fetched.error().display());
}

QCoro::Task<Result<bool>> paginate_backwards(std::shared_ptr<mx::Timeline> timeline) {
    auto page = co_await timeline->paginate_backwards(40);
    if (!page) co_return std::unexpected(page.error());
    co_return page->hit_start;
}

QCoro::Task<Result<bool>> paginate_backwards_deep(std::shared_ptr<mx::Timeline> timeline) {
    for (int request = 0; request < 3; ++request) {
        auto page = co_await timeline->paginate_backwards(100);
        if (!page) co_return std::unexpected(page.error());
        // A start found on the second page ends the loop after two requests. An error ends it too,
        // even when earlier pages succeeded, and the result then carries only the error.
        if (page->hit_start) co_return true;
    }
    co_return false;
}

QCoro::Task<void> update_sender_profiles(std::shared_ptr<mx::Timeline> timeline) {
    auto loaded = co_await timeline->fetch_members();
    (void)loaded;
}

bool attachments_event_filter(const mx::json& event, std::string_view) {
    if (!event.is_object()) return false;
    const auto type = mx::get_string(event, "type");
    // What an encrypted event holds cannot be read from its msgtype here, so the type alone
    // decides. Dropping these would also drop attachments that are yet to be decrypted.
    if (type == "m.room.encrypted") return true;
    if (type != "m.room.message") return false;
    if (const mx::json* unsigned_ = mx::find_member(event, "unsigned"); unsigned_ && unsigned_->is_object())
        if (mx::find_member(*unsigned_, "redacted_because")) return false;
    const mx::json* content = mx::find_member(event, "content");
    if (!content || !content->is_object()) return false;
    const auto msgtype = mx::get_string(*content, "msgtype");
    // A missing msgtype comes back as an empty optional, which equals none of these strings, so
    // such an event is filtered out.
    return msgtype == "m.image" || msgtype == "m.video" || msgtype == "m.audio" || msgtype == "m.file";
}

QCoro::Task<Result<std::shared_ptr<mx::Timeline>>> build_event_timeline(std::shared_ptr<mx::Client> client,
                                                                        std::string room_id, std::string event_id) {
    auto room = find_room(*client, room_id);
    if (!room) co_return std::unexpected(room.error());
    auto id = mx::EventId::parse(event_id);
    if (!id) co_return std::unexpected(id.error());
    mx::TimelineBuilder builder(*room);
    // The prefix sets these item ids apart from those of another timeline built for the same room.
    builder.with_focus(mx::TimelineFocus::event(std::move(*id), 40)).with_internal_id_prefix("context-");
    co_return co_await builder.build();
}

QCoro::Task<Result<std::shared_ptr<mx::Timeline>>> build_attachments_timeline(std::shared_ptr<mx::Client> client,
                                                                              std::string room_id) {
    auto room = find_room(*client, room_id);
    if (!room) co_return std::unexpected(room.error());
    mx::TimelineBuilder builder(*room);
    builder.event_filter(attachments_event_filter);
    co_return co_await builder.build();
}

// The lambda captures nothing. The forwarding passes the signed-in user's id with each item, or an
// empty string when the client has none.
TimelineMapper<content::TimelineEntry> timeline_entry_mapper() {
    return
        [](const mx::TimelineItemPtr& item, const std::string& own) { return content::map_timeline_item(item, own); };
}

QCoro::Task<Result<OpenedTimeline>> open_room_timeline(std::shared_ptr<mx::Client> client, std::string room_id) {
    auto opening = open_room_timeline(std::move(client), std::move(room_id), IndexHandOff{});
    co_return co_await std::move(opening);
}

QCoro::Task<Result<OpenedTimeline>> open_room_timeline(std::shared_ptr<mx::Client> client, std::string room_id,
                                                       IndexHandOff search) {
    auto map = timeline_entry_mapper();
    // Stays empty without a writer, and the forwarding then skips it. The lambda copies room_id,
    // so it has to be built before room_id is moved into the call below.
    std::function<void(const TimelineUpdate&)> on_batch;
    if (search.writer)
        on_batch = [search, room_id](const TimelineUpdate& batch) { index_new_messages(search, room_id, batch); };
    auto opening = open_room_timeline<content::TimelineEntry>(std::move(client), std::move(room_id), std::move(map),
                                                              std::move(on_batch));
    co_return co_await std::move(opening);
}

// Passes no on_batch, so the batches of this timeline are not handed to the search index; the
// attachments timeline below does the same.
QCoro::Task<Result<OpenedTimeline>> open_event_timeline(std::shared_ptr<mx::Client> client, std::string room_id,
                                                        std::string event_id) {
    auto map = timeline_entry_mapper();
    co_return co_await open_event_timeline<content::TimelineEntry>(std::move(client), std::move(room_id),
                                                                   std::move(event_id), std::move(map));
}

QCoro::Task<Result<OpenedTimeline>> open_attachments_timeline(std::shared_ptr<mx::Client> client, std::string room_id) {
    auto map = timeline_entry_mapper();
    co_return co_await open_attachments_timeline<content::TimelineEntry>(std::move(client), std::move(room_id),
                                                                         std::move(map));
}

}  // namespace kivo::backend
