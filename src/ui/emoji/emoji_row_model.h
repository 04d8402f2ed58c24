#pragma once
// The picker's emoji list as a model: one row per header or per run of up to 8 emoji, so the
// ListView builds only the visible rows of a catalogue of thousands. The picker rebuilds the rows
// whole on each change of the search text; the model applies them over the old ones.
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include "ui/emoji/picker_rows.h"

namespace kivo::ui::emoji {

class EmojiRowModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the emoji picker")
public:
    enum Role { IsHeaderRole = Qt::UserRole + 1, TitleRole, EmojiRole, SelectedRole };

    explicit EmojiRowModel(QObject* parent = nullptr);

    // `selected`: emoji drawn highlighted (byte-equal).
    void set_rows(std::vector<PickerRow> rows, const std::vector<std::string>* selected);
    const std::vector<PickerRow>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    struct Shown {
        bool header = false;
        QString title;
        QStringList emoji;
        QVariantList selected;  // one bool per emoji
    };
    std::vector<PickerRow> rows_;
    std::vector<Shown> shown_;
};

}  // namespace kivo::ui::emoji
