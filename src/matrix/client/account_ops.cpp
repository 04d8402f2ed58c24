// Account operations beyond the profile basics: avatar upload and the ignored-users list.
#include <qcoro/qcorotimer.h>

#include "matrix/client/account.h"
#include "matrix/client/client.h"
#include "matrix/client/media.h"
#include "matrix/core/json.h"

namespace mx {

QCoro::Task<kivo::Result<MxcUri>> Account::upload_avatar(std::string mime, QByteArray bytes) {
    MX_ASSERT_CLIENT_THREAD();
    auto uri = co_await client_.media().upload(std::move(mime), std::move(bytes));
    if (!uri) co_return std::unexpected(uri.error().context("upload avatar"));
    // The upload and the profile change are two separate requests. If this second one fails, the
    // image is already on the server but the avatar has not been changed, and the caller gets the
    // error instead of the uri.
    auto set = co_await set_avatar_url(*uri);
    if (!set) co_return std::unexpected(set.error());
    co_return *uri;
}

std::vector<std::string> Account::ignored_users() const {
    // Copies the set held in the account context without asking the server, unlike change_ignored,
    // which starts from the server's list.
    const auto& set = client_.account_context().ignored_users;
    return {set.begin(), set.end()};
}

QCoro::Task<kivo::Result<void>> Account::ignore_user(UserId user) {
    auto task = change_ignored(std::move(user), true);
    co_return co_await std::move(task);
}

QCoro::Task<kivo::Result<void>> Account::unignore_user(UserId user) {
    auto task = change_ignored(std::move(user), false);
    co_return co_await std::move(task);
}

QCoro::Task<kivo::Result<void>> Account::change_ignored(UserId user, bool ignore) {
    MX_ASSERT_CLIENT_THREAD();
    auto me = client_.user_id();
    if (!me) co_return fail(ErrorKind::InvalidState, "not logged in");
    if (ignore && user == *me) co_return fail(ErrorKind::InvalidState, "cannot ignore ourselves");
    // One read-modify-write at a time, or two quick changes would undo each other.
    while (ignore_busy_) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    // Nothing suspends between the last test of the flag and this line, so on the single client
    // thread only one waiting call can get through.
    ignore_busy_ = true;
    // Clears the flag on every way out, including the early returns below; otherwise one failed
    // fetch would leave later changes waiting forever.
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{ignore_busy_};
    auto current = co_await fetch_account_data("m.ignored_user_list");
    if (!current) co_return std::unexpected(current.error().context("ignored users"));
    // Missing or non-object data starts as an empty object. Otherwise the whole content is kept,
    // so members beside "ignored_users" survive the write.
    json content = *current && (*current)->is_object() ? **current : json::object();
    json& users = content["ignored_users"];
    if (!users.is_object()) users = json::object();
    bool present = users.contains(user.str());
    // The list is already as wanted (ignoring someone present, or unignoring someone absent), so
    // nothing is written.
    if (ignore == present) co_return kivo::Result<void>{};
    if (ignore) users[user.str()] = json::object();
    else users.erase(user.str());
    // Awaited here rather than handed back as a task, so the flag stays set until the write has
    // ended.
    co_return co_await set_account_data("m.ignored_user_list", std::move(content));
}

}  // namespace mx
