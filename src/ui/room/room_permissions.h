#pragma once
// The own user's rights in a room that come from its power levels: managing the room's sticker packs
// and changing its roles. They only decide what is offered; the server has the last word.
#include <cstddef>
#include <optional>

#include "roles/roles.h"

namespace kivo::ui::room {

struct ComputedRights {
    // Present exactly when the own user may change the power levels: the roles the room would show.
    std::optional<std::size_t> role_count;
    bool can_manage_packs = false;
    friend bool operator==(const ComputedRights&, const ComputedRights&) = default;
};

// None (a failed load, or a room the user has not joined) gives no rights.
ComputedRights computed_rights(const std::optional<roles::PowerLevelContext>& context);

}  // namespace kivo::ui::room
