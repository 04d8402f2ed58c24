/*
 * Turns room entries into the values a sidebar row displays. The base class keeps the rows,
 * row_data answers for one room and one role at a time, and roleNames gives QML the property names
 * for those roles. Texts and badges are worked out on each read and not stored here, so a value
 * that changes with the clock needs refresh_times to make views read it again.
 */
#include "ui/main/room_list_model.h"

#include <string_view>

#include "media/media_cache.h"
#include "shell/labels.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/qt_text.h"
#include "ui/main/room_rules.h"

namespace kivo::ui::main_view {

namespace {

// Beyond this many moves a reset is cheaper than row-by-row signals.
constexpr std::size_t kMaxRowEdits = 256;

}  // namespace

RoomListModel::RoomListModel(QObject* parent) : RoomRows(parent, kMaxRowEdits) {}

// A role outside the list gives an invalid QVariant.
QVariant RoomListModel::row_data(const content::RoomEntry& room, int role) const {
    switch (role) {
        case Qt::DisplayRole:
        case NameRole: return qs(room.name.view());
        case RoomIdRole: return qs(room.room_id);
        case SubtitleRole: return qs(row_subtitle(room));
        case TimeRole: {
            std::optional<std::int64_t> at;
            // A room without activity passes nullopt on, leaving the label function to choose the
            // text.
            if (room.last_activity) at = static_cast<std::int64_t>(*room.last_activity);
            return qs(labels::list_date_label(at));
        }
        case AvatarRole: {
            // A missing and an empty address both give an empty string, so no image URL is built
            // from nothing.
            if (!room.avatar_url || room.avatar_url->view().empty()) return QString();
            media::MediaRef ref;
            ref.source.uri = std::string(room.avatar_url->view());
            return media_image_url(ref, MediaImageBucket::Avatar);
        }
        // A direct chat is identified by the other person's id, any other room by its own. The
        // explicit string_view gives both branches one type.
        case IdentityRole: return qs(room.dm_user_id ? room.dm_user_id->view() : std::string_view(room.room_id));
        case DirectRole: return room.is_direct;
        case FavouriteRole: return room.is_pinned;
        case ActiveCallRole: return room.has_active_call;
        case LatestCallRole: return room.latest_is_call;
        case InviteRole: return room.is_invite;
        case AttentionRole: return is_unread_room(room);
        case BadgeTextRole: {
            // No badge reads as empty text here and as false for the emphasis below.
            const auto badge = row_badge(room);
            return badge ? qs(badge->text) : QString();
        }
        case BadgeEmphasisRole: {
            const auto badge = row_badge(room);
            return badge && badge->emphasis;
        }
        default: return {};
    }
}

// QML delegates bind to these strings, so renaming one breaks its bindings without a compile
// error.
QHash<int, QByteArray> RoomListModel::roleNames() const {
    return {
        {RoomIdRole, "roomId"},         {NameRole, "name"},
        {SubtitleRole, "subtitle"},     {TimeRole, "time"},
        {AvatarRole, "avatar"},         {IdentityRole, "identity"},
        {DirectRole, "direct"},         {FavouriteRole, "favourite"},
        {ActiveCallRole, "activeCall"}, {LatestCallRole, "latestCall"},
        {InviteRole, "invite"},         {AttentionRole, "attention"},
        {BadgeTextRole, "badgeText"},   {BadgeEmphasisRole, "badgeEmphasis"},
    };
}

void RoomListModel::refresh_times() {
    // With no rows the last index would be -1, which is not a valid row; with three rows the range
    // is 0 to 2.
    if (rows().empty()) return;
    // Naming just TimeRole spares views from reading the other roles again.
    emit dataChanged(index(0), index(static_cast<int>(rows().size()) - 1), {TimeRole});
}

}  // namespace kivo::ui::main_view
