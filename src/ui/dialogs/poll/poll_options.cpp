/*
 * Backs an editable QML list whose rows are edited by id, while Qt's model calls use positions;
 * position() translates with a linear search. A new model is empty, so its owner must call add()
 * to reach the minimum. Each mutation announces just the rows it touched and does nothing when
 * refused.
 */
#include "ui/dialogs/poll/poll_options.h"

#include <algorithm>

#include "core/unicode.h"

namespace kivo::ui::dialogs {

// QString::size() counts UTF-16 units, so an emoji such as U+1F600 would count as two; as UCS-4 it
// counts as one.
int character_count(const QString& text) { return static_cast<int>(text.toUcs4().size()); }

bool filled(const QString& text) {
    const auto points = text.toUcs4();
    return std::any_of(points.begin(), points.end(), [](char32_t c) { return !unicode::is_white_space(c); });
}

PollOptions::PollOptions(QObject* parent) : QAbstractListModel(parent) {}

int PollOptions::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant PollOptions::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Option& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case IdRole: return static_cast<int>(row.id);
        case PlaceholderRole: return QStringLiteral("Вариант %1").arg(row.number);
        case Qt::DisplayRole:
        case TextRole: return row.text;
        case TooLongRole: return character_count(row.text) > kMaxPollText;
        default: return {};
    }
}

QHash<int, QByteArray> PollOptions::roleNames() const {
    return {{IdRole, "optionId"}, {PlaceholderRole, "placeholder"}, {TextRole, "text"}, {TooLongRole, "tooLong"}};
}

std::uint32_t PollOptions::add() {
    // Ids start at 1 because the counter is incremented before use, which leaves 0 free to mean
    // refusal.
    if (count() >= kMaxPollOptions) return 0;
    const int at = count();
    beginInsertRows({}, at, at);
    rows_.push_back({++next_id_, at + 1, {}});
    endInsertRows();
    emit countChanged();
    return next_id_;
}

bool PollOptions::remove(std::uint32_t id) {
    // The minimum is checked before the id, so with 2 rows even a known id is refused.
    if (count() <= kMinPollOptions) return false;
    const int at = position(id);
    if (at < 0) return false;
    beginRemoveRows({}, at, at);
    rows_.erase(rows_.begin() + at);
    endRemoveRows();
    emit countChanged();
    return true;
}

void PollOptions::set_text(std::uint32_t id, const QString& text) {
    const int at = position(id);
    if (at < 0 || rows_[static_cast<std::size_t>(at)].text == text) return;
    rows_[static_cast<std::size_t>(at)].text = text;
    // The too-long flag is derived from the text: going from 340 to 341 characters turns it on.
    emit dataChanged(index(at), index(at), {TextRole, TooLongRole});
}

int PollOptions::position(std::uint32_t id) const {
    const auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Option& o) { return o.id == id; });
    return it == rows_.end() ? -1 : static_cast<int>(it - rows_.begin());
}

}  // namespace kivo::ui::dialogs
