#pragma once
// A list model whose rows carry a key: a new list is applied by key (removals, moves, inserts,
// changes), so views keep their delegates, scroll position and selection across updates. UI thread.
// Row: a key member (`Key`, `std::string key` unless told), equality by `Same`; the roles come from
// `QVariant role(int) const` and `static QHash<int, QByteArray> names()` on the row, or from a
// subclass overriding row_data() and roleNames().
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <QAbstractListModel>

#include "ui/components/keyed_diff.h"

namespace kivo::ui {

template <class Row, auto Key = &Row::key, class Same = std::equal_to<>>
class KeyedRows : public QAbstractListModel {
public:
    // Beyond `max_moves` moves one reset is cheaper than row-by-row signals.
    explicit KeyedRows(QObject* parent = nullptr, std::size_t max_moves = 64)
        : QAbstractListModel(parent), max_moves_(max_moves) {}

    // `reset` replaces the whole list at once (a new tab or search), where row identity means nothing.
    void set_rows(std::vector<Row> target, bool reset = false) {
        if (reset && !rows_.empty()) {
            beginResetModel();
            rows_ = std::move(target);
            endResetModel();
            return;
        }
        Sink sink{*this};
        keyed_diff(
            rows_, std::move(target), [](const Row& r) { return std::string_view(r.*Key); }, sink, max_moves_);
    }
    void remove_row(std::size_t i) {
        beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
        endRemoveRows();
    }
    const std::vector<Row>& rows() const { return rows_; }
    const Row& row(std::size_t i) const { return rows_[i]; }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
        return row_data(rows_[static_cast<std::size_t>(index.row())], role);
    }
    QHash<int, QByteArray> roleNames() const override {
        if constexpr (requires { Row::names(); }) return Row::names();
        else return QAbstractListModel::roleNames();
    }

protected:
    virtual QVariant row_data(const Row& row, int role) const {
        if constexpr (requires { row.role(role); }) return row.role(role);
        else return {};
    }

private:
    struct Sink {
        KeyedRows& m;
        void begin_remove(std::size_t first, std::size_t last) {
            m.beginRemoveRows({}, static_cast<int>(first), static_cast<int>(last));
        }
        void end_remove() { m.endRemoveRows(); }
        void begin_move(std::size_t from, std::size_t to) {
            // Qt counts the destination before the move: one further when moving down.
            const auto dest = static_cast<int>(to < from ? to : to + 1);
            m.beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, dest);
        }
        void end_move() { m.endMoveRows(); }
        void begin_insert(std::size_t first, std::size_t last) {
            m.beginInsertRows({}, static_cast<int>(first), static_cast<int>(last));
        }
        void end_insert() { m.endInsertRows(); }
        void update(std::size_t i, Row&& now) {
            if (Same{}(m.rows_[i], now)) return;
            m.rows_[i] = std::move(now);
            emit m.dataChanged(m.index(static_cast<int>(i)), m.index(static_cast<int>(i)));
        }
        void begin_reset() { m.beginResetModel(); }
        void end_reset() { m.endResetModel(); }
    };

    std::vector<Row> rows_;
    std::size_t max_moves_;
};

}  // namespace kivo::ui
