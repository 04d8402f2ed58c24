/*
 * Compares the own user's power level with the levels the room asks for, and counts roles only for
 * a user who may change them.
 */
#include "ui/room/room_permissions.h"

namespace kivo::ui::room {

ComputedRights computed_rights(const std::optional<roles::PowerLevelContext>& context) {
    ComputedRights out;
    if (!context) return out;
    const auto own = context->user_level(context->own_user_id);  // none: a creator, above every level
    const auto packs = context->state_event_level("im.ponies.room_emotes");
    out.can_manage_packs = !own || *own >= packs;
    // Leaves role_count absent but keeps the packs right set above. A creator has no level and
    // passes both checks.
    if (own && *own < context->state_event_level("m.room.power_levels")) return out;
    const roles::RoleTable table(*context);
    // Creators add one role however many they are: three roles in the table and two creators give
    // 4.
    out.role_count = table.roles.size() + (context->creators.empty() ? 0 : 1);
    return out;
}

}  // namespace kivo::ui::room
