#pragma once
// The composer's two small lists: the members offered for a mention while an "@" word is typed,
// and the files waiting to be sent with the next message.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include "backend/room_ops.h"

namespace kivo::ui::room {

// At most eight rows, rebuilt whole when the query changes; the selection is a role change.
class MentionListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the composer")
public:
    enum Role { UserIdRole = Qt::UserRole + 1, NameRole, AvatarRole, SelectedRole };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void set_rows(std::vector<backend::RoomMemberEntry> rows, int selected);
    void set_selected(int selected);
    const std::vector<backend::RoomMemberEntry>& rows() const { return rows_; }

private:
    std::vector<backend::RoomMemberEntry> rows_;
    int selected_ = 0;
};

struct PendingAttachment {
    std::uint64_t id = 0;
    std::filesystem::path path;
    std::string name;  // the last path component
    std::optional<std::uint64_t> size;
    bool is_image = false;
    bool pasted = false;  // our own copy in the private paste folder: removed when no longer needed
};

class AttachmentListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the composer")
public:
    enum Role { AttachmentIdRole = Qt::UserRole + 1, NameRole, SizeTextRole, BadgeRole, IsImageRole, PreviewRole };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void append(PendingAttachment attachment);
    void insert_front(std::vector<PendingAttachment> attachments);
    std::optional<PendingAttachment> remove(std::uint64_t id);
    std::vector<PendingAttachment> take_all();
    const std::vector<PendingAttachment>& items() const { return items_; }

private:
    std::vector<PendingAttachment> items_;
};

// The card's badge: the first four characters of the upper-cased extension, else "FILE".
std::string attachment_badge(std::string_view name);

}  // namespace kivo::ui::room
