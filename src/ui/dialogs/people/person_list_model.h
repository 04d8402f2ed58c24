#pragma once
// The rows of a person list (new-chat results, invite results) as QML draws them. A new set of rows
// is applied by key, so rows that stay keep their delegates. UI thread.
#include <memory>
#include <string>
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
    std::vector<PersonRow> rows() const;
    const PersonRow& row(std::size_t i) const { return keyed_[i].row; }

private:
    // The diff keeps views of the keys while rows move: each key lives on the heap, where a move
    // of a short string cannot take it away.
    struct Keyed {
        std::unique_ptr<const std::string> key;
        PersonRow row;
    };
    std::vector<Keyed> keyed_;
};

}  // namespace kivo::ui::people
