/*
 * Keeps the search hits and the id of the selected one as rows for QML, and reports changes
 * narrowly so that a view needs no full reset. replace() keeps the leading rows that still match
 * and swaps the tail, append() adds a page at the end, and data() turns a hit into display values.
 * The selection is an event id rather than a row, so it outlives a replace() and shows again if
 * that event comes back.
 */
#include "ui/search/search_hits_model.h"

#include <algorithm>
#include <iterator>

#include <QVariantMap>

#include "shell/labels.h"
#include "ui/components/qt_text.h"

namespace kivo::ui::search {

QVariantList snippet_pieces(const std::vector<kivo::search::SnippetPart>& parts) {
    QVariantList out;
    out.reserve(static_cast<qsizetype>(parts.size()));
    for (const auto& p : parts) out.push_back(QVariantMap{{"text", qs(p.text)}, {"matched", p.highlight}});
    return out;
}

int SearchHitsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(hits_.size());
}

QVariant SearchHitsModel::data(const QModelIndex& index, int role) const {
    // Past this check the row lies within hits_, so the indexing below needs no bounds test of its
    // own.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const auto& hit = hits_[static_cast<std::size_t>(index.row())];
    const auto& m = hit.stored_message;
    switch (role) {
        case EventIdRole: return qs(m.event_id);
        case RoomIdRole: return qs(m.room_id);
        case SenderIdRole: return qs(m.sender_id);
        case SenderNameRole: return qs(m.sender_name.empty() ? m.sender_id : m.sender_name);
        case TextRole: return qs(m.text);
        case PiecesRole: return snippet_pieces(hit.snippet);
        case TimeRole: return static_cast<qlonglong>(hit.ts);
        // A sender's clock can lie in either direction; a time before the epoch reads as the epoch.
        case DateLabelRole: return qs(labels::list_date_label(std::max<std::int64_t>(hit.ts, 0)));
        case DayTimeRole: return qs(labels::day_and_time(std::max<std::int64_t>(hit.ts, 0)));
        case SelectedRole: return selected_ && *selected_ == m.event_id;
        default: return {};
    }
}

QHash<int, QByteArray> SearchHitsModel::roleNames() const {
    return {
        {EventIdRole, "eventId"}, {RoomIdRole, "roomId"},    {SenderIdRole, "senderId"}, {SenderNameRole, "senderName"},
        {TextRole, "plainText"},  {PiecesRole, "pieces"},    {TimeRole, "ts"},           {DateLabelRole, "dateLabel"},
        {DayTimeRole, "dayTime"}, {SelectedRole, "selected"}};
}

// Old rows a, b, c against new hits a, b, d, e give same = 2: c is removed, a and b are refreshed,
// d and e are inserted.
void SearchHitsModel::replace(std::vector<kivo::search::SearchHit> hits) {
    std::size_t same = 0;
    while (same < hits.size() && same < hits_.size() &&
           hits[same].stored_message.event_id == hits_[same].stored_message.event_id)
        ++same;
    if (same < hits_.size()) {
        beginRemoveRows({}, static_cast<int>(same), static_cast<int>(hits_.size()) - 1);
        hits_.resize(same);
        endRemoveRows();
    }
    // The event is the same, but its snippet may differ under a new query, so the hit is taken
    // over and reported for all roles.
    for (std::size_t i = 0; i < same; ++i) hits_[i] = std::move(hits[i]);
    if (same > 0) emit dataChanged(index(0), index(static_cast<int>(same) - 1));
    if (same < hits.size()) {
        beginInsertRows({}, static_cast<int>(same), static_cast<int>(hits.size()) - 1);
        std::move(hits.begin() + static_cast<std::ptrdiff_t>(same), hits.end(), std::back_inserter(hits_));
        endInsertRows();
    }
}

void SearchHitsModel::append(std::vector<kivo::search::SearchHit> hits) {
    // An empty page would give beginInsertRows() a last row before its first.
    if (hits.empty()) return;
    const int first = static_cast<int>(hits_.size());
    beginInsertRows({}, first, first + static_cast<int>(hits.size()) - 1);
    std::move(hits.begin(), hits.end(), std::back_inserter(hits_));
    endInsertRows();
}

int SearchHitsModel::row_of(const std::string& event_id) const {
    for (std::size_t i = 0; i < hits_.size(); ++i)
        if (hits_[i].stored_message.event_id == event_id) return static_cast<int>(i);
    return -1;
}

void SearchHitsModel::set_selected(const std::optional<std::string>& event_id) {
    if (event_id == selected_) return;
    // Looked up before selected_ changes. -1 means no selection, or a selected event that is not
    // among the rows; neither is reported below.
    const int old_row = selected_ ? row_of(*selected_) : -1;
    selected_ = event_id;
    const int new_row = selected_ ? row_of(*selected_) : -1;
    for (int row : {old_row, new_row})
        if (row >= 0) emit dataChanged(index(row), index(row), {SelectedRole});
}

}  // namespace kivo::ui::search
