#pragma once
// The rows of a person list (new-chat results, invite results) as QML draws them. A new set of rows
// is applied by key, so rows that stay keep their delegates. UI thread.
#include <vector>

#include "ui/components/keyed_rows.h"
#include "ui/dialogs/people/people.h"

namespace kivo::ui::people {

class PersonListModel : public KeyedRows<PersonRow> {
    Q_OBJECT

public:
    enum Role { UserIdRole = Qt::UserRole + 1, NameRole, AvatarRole, MarkRole, MemberRole, ChosenRole };

    explicit PersonListModel(QObject* parent = nullptr);

    QHash<int, QByteArray> roleNames() const override;

    // Rows without keys get them here.
    void set_rows(std::vector<PersonRow> rows);

protected:
    QVariant row_data(const PersonRow& row, int role) const override;
};

}  // namespace kivo::ui::people
