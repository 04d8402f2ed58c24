/*
 * Reads room state over HTTP and turns the raw events into packs or a single content object.
 * fetch_room_state gets the whole state in one request, finds the room's name in it and then
 * collects the packs, while next_editable_room_pack walks a state list that the caller already
 * holds. fetch_state_content asks for one event and keeps "not there" apart from "could not be
 * read". The JSON helpers check each value's type before use, so a malformed event is skipped or
 * gives nothing.
 */
#include "backend/room_state_reads.h"

#include "core/result_task.h"
#include "matrix/core/error.h"
#include "matrix/http/endpoint.h"
#include "matrix/http/http_client.h"

namespace kivo::backend {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kRoomEmotes = "im.ponies.room_emotes";

// False for an event that is no object or has no string type. The is_string test has to come
// before get_ref, which throws on any other JSON type.
bool has_type(const Json& event, const char* type) {
    if (!event.is_object()) return false;
    auto it = event.find("type");
    return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// The room's name is the name event with the empty state key; events under other keys are no name.
std::optional<std::string> room_name_of(const Json& events) {
    for (const auto& event : events) {
        if (!has_type(event, "m.room.name")) continue;
        auto key = event.find("state_key");
        if (key == event.end() || !key->is_string() || !key->get_ref<const std::string&>().empty()) continue;
        auto content = event.find("content");
        // The first event with the empty key decides: if its content or name is malformed the
        // search ends here with no name.
        if (content == event.end() || !content->is_object()) return std::nullopt;
        auto name = content->find("name");
        if (name == content->end() || !name->is_string()) return std::nullopt;
        return name->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

QCoro::Task<Result<std::vector<RoomPack>>> fetch_room_state(std::shared_ptr<mx::Client> client, std::string room_id) {
    auto request = client->send_raw(mx::http::Method::Get, mx::http::Endpoint::client_v3({"rooms", room_id, "state"}));
    auto answer = co_await std::move(request);
    if (!answer) co_return std::unexpected(answer.error());
    if (!answer->is_array()) co_return mx::fail(mx::ErrorKind::Json, "room state: not an array");
    // The name is looked up in a pass of its own because the server may list the name event after
    // the pack events.
    const auto name = room_name_of(*answer);
    std::vector<RoomPack> out;
    for (const auto& event : *answer) {
        if (!has_type(event, kRoomEmotes)) continue;
        if (auto pack = packs::room_sticker_pack_from_event(room_id, name, event)) out.push_back(std::move(*pack));
    }
    co_return out;
}

// The caller starts `next` at 0 and calls until nothing comes back. The index moves on before the
// event is tested, so skipped events are not looked at again: with a name event, an unreadable
// pack and a good pack, the first call returns the good one and leaves `next` at 3, and the second
// returns nothing.
std::optional<packs::EditablePack> next_editable_room_pack(const Json& events, std::size_t& next) {
    if (!events.is_array()) return std::nullopt;
    while (next < events.size()) {
        const Json& event = events[next++];
        if (!has_type(event, kRoomEmotes)) continue;
        if (auto pack = packs::editable_pack_from_event(event)) return pack;
    }
    return std::nullopt;
}

QCoro::Task<Result<std::optional<Json>>> fetch_state_content(std::shared_ptr<mx::Client> client, std::string room_id,
                                                             std::string event_type) {
    if (client->is_shut_down()) co_return mx::fail(mx::ErrorKind::Cancelled, "client closed");
    // The last, empty segment is the empty state key.
    auto request = client->http().send(
        mx::http::Request::get(mx::http::Endpoint::client_v3({"rooms", room_id, "state", event_type, ""})));
    auto answer = co_await std::move(request);
    if (!answer) {
        // The pointer is null when the error is no HTTP failure, such as a lost connection, so it
        // is tested before errcode is read.
        const mx::HttpFailure* http = mx::http_of(answer.error());
        if (http && http->errcode == "M_NOT_FOUND") co_return std::optional<Json>{};
        co_return std::unexpected(answer.error());
    }
    // Even an empty content comes as "{}": no body at all is a cut connection, and reading it as an
    // empty power-levels object would let a save wipe every level.
    if (answer->body.isEmpty()) co_return mx::fail(mx::ErrorKind::Network, "room state event: empty answer");
    auto content = answer->json_body();
    if (!content) co_return std::unexpected(content.error());
    if (!content->is_object()) co_return std::optional<Json>{};
    co_return std::optional<Json>(std::move(*content));
}

}  // namespace kivo::backend
