#pragma once
// A signed-in Matrix session and how valid it still is.
#include <optional>
#include <string>

#include "matrix/core/ids.h"
#include "matrix/core/secret.h"

namespace mx {

struct Session {
    UserId user_id;
    DeviceId device_id;
    SecretString access_token;
    std::optional<SecretString> refresh_token;
};

enum class SessionState { Valid, SoftLoggedOut, LoggedOut };

struct LoginType {
    std::string type;  // "m.login.password", "m.login.sso", ...
};

}  // namespace mx
