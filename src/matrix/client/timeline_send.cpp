// Timeline: sending through the room's send queue (messages, replies, edits, reactions,
// attachments, redactions).
#include <algorithm>
#include <filesystem>

#include "core/utf8.h"
#include "matrix/client/client.h"
#include "matrix/client/timeline.h"
#include "matrix/core/json.h"

namespace mx {

// Holding self keeps the Timeline alive across suspensions. The queue's result, handle or error,
// is passed on unchanged. send_reply ends here, so replies get the same check for a joined room.
QCoro::Task<kivo::Result<SendHandle>> Timeline::send(std::string event_type, json content) {
    auto self = shared_from_this();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    if (room_->state() != RoomState::Joined) co_return std::unexpected(wrong_room_state(room_->state(), "not joined"));
    auto queue = (*c)->send_queue().for_room(room_->room_id());
    co_return co_await queue->send(std::move(event_type), std::move(content));
}

// Finds out who sent the replied event, adds the relation and a mention of that sender to the
// content, then hands it to send as a room message.
QCoro::Task<kivo::Result<SendHandle>> Timeline::send_reply(json content, EventId replied) {
    auto self = shared_from_this();
    if (!content.is_object()) co_return fail(ErrorKind::InvalidState, "not an event content");
    std::string sender;
    // An item already in the timeline gives the sender directly; otherwise the event is searched
    // for. A NotFound error and an empty result both become ItemNotFound, while other errors pass
    // through as they are.
    if (auto item = item_by_event_id(replied.str())) {
        sender = item->event()->sender;
    } else {
        auto found = co_await find_event_anywhere(replied.str());
        if (!found) {
            if (is_kind(found.error(), ErrorKind::NotFound))
                co_return fail(ErrorKind::ItemNotFound, "replied event not found");
            co_return std::unexpected(found.error());
        }
        if (!*found) co_return fail(ErrorKind::ItemNotFound, "replied event not found");
        sender = get_string(**found, "sender").value_or("");
    }
    // Replaces any relation the caller had put in the content.
    content["m.relates_to"] = json{{"m.in_reply_to", {{"event_id", replied.str()}}}};
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    // No mention is added for a reply to oneself, or when the sender is empty or does not parse as
    // a user id.
    if (sender != (*c)->account_context().own_user_id && UserId::parse(sender)) {
        // operator[] creates a missing key as null, which the type checks then turn into an empty
        // object or array. Entries the caller already listed are kept, and a sender among them is
        // not added twice.
        json& mentions = content["m.mentions"];
        if (!mentions.is_object()) mentions = json::object();
        json& ids = mentions["user_ids"];
        if (!ids.is_array()) ids = json::array();
        if (std::find(ids.begin(), ids.end(), json(sender)) == ids.end()) ids.push_back(sender);
    }
    co_return co_await send("m.room.message", std::move(content));
}

// Takes one of two paths: an item not yet sent has its queued content changed in place, while a
// sent one gets a new m.replace event that points at it. Success means the queue took the change,
// not that the server has it.
QCoro::Task<kivo::Result<void>> Timeline::edit(ItemId id, json new_content) {
    auto self = shared_from_this();
    auto item = item_by_id(id);
    if (!item) co_return fail(ErrorKind::ItemNotFound, "no such timeline item");
    // This points into the item, so the item must stay in scope across the awaits below.
    const EventItem* e = item->event();
    if (!e->is_editable || !new_content.is_object()) co_return fail(ErrorKind::InvalidState, "item is not editable");
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto queue = (*c)->send_queue().for_room(room_->room_id());
    if (e->is_local && e->transaction_id && !(e->send_state && e->send_state->kind == EventSendState::Kind::Sent)) {
        // Still queued: the queued content changes, keeping its relations.
        if (const MsgLike* m = e->msg_like(); m && m->in_reply_to)
            new_content["m.relates_to"] = json{{"m.in_reply_to", {{"event_id", m->in_reply_to->event_id}}}};
        auto edited = co_await queue->edit(*e->transaction_id, std::move(new_content));
        if (!edited) co_return std::unexpected(edited.error());
        // The queue answers false when it could no longer change the entry; the caller gets an
        // error and no replacement event is queued.
        if (!*edited) co_return fail(ErrorKind::InvalidState, "message is being sent");
        co_return kivo::Result<void>{};
    }
    if (!e->event_id) co_return fail(ErrorKind::InvalidState, "item is not editable");
    json content = json::object();
    content["msgtype"] = new_content.contains("msgtype") ? new_content["msgtype"] : json("m.text");
    // The outer fields are the fallback for clients that do not know edits: a new body "hi" is
    // shown there as "* hi", while m.new_content keeps the plain "hi".
    content["body"] = "* " + get_string(new_content, "body").value_or("");
    if (auto fb = get_string(new_content, "formatted_body")) {
        content["format"] = get_string(new_content, "format").value_or("org.matrix.custom.html");
        content["formatted_body"] = "* " + *fb;
    }
    // Moved only now, because the fallback fields above are read from it.
    content["m.new_content"] = std::move(new_content);
    content["m.relates_to"] = json{{"rel_type", "m.replace"}, {"event_id", *e->event_id}};
    auto sent = co_await queue->send("m.room.message", std::move(content));
    if (!sent) co_return std::unexpected(sent.error());
    co_return kivo::Result<void>{};
}

// Looks for the user's own reaction with this key and takes it back if there is one; otherwise it
// queues a new one. At most one reaction is withdrawn per call.
QCoro::Task<kivo::Result<void>> Timeline::toggle_reaction(ItemId id, std::string key) {
    auto self = shared_from_this();
    auto item = item_by_id(id);
    if (!item) co_return fail(ErrorKind::ItemNotFound, "no such timeline item");
    const EventItem* e = item->event();
    // A reaction has to name its target by event id, so a local item qualifies only once its state
    // is Sent and it has that id.
    if (!e->event_id || (e->is_local && !(e->send_state && e->send_state->kind == EventSendState::Kind::Sent)))
        co_return fail(ErrorKind::InvalidState, "message not sent yet");
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    const std::string own = (*c)->account_context().own_user_id;
    auto queue = (*c)->send_queue().for_room(room_->room_id());
    for (const auto& group : e->reactions) {
        if (group.key != key) continue;
        for (const auto& s : group.senders) {
            if (s.user_id != own) continue;
            if (s.is_local) {
                // For a local reaction item_id is the transaction id, which is what abort needs. A
                // failed abort is not returned at once: it leads to the echo search below, just
                // like an answer of false.
                auto aborted = co_await queue->abort(s.item_id);
                if (aborted && *aborted) co_return kivo::Result<void>{};
                // Sent already, not back through sync yet: taken back like one that came back.
                for (const auto& echo : queue->local_echoes()) {
                    // Only an echo that already has an event id can be redacted. If none matches,
                    // the reaction is still on its way and the call fails.
                    if (echo.transaction_id != s.item_id || !echo.state.event_id) continue;
                    auto redacted = co_await queue->redact(*echo.state.event_id, std::nullopt);
                    if (!redacted) co_return std::unexpected(redacted.error());
                    co_return kivo::Result<void>{};
                }
                co_return fail(ErrorKind::InvalidState, "reaction is being sent");
            }
            // Here item_id is an event id, since the reaction is not local.
            auto redacted = co_await queue->redact(s.item_id, std::nullopt);
            if (!redacted) co_return std::unexpected(redacted.error());
            co_return kivo::Result<void>{};
        }
    }
    json content = json{{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", *e->event_id}, {"key", key}}}};
    auto sent = co_await queue->send("m.reaction", std::move(content));
    if (!sent) co_return std::unexpected(sent.error());
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<SendHandle>> Timeline::send_attachment(std::string path, std::string mime,
                                                                AttachmentConfig config) {
    auto self = shared_from_this();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    if (room_->state() != RoomState::Joined) co_return std::unexpected(wrong_room_state(room_->state(), "not joined"));
    // "image/png" gives "image" and so m.image; "application/pdf" matches none of the three and
    // becomes m.file. Without a slash, find returns npos and the whole string is compared.
    std::string top = mime.substr(0, mime.find('/'));
    std::string msgtype = top == "image"   ? "m.image"
                          : top == "video" ? "m.video"
                          : top == "audio" ? "m.audio"
                                           : "m.file";
    // A file name need not be UTF-8; event content must be.
    std::string filename = kivo::utf8::to_valid(std::filesystem::path(path).filename().string());
    json content = json::object();
    content["msgtype"] = msgtype;
    // With a caption, the body holds the caption and filename still names the file; without one,
    // both are the same.
    content["body"] = config.caption.value_or(filename);
    content["filename"] = filename;
    // Starts from the caller's info if that is an object, else from an empty one. The mimetype is
    // then set from the argument, replacing any value given there.
    json info = config.info.is_object() ? config.info : json::object();
    info["mimetype"] = mime;
    if (config.thumbnail_path && config.thumbnail_info.is_object() && !config.thumbnail_info.empty())
        info["thumbnail_info"] = config.thumbnail_info;
    content["info"] = std::move(info);
    if (config.reply) content["m.relates_to"] = json{{"m.in_reply_to", {{"event_id", config.reply->str()}}}};
    AttachmentUpload upload{path, mime, config.thumbnail_path, config.thumbnail_mime};
    auto queue = (*c)->send_queue().for_room(room_->room_id());
    co_return co_await queue->send_attachment(std::move(content), std::move(upload));
}

// Withdraws an unsent item from the queue, or queues a redaction for a sent one. The reason is
// used only in the second case.
QCoro::Task<kivo::Result<void>> Timeline::redact(ItemId id, std::optional<std::string> reason) {
    auto self = shared_from_this();
    auto item = item_by_id(id);
    if (!item) co_return fail(ErrorKind::ItemNotFound, "no such timeline item");
    const EventItem* e = item->event();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto queue = (*c)->send_queue().for_room(room_->room_id());
    // A local item with an event id counts as sent only in state Sent; a non-local one needs just
    // the event id. The redaction below dereferences event_id and relies on this.
    bool sent = e->event_id && (!e->is_local || (e->send_state && e->send_state->kind == EventSendState::Kind::Sent));
    if (!sent) {
        auto aborted = co_await queue->abort(e->transaction_id.value_or(""));
        if (!aborted) co_return std::unexpected(aborted.error());
        if (!*aborted) co_return fail(ErrorKind::InvalidState, "message is being sent");
        co_return kivo::Result<void>{};
    }
    auto queued = co_await queue->redact(*e->event_id, std::move(reason));
    if (!queued) co_return std::unexpected(queued.error());
    co_return kivo::Result<void>{};
}

}  // namespace mx
