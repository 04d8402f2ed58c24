// Push-rule evaluation of one event for one user, as servers count unread notifications.
#pragma once

#include "model.h"

namespace hs {

struct PushResult {
  bool notify = false;
  bool highlight = false;
};

// The user's rules as evaluate_push reads them ("global" of the push rules), built once for many events.
json push_rules_global(const User& user);

PushResult evaluate_push(const Room& room, const Event& e, const User& user, const json& global);

}  // namespace hs
