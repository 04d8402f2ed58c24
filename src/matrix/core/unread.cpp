/*
 * Finds the point the user has read up to by walking the chain backwards, then counts forward from
 * the event after it. Only events from other, not ignored senders that pass counts_as_unread add
 * to the totals, with the push flags deciding notifications and mentions. Server counts from the
 * context then replace or raise the local ones.
 */
#include "matrix/core/unread.h"

namespace mx {

namespace {

bool is_redacted(const json& event) {
    const json* u = get_object(event, "unsigned");
    // The presence of the member is enough; its value is not looked at.
    return u && find_member(*u, "redacted_because");
}

}  // namespace

bool counts_as_unread(const json& event) {
    if (is_redacted(event)) return false;
    const std::string* type = find_string(event, "type");
    if (!type) return false;
    if (*type == "m.room.message") {
        const json* content = get_object(event, "content");
        if (!content || content->empty()) return false;  // a redacted body left behind
        const json* relation = get_object(*content, "m.relates_to");
        const std::string* rel_type = relation ? find_string(*relation, "rel_type") : nullptr;
        // An edit changes a message that is counted in its own right. Other relations, such as
        // threads, still count.
        return !rel_type || *rel_type != "m.replace";
    }
    return *type == "m.sticker" || *type == "m.poll.start" || *type == "org.matrix.msc3381.poll.start" ||
           *type == "m.call.invite" || *type == "m.room.encrypted";
}

UnreadCounts compute_unread(const std::vector<UnreadItem>& chain, const UnreadContext& ctx) {
    const std::string& own = ctx.own_user_id.str();
    // The anchor is the newest of our two receipts and our own newest event, by position.
    std::optional<std::size_t> anchor;
    // The first hit from the end wins: with a receipt at index 1 and our own event at index 3, the
    // anchor is 3 and counting starts at 4. An empty chain skips the loop.
    for (std::size_t i = chain.size(); i-- > 0;) {
        const json& ev = *chain[i].event;
        const std::string* id = find_string(ev, "event_id");
        const bool is_receipt = id && ((ctx.read_receipt && *id == *ctx.read_receipt) ||
                                       (ctx.private_read_receipt && *id == *ctx.private_read_receipt));
        const std::string* sender = find_string(ev, "sender");
        if (is_receipt || (sender && *sender == own)) {
            anchor = i;
            break;
        }
    }

    UnreadCounts out;
    const std::size_t start = anchor ? *anchor + 1 : 0;
    // Without an anchor the whole chain is counted, and older unread events may lie before it.
    out.lower_bound = !anchor;
    for (std::size_t i = start; i < chain.size(); ++i) {
        const json& ev = *chain[i].event;
        const std::string* sender = find_string(ev, "sender");
        if (!sender || *sender == own) continue;
        if (ctx.ignored_users.contains(*sender)) continue;
        if (!counts_as_unread(ev)) continue;
        ++out.messages;
        if (chain[i].notify) ++out.notifications;
        if (chain[i].highlight) ++out.mentions;
    }

    // The server sees clear events in unencrypted rooms; trust its counts there.
    if (!ctx.encrypted_room) {
        // Each server count replaces its local one separately; an absent count leaves the local
        // result.
        if (ctx.server_notification_count) out.notifications = *ctx.server_notification_count;
        if (ctx.server_highlight_count) out.mentions = *ctx.server_highlight_count;
    }
    // Applies to encrypted rooms too. With 3 messages counted here and 10 notifications on the
    // server the result is 10; with 2 on the server it stays 3.
    if (out.lower_bound && ctx.server_notification_count)
        out.messages = std::max(out.messages, *ctx.server_notification_count);
    return out;
}

UnreadCounts compute_unread(const std::vector<UnreadEvent>& chain, const UnreadContext& ctx) {
    std::vector<UnreadItem> items;
    items.reserve(chain.size());
    // The items borrow the events from chain, which outlives this call, so no JSON is copied.
    for (const auto& e : chain) items.push_back({&e.event, e.actions.notify, e.actions.highlight});
    return compute_unread(items, ctx);
}

}  // namespace mx
