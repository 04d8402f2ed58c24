/*
 * Serves the composer's mention candidates and pending files as rows that QML reads by role. Each
 * model owns its vector, and every change to its length is wrapped in a begin/end pair so that
 * attached views stay in step, while a moved highlight is only a role change. Strings are held as
 * UTF-8 and converted when a role is read. Attachments leave their model by value, so the caller
 * then owns what must still be sent or deleted.
 */
#include "ui/room/composer_lists.h"

#include <algorithm>

#include <QUrl>

#include "ui/components/media_image_provider.h"
#include "ui/room/timeline_rules.h"

namespace kivo::ui::room {

namespace {
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

int MentionListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is itself a row and has no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MentionListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const auto& m = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case UserIdRole: return qs(m.user_id);
        case NameRole: return qs(m.name);
        case AvatarRole: {
            // Without an avatar the role is an empty string, so no image URL is built from an
            // empty source.
            if (!m.avatar_url || m.avatar_url->empty()) return QString();
            media::MediaRef ref;
            ref.source.uri = *m.avatar_url;
            return media_image_url(ref, MediaImageBucket::Avatar);
        }
        case SelectedRole: return index.row() == selected_;
        default: return {};
    }
}

QHash<int, QByteArray> MentionListModel::roleNames() const {
    return {{UserIdRole, "userId"}, {NameRole, "name"}, {AvatarRole, "avatarSource"}, {SelectedRole, "selected"}};
}

void MentionListModel::set_rows(std::vector<backend::RoomMemberEntry> rows, int selected) {
    // Equal rows skip the reset, which would make views rebuild their delegates; only the
    // highlight can still differ.
    if (rows == rows_) {
        set_selected(selected);
        return;
    }
    beginResetModel();
    rows_ = std::move(rows);
    selected_ = selected;
    endResetModel();
}

void MentionListModel::set_selected(int selected) {
    if (selected == selected_) return;
    // The new value is stored before the signals, so views that read back through data() see it.
    // Moving from 0 to 2 refreshes rows 0 and 2; an index outside the list is kept but signals
    // nothing.
    const int old = std::exchange(selected_, selected);
    for (const int row : {old, selected})
        if (row >= 0 && row < rowCount()) emit dataChanged(index(row), index(row), {SelectedRole});
}

int AttachmentListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant AttachmentListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(items_.size())) return {};
    const auto& a = items_[static_cast<std::size_t>(index.row())];
    switch (role) {
        // The id travels as decimal text, because a JavaScript number is exact only up to 2^53.
        case AttachmentIdRole: return QString::number(a.id);
        case NameRole: return qs(a.name);
        // An unknown size shows as empty text; a known size of 0 is still formatted.
        case SizeTextRole: return a.size ? qs(format_file_size(*a.size)) : QString();
        case BadgeRole: return qs(attachment_badge(a.name));
        case IsImageRole: return a.is_image;
        // A local file the user picked: the thumbnail is decoded by the image element itself,
        // asynchronously and at its small size.
        case PreviewRole: return a.is_image ? QUrl::fromLocalFile(QString::fromStdString(a.path.string())) : QUrl();
        default: return {};
    }
}

QHash<int, QByteArray> AttachmentListModel::roleNames() const {
    return {{AttachmentIdRole, "attachmentId"}, {NameRole, "name"},
            {SizeTextRole, "sizeText"},         {BadgeRole, "badge"},
            {IsImageRole, "isImage"},           {PreviewRole, "previewSource"}};
}

void AttachmentListModel::append(PendingAttachment attachment) {
    const int row = rowCount();
    beginInsertRows({}, row, row);
    items_.push_back(std::move(attachment));
    endInsertRows();
}

void AttachmentListModel::insert_front(std::vector<PendingAttachment> attachments) {
    // An empty batch would announce the range 0 to -1, which Qt does not accept.
    if (attachments.empty()) return;
    beginInsertRows({}, 0, static_cast<int>(attachments.size()) - 1);
    items_.insert(items_.begin(), std::make_move_iterator(attachments.begin()),
                  std::make_move_iterator(attachments.end()));
    endInsertRows();
}

std::optional<PendingAttachment> AttachmentListModel::remove(std::uint64_t id) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].id != id) continue;
        beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
        // Moved out before the erase shifts later items into this slot. An unknown id reaches the
        // end without any signal.
        PendingAttachment out = std::move(items_[i]);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
        endRemoveRows();
        return out;
    }
    return std::nullopt;
}

std::vector<PendingAttachment> AttachmentListModel::take_all() {
    if (items_.empty()) return {};
    beginRemoveRows({}, 0, rowCount() - 1);
    std::vector<PendingAttachment> out = std::move(items_);
    items_.clear();
    endRemoveRows();
    return out;
}

std::string attachment_badge(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 >= name.size()) return "FILE";
    // Upper-casing comes before the cut because it can lengthen text, and code points keep a
    // surrogate pair whole: "a.torrent" gives "TORR", while "README" and "notes." gave "FILE"
    // above.
    const QList<uint> ext = qs(name.substr(dot + 1)).toUpper().toUcs4();
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(ext.constData()), std::min<qsizetype>(ext.size(), 4))
        .toStdString();
}

}  // namespace kivo::ui::room
