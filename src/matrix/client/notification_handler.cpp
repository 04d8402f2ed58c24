/*
 * Turns a sync response into notifications by running the account's push rules over joined rooms'
 * timeline events and the user's own invites. handle() obtains the list from collect() and passes
 * each entry with its room to the application's callback, in order. Rooms are looked up through
 * the client, so a room it does not know yields nothing. The rules see an event only after room_id
 * is filled in and a context is built for its sender.
 */
#include "matrix/client/notification_handler.h"

#include <limits>

#include <spdlog/spdlog.h>

#include "core/log.h"
#include "matrix/client/client.h"
#include "matrix/core/json.h"

namespace mx {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static auto l = kivo::log::get("kivo::matrix::notifications");
    return l;
}

// Null when the part or its "events" array is missing, which callers treat as nothing to do. The
// pointer refers into `section` and is valid only while that lives.
const json* events_of(const json& section, std::string_view key) {
    const json* part = get_object(section, key);
    return part ? get_array(*part, "events") : nullptr;
}

// Built per event because the sender's power level differs between events, while the other values
// describe the room or the user.
PushContext context_for(const Room& room, const UserId& me, std::string_view sender) {
    PushContext ctx;
    ctx.user_id = me;
    if (const json* member = room.data().state_content("m.room.member", me.str()))
        ctx.own_display_name_in_room = get_string(*member, "displayname").value_or("");
    auto info = room.info();
    ctx.joined_member_count = info->joined_members_count;
    // A creator stands above every level.
    ctx.sender_power_level = info->power_levels.user_level(sender).value_or(std::numeric_limits<std::int64_t>::max());
    // Only the "room" key is supplied, the level a sender needs for a mention of the whole room to
    // notify.
    ctx.notification_power_levels["room"] = info->power_levels.notification_level("room");
    return ctx;
}

// Sync leaves room_id out of room events; rules such as a muted room's match on it.
json with_room_id(const json& event, const std::string& room_id) {
    // Works on a copy, since the response is const, and keeps a room_id that is already there.
    json copy = event;
    if (!find_member(copy, "room_id")) copy["room_id"] = room_id;
    return copy;
}

}  // namespace

// Returns joined rooms' events first, then invites, keeping timeline order within a room. Without
// a user id the list is empty.
std::vector<Notification> NotificationHandler::collect(const Client& client, const json& response) {
    std::vector<Notification> out;
    auto me = client.user_id();
    if (!me) return out;
    const json* rooms = get_object(response, "rooms");
    if (!rooms) return out;
    const PushRuleSet& rules = client.account_context().push_rule_set;

    if (const json* joined = get_object(*rooms, "join")) {
        for (const auto& [room_id, body] : joined->items()) {
            auto parsed = RoomId::parse(room_id);
            auto room = parsed ? client.get_room(*parsed) : nullptr;
            const json* timeline = room ? events_of(body, "timeline") : nullptr;
            if (!timeline) continue;
            for (const auto& ev : *timeline) {
                auto sender = get_string(ev, "sender");
                // Events without a string sender, type or event_id are skipped before any rule
                // sees them.
                if (!sender || !get_string(ev, "type") || !get_string(ev, "event_id")) continue;
                json event = with_room_id(ev, room_id);
                PushActions actions = rules.evaluate(event, context_for(*room, *me, *sender));
                if (!actions.notify) continue;
                // The event is moved only after the rules have read it.
                out.push_back(Notification{room_id, std::move(actions), TimelineNotification{std::move(event)}});
            }
        }
    }
    if (const json* invited = get_object(*rooms, "invite")) {
        for (const auto& [room_id, body] : invited->items()) {
            auto parsed = RoomId::parse(room_id);
            auto room = parsed ? client.get_room(*parsed) : nullptr;
            const json* state = room ? events_of(body, "invite_state") : nullptr;
            if (!state) continue;
            for (const auto& ev : *state) {
                // Of the invite state, only the member event whose state_key is the user's own id
                // is evaluated. With a room name, the inviter's membership and the user's own,
                // just the last one can notify. No event_id is required here, as stripped state
                // events carry none.
                if (get_string(ev, "type") != "m.room.member" || get_string(ev, "state_key") != me->str()) continue;
                auto sender = get_string(ev, "sender");
                if (!sender) continue;
                json event = with_room_id(ev, room_id);
                PushActions actions = rules.evaluate(event, context_for(*room, *me, *sender));
                if (!actions.notify) continue;
                // The whole invite state goes along with the event, so the receiver can describe a
                // room that has not been joined.
                out.push_back(Notification{room_id, std::move(actions), InviteNotification{std::move(event), *state}});
            }
        }
    }
    return out;
}

void NotificationHandler::handle(const Client& client, const json& response) {
    // Checked first, so no rules are evaluated when nobody listens.
    if (!callback_) return;
    for (const auto& n : collect(client, response)) {
        // collect() emits only room ids that parsed, so the empty fallback id is not expected to
        // be used.
        auto room = client.get_room(RoomId::parse(n.room_id).value_or(RoomId{}));
        // The callback is the application's: its failure must not stop the sync loop.
        try {
            callback_(n, room);
        } catch (const std::exception& e) {
            logger()->error("notification callback failed: {}", e.what());
        } catch (...) {
            logger()->error("notification callback failed");
        }
    }
}

// Must run on the client thread. A new registration replaces the previous handler in
// notification_handler_.
void Client::register_notification_handler(NotificationCallback callback) {
    MX_ASSERT_CLIENT_THREAD();
    notification_handler_ = std::make_shared<NotificationHandler>(std::move(callback));
}

}  // namespace mx
