#pragma once
// Notifications: events of a sync response that the account's push rules turn into notices.
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "matrix/core/push_rules.h"

namespace mx {

class Room;

struct TimelineNotification {
    json event;
};

struct InviteNotification {
    json member_event;
    json invite_state;  // the stripped state events
};

struct Notification {
    std::string room_id;
    PushActions actions;
    std::variant<TimelineNotification, InviteNotification> kind;
};

// Called on the client thread once per notifying event, in timeline order, after the response
// is stored; never for our own events nor for the first sync of a session.
using NotificationHandler = std::function<QCoro::Task<void>(Notification, std::shared_ptr<Room>)>;

}  // namespace mx
