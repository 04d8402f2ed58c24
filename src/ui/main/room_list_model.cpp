#include "ui/main/room_list_model.h"

#include <string_view>

#include "media/media_cache.h"
#include "shell/labels.h"
#include "ui/components/keyed_diff.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/qt_text.h"
#include "ui/main/room_rules.h"

namespace kivo::ui::main_view {

namespace {

// Beyond this many moves a reset is cheaper than row-by-row signals.
constexpr std::size_t kMaxRowEdits = 256;

}  // namespace

RoomListModel::RoomListModel(QObject* parent) : QAbstractListModel(parent) {}

int RoomListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RoomListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const auto& room = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case NameRole: return qs(room.name.view());
        case RoomIdRole: return qs(room.room_id);
        case SubtitleRole: return qs(row_subtitle(room));
        case TimeRole: {
            std::optional<std::int64_t> at;
            if (room.last_activity) at = static_cast<std::int64_t>(*room.last_activity);
            return qs(labels::list_date_label(at));
        }
        case AvatarRole: {
            if (!room.avatar_url || room.avatar_url->view().empty()) return QString();
            media::MediaRef ref;
            ref.source.uri = std::string(room.avatar_url->view());
            return media_image_url(ref, MediaImageBucket::Avatar);
        }
        case IdentityRole: return qs(room.dm_user_id ? room.dm_user_id->view() : std::string_view(room.room_id));
        case DirectRole: return room.is_direct;
        case FavouriteRole: return room.is_pinned;
        case ActiveCallRole: return room.has_active_call;
        case LatestCallRole: return room.latest_is_call;
        case InviteRole: return room.is_invite;
        case AttentionRole: return is_unread_room(room);
        case BadgeTextRole: {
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
    if (rows_.empty()) return;
    emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {TimeRole});
}

void RoomListModel::set_rows(std::vector<content::RoomEntry> target, bool reset) {
    if (reset || rows_.empty()) {
        if (rows_.empty() && target.empty()) return;
        if (rows_.empty()) {
            beginInsertRows({}, 0, static_cast<int>(target.size()) - 1);
            rows_ = std::move(target);
            endInsertRows();
            return;
        }
        beginResetModel();
        rows_ = std::move(target);
        endResetModel();
        return;
    }
    struct Sink {
        RoomListModel& m;
        void begin_remove(std::size_t first, std::size_t last) {
            m.beginRemoveRows({}, static_cast<int>(first), static_cast<int>(last));
        }
        void end_remove() { m.endRemoveRows(); }
        void begin_move(std::size_t from, std::size_t to) {
            // Qt counts the destination before the move: one further when moving down.
            const auto dest = static_cast<int>(to < from ? to : to + 1);
            m.beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, dest);
        }
        void end_move() { m.endMoveRows(); }
        void begin_insert(std::size_t first, std::size_t last) {
            m.beginInsertRows({}, static_cast<int>(first), static_cast<int>(last));
        }
        void end_insert() { m.endInsertRows(); }
        void update(std::size_t i, content::RoomEntry&& now) {
            if (m.rows_[i] == now) return;
            m.rows_[i] = std::move(now);
            emit m.dataChanged(m.index(static_cast<int>(i)), m.index(static_cast<int>(i)));
        }
        void begin_reset() { m.beginResetModel(); }
        void end_reset() { m.endResetModel(); }
    } sink{*this};
    keyed_diff(
        rows_, std::move(target), [](const content::RoomEntry& r) -> std::string_view { return r.room_id; }, sink,
        kMaxRowEdits);
}

}  // namespace kivo::ui::main_view
