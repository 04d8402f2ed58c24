#include "ui/main/room_list_model.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "media/media_cache.h"
#include "shell/labels.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/qt_text.h"
#include "ui/main/room_rules.h"

namespace kivo::ui::main_view {

namespace {

// Beyond this many moves and inserts a reset is cheaper than row-by-row signals.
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
    // 1. Rows whose room is gone, removed from the bottom up in runs.
    std::unordered_set<std::string_view> wanted;
    wanted.reserve(target.size());
    for (const auto& r : target) wanted.insert(r.room_id);
    for (std::size_t end = rows_.size(); end > 0;) {
        if (wanted.contains(rows_[end - 1].room_id)) {
            --end;
            continue;
        }
        std::size_t start = end - 1;
        while (start > 0 && !wanted.contains(rows_[start - 1].room_id)) --start;
        beginRemoveRows({}, static_cast<int>(start), static_cast<int>(end) - 1);
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(start),
                    rows_.begin() + static_cast<std::ptrdiff_t>(end));
        endRemoveRows();
        end = start;
    }
    // 2. Top to bottom: keep, move up or insert each wanted row.
    std::size_t edits = 0;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (i < rows_.size() && rows_[i].room_id == target[i].room_id) {
            if (!(rows_[i] == target[i])) {
                rows_[i] = target[i];
                emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
            }
            continue;
        }
        if (++edits > kMaxRowEdits) {
            beginResetModel();
            rows_ = std::move(target);
            endResetModel();
            return;
        }
        const auto found = std::find_if(rows_.begin() + static_cast<std::ptrdiff_t>(i), rows_.end(),
                                        [&](const content::RoomEntry& r) { return r.room_id == target[i].room_id; });
        if (found == rows_.end()) {
            beginInsertRows({}, static_cast<int>(i), static_cast<int>(i));
            rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), target[i]);
            endInsertRows();
            continue;
        }
        const auto from = static_cast<int>(found - rows_.begin());
        beginMoveRows({}, from, from, {}, static_cast<int>(i));
        std::rotate(rows_.begin() + static_cast<std::ptrdiff_t>(i), found, found + 1);
        endMoveRows();
        if (!(rows_[i] == target[i])) {
            rows_[i] = target[i];
            emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
        }
    }
    // Only a list with a repeated room id leaves rows over; drop them.
    if (rows_.size() > target.size()) {
        beginRemoveRows({}, static_cast<int>(target.size()), static_cast<int>(rows_.size()) - 1);
        rows_.resize(target.size());
        endRemoveRows();
    }
}

}  // namespace kivo::ui::main_view
