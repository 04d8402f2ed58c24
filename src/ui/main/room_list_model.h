#pragma once
// The sidebar's rows: the visible rooms in display order. Fed whole lists by the main view and
// turned into the exact row moves, inserts, removals and changes, so scrolling survives updates.
#include <cstdint>
#include <vector>

#include <QtQml/qqmlregistration.h>

#include "content/room_entry.h"
#include "ui/components/keyed_rows.h"

namespace kivo::ui::main_view {

using RoomRows = KeyedRows<content::RoomEntry, &content::RoomEntry::room_id>;

class RoomListModel : public RoomRows {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main view")

public:
    enum Role {
        RoomIdRole = Qt::UserRole + 1,
        NameRole,
        SubtitleRole,
        TimeRole,
        AvatarRole,
        IdentityRole,
        DirectRole,
        FavouriteRole,
        ActiveCallRole,
        LatestCallRole,
        InviteRole,
        AttentionRole,
        BadgeTextRole,
        BadgeEmphasisRole,
    };
    Q_ENUM(Role)

    explicit RoomListModel(QObject* parent = nullptr);

    QHash<int, QByteArray> roleNames() const override;

    // The date texts depend on today: redraw them all.
    void refresh_times();

protected:
    QVariant row_data(const content::RoomEntry& room, int role) const override;
};

}  // namespace kivo::ui::main_view
