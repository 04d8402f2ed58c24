#pragma once
// The rows of a person list (new-chat results, invite results) as QML draws them. A new set of rows
// is applied by key, so rows that stay keep their delegates. UI thread.
#include <vector>

#include <QAbstractListModel>

#include "ui/dialogs/people/people.h"

namespace kivo::ui::people {

class PersonListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { UserIdRole = Qt::UserRole + 1, NameRole, AvatarRole, MarkRole, MemberRole, ChosenRole };

    explicit PersonListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Rows without keys get them here.
    void set_rows(std::vector<PersonRow> rows);
    const std::vector<PersonRow>& rows() const { return rows_; }

private:
    std::vector<PersonRow> rows_;
};

}  // namespace kivo::ui::people
