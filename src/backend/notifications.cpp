/*
 * Turns a notification into a NotificationNotice and sends it through the channel in the context.
 * The registered handler hands its arguments to handle_notification, which drops events that are
 * not objects, then old ones, then our own, and only after that builds the notice. is_old_event
 * decides on age, notification_text gives the body and the mention flag, and the room, when there
 * is one, supplies names and the member count. The handler calls share one read-only context with
 * the start times, our user id and the sending end.
 */
#include "backend/notifications.h"

#include "content/event_texts.h"
#include "content/plain_body.h"
#include "core/log.h"
#include "matrix/core/json.h"

namespace kivo::backend {

namespace {

// Null is accepted, so a find_member result can be passed straight in. Floats, strings and
// negative numbers count as absent. So does an unsigned value above INT64_MAX, such as
// 9223372036854775808, which would not fit the signed result.
std::optional<std::int64_t> non_negative_int(const nlohmann::ordered_json* j) {
    if (!j || !j->is_number_integer()) return std::nullopt;
    if (j->is_number_unsigned()) {
        const auto v = j->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    const auto v = j->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return v;
}

}  // namespace

bool is_old_event(const nlohmann::ordered_json& event, std::int64_t start_ms, std::int64_t elapsed_ms) {
    if (!event.is_object()) return false;
    const nlohmann::ordered_json* unsigned_ = mx::find_member(event, "unsigned");
    const nlohmann::ordered_json* age_json = unsigned_ && unsigned_->is_object() ? mx::find_member(*unsigned_, "age")
                                                                                 : nullptr;
    // A usable age decides alone, and the timestamp is then not looked at. With elapsed_ms 60000
    // the limit is 65000: an age of 65000 still passes, 65001 is old. A negative elapsed time
    // counts as 0.
    if (auto age = non_negative_int(age_json))
        return *age > std::max<std::int64_t>(elapsed_ms, 0) + kNotificationGraceMs;
    // Compares a timestamp set by a server with our own wall clock, so it is only the fallback. An
    // event stamped exactly start_ms is not old.
    if (auto ts = non_negative_int(mx::find_member(event, "origin_server_ts"))) return *ts < start_ms;
    return false;
}

NoticeText notification_text(const nlohmann::ordered_json& event, const std::string& own_user_id, bool is_invite) {
    NoticeText out{"Новое сообщение", false};
    const nlohmann::ordered_json* content = event.is_object() ? mx::find_member(event, "content") : nullptr;
    if (content && content->is_object()) {
        if (auto body = mx::get_string(*content, "body")) {
            if (auto label = content::media_preview_label(*content)) out.body = *label;
            else out.body = content::clean_plain_body(*body);
            // Searches the body as sent, so an id in it counts even when a media label has
            // replaced the shown text. The empty check is needed because find("") matches any
            // string.
            if (!own_user_id.empty() && body->find(own_user_id) != std::string::npos) out.mentions_me = true;
        }
    }
    if (event.is_object() && mx::get_string(event, "type") == std::optional<std::string>("m.sticker"))
        out.body = "Стикер";
    if (content && content->is_object()) {
        if (const auto* mentions = mx::find_member(*content, "m.mentions"); mentions && mentions->is_object()) {
            if (const auto* room = mx::find_member(*mentions, "room"); room && room->is_boolean() && room->get<bool>())
                out.mentions_me = true;
            if (const auto* users = mx::find_member(*mentions, "user_ids"); users && users->is_array())
                for (const auto& u : *users)
                    if (u.is_string() && u.get<std::string>() == own_user_id) out.mentions_me = true;
        }
    }
    // Comes last so that it replaces whatever text was worked out above; an invitation also counts
    // as a mention without naming us.
    if (is_invite) {
        out.body = "Приглашение в комнату";
        out.mentions_me = true;
    }
    return out;
}

QCoro::Task<void> handle_notification(mx::Notification notification, std::shared_ptr<mx::Room> room,
                                      std::shared_ptr<const NotificationContext> context) {
    auto logger = log::get("kivo::backend");
    logger->info("уведомление от SDK room={} actions=notify:{},highlight:{}", notification.room_id,
                 notification.actions.notify, notification.actions.highlight);
    const bool is_invite = std::holds_alternative<mx::InviteNotification>(notification.kind);
    // Refers into the coroutine's own by-value parameter, so it stays valid across the co_await
    // below.
    const nlohmann::ordered_json& event = is_invite ? std::get<mx::InviteNotification>(notification.kind).member_event
                                                    : std::get<mx::TimelineNotification>(notification.kind).event;
    if (!event.is_object()) co_return;

    // Measured on the steady clock, so setting the system time during the session does not shift
    // the age limit.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               context->start_instant)
                             .count();
    if (is_old_event(event, context->start_ms, elapsed)) {
        std::string age;
        if (const auto* u = mx::find_member(event, "unsigned"); u && u->is_object())
            if (const auto* a = mx::find_member(*u, "age"); a && a->is_number_integer()) age = a->dump();
        logger->info("уведомление: событие старое, пропускаем age={}", age);
        co_return;
    }
    const std::string sender = mx::get_string(event, "sender").value_or("");
    // Our own messages (from any of our devices) are never news to us.
    if (sender == context->own_user_id) co_return;

    NotificationNotice notice;
    // A sender that does not parse leaves sender_name unset. Otherwise the user id stands in until
    // a non-empty display name is found, and stays if the lookup fails.
    if (auto user = mx::UserId::parse(sender)) {
        notice.sender_name = sender;
        if (room) {
            auto member = co_await room->get_member(*user);
            if (member && *member && (*member)->display_name && !(*member)->display_name->empty())
                notice.sender_name = *(*member)->display_name;
        }
    }
    auto text = notification_text(event, context->own_user_id, is_invite);
    notice.body = std::move(text.body);
    notice.mentions_me = text.mentions_me;
    notice.room_id = notification.room_id;
    if (room) {
        auto info = room->info();
        notice.room_name = !info->display_name.text.empty() ? info->display_name.text : info->name;
        notice.is_direct = info->is_direct;
        notice.member_count = info->joined_members_count;
    }
    context->sender.send(std::move(notice));
}

void register_notification_handler(mx::Client& client, NotificationContext context) {
    // The coroutine takes its own shared_ptr copy, so the context outlives a suspended call.
    auto shared = std::make_shared<const NotificationContext>(std::move(context));
    client.register_notification_handler([shared](mx::Notification n, std::shared_ptr<mx::Room> room) {
        return handle_notification(std::move(n), std::move(room), shared);
    });
}

}  // namespace kivo::backend
