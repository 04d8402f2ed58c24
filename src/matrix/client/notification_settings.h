#pragma once
// Per-room notification modes, read from and written as push rules (rule id = room id).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "matrix/client/client_thread.h"
#include "matrix/client/room_info.h"
#include "matrix/core/notification_mode.h"
#include "matrix/core/push_rules.h"

namespace mx {

class Client;

class NotificationSettings {
public:
    explicit NotificationSettings(Client& client) : client_(client) {}

    // From the synced rules.
    std::optional<RoomNotificationMode> get_user_defined_room_notification_mode(const std::string& room_id) const;
    // Writes first, then deletes the rule the mode does not use (absent rules are fine).
    QCoro::Task<kivo::Result<void>> set_room_notification_mode(std::string room_id, RoomNotificationMode mode);
    QCoro::Task<kivo::Result<void>> delete_user_defined_room_rules(std::string room_id);
    QCoro::Task<kivo::Result<void>> insert_rule(PushRuleKind kind, std::string rule_id, json body);
    // A missing rule is not an error.
    QCoro::Task<kivo::Result<void>> delete_rule(PushRuleKind kind, std::string rule_id);

private:
    ClientThread client_thread_;
    Client& client_;
};

}  // namespace mx
