#pragma once
// Turns the events of each saved sync response into notifications for the registered callback:
// one per event that the push rules say notifies, in timeline order, with the room and whether
// it highlights. Which of them to show (own events, events from before start) is the caller's
// choice.
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/client/client_ops.h"

namespace mx {

class Client;

class NotificationHandler {
public:
    explicit NotificationHandler(NotificationCallback callback) : callback_(std::move(callback)) {}

    // The notifications of one sync response, after its rooms were applied.
    static std::vector<Notification> collect(const Client& client, const nlohmann::ordered_json& response);
    void handle(const Client& client, const nlohmann::ordered_json& response);

private:
    NotificationCallback callback_;
};

}  // namespace mx
