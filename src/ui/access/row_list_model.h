#pragma once
// A list of rows for QML delegates, each row a map of named values. Replacing the rows changes
// only what differs, so delegates (and the keyboard focus inside them) survive an edit that keeps
// the row count.
#include <vector>

#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace kivo::ui::access {

class RowListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit RowListModel(QList<QByteArray> roles, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(rows_.size()); }
    const QVariantMap& at(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
    Q_INVOKABLE QVariantMap get(int row) const;
    void replace(std::vector<QVariantMap> rows);

signals:
    void countChanged();

private:
    QList<QByteArray> roles_;
    std::vector<QVariantMap> rows_;
};

}  // namespace kivo::ui::access
