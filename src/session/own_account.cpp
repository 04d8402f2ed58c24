#include "session/own_account.h"

#include "core/result_task.h"
#include "matrix/client/account.h"
#include "matrix/client/client.h"

namespace kivo::session {

QCoro::Task<OwnProfile> load_own_profile(std::shared_ptr<mx::Client> client) {
    OwnProfile out;
    auto name_request = client->account().display_name();
    if (auto name = co_await std::move(name_request); name && *name) out.display_name = **name;
    if (!client->session()) co_return out;
    auto avatar_request = client->account().avatar_url();
    if (auto url = co_await std::move(avatar_request); url && *url) out.avatar_url = **url;
    co_return out;
}

QCoro::Task<Result<void>> set_display_name(std::shared_ptr<mx::Client> client, std::optional<std::string> name) {
    auto setting = client->account().set_display_name(std::move(name));
    co_return co_await std::move(setting);
}

}  // namespace kivo::session
