#pragma once
// Where sticker and emoji packs live on the server: the personal pack ("im.ponies.user_emotes"),
// the rooms chosen for use everywhere ("im.ponies.emote_rooms") and each room's pack events
// ("im.ponies.room_emotes", one per state key). Client thread.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/runtime.h"
#include "matrix/client/client.h"
#include "matrix/client/timeline.h"
#include "packs/packs.h"

namespace kivo::backend {

inline constexpr const char* kPersonalPackName = "Личные стикеры";

// The picker's packs for `room_id`: the personal pack, the chosen rooms' packs, then the asking
// room's packs not listed yet. Broken account data and unreachable chosen rooms only leave packs
// out; only the asking room's state failing fails the load.
QCoro::Task<Result<std::vector<packs::StickerPack>>> load_sticker_packs(std::shared_ptr<mx::Client> client,
                                                                        std::string room_id);

// The room's packs for the pack dialog, sorted by lower-cased display name (stable).
QCoro::Task<Result<std::vector<packs::EditablePack>>> load_room_packs(std::shared_ptr<mx::Timeline> timeline);

QCoro::Task<Result<void>> save_room_pack(std::shared_ptr<mx::Timeline> timeline, packs::EditablePack pack);
// A pack is deleted by blanking its state event to {}.
QCoro::Task<Result<void>> delete_room_pack(std::shared_ptr<mx::Timeline> timeline, std::string state_key);

struct UploadedPackImage {
    std::string url;              // "mxc://..."
    nlohmann::ordered_json info;  // {"w", "h", "mimetype", "size"}
    std::string file_name;
};

// Prepares the image on the blocking pool and uploads it unencrypted (pack images are shared
// beyond the room, also from encrypted rooms).
QCoro::Task<Result<UploadedPackImage>> upload_pack_image(Runtime runtime, std::shared_ptr<mx::Timeline> timeline,
                                                         std::filesystem::path path);

}  // namespace kivo::backend
