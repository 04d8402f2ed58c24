/*
 * Serves the folder tabs to QML as a flat list and reduces each complete new set of tabs to the
 * signals it needs. set_tabs compares the ids first: a different sequence resets the model, the
 * same sequence is compared row by row and role by role.
 */
#include "ui/main/folder_tab_model.h"

#include <algorithm>

namespace kivo::ui::main_view {

FolderTabModel::FolderTabModel(QObject* parent) : QAbstractListModel(parent) {}

int FolderTabModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(tabs_.size());
}

QVariant FolderTabModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const auto& tab = tabs_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case IdRole: return tab.id;
        case NameRole: return tab.name;
        case CountTextRole: return tab.count_text;
        case SelectedRole: return tab.selected;
        default: return {};
    }
}

QHash<int, QByteArray> FolderTabModel::roleNames() const {
    return {{IdRole, "folderId"}, {NameRole, "name"}, {CountTextRole, "countText"}, {SelectedRole, "selected"}};
}

void FolderTabModel::set_tabs(std::vector<FolderTab> tabs) {
    // The four-iterator form also compares lengths, so an added or removed tab counts as a
    // different sequence.
    const bool same_ids = std::equal(tabs.begin(), tabs.end(), tabs_.begin(), tabs_.end(),
                                     [](const FolderTab& a, const FolderTab& b) { return a.id == b.id; });
    if (!same_ids) {
        // Taken before the move, while the old size is still there to compare with.
        const bool count_changes = tabs.size() != tabs_.size();
        beginResetModel();
        tabs_ = std::move(tabs);
        endResetModel();
        if (count_changes) emit countChanged();
        return;
    }
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        QList<int> roles;
        if (tabs[i].name != tabs_[i].name) roles << NameRole;
        if (tabs[i].count_text != tabs_[i].count_text) roles << CountTextRole;
        if (tabs[i].selected != tabs_[i].selected) roles << SelectedRole;
        if (roles.isEmpty()) continue;
        // Stored before dataChanged goes out, because a view answers that signal by calling data()
        // and must read the new value.
        tabs_[i] = std::move(tabs[i]);
        const auto at = index(static_cast<int>(i));
        emit dataChanged(at, at, roles);
    }
}

}  // namespace kivo::ui::main_view
