#pragma once
// The notification handler: turns what the push rules let through into one NotificationNotice
// for the main view, leaving out our own events and events from before the session started.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/channel.h"
#include "matrix/client/client.h"
#include "matrix/client/notifications.h"

namespace kivo::backend {

struct NotificationNotice {
    std::string room_name;
    std::string body;
    std::optional<std::string> sender_name;
    std::string room_id;
    std::uint64_t member_count = 0;
    bool is_direct = false;
    bool mentions_me = false;
    friend bool operator==(const NotificationNotice&, const NotificationNotice&) = default;
};

struct NotificationContext {
    std::string own_user_id;
    std::int64_t start_ms = 0;  // wall clock at the session start
    std::chrono::steady_clock::time_point start_instant;
    Sender<NotificationNotice> sender;
};

inline constexpr std::int64_t kNotificationGraceMs = 5000;

// Old: an "unsigned.age" above the time since the start plus the grace period; without a usable
// age, an "origin_server_ts" before the start.
bool is_old_event(const nlohmann::ordered_json& event, std::int64_t start_ms, std::int64_t elapsed_ms);

struct NoticeText {
    std::string body;
    bool mentions_me = false;
};
NoticeText notification_text(const nlohmann::ordered_json& event, const std::string& own_user_id, bool is_invite);

// Works out one notice and sends it; drops unreadable, own and old events.
QCoro::Task<void> handle_notification(mx::Notification notification, std::shared_ptr<mx::Room> room,
                                      std::shared_ptr<const NotificationContext> context);

// Adds the handler to the client; it stays for the client's life. Client thread.
void register_notification_handler(mx::Client& client, NotificationContext context);

}  // namespace kivo::backend
