#pragma once
// The sidebar's chat-folder tabs. Rebuilt from the folder document and the room list at every
// change of either, but it signals only what differs: a room-list batch that leaves every tab as it
// was changes nothing, and a changed count is one row's dataChanged.
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kivo::ui::main_view {

struct FolderTab {
    QString id;
    QString name;
    QString count_text;  // empty without unread rooms
    bool selected = false;
    bool operator==(const FolderTab&) const = default;
};

class FolderTabModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main view")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, CountTextRole, SelectedRole };
    Q_ENUM(Role)

    explicit FolderTabModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The same ids in the same order give dataChanged for the rows that differ; any other change
    // of the folder list is a reset (folders are few and rarely added, removed or moved).
    void set_tabs(std::vector<FolderTab> tabs);
    const std::vector<FolderTab>& tabs() const { return tabs_; }
    int count() const { return static_cast<int>(tabs_.size()); }

signals:
    void countChanged();

private:
    std::vector<FolderTab> tabs_;
};

}  // namespace kivo::ui::main_view
