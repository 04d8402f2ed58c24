// Account additions: read-modify-write of account data, the ignored-users list, avatar upload.
#include <qcoro/qcorotimer.h>

#include "matrix/client/account.h"
#include "matrix/client/client.h"
#include "matrix/client/client_ops.h"
#include "matrix/client/media.h"
#include "matrix/core/error.h"

namespace mx {

QCoro::Task<kivo::Result<json>> Account::update_account_data(std::string type,
                                                             std::function<kivo::Result<json>(json current)> change) {
    MX_ASSERT_CLIENT_THREAD();
    // One change of a type at a time: two at once would each write over the other's.
    while (updating_.contains(type)) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (client_.is_shut_down()) co_return fail(ErrorKind::Cancelled, "client shut down");
    }
    updating_.insert(type);
    struct Release {
        std::set<std::string>& set;
        std::string type;
        ~Release() { set.erase(type); }
    } release{updating_, type};
    auto current = co_await fetch_account_data(type);
    if (!current) co_return std::unexpected(current.error());
    auto next = change(current->value_or(json::object()));
    if (!next) co_return std::unexpected(next.error());
    auto copy = *next;
    auto written = co_await set_account_data(type, std::move(copy));
    if (!written) co_return std::unexpected(written.error());
    co_return std::move(*next);
}

QCoro::Task<kivo::Result<void>> Account::ignore_user(UserId user) {
    MX_ASSERT_CLIENT_THREAD();
    auto me = client_.user_id();
    if (!me) co_return fail(ErrorKind::InvalidState, "not logged in");
    if (user == *me) co_return fail(ErrorKind::InvalidState, "cannot ignore our own user");
    std::function<kivo::Result<json>(json)> change = [user](json current) -> kivo::Result<json> {
        return ignored_list_with(current, user, true);
    };
    auto r = co_await update_account_data("m.ignored_user_list", std::move(change));
    if (!r) co_return std::unexpected(r.error().context("ignore user"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Account::unignore_user(UserId user) {
    MX_ASSERT_CLIENT_THREAD();
    std::function<kivo::Result<json>(json)> change = [user](json current) -> kivo::Result<json> {
        return ignored_list_with(current, user, false);
    };
    auto r = co_await update_account_data("m.ignored_user_list", std::move(change));
    if (!r) co_return std::unexpected(r.error().context("unignore user"));
    co_return kivo::Result<void>{};
}

std::set<std::string> Account::ignored_users() const {
    auto content = client_.account_data("m.ignored_user_list");
    return content ? ignored_users_in(*content) : std::set<std::string>{};
}

QCoro::Task<kivo::Result<MxcUri>> Account::upload_avatar(std::string mime_type, QByteArray bytes) {
    MX_ASSERT_CLIENT_THREAD();
    auto uri = co_await client_.media().upload(std::move(mime_type), std::move(bytes));
    if (!uri) co_return std::unexpected(uri.error().context("upload avatar"));
    auto set = co_await set_avatar_url(*uri);
    if (!set) co_return std::unexpected(set.error());
    co_return *uri;
}

}  // namespace mx
