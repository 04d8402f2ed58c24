/*
 * Carries out one-shot actions on a room and runs the watchers that forward its changes. An action
 * returns an error as soon as a step it depends on fails, while lookups that only enrich the
 * result may fail without ending it. The watchers loop on a library subscription and pass what
 * they receive to a Sender. Members and quoted senders without a display name are both shown by
 * user_localpart.
 */
#include "backend/room_ops.h"

#include <map>

#include "backend/marked_unread.h"
#include "backend/timeline.h"
#include "content/event_texts.h"
#include "content/plain_body.h"
#include "matrix/core/json.h"

namespace kivo::backend {

// The marked-unread flag goes first: a receipt alone leaves a room the user marked still unread.
QCoro::Task<Result<void>> clear_marked_unread(std::shared_ptr<mx::Room> room) {
    // With the flag already clear this succeeds without a request.
    if (!room->info()->is_marked_unread) co_return Result<void>{};
    co_return co_await room->set_unread_flag(false);
}

QCoro::Task<Result<void>> mark_room_read(std::shared_ptr<mx::Client> client, std::string room_id) {
    auto room = find_room(*client, room_id);
    if (!room) co_return std::unexpected(room.error());
    auto cleared = co_await clear_marked_unread(*room);
    // A failed clear stops here, so no receipt goes out while the flag is still set.
    if (!cleared) co_return cleared;
    // Only the room id is given, so a timeline is built just for this call; mark_timeline_read
    // does the same work on one that is already there.
    mx::TimelineBuilder builder(*room);
    auto timeline = co_await builder.build();
    if (!timeline) co_return std::unexpected(timeline.error());
    auto marked = co_await (*timeline)->mark_as_read(mx::ReceiptType::Read);
    if (!marked) co_return std::unexpected(marked.error());
    co_return Result<void>{};
}

QCoro::Task<Result<void>> mark_timeline_read(std::shared_ptr<mx::Timeline> timeline) {
    auto cleared = co_await clear_marked_unread(timeline->room());
    if (!cleared) co_return cleared;
    auto marked = co_await timeline->mark_as_read(mx::ReceiptType::Read);
    if (!marked) co_return std::unexpected(marked.error());
    co_return Result<void>{};
}

QCoro::Task<void> send_typing_notice(std::shared_ptr<mx::Timeline> timeline, bool typing) {
    auto sent = co_await timeline->room()->typing_notice(typing);
    (void)sent;
}

MemberRank member_rank(const mx::RoomMember& member) {
    // A missing power level ranks like a creator. Otherwise 100 gives 1, both 99 and 50 give 2,
    // and 49 gives 3, so a smaller rank means more power.
    if (member.is_creator || !member.power_level) return 0;
    const std::int64_t level = *member.power_level;
    if (level >= 100) return 1;
    if (level >= 50) return 2;
    return 3;
}

std::string user_localpart(const std::string& user_id) {
    if (user_id.size() < 2 || user_id.front() != '@') return user_id;
    const auto colon = user_id.find(':');
    // For "@ann:host" the colon is at index 4, so three characters from index 1 give "ann". The
    // first colon counts, which keeps a port in the server part from mattering.
    return user_id.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
}

QCoro::Task<Result<std::vector<RoomMemberEntry>>> load_room_members(std::shared_ptr<mx::Timeline> timeline) {
    // A failure here does not end the load: the list is made from the members call below, and only
    // that call's error is returned.
    auto profiles = co_await timeline->fetch_members();
    (void)profiles;
    auto members = co_await timeline->room()->members(mx::MembershipFilter::Joined);
    if (!members) co_return std::unexpected(members.error());
    std::vector<RoomMemberEntry> out;
    out.reserve(members->size());
    for (const auto& m : *members) {
        RoomMemberEntry e;
        e.user_id = m.user_id;
        // An empty display name counts as missing; both cases fall back to the localpart.
        e.name = m.display_name && !m.display_name->empty() ? *m.display_name : user_localpart(m.user_id);
        e.avatar_url = m.avatar_url;
        e.rank = member_rank(m);
        out.push_back(std::move(e));
    }
    co_return out;
}

QCoro::Task<void> watch_pinned_events(std::shared_ptr<mx::Timeline> timeline, Sender<std::vector<std::string>> sender) {
    auto room = timeline->room();
    auto info = room->subscribe_info();
    bool first = true;
    // The first value is the current one; every later one is a change of the room's information.
    while (auto snapshot = co_await info.next()) {
        std::vector<std::string> pins;
        // A snapshot without information or without pinned ids goes out as an empty list instead
        // of being skipped.
        if (*snapshot && (*snapshot)->pinned_event_ids) pins = *(*snapshot)->pinned_event_ids;
        if (!sender.send(std::move(pins)) && !first) co_return;
        first = false;
    }
}

QCoro::Task<void> watch_typing(std::shared_ptr<mx::Timeline> timeline, Sender<std::vector<std::string>> sender) {
    auto typing = timeline->room()->subscribe_to_typing_notifications();
    while (auto users = co_await typing.next()) {
        // An empty list is still a value and is forwarded; the loop ends when the subscription
        // does or when the receiver no longer takes values.
        if (!sender.send(std::move(*users))) co_return;
    }
}

namespace {

QueuedKind queued_kind(const mx::Timeline& timeline, const mx::LocalEcho& echo) {
    if (echo.event_type == "m.reaction") return QueuedKind::Reaction;
    if (echo.event_type == "m.sticker") return QueuedKind::Sticker;
    if (echo.event_type == "m.room.redaction") {
        // Reactions are no timeline items: a redaction of something that is not one takes back a reaction.
        const auto redacts = mx::get_string(echo.content, "redacts");
        if (redacts && !timeline.item_by_event_id(*redacts)) return QueuedKind::Reaction;
        return QueuedKind::Redaction;
    }
    // An edit can have the same event type as a new message, so its relation has to tell them
    // apart. Any other relation, such as a reply, stays a Message.
    const mx::json* relation = mx::get_object(echo.content, "m.relates_to");
    if (relation && mx::get_string(*relation, "rel_type") == std::optional<std::string>("m.replace"))
        return QueuedKind::Edit;
    return QueuedKind::Message;
}

}  // namespace

QCoro::Task<void> watch_send_refusals(std::shared_ptr<mx::Timeline> timeline, Sender<SendRefusal> sender) {
    auto client = timeline->room()->client_handle();
    if (!client) co_return;
    // Only the channel is kept: it ends with the queue, so the watcher does not outlive the client.
    auto subscription = (*client)->send_queue().for_room(timeline->room()->room_id())->subscribe();
    client->reset();
    std::map<std::string, QueuedKind> kinds;
    // Entries queued before the subscription are recorded too. An error update is matched by
    // transaction id alone, so without this a waiting reaction would be reported as a message.
    for (const auto& echo : subscription.echoes) kinds[echo.transaction_id] = queued_kind(*timeline, echo);
    using Kind = mx::RoomSendQueueUpdate::Kind;
    while (auto update = co_await subscription.updates.next()) {
        switch (update->kind) {
            case Kind::NewLocalEvent:
            case Kind::ReplacedLocalEvent:
                // A replaced entry is classified again from its new content.
                if (update->echo) kinds[update->transaction_id] = queued_kind(*timeline, *update->echo);
                break;
            case Kind::CancelledLocalEvent:
            // Finished entries leave the map, which would otherwise grow for as long as the
            // watcher runs.
            case Kind::SentEvent: kinds.erase(update->transaction_id); break;
            case Kind::SendError: {
                const auto known = kinds.find(update->transaction_id);
                // The entry stays in the map, because it can be retried and refused again. An
                // unknown id is reported as a Message, and an update without an error carries a
                // default Error.
                SendRefusal refusal{known == kinds.end() ? QueuedKind::Message : known->second,
                                    update->error.value_or(Error())};
                if (!sender.send(std::move(refusal))) co_return;
                break;
            }
            case Kind::RetryEvent: break;
        }
    }
}

QCoro::Task<Result<EventSource>> fetch_event_source(std::shared_ptr<mx::Timeline> timeline, std::string event_id) {
    auto id = mx::EventId::parse(event_id);
    if (!id) co_return std::unexpected(id.error());
    // Looks only at what the timeline holds; an event outside it is reported as not found, without
    // asking the server.
    auto item = timeline->item_by_event_id(id->str());
    const mx::EventItem* event = item ? item->event() : nullptr;
    if (!event) co_return fail(kEventNotFound);
    if (event->is_local || event->original_json.is_null()) co_return fail(kSourceUnavailable);
    auto latest = timeline->latest_event_json(event->id);
    if (!latest) co_return std::unexpected(latest.error());
    EventSource out;
    out.json_text = latest->json_value.dump(2);
    out.encrypted = latest->was_encrypted;
    if (out.encrypted) {
        // The algorithm the event itself named, read from its encrypted form.
        auto raw = co_await timeline->room()->event(*id);
        // A failed read leaves the algorithm empty but does not fail the call, as the JSON text is
        // already in place. The type check below keeps an "algorithm" field of some other event
        // type from being taken.
        const mx::json* content = raw ? mx::get_object(*raw, "content") : nullptr;
        if (content && mx::get_string(*raw, "type") == std::optional<std::string>("m.room.encrypted"))
            out.algorithm = mx::get_string(*content, "algorithm").value_or("");
    }
    co_return out;
}

std::string quote_text(const mx::json& event) {
    const mx::json* content = event.is_object() ? mx::find_member(event, "content") : nullptr;
    if (!content) return "Сообщение удалено";
    if (mx::get_string(event, "type") == std::optional<std::string>("m.room.encrypted"))
        return "🔒 Зашифрованное сообщение";
    // The media label goes before the body, since the body of a media message is often just a file
    // name.
    if (auto label = content::media_preview_label(*content)) return *label;
    if (auto body = mx::get_string(*content, "body")) return content::clean_plain_body(*body);
    return "Сообщение";
}

QCoro::Task<Result<QuotePreview>> quote_preview(std::shared_ptr<mx::Timeline> timeline, std::string event_id) {
    auto id = mx::EventId::parse(event_id);
    if (!id) co_return std::unexpected(id.error());
    auto room = timeline->room();
    auto loaded = co_await room->event(*id);
    if (!loaded) co_return std::unexpected(loaded.error());
    QuotePreview out;
    out.sender_name = mx::get_string(*loaded, "sender").value_or("");
    // The raw sender id is already in place and stays if it does not parse or no member is found.
    // A member with an empty or missing display name is shown by localpart.
    if (auto user = mx::UserId::parse(out.sender_name)) {
        auto member = co_await room->get_member(*user);
        if (member && *member)
            out.sender_name = (*member)->display_name && !(*member)->display_name->empty()
                                  ? *(*member)->display_name
                                  : user_localpart(user->str());
    }
    out.text = quote_text(*loaded);
    co_return out;
}

}  // namespace kivo::backend
