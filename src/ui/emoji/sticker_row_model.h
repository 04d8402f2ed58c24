#pragma once
// The picker's sticker list as a model: a pack's name row, then rows of up to 4 tiles. Tiles show
// pictures through the media provider, and only for "mxc://" addresses.
#include <vector>

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include "ui/emoji/picker_rows.h"

namespace kivo::ui::emoji {

class StickerRowModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the emoji picker")
public:
    enum Role { IsHeaderRole = Qt::UserRole + 1, TitleRole, ImagesRole, BodiesRole };

    explicit StickerRowModel(QObject* parent = nullptr);

    void set_rows(std::vector<StickerRow> rows);
    const std::vector<StickerRow>& rows() const { return rows_; }
    // The sticker at a row and column, or null.
    const packs::Sticker* sticker_at(int row, int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<StickerRow> rows_;
};

// The provider address of a sticker picture; empty for anything but an "mxc://" URI.
QString sticker_image_url(const std::string& url);

}  // namespace kivo::ui::emoji
