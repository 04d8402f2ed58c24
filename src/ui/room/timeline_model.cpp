#include "ui/room/timeline_model.h"

#include <variant>

namespace kivo::ui::room {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QString kind_name(const content::TimelineEntry& e) {
    using E = content::TimelineEntry;
    return std::visit(
        [](const auto& k) -> QString {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, E::Message>) return QStringLiteral("message");
            else if constexpr (std::is_same_v<K, E::StateLine>) return QStringLiteral("state");
            else if constexpr (std::is_same_v<K, E::DaySeparator>) return QStringLiteral("day");
            else if constexpr (std::is_same_v<K, E::UnreadMarker>) return QStringLiteral("unread");
            else if constexpr (std::is_same_v<K, E::HistoryStart>) return QStringLiteral("start");
            else return QStringLiteral("hidden");
        },
        e.kind);
}

QString plain_text(const content::TimelineEntry& e) {
    using E = content::TimelineEntry;
    if (const auto* m = std::get_if<E::Message>(&e.kind)) {
        if (m->entry && m->entry->plain_text) return qs(m->entry->plain_text->view());
        return {};
    }
    if (const auto* s = std::get_if<E::StateLine>(&e.kind)) return qs(s->name.view()) + ' ' + qs(s->text.view());
    return {};
}

}  // namespace

TimelineModel::TimelineModel(QObject* parent) : QAbstractListModel(parent) {}

void TimelineModel::reset(std::vector<content::TimelineEntry> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

bool TimelineModel::apply_batch(const std::vector<content::ListSplice<content::TimelineEntry>>& batch) {
    using S = content::ListSplice<content::TimelineEntry>;
    std::size_t length = rows_.size();
    for (const auto& splice : batch) {
        if (const auto* r = std::get_if<S::Reset>(&splice.edit)) {
            length = r->entries.size();
            continue;
        }
        const auto& s = std::get<S::Splice>(splice.edit);
        if (s.start > s.end || s.end > length) return false;
        length = length - (s.end - s.start) + s.entries.size();
    }
    beginResetModel();
    const bool applied = content::apply_list_splices(batch, rows_);
    endResetModel();
    return applied;
}

std::optional<std::size_t> TimelineModel::find(std::string_view item_id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].id.view() == item_id) return i;
    return std::nullopt;
}

int TimelineModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TimelineModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
    // Row 0 is the newest: the list draws bottom to top.
    const auto& e = rows_[rows_.size() - 1 - static_cast<std::size_t>(index.row())];
    switch (role) {
        case KindRole: return kind_name(e);
        case ItemIdRole: return qs(e.id.view());
        case TextRole:
        case Qt::DisplayRole: return plain_text(e);
        default: return {};
    }
}

QHash<int, QByteArray> TimelineModel::roleNames() const {
    return {{KindRole, "kind"}, {ItemIdRole, "itemId"}, {TextRole, "text"}};
}

}  // namespace kivo::ui::room
