/*
 * Adapts a keyed list comparison to Qt's model signals for a flat list. set_rows hands the current
 * rows, the new rows and a local Sink to keyed_diff, and the Sink turns its steps into the begin
 * and end calls that QAbstractListModel demands around a change. Rows answer for their own roles,
 * so the model holds no knowledge of the columns.
 */
#pragma once
// A small list model whose rows carry a key: a new list is applied by key (removals, moves,
// inserts, changes), so the dialog's lists keep their delegates and scroll position across edits.
// Row: `std::string key`, operator==, `QVariant role(int) const`, `static QHash<int, QByteArray> names()`.
#include <string_view>
#include <vector>

#include <QAbstractListModel>

#include "ui/components/keyed_diff.h"

namespace kivo::ui::packs {

template <class Row>
class KeyedRows : public QAbstractListModel {
public:
    explicit KeyedRows(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    void set_rows(std::vector<Row> target) {
        struct Sink {
            KeyedRows& m;
            void begin_remove(std::size_t first, std::size_t last) {
                m.beginRemoveRows({}, static_cast<int>(first), static_cast<int>(last));
            }
            void end_remove() { m.endRemoveRows(); }
            void begin_move(std::size_t from, std::size_t to) {
                // Qt wants the row before which the moved one lands, counted before the move.
                // Moving 1 to 3 therefore passes 4, while moving 3 to 1 passes 1.
                const auto dest = static_cast<int>(to < from ? to : to + 1);
                m.beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, dest);
            }
            void end_move() { m.endMoveRows(); }
            void begin_insert(std::size_t first, std::size_t last) {
                m.beginInsertRows({}, static_cast<int>(first), static_cast<int>(last));
            }
            void end_insert() { m.endInsertRows(); }
            void update(std::size_t i, Row&& now) {
                // Equal rows emit nothing, so callers can rebuild the full list after any small
                // edit.
                if (m.rows_[i] == now) return;
                m.rows_[i] = std::move(now);
                emit m.dataChanged(m.index(static_cast<int>(i)), m.index(static_cast<int>(i)));
            }
            void begin_reset() { m.beginResetModel(); }
            void end_reset() { m.endResetModel(); }
        } sink{*this};
        keyed_diff(
            rows_, std::move(target), [](const Row& r) -> std::string_view { return r.key; }, sink, 64);
    }
    const std::vector<Row>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override {
        // A flat list must report no children under a valid parent.
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
        return rows_[static_cast<std::size_t>(index.row())].role(role);
    }
    QHash<int, QByteArray> roleNames() const override { return Row::names(); }

private:
    std::vector<Row> rows_;
};

}  // namespace kivo::ui::packs
