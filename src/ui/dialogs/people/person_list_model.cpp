/*
 * Exposes person rows to QML by role and makes sure they have keys before the base class applies
 * them. set_rows is the way in; row_data then converts one field of a row at a time.
 */
#include "ui/dialogs/people/person_list_model.h"

#include <algorithm>

#include "media/media_ref.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/qt_text.h"

namespace kivo::ui::people {

namespace {
constexpr std::size_t kMaxRowEdits = 40;
}

PersonListModel::PersonListModel(QObject* parent) : KeyedRows(parent, kMaxRowEdits) {}

QVariant PersonListModel::row_data(const PersonRow& row, int role) const {
    switch (role) {
        case Qt::DisplayRole:
        case NameRole: return qs(row.person.name);
        case UserIdRole: return qs(row.person.user_id);
        case AvatarRole: {
            // A missing avatar yields an empty string, so the role has the same type for every
            // row.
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
    // These strings are the names QML delegates bind to, so a change here must be matched there.
    return {{UserIdRole, "userId"}, {NameRole, "name"},       {AvatarRole, "avatar"},
            {MarkRole, "mark"},     {MemberRole, "isMember"}, {ChosenRole, "chosen"}};
}

void PersonListModel::set_rows(std::vector<PersonRow> rows) {
    // One missing key renumbers the whole list, replacing keys already set, since repeats can only
    // be counted over all rows. It must precede the base call, which matches old and new rows by
    // key.
    if (std::any_of(rows.begin(), rows.end(), [](const PersonRow& r) { return r.key.empty(); })) key_rows(rows);
    KeyedRows::set_rows(std::move(rows));
}

}  // namespace kivo::ui::people
