/*
 * Feeds the list view from two parallel vectors: rows_ keeps the typed rows that the picker reads
 * on a click, and shown_ holds them converted to Qt types for data(). set_rows() converts a whole
 * new set, then fits it over the old one by position. Both vectors end with the same length and
 * order, so a row number from the view is valid in either.
 */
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
                // Flags are pushed in step with the emoji, so one column indexes both lists.
                // Without a selection each flag is false.
                const bool on = selected != nullptr &&
                                std::find(selected->begin(), selected->end(), e) != selected->end();
                s.selected.push_back(on);
            }
        }
        shown.push_back(std::move(s));
    }
    // Rows have no identity of their own: the list keeps its delegates, the rows in common change
    // in place and only the tail is inserted or removed, so a keystroke rebuilds no item.
    const auto before = static_cast<int>(shown_.size());
    const auto after = static_cast<int>(shown.size());
    // Moved only after the conversion has read it, and before the model signals, so a handler
    // calling rows() already sees the new set.
    rows_ = std::move(rows);
    // Going from 10 rows to 7 removes 7 to 9 and updates 0 to 6; from 3 to 5 updates 0 to 2 and
    // inserts 3 and 4.
    if (after < before) {
        beginRemoveRows({}, after, before - 1);
        shown_.resize(shown.size());
        endRemoveRows();
    }
    const int common = std::min(before, after);
    for (int i = 0; i < common; ++i)
        shown_[static_cast<std::size_t>(i)] = std::move(shown[static_cast<std::size_t>(i)]);
    // With no roles named, views refresh them all. The guard avoids an invalid index when either
    // set is empty.
    if (common > 0) emit dataChanged(index(0), index(common - 1));
    if (after > before) {
        beginInsertRows({}, before, after - 1);
        for (int i = before; i < after; ++i) shown_.push_back(std::move(shown[static_cast<std::size_t>(i)]));
        endInsertRows();
    }
}

int EmojiRowModel::rowCount(const QModelIndex& parent) const {
    // Counts shown_, not rows_, because shown_ changes size inside the begin and end calls, as Qt
    // requires.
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
