/*
 * Changes a room's tags and its notification mode by writing to the account's data on the server.
 * Both operations may need several requests, which are sent one after another and stop at the
 * first failure, leaving the earlier ones in force. Tag changes consult the client's local room
 * info, while mode changes first fetch the push rules and derive the edits from them.
 */
#include "backend/room_tags.h"

#include "backend/checked_write.h"
#include "backend/timeline.h"
#include "core/result_task.h"
#include "matrix/core/notification_mode.h"
#include "matrix/core/push_rules.h"
#include "matrix/http/endpoint.h"

namespace kivo::backend {

namespace {

constexpr const char* kFavourite = "m.favourite";
constexpr const char* kLowPriority = "m.lowpriority";

// Default maps to no mode at all, which room_mode_edits receives as an empty optional.
std::optional<mx::RoomNotificationMode> library_mode(content::RoomNotifyMode mode) {
    switch (mode) {
        case content::RoomNotifyMode::AllMessages: return mx::RoomNotificationMode::AllMessages;
        case content::RoomNotifyMode::MentionsOnly: return mx::RoomNotificationMode::MentionsAndKeywordsOnly;
        case content::RoomNotifyMode::Muted: return mx::RoomNotificationMode::Mute;
        case content::RoomNotifyMode::Default: break;
    }
    return std::nullopt;
}

// The account's rules as the server holds them now.
QCoro::Task<Result<mx::PushRuleSet>> current_rules(std::shared_ptr<mx::Client> client) {
    auto user = client->user_id();
    if (!user) co_return fail("нет сессии");
    auto request = client->send_raw(mx::http::Method::Get, mx::http::Endpoint::client_v3({"pushrules", ""}));
    auto answer = co_await std::move(request);
    if (!answer) co_return std::unexpected(answer.error());
    // The object test comes first because operator[] with a string key throws on an array or a
    // scalar. A missing global set is an error, since treating it as empty would compute edits
    // from rules the account may not lack.
    if (!answer->is_object() || !answer->contains("global") || !(*answer)["global"].is_object())
        co_return mx::fail(mx::ErrorKind::Json, "push rules: no global rule set");
    co_return mx::PushRuleSet::from_account_data(*answer, *user);
}

// Putting sends an empty object as the tag's content, so no order is given for the room; deleting
// sends no body.
QCoro::Task<Result<void>> write_tag(std::shared_ptr<mx::Client> client, std::string room_id, std::string tag,
                                    bool put) {
    auto user = client->user_id();
    if (!user) co_return fail("нет сессии");
    auto endpoint = mx::http::Endpoint::client_v3({"user", user->str(), "rooms", room_id, "tags", tag});
    auto writing = put ? checked_write(client, mx::http::Method::Put, std::move(endpoint),
                                       nlohmann::ordered_json::object())
                       : checked_write(client, mx::http::Method::Delete, std::move(endpoint), std::nullopt);
    co_return co_await std::move(writing);
}

}  // namespace

// The room must be one that find_room knows, even for unpinning. When pinning, the favourite tag
// is written first: if that fails, the low-priority tag is left as it was, and if only the removal
// fails, the error is returned although the room is already pinned.
QCoro::Task<Result<void>> set_room_tag(std::shared_ptr<mx::Client> client, std::string room_id, bool favourite) {
    auto room = find_room(*client, room_id);
    if (!room) co_return std::unexpected(room.error());
    if (!favourite) {
        auto removing = write_tag(client, room_id, kFavourite, false);
        co_return co_await std::move(removing);
    }
    auto setting = write_tag(client, room_id, kFavourite, true);
    auto set = co_await std::move(setting);
    if (!set) co_return set;
    // The tags come from local info, read after the first write has finished. The second request
    // is spared when the low-priority tag is not among them.
    if (!(*room)->info()->tags.contains(kLowPriority)) co_return Result<void>{};
    auto removing = write_tag(client, room_id, kLowPriority, false);
    co_return co_await std::move(removing);
}

// The room id is parsed before any request, so a malformed one costs no traffic. After a failure
// partway through, a new call reads the rules again and works from whatever the server holds by
// then.
QCoro::Task<Result<void>> set_room_notification_mode(std::shared_ptr<mx::Client> client, std::string room_id,
                                                     content::RoomNotifyMode mode) {
    auto id = mx::RoomId::parse(room_id);
    if (!id) co_return std::unexpected(id.error());
    auto reading = current_rules(client);
    auto rules = co_await std::move(reading);
    if (!rules) co_return std::unexpected(rules.error());
    auto edits = mx::room_mode_edits(*rules, *id, library_mode(mode));
    // The edits go out in the order room_mode_edits gave them, each awaited before the next. The
    // body is moved out only for a Put.
    for (auto& edit : edits) {
        const bool put = edit.op == mx::PushRuleEdit::Op::Put;
        auto endpoint = mx::http::Endpoint::client_v3({"pushrules", "global", mx::to_string(edit.kind), edit.rule_id});
        auto sending = put ? checked_write(client, mx::http::Method::Put, std::move(endpoint), std::move(edit.body))
                           : checked_write(client, mx::http::Method::Delete, std::move(endpoint), std::nullopt, true);
        auto sent = co_await std::move(sending);
        if (!sent) co_return sent;
    }
    co_return Result<void>{};
}

}  // namespace kivo::backend
