#pragma once
// The hits of a message search panel as a list model: a first page replaces the rows, later
// pages are appended, and the selection changes only the two rows it moves between.
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "search/search.h"

namespace kivo::ui::search {

// The excerpt as QML draws it: [{text, matched}], pieces in order.
QVariantList snippet_pieces(const std::vector<kivo::search::SnippetPart>& parts);

class SearchHitsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by a message search")

public:
    enum Role {
        EventIdRole = Qt::UserRole + 1,
        RoomIdRole,
        SenderIdRole,
        SenderNameRole,
        TextRole,
        PiecesRole,
        TimeRole,
        DateLabelRole,
        DayTimeRole,
        SelectedRole,
    };
    Q_ENUM(Role)

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Rows that keep their event at their place change in place; the rest are removed and inserted.
    void replace(std::vector<kivo::search::SearchHit> hits);
    void append(std::vector<kivo::search::SearchHit> hits);
    void set_selected(const std::optional<std::string>& event_id);

    const std::vector<kivo::search::SearchHit>& hits() const { return hits_; }

private:
    int row_of(const std::string& event_id) const;

    std::vector<kivo::search::SearchHit> hits_;
    std::optional<std::string> selected_;
};

}  // namespace kivo::ui::search
