#pragma once
// Operations on the signed-in user's own account.
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "core/error.h"

namespace mx {
class Client;
}

namespace kivo::session {

struct OwnProfile {
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;  // an "mxc://" address
};

// Never fails: what cannot be read is absent. Client thread.
QCoro::Task<OwnProfile> load_own_profile(std::shared_ptr<mx::Client> client);

// None removes the name. Client thread.
QCoro::Task<Result<void>> set_display_name(std::shared_ptr<mx::Client> client, std::optional<std::string> name);

}  // namespace kivo::session
