/*
 * Serves sticker rows to a list view, one model row for each header or line of tiles. set_rows
 * replaces the whole list, and data answers a role from whichever row kind is stored, with an
 * empty value when the role belongs to the other kind. sticker_at leads from a row and column back
 * to the sticker itself.
 */
#include "ui/emoji/sticker_row_model.h"

#include "ui/components/media_image_provider.h"
#include "ui/components/qt_text.h"

namespace kivo::ui::emoji {

QString sticker_image_url(const std::string& url) {
    // The prefix is 6 characters long, so the size check refuses an address with nothing after it.
    if (!url.starts_with("mxc://") || url.size() <= 6) return {};
    media::MediaRef ref;
    ref.source.uri = url;
    return media_image_url(ref, MediaImageBucket::Picture);
}

StickerRowModel::StickerRowModel(QObject* parent) : QAbstractListModel(parent) {}

// Pointers from sticker_at must not be kept across this call, because the stickers they point to
// are replaced.
void StickerRowModel::set_rows(std::vector<StickerRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

const packs::Sticker* StickerRowModel::sticker_at(int row, int column) const {
    // The sign is tested before the casts, since -1 would become a huge unsigned index.
    if (row < 0 || column < 0 || static_cast<std::size_t>(row) >= rows_.size()) return nullptr;
    const auto* items = std::get_if<StickerRowItems>(&rows_[static_cast<std::size_t>(row)]);
    if (items == nullptr || static_cast<std::size_t>(column) >= items->stickers.size()) return nullptr;
    return &items->stickers[static_cast<std::size_t>(column)];
}

int StickerRowModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant StickerRowModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const auto& row = rows_[static_cast<std::size_t>(index.row())];
    const auto* header = std::get_if<StickerHeader>(&row);
    const auto* items = std::get_if<StickerRowItems>(&row);
    switch (role) {
        case IsHeaderRole: return header != nullptr;
        case TitleRole: return header != nullptr ? qs(header->name) : QString();
        case ImagesRole: {
            QStringList out;
            if (items != nullptr) {
                // A refused address adds an empty string instead of being skipped, so images and
                // bodies keep the same length and a column indexes both.
                for (const auto& s : items->stickers) out.push_back(sticker_image_url(s.url));
            }
            return out;
        }
        case BodiesRole: {
            QStringList out;
            if (items != nullptr) {
                for (const auto& s : items->stickers) out.push_back(qs(s.body));
            }
            return out;
        }
        default: return {};
    }
}

QHash<int, QByteArray> StickerRowModel::roleNames() const {
    return {{IsHeaderRole, "isHeader"}, {TitleRole, "title"}, {ImagesRole, "images"}, {BodiesRole, "bodies"}};
}

}  // namespace kivo::ui::emoji
