#pragma once
// The timeline's rows for the list (a plain stand-in: one model reset per batch).
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include "content/list_edits.h"
#include "content/timeline_entry.h"

namespace kivo::ui::room {

class TimelineModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the room view")

public:
    enum Role { KindRole = Qt::UserRole + 1, ItemIdRole, TextRole };

    explicit TimelineModel(QObject* parent = nullptr);

    void reset(std::vector<content::TimelineEntry> rows);
    // Checked whole first; false with nothing changed when it does not fit: ask for a whole resend.
    [[nodiscard]] bool apply_batch(const std::vector<content::ListSplice<content::TimelineEntry>>& batch);
    const std::vector<content::TimelineEntry>& rows() const { return rows_; }
    std::optional<std::size_t> find(std::string_view item_id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<content::TimelineEntry> rows_;  // oldest first
};

}  // namespace kivo::ui::room
