/*
 * Loads, saves and deletes sticker packs and uploads the images for them. The picker's list is
 * gathered from account data and from room state, one request after another, with packs already
 * listed left out at the end. The pack dialog works on its timeline's room instead: it reads the
 * full state, and writes each pack as one state event. An image is prepared off the client thread,
 * then uploaded, and its address and info are returned for the caller to put into a pack.
 */
#include "backend/sticker_packs.h"

#include <algorithm>
#include <set>

#include "backend/image_prep.h"
#include "backend/room_state_reads.h"
#include "core/result_task.h"
#include "core/unicode.h"
#include "matrix/client/account.h"
#include "matrix/client/media.h"
#include "matrix/core/ids.h"

namespace kivo::backend {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kRoomEmotes = "im.ponies.room_emotes";

// `out` refers to a vector in the awaiting coroutine's frame, so this task must be awaited while
// that frame lives, as load_sticker_packs does.
QCoro::Task<void> add_personal_pack(std::shared_ptr<mx::Client> client, std::vector<packs::StickerPack>& out) {
    auto fetch = client->account().fetch_account_data("im.ponies.user_emotes");
    auto content = co_await std::move(fetch);
    // Two levels: the first test is a failed request, the second is account data that is not
    // there. Both leave the list unchanged.
    if (!content || !*content) co_return;
    if (auto pack = packs::parse_sticker_pack("user", kPersonalPackName, **content)) out.push_back(std::move(*pack));
}

// Expects "rooms" to map each room id to an object whose keys are the state keys of the chosen
// packs. If a room lists only the key "cats" and its state holds "cats" and "dogs", only "cats" is
// added.
QCoro::Task<void> add_chosen_room_packs(std::shared_ptr<mx::Client> client, std::vector<packs::StickerPack>& out) {
    auto fetch = client->account().fetch_account_data("im.ponies.emote_rooms");
    auto content = co_await std::move(fetch);
    if (!content || !*content || !(*content)->is_object()) co_return;
    auto rooms = (*content)->find("rooms");
    if (rooms == (*content)->end() || !rooms->is_object()) co_return;
    for (auto it = rooms->begin(); it != rooms->end(); ++it) {
        const Json& keys = it.value();
        // With no keys nothing could match, so the room's whole state is not fetched.
        if (!keys.is_object() || keys.empty()) continue;
        if (!mx::RoomId::parse(it.key())) continue;
        auto reading = fetch_room_state(client, it.key());
        auto packs = co_await std::move(reading);
        // One unreachable room must not cost the user the packs of the others.
        if (!packs) continue;
        for (auto& [key, pack] : *packs)
            if (keys.contains(key)) out.push_back(std::move(pack));
    }
}

}  // namespace

QCoro::Task<Result<std::vector<packs::StickerPack>>> load_sticker_packs(std::shared_ptr<mx::Client> client,
                                                                        std::string room_id) {
    std::vector<packs::StickerPack> out;
    co_await add_personal_pack(client, out);
    co_await add_chosen_room_packs(client, out);
    auto reading = fetch_room_state(client, room_id);
    auto own = co_await std::move(reading);
    if (!own) co_return std::unexpected(own.error());
    std::set<std::string> listed;
    for (const auto& p : out) listed.insert(p.id);
    // insert both tests and records the id, so a pack is added only the first time its id is seen.
    // With A already listed and the room holding A and B, the result is A, B, and A keeps its
    // earlier place.
    for (auto& [key, pack] : *own)
        if (listed.insert(pack.id).second) out.push_back(std::move(pack));
    co_return out;
}

QCoro::Task<Result<std::vector<packs::EditablePack>>> load_room_packs(std::shared_ptr<mx::Timeline> timeline) {
    auto reading = timeline->room()->fetch_full_state();
    auto events = co_await std::move(reading);
    if (!events) co_return std::unexpected(events.error());
    struct Sorted {
        std::string key;
        packs::EditablePack pack;
    };
    std::vector<Sorted> sorted;
    std::size_t next = 0;
    while (auto pack = next_editable_room_pack(*events, next)) {
        // The lower-cased key is made once per pack, not in each comparison, and before the pack
        // is moved away on the next line.
        std::string key = unicode::to_lower(pack->display_name);
        sorted.push_back({std::move(key), std::move(*pack)});
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) { return a.key < b.key; });
    std::vector<packs::EditablePack> out;
    out.reserve(sorted.size());
    for (auto& s : sorted) out.push_back(std::move(s.pack));
    co_return out;
}

// The pack's key selects the state event: an existing event under that key is replaced as a whole,
// and a new key adds another pack to the room.
QCoro::Task<Result<void>> save_room_pack(std::shared_ptr<mx::Timeline> timeline, packs::EditablePack pack) {
    auto sending = timeline->room()->send_state_raw(kRoomEmotes, pack.key, packs::write_pack_content(pack));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error());
    co_return Result<void>{};
}

QCoro::Task<Result<void>> delete_room_pack(std::shared_ptr<mx::Timeline> timeline, std::string state_key) {
    // Json::object() is needed here, as a default-made Json is null and not an object.
    auto sending = timeline->room()->send_state_raw(kRoomEmotes, std::move(state_key), Json::object());
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error());
    co_return Result<void>{};
}

namespace {

// type "/" subtype, both RFC 2045 tokens.
bool is_mime_type(std::string_view text) {
    auto token = [](std::string_view part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u > 32 && u < 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
        });
    };
    const auto slash = text.find('/');
    return slash != std::string_view::npos && token(text.substr(0, slash)) && token(text.substr(slash + 1));
}

}  // namespace

QCoro::Task<Result<UploadedPackImage>> upload_pack_image(Runtime runtime, std::shared_ptr<mx::Timeline> timeline,
                                                         std::filesystem::path path) {
    // Asked for first, so without a client no image is read or converted.
    auto client = timeline->room()->client_handle();
    if (!client) co_return fail(std::move(client.error()));
    std::optional<Result<PreparedImage>> prepared;
    try {
        // The job holds its own copy of the path because it runs on another thread and must not
        // depend on this coroutine's frame.
        auto prepare = [path] { return prepare_pack_image(path); };
        auto job = runtime.spawn_blocking(std::move(prepare));
        prepared = co_await std::move(job);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        co_return fail(std::string(e.what()));
    }
    if (!*prepared) co_return fail(std::move(prepared->error()));
    PreparedImage image = std::move(**prepared);
    // Replaced before the info is built and the upload starts, so both carry the same type. The
    // image bytes are not converted.
    if (!is_mime_type(image.mimetype)) image.mimetype = "image/png";
    UploadedPackImage out;
    // Info and name are taken while the image is still whole; its data is moved into the upload
    // below.
    out.info = image_info_json(image);
    out.file_name = image.name;
    auto uploading = (*client)->media().upload(image.mimetype, std::move(image.data));
    auto url = co_await std::move(uploading);
    if (!url) co_return fail(std::move(url.error()));
    out.url = url->str();
    co_return out;
}

}  // namespace kivo::backend
