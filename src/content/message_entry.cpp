/*
 * Turns one timeline event into the record a message bubble draws. build_message_entry takes the
 * kind-specific content from build_message_content and fills in the rest from the item: send
 * state, reply preview, reactions, readers, ids and flags. A reply goes through
 * build_reply_preview, which rebuilds an event from the bare replied-to content so that the usual
 * parser and preview text can serve it. Nothing is kept between calls, so a changed item needs a
 * fresh record.
 */
#include "content/message_entry.h"

#include <algorithm>

#include "content/event_texts.h"
#include "matrix/client/timeline_build.h"

namespace kivo::content {

namespace {

using json = nlohmann::ordered_json;

// A negative time becomes 0, because the bare cast would wrap: -1 would turn into
// 18446744073709551615, a date in the far future.
std::uint64_t time_of(std::int64_t ts) { return ts < 0 ? 0 : static_cast<std::uint64_t>(ts); }

bool mentions_me(const mx::MessageContent& m, std::string_view own_user_id) {
    // An empty id has to stop here: searching the body for an empty string succeeds at position 0,
    // so every message without a mention list would count as a mention.
    if (own_user_id.empty()) return false;
    // A mention list, even an empty one, settles the question, and a user id that merely appears
    // in the body is then ignored. The body search below serves messages that carry no list at
    // all.
    if (m.mention_user_ids) {
        if (m.mentions_room) return true;
        return std::find(m.mention_user_ids->begin(), m.mention_user_ids->end(), own_user_id) !=
               m.mention_user_ids->end();
    }
    return m.body.find(own_user_id) != std::string::npos;
}

// The replied-to event carries only its content; its kind is read from the content's shape.
mx::TimelineItemContent replied_content(const mx::RepliedEvent& e) {
    if (e.redacted) return mx::MsgLike{mx::RedactedContent{}, {}, {}, false};
    const json& c = e.content;
    // Content that is not a JSON object skips the tests below and is parsed as a room message.
    std::string type = "m.room.message";
    if (c.is_object()) {
        // The order matters: a file message has "msgtype" along with "body" and "url", so testing
        // for a sticker first would take it for one.
        if (c.contains("msgtype")) type = "m.room.message";
        else if (c.contains("org.matrix.msc3381.poll.start")) type = "org.matrix.msc3381.poll.start";
        else if (c.contains("m.poll")) type = "m.poll.start";
        else if (c.contains("ciphertext")) type = "m.room.encrypted";
        else if (c.contains("body") && (c.contains("url") || c.contains("file"))) type = "m.sticker";
        else return mx::MsgLike{mx::OtherMessageLike{""}, {}, {}, false};
    }
    // The parser wants a whole event, so the guessed type and the known sender are wrapped around
    // the content.
    return mx::parse_content(json{{"type", type}, {"sender", e.sender}, {"content", c}});
}

}  // namespace

ReplyPreview build_reply_preview(const mx::InReplyTo& reply) {
    ReplyPreview p;
    p.event_id = reply.event_id;
    // Stays as the name in every case where the replied-to event is not at hand.
    p.sender_name = "…";
    switch (reply.kind) {
        case mx::InReplyTo::Kind::NotRequested:
            p.text = "Загрузка";
            // Separates this case from Pending, which shows the same text: here the details have
            // not been asked for yet.
            p.details_missing = true;
            break;
        case mx::InReplyTo::Kind::Pending: p.text = "Загрузка"; break;
        case mx::InReplyTo::Kind::Error: p.text = "Сообщение недоступно"; break;
        case mx::InReplyTo::Kind::Ready:
            // Ready without an event is shown like a failed load, which also guards the
            // dereference below.
            if (!reply.event) {
                p.text = "Сообщение недоступно";
                break;
            }
            {
                const mx::RepliedEvent& e = *reply.event;
                p.sender_id = e.sender;
                const auto& profile = e.sender_profile;
                const bool named = profile.kind == mx::ProfileDetails::Kind::Ready && profile.display_name &&
                                   !profile.display_name->empty();
                // The user id stands in for a missing, empty or not yet loaded name, and is added
                // in brackets when the name is ambiguous, as in "Anna (@anna:example.org)".
                p.sender_name = !named                           ? e.sender
                                : profile.display_name_ambiguous ? *profile.display_name + " (" + e.sender + ")"
                                                                 : *profile.display_name;
                p.text = event_preview_text(replied_content(e));
            }
            break;
    }
    return p;
}

std::vector<ReactionGroup> build_reaction_groups(const std::vector<mx::ReactionGroup>& reactions,
                                                 std::string_view own_user_id) {
    std::vector<ReactionGroup> out;
    out.reserve(reactions.size());
    for (const auto& r : reactions) {
        // Sorting pointers leaves the const input alone and copies no sender. The sort is stable,
        // so senders with equal times keep the order they came in.
        std::vector<const mx::ReactionSender*> senders;
        senders.reserve(r.senders.size());
        for (const auto& s : r.senders) senders.push_back(&s);
        std::stable_sort(senders.begin(), senders.end(), [](auto* a, auto* b) { return a->ts < b->ts; });
        ReactionGroup g;
        g.key = r.key;
        g.count = senders.size();
        for (const auto* s : senders) {
            g.senders.emplace_back(s->user_id);
            if (s->user_id == own_user_id) g.own = true;
        }
        out.push_back(std::move(g));
    }
    return out;
}

MessageEntry build_message_entry(const mx::EventItem& item, const mx::TimelineItemContent& content,
                                 SharedString sender_name, std::string_view own_user_id) {
    MessageEntry e;
    e.content = build_message_content(content, own_user_id);

    const mx::MsgLike* msg_like = std::get_if<mx::MsgLike>(&content);
    // Stays null for stickers, polls, redacted events and other kinds that are not a
    // MessageContent; the mention, edit and edited flags below are then false.
    const mx::MessageContent* message = msg_like ? std::get_if<mx::MessageContent>(&msg_like->kind) : nullptr;
    const bool mentioned = message && mentions_me(*message, own_user_id);

    if (!item.is_local) {
        e.send_state = {SendState::Kind::Sent, {}};
    } else if (!item.send_state || item.send_state->kind == mx::EventSendState::Kind::NotSentYet) {
        e.send_state = {SendState::Kind::Sending, {}};
    } else if (item.send_state->kind == mx::EventSendState::Kind::SendingFailed) {
        e.send_state = {SendState::Kind::Failed, item.send_state->is_recoverable ? "повтор…" : "ошибка"};
    } else {
        e.send_state = {SendState::Kind::Sent, {}};
    }

    if (msg_like && msg_like->in_reply_to) e.reply = build_reply_preview(*msg_like->in_reply_to);
    e.reactions = build_reaction_groups(item.reactions, own_user_id);

    // Receipts are read for remote events only, so an echo has no readers.
    if (!item.is_local) {
        std::vector<const mx::Receipt*> receipts;
        for (const auto& r : item.read_receipts)
            if (r.user_id != own_user_id) receipts.push_back(&r);
        // Newest first; receipts without a time after all others.
        std::stable_sort(receipts.begin(), receipts.end(), [](const mx::Receipt* a, const mx::Receipt* b) {
            // When just one of the two has a time, that one goes first. When neither has, both
            // orders compare false, so they count as equal and keep their order, as
            // std::stable_sort requires.
            if (!a->ts || !b->ts) return a->ts.has_value() && !b->ts.has_value();
            return *a->ts > *b->ts;
        });
        for (const auto* r : receipts) {
            e.readers.emplace_back(r->user_id);
            // Pushed in step with the line above: read_times[i] belongs to readers[i], and 0 holds
            // the place of a missing time.
            e.read_times.push_back(r->ts ? time_of(*r->ts) : 0);
        }
    }

    if (auto text = message_plain_text(content)) e.plain_text = SharedString(std::move(*text));

    std::optional<std::string> event_id;
    // An echo has an event id only once its state is Sent; until then event_id stays empty and
    // item_id remains the item's own.
    if (!item.is_local) event_id = item.event_id;
    else if (item.send_state && item.send_state->kind == mx::EventSendState::Kind::Sent)
        event_id = item.send_state->event_id;
    e.item_id = item.id;
    if (event_id) {
        e.event_id = SharedString(*event_id);
        // A sent echo is named by its event id, as it will be once the server's copy replaces it.
        if (auto id = mx::EventId::parse(*event_id)) e.item_id = std::move(*id);
    }

    e.sender_id = item.sender;
    e.sender_name = std::move(sender_name);
    if (item.sender_profile.kind == mx::ProfileDetails::Kind::Ready && item.sender_profile.avatar_url)
        e.sender_avatar = SharedString(*item.sender_profile.avatar_url);
    e.timestamp = time_of(item.timestamp);

    e.is_own = item.is_local || item.is_own;
    // Only "m.text" qualifies, so emotes, notices and media captions cannot be edited even when
    // they are the user's own.
    e.can_edit = message && message->msgtype == "m.text" && e.is_own;
    e.edited = message && msg_like->is_edited;
    // The user's own messages are not highlighted, even when they name the user or the whole room.
    e.highlight = mentioned && !item.is_local && !item.is_own;
    return e;
}

}  // namespace kivo::content
