/*
 * Reads and writes our own profile and global account data through the client's HTTP layer. The
 * operations on our own account first take the user id from the client's session and fail with
 * InvalidState when there is none, so a login or restore has to come first. Single profile fields
 * are read by fetching the whole profile and keeping one member. Network errors are passed up with
 * a short context naming the step.
 */
#include "matrix/client/account.h"

#include "matrix/client/client.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"

namespace mx {

using http::Endpoint;
using http::Method;
using http::Request;

QCoro::Task<kivo::Result<UserProfile>> Account::get_profile(UserId user) {
    MX_ASSERT_CLIENT_THREAD();
    auto request1 = Endpoint::client_v3({"profile", user.str()});
    auto r = co_await client_.send_raw(Method::Get, std::move(request1));
    if (!r) co_return std::unexpected(r.error().context("profile"));
    // A field the server leaves out is no error: it comes back as an empty optional, which callers
    // must tell apart from a failed request.
    co_return UserProfile{get_string(*r, "displayname"), get_string(*r, "avatar_url")};
}

QCoro::Task<kivo::Result<std::optional<std::string>>> Account::display_name() {
    MX_ASSERT_CLIENT_THREAD();
    auto me = client_.user_id();
    if (!me) co_return fail(ErrorKind::InvalidState, "not logged in");
    auto p = co_await get_profile(*me);
    // Passed on unchanged, because get_profile has already added its context.
    if (!p) co_return std::unexpected(p.error());
    co_return p->display_name;
}

QCoro::Task<kivo::Result<std::optional<std::string>>> Account::avatar_url() {
    MX_ASSERT_CLIENT_THREAD();
    auto me = client_.user_id();
    if (!me) co_return fail(ErrorKind::InvalidState, "not logged in");
    auto p = co_await get_profile(*me);
    if (!p) co_return std::unexpected(p.error());
    co_return p->avatar_url;
}

QCoro::Task<kivo::Result<void>> Account::set_display_name(std::optional<std::string> name) {
    MX_ASSERT_CLIENT_THREAD();
    auto me = client_.user_id();
    if (!me) co_return fail(ErrorKind::InvalidState, "not logged in");
    // Servers refuse null here; an empty string clears the name.
    json body = {{"displayname", name ? json(*name) : json("")}};
    auto request2 = Endpoint::client_v3({"profile", me->str(), "displayname"});
    auto r = co_await client_.send_raw(Method::Put, std::move(request2), body);
    if (!r) co_return std::unexpected(r.error().context("set display name"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> Account::set_avatar_url(std::optional<MxcUri> url) {
    MX_ASSERT_CLIENT_THREAD();
    auto me = client_.user_id();
    if (!me) co_return fail(ErrorKind::InvalidState, "not logged in");
    // No url is sent as an empty string, the same way the display name is cleared.
    json body = {{"avatar_url", url ? json(url->str()) : json("")}};
    auto request3 = Endpoint::client_v3({"profile", me->str(), "avatar_url"});
    auto r = co_await client_.send_raw(Method::Put, std::move(request3), body);
    if (!r) co_return std::unexpected(r.error().context("set avatar"));
    co_return kivo::Result<void>{};
}

std::optional<json> Account::account_data(const std::string& type) const { return client_.account_data(type); }

QCoro::Task<kivo::Result<std::optional<json>>> Account::fetch_account_data(std::string type) {
    MX_ASSERT_CLIENT_THREAD();
    auto me = client_.user_id();
    if (!me) co_return fail(ErrorKind::InvalidState, "not logged in");
    auto request4 = Endpoint::client_v3({"user", me->str(), "account_data", type});
    auto r = co_await client_.send_raw(Method::Get, std::move(request4));
    if (!r) {
        // Account data that was never set is a normal answer, so NotFound becomes a success
        // holding nullopt. change_ignored relies on this to start its first list.
        if (is_kind(r.error(), ErrorKind::NotFound)) co_return std::optional<json>{};
        co_return std::unexpected(r.error().context("account data"));
    }
    co_return std::optional<json>(std::move(*r));
}

QCoro::Task<kivo::Result<void>> Account::set_account_data(std::string type, json content) {
    MX_ASSERT_CLIENT_THREAD();
    auto me = client_.user_id();
    if (!me) co_return fail(ErrorKind::InvalidState, "not logged in");
    // Built by hand instead of through send_raw, because the request also needs a retry policy and
    // a sensitive mark. A repeated PUT of the same content leaves the same result. The mark goes
    // by prefix: "m.cross_signing.master" gets it, "m.ignored_user_list" does not. `type` is read
    // again after the endpoint is built, so it must not be moved into it.
    auto request5 = Request::put(Endpoint::client_v3({"user", me->str(), "account_data", type}), std::move(content))
                        .with_retry(http::RetryPolicy::idempotent())
                        .mark_sensitive(type.starts_with("m.secret_storage") || type.starts_with("m.cross_signing") ||
                                        type.starts_with("m.megolm_backup"));
    auto r = co_await client_.http().send_json(std::move(request5));
    if (!r) co_return std::unexpected(r.error().context("set account data"));
    co_return kivo::Result<void>{};
}

}  // namespace mx
