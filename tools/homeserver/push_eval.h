// Push-rule evaluation of one event for one user, as servers count unread notifications.
#pragma once

#include "model.h"

namespace hs {

struct PushResult {
  bool notify = false;
  bool highlight = false;
};

PushResult evaluate_push(const Room& room, const Event& e, const User& user);

}  // namespace hs
