#include "ui/dialogs/people/person_list_model.h"

#include "media/media_ref.h"
#include "ui/components/keyed_diff.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/qt_text.h"

namespace kivo::ui::people {

namespace {
constexpr std::size_t kMaxRowEdits = 40;
}

PersonListModel::PersonListModel(QObject* parent) : QAbstractListModel(parent) {}

int PersonListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(keyed_.size());
}

QVariant PersonListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const PersonRow& row = keyed_[static_cast<std::size_t>(index.row())].row;
    switch (role) {
        case Qt::DisplayRole:
        case NameRole: return qs(row.person.name);
        case UserIdRole: return qs(row.person.user_id);
        case AvatarRole: {
            if (!row.person.avatar_url || row.person.avatar_url->empty()) return QString();
            media::MediaRef ref;
            ref.source.uri = *row.person.avatar_url;
            return media_image_url(ref, MediaImageBucket::Avatar);
        }
        case MarkRole: return qs(row.mark);
        case MemberRole: return row.is_member;
        case ChosenRole: return row.chosen;
        default: return {};
    }
}

QHash<int, QByteArray> PersonListModel::roleNames() const {
    return {{UserIdRole, "userId"}, {NameRole, "name"},       {AvatarRole, "avatar"},
            {MarkRole, "mark"},     {MemberRole, "isMember"}, {ChosenRole, "chosen"}};
}

std::vector<PersonRow> PersonListModel::rows() const {
    std::vector<PersonRow> out;
    out.reserve(keyed_.size());
    for (const auto& k : keyed_) out.push_back(k.row);
    return out;
}

void PersonListModel::set_rows(std::vector<PersonRow> rows) {
    if (std::any_of(rows.begin(), rows.end(), [](const PersonRow& r) { return r.key.empty(); })) key_rows(rows);
    std::vector<Keyed> target;
    target.reserve(rows.size());
    for (auto& r : rows) target.push_back({std::make_unique<const std::string>(r.key), std::move(r)});
    struct Sink {
        PersonListModel& m;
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
        void update(std::size_t i, Keyed&& now) {
            if (m.keyed_[i].row == now.row) return;
            m.keyed_[i] = std::move(now);
            emit m.dataChanged(m.index(static_cast<int>(i)), m.index(static_cast<int>(i)));
        }
        void begin_reset() { m.beginResetModel(); }
        void end_reset() { m.endResetModel(); }
    } sink{*this};
    keyed_diff(
        keyed_, std::move(target), [](const Keyed& k) -> std::string_view { return *k.key; }, sink, kMaxRowEdits);
}

}  // namespace kivo::ui::people
