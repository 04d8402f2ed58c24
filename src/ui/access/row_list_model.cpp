/*
 * Serves a vector of named-value maps to QML: the role number picks a name from the fixed name
 * list, and that name looks up the value in the row's map.
 */
#include "ui/access/row_list_model.h"

#include <algorithm>
#include <utility>

namespace kivo::ui::access {

RowListModel::RowListModel(QList<QByteArray> roles, QObject* parent)
    : QAbstractListModel(parent), roles_(std::move(roles)) {}

int RowListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant RowListModel::data(const QModelIndex& index, int role) const {
    // Undoes the numbering of roleNames(): with two names, UserRole + 1 gives column 1, while
    // Qt::DisplayRole (0) gives a negative column and so an empty value.
    const int column = role - Qt::UserRole;
    if (!index.isValid() || index.row() >= count() || column < 0 || column >= roles_.size()) return {};
    return rows_[static_cast<std::size_t>(index.row())].value(QString::fromLatin1(roles_[column]));
}

QHash<int, QByteArray> RowListModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (int i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + i, roles_[i]);
    return names;
}

QVariantMap RowListModel::get(int row) const { return row >= 0 && row < count() ? at(row) : QVariantMap{}; }

// Rows are matched by position, not identity: going from A, B, C to B, C reports rows 0 and 1 as
// changed and removes row 2.
void RowListModel::replace(std::vector<QVariantMap> rows) {
    const int before = count();
    const int after = static_cast<int>(rows.size());
    const int common = std::min(before, after);
    for (int i = 0; i < common; ++i) {
        auto& old = rows_[static_cast<std::size_t>(i)];
        if (old == rows[static_cast<std::size_t>(i)]) continue;
        old = std::move(rows[static_cast<std::size_t>(i)]);
        emit dataChanged(index(i), index(i));
    }
    if (after < before) {
        // Both bounds are inclusive: shrinking from 5 rows to 3 removes 3 through 4.
        beginRemoveRows({}, after, before - 1);
        rows_.resize(static_cast<std::size_t>(after));
        endRemoveRows();
    } else if (after > before) {
        beginInsertRows({}, before, after - 1);
        for (int i = before; i < after; ++i) rows_.push_back(std::move(rows[static_cast<std::size_t>(i)]));
        endInsertRows();
    }
    if (after != before) emit countChanged();
}

}  // namespace kivo::ui::access
