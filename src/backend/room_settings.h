#pragma once
// A room's settings: what the room edit dialog shows and may change, saving name, topic and avatar
// field by field, and the power levels and role tags behind the roles dialog. Client thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/runtime.h"
#include "matrix/client/room.h"
#include "roles/roles.h"

namespace kivo::backend {

struct RoomEditInfo {
    std::string name;   // empty when the room has none
    std::string topic;  // empty when the room has none
    bool can_change_name = false;
    bool can_change_topic = false;
    bool can_change_avatar = false;
    friend bool operator==(const RoomEditInfo&, const RoomEditInfo&) = default;
};

inline constexpr const char* kImageUnreadable = "Не удалось прочитать изображение";
inline constexpr const char* kNoSession = "нет сессии";

// Nothing when the room is not joined or nobody is signed in. Never fails.
QCoro::Task<std::optional<RoomEditInfo>> room_edit_permissions(std::shared_ptr<mx::Room> room);

// Saves what is given, in the order name, topic, avatar; a failed field never stops the next. One
// line per failed field ("название — ", "описание — ", "аватар — " and the error). The avatar is
// re-encoded on the blocking pool of `runtime` first.
QCoro::Task<std::vector<std::string>> save_room_settings(Runtime runtime, std::shared_ptr<mx::Room> room,
                                                         std::optional<std::string> name,
                                                         std::optional<std::string> topic,
                                                         std::optional<std::string> avatar);

// Nothing when the room is not joined. A failed read of either event is an error; an absent tags
// event is no tags, and an absent power-levels event gives the creator of a room before version 12
// the level 100.
QCoro::Task<Result<std::optional<roles::PowerLevelContext>>> load_roles(std::shared_ptr<mx::Room> room);

// Power levels first (tags first when the request says so); when the first fails the second is not
// sent, and the error says which one failed. Each is merged into the server's newest content.
QCoro::Task<Result<void>> save_power_levels(std::shared_ptr<mx::Room> room, roles::PowerLevelSaveRequest request);

}  // namespace kivo::backend
