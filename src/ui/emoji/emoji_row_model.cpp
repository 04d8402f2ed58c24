#include "ui/emoji/emoji_row_model.h"

#include <algorithm>

#include "ui/components/qt_text.h"

namespace kivo::ui::emoji {

EmojiRowModel::EmojiRowModel(QObject* parent) : QAbstractListModel(parent) {}

void EmojiRowModel::set_rows(std::vector<PickerRow> rows, const std::vector<std::string>* selected) {
    std::vector<Shown> shown;
    shown.reserve(rows.size());
    for (const auto& row : rows) {
        Shown s;
        if (const auto* header = std::get_if<PickerHeader>(&row)) {
            s.header = true;
            s.title = qs(header->title);
        } else {
            for (const auto& e : std::get<PickerEmojiRow>(row).emoji) {
                s.emoji.push_back(qs(e));
                const bool on = selected != nullptr &&
                                std::find(selected->begin(), selected->end(), e) != selected->end();
                s.selected.push_back(on);
            }
        }
        shown.push_back(std::move(s));
    }
    beginResetModel();
    rows_ = std::move(rows);
    shown_ = std::move(shown);
    endResetModel();
}

int EmojiRowModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

QVariant EmojiRowModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const auto& s = shown_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case IsHeaderRole: return s.header;
        case TitleRole: return s.title;
        case EmojiRole: return s.emoji;
        case SelectedRole: return s.selected;
        default: return {};
    }
}

QHash<int, QByteArray> EmojiRowModel::roleNames() const {
    return {{IsHeaderRole, "isHeader"}, {TitleRole, "title"}, {EmojiRole, "emoji"}, {SelectedRole, "selected"}};
}

}  // namespace kivo::ui::emoji
