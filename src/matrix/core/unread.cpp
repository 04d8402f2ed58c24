#include "matrix/core/unread.h"

namespace mx {

namespace {

bool is_redacted(const json& event) {
    const json* u = get_object(event, "unsigned");
    return u && find_member(*u, "redacted_because");
}

}  // namespace

bool counts_as_unread(const json& event) {
    if (is_redacted(event)) return false;
    const auto type = get_string(event, "type");
    if (!type) return false;
    if (*type == "m.room.message") {
        const json* content = get_object(event, "content");
        if (!content || content->empty()) return false;  // a redacted body left behind
        return as_string(find_path(*content, "m\\.relates_to.rel_type")) != "m.replace";
    }
    return *type == "m.sticker" || *type == "m.poll.start" || *type == "org.matrix.msc3381.poll.start" ||
           *type == "m.call.invite" || *type == "m.room.encrypted";
}

UnreadCounts compute_unread(const std::vector<UnreadEvent>& chain, const UnreadContext& ctx) {
    // The anchor is the newest of our two receipts and our own newest event, by position.
    std::optional<std::size_t> anchor;
    for (std::size_t i = chain.size(); i-- > 0;) {
        const auto& ev = chain[i].event;
        const auto id = get_string(ev, "event_id");
        const bool is_receipt = id && ((ctx.read_receipt && *id == *ctx.read_receipt) ||
                                       (ctx.private_read_receipt && *id == *ctx.private_read_receipt));
        if (is_receipt || get_string(ev, "sender") == ctx.own_user_id.str()) {
            anchor = i;
            break;
        }
    }

    UnreadCounts out;
    const std::size_t start = anchor ? *anchor + 1 : 0;
    out.lower_bound = !anchor;
    for (std::size_t i = start; i < chain.size(); ++i) {
        const auto& ev = chain[i].event;
        const auto sender = get_string(ev, "sender");
        if (!sender || *sender == ctx.own_user_id.str()) continue;
        if (ctx.ignored_users.contains(*sender)) continue;
        if (!counts_as_unread(ev)) continue;
        ++out.messages;
        if (chain[i].actions.notify) ++out.notifications;
        if (chain[i].actions.highlight) ++out.mentions;
    }

    // The server sees clear events in unencrypted rooms; trust its counts there.
    if (!ctx.encrypted_room) {
        if (ctx.server_notification_count) out.notifications = *ctx.server_notification_count;
        if (ctx.server_highlight_count) out.mentions = *ctx.server_highlight_count;
    }
    if (out.lower_bound && ctx.server_notification_count)
        out.messages = std::max(out.messages, *ctx.server_notification_count);
    return out;
}

}  // namespace mx
