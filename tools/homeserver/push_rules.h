// Push rules: the server's default rules plus each user's own, as the client reads them.
#pragma once

#include "model.h"

namespace hs {

// {"global": {override, content, room, sender, underride}} for this user.
json push_rules_content(const User& user);
// Whether `rule_id` names one of the server's rules of `kind`.
bool is_server_rule(const std::string& kind, const std::string& rule_id);

}  // namespace hs
