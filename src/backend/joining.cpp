/*
 * Creates, joins and looks up rooms through the client, and reads who sent an invitation. Typed
 * addresses are parsed before any request is made, while invitations start from a room the client
 * already knows. The tasks take their arguments by value, so the client and the strings stay valid
 * while a request is awaited.
 */
#include "backend/joining.h"

#include "backend/timeline.h"
#include "matrix/client/client_ops.h"
#include "matrix/core/error.h"
#include "matrix/core/ids.h"
#include "matrix/http/endpoint.h"
#include "matrix/http/http_client.h"

namespace kivo::backend {

mx::CreateRoomRequest create_room_request(const CreateRoomParams& params) {
    mx::CreateRoomRequest r;
    r.name = params.name;
    r.topic = params.topic;
    r.preset = params.is_public ? mx::RoomPreset::PublicChat : mx::RoomPreset::PrivateChat;
    // Visibility follows the same flag as the preset, so a room open to everyone is also listed,
    // and an invite-only one is not.
    r.visibility = params.is_public ? mx::RoomVisibility::Public : mx::RoomVisibility::Private;
    // A private room never gets an address, whatever the alias field still holds.
    if (params.is_public && params.alias && !params.alias->empty()) r.room_alias_name = params.alias;
    r.is_direct = false;
    r.initial_state = mx::json::array();
    // Encryption is part of the create request, so the room never exists without it. It does not
    // depend on `is_public`; when off, the initial state stays an empty array.
    if (params.encrypted) r.initial_state.push_back(mx::encryption_initial_state());
    return r;
}

QCoro::Task<Result<std::string>> create_new_room(std::shared_ptr<mx::Client> client, CreateRoomParams params) {
    auto request = create_room_request(params);
    auto room = co_await client->create_room(std::move(request));
    if (!room) co_return std::unexpected(room.error());
    co_return std::string((*room)->room_id());
}

QCoro::Task<Result<std::string>> join_room_by_address(std::shared_ptr<mx::Client> client, std::string address) {
    auto parsed = mx::RoomOrAliasId::parse(address);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()).context(kBadRoomAddress));
    auto room = co_await client->join_room_by_id_or_alias(parsed->str(), {});
    if (!room) co_return std::unexpected(room.error());
    co_return std::string((*room)->room_id());
}

QCoro::Task<Result<std::string>> resolve_room_address(std::shared_ptr<mx::Client> client, std::string address) {
    auto parsed = mx::RoomOrAliasId::parse(address);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()).context(kBadRoomAddress));
    // A room id returns before the shutdown check and without a request, so it resolves even on a
    // closed client.
    if (parsed->is_room_id()) co_return parsed->str();
    if (client->is_shut_down()) co_return mx::fail(mx::ErrorKind::Cancelled, "client closed");
    // Made before the co_await: g++ 12 cannot keep an initializer list's array in a coroutine frame.
    auto request = client->http().send_json(
        mx::http::Request::get(mx::http::Endpoint::client_v3({"directory", "room", parsed->str()})));
    auto answer = co_await std::move(request);
    if (!answer) co_return std::unexpected(answer.error());
    // The answer is the server's word: only a well-formed room id is taken.
    auto id = mx::parse_room_id_answer(*answer);
    if (!id) co_return std::unexpected(id.error());
    co_return id->str();
}

QCoro::Task<Result<void>> accept_invite(std::shared_ptr<mx::Client> client, std::string room_id) {
    // The lookup comes first, so an unknown id fails here without a join request.
    auto room = find_room(*client, room_id);
    if (!room) co_return std::unexpected(room.error());
    co_return co_await (*room)->join();
}

QCoro::Task<std::optional<RoomMemberEntry>> fetch_invite_details(std::shared_ptr<mx::Client> client,
                                                                 std::string room_id) {
    auto room = find_room(*client, room_id);
    if (!room) co_return std::nullopt;
    auto details = (*room)->invite_details();
    if (!details) co_return std::nullopt;
    RoomMemberEntry entry;
    entry.user_id = details->inviter_id;
    const auto& member = details->inviter_member;
    // A missing member, a missing display name and an empty one all fall back to the localpart: a
    // display name of "" gives the part taken from `inviter_id`, never a blank entry.
    entry.name = member && member->display_name && !member->display_name->empty() ? *member->display_name
                                                                                  : user_localpart(entry.user_id);
    // Without member data the avatar stays unset, yet the entry is still returned with its id and
    // name.
    if (member) entry.avatar_url = member->avatar_url;
    entry.rank = 3;
    co_return entry;
}

}  // namespace kivo::backend
