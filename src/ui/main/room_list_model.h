#pragma once
// The sidebar's rows: the visible rooms in display order. Fed whole lists by the main view and
// turned into the exact row moves, inserts, removals and changes, so scrolling survives updates.
#include <cstdint>
#include <vector>

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include "content/room_entry.h"

namespace kivo::ui::main_view {

class RoomListModel : public QAbstractListModel {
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

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Makes the rows equal `rows`: a reset when asked for (a new tab or search) or when too much
    // moved, else removals, moves, inserts and changes row by row.
    void set_rows(std::vector<content::RoomEntry> rows, bool reset);
    const std::vector<content::RoomEntry>& rows() const { return rows_; }
    // The date texts depend on today: redraw them all.
    void refresh_times();

private:
    std::vector<content::RoomEntry> rows_;
};

}  // namespace kivo::ui::main_view
