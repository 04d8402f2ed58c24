/*
 * Reads a room's notification mode from the account's synced push rules and changes it by editing
 * those rules on the server. A change is first worked out as a list of edits against the current
 * rule set, then sent one request at a time through insert_rule and delete_rule. Nothing here
 * touches the local rule set, so a read gives the new mode only once the account context holds the
 * changed rules.
 */
#include "matrix/client/notification_settings.h"

#include "matrix/client/client.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"

namespace mx {

using http::Endpoint;
using http::Request;

std::optional<RoomNotificationMode> NotificationSettings::get_user_defined_room_notification_mode(
    const std::string& room_id) const {
    MX_ASSERT_CLIENT_THREAD();
    auto id = RoomId::parse(room_id);
    if (!id) return std::nullopt;
    return user_defined_room_mode(client_.account_context().push_rule_set, *id);
}

QCoro::Task<kivo::Result<void>> NotificationSettings::insert_rule(PushRuleKind kind, std::string rule_id, json body) {
    MX_ASSERT_CLIENT_THREAD();
    auto request = Request::put(Endpoint::client_v3({"pushrules", "global", to_string(kind), rule_id}), std::move(body))
                       .with_retry(http::RetryPolicy::idempotent());
    auto r = co_await client_.http().send_json(std::move(request));
    if (!r) co_return std::unexpected(r.error().context("write push rule"));
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> NotificationSettings::delete_rule(PushRuleKind kind, std::string rule_id) {
    MX_ASSERT_CLIENT_THREAD();
    auto request = Request::del(Endpoint::client_v3({"pushrules", "global", to_string(kind), rule_id}))
                       .with_retry(http::RetryPolicy::idempotent());
    auto r = co_await client_.http().send_json(std::move(request));
    if (!r) {
        const HttpFailure* f = http_of(r.error());
        // A 404 means the rule is already gone, which is what the caller asked for. It also covers
        // a retried delete whose first attempt reached the server.
        if (f && f->status == 404) co_return kivo::Result<void>{};
        co_return std::unexpected(r.error().context("delete push rule"));
    }
    co_return kivo::Result<void>{};
}

namespace {
// Awaits each edit before sending the next and stops at the first failure. Edits already sent stay
// on the server, so the order given by room_mode_edits decides what a partial change looks like.
QCoro::Task<kivo::Result<void>> send_edits(NotificationSettings& self, std::vector<PushRuleEdit> edits) {
    for (auto& edit : edits) {
        auto r = edit.op == PushRuleEdit::Op::Put ? co_await self.insert_rule(edit.kind, edit.rule_id, edit.body)
                                                  : co_await self.delete_rule(edit.kind, edit.rule_id);
        if (!r) co_return r;
    }
    co_return kivo::Result<void>{};
}
}  // namespace

QCoro::Task<kivo::Result<void>> NotificationSettings::set_room_notification_mode(std::string room_id,
                                                                                 RoomNotificationMode mode) {
    auto id = RoomId::parse(room_id);
    if (!id) co_return std::unexpected(id.error());
    auto edits = room_mode_edits(client_.account_context().push_rule_set, *id, mode);
    co_return co_await send_edits(*this, std::move(edits));
}

QCoro::Task<kivo::Result<void>> NotificationSettings::delete_user_defined_room_rules(std::string room_id) {
    MX_ASSERT_CLIENT_THREAD();
    auto id = RoomId::parse(room_id);
    if (!id) co_return std::unexpected(id.error());
    // Passing nullopt instead of a mode asks for the edits that leave the room without a mode of
    // its own.
    auto edits = room_mode_edits(client_.account_context().push_rule_set, *id, std::nullopt);
    co_return co_await send_edits(*this, std::move(edits));
}

}  // namespace mx
