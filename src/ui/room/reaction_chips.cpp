/*
 * Turns the timeline's reaction groups into keyed chips and hands the complete new list to
 * set_rows, which the keyed base class compares by key.
 */
#include "ui/room/reaction_chips.h"

namespace kivo::ui::room {

ReactionChips::ReactionChips(QObject* parent) : KeyedRows(parent) {}

void ReactionChips::set_groups(const QVariantList& groups) {
    groups_ = groups;
    const auto total = static_cast<int>(groups.size());
    // One place is kept for the "+N" chip: 20 groups show as 20 chips, while 25 show as 19 and
    // "+6".
    const int shown = total > kMaxChips ? kMaxChips - 1 : total;
    std::vector<ReactionChip> rows;
    rows.reserve(static_cast<std::size_t>(shown) + 1);
    for (int i = 0; i < shown; ++i) {
        const QVariantMap g = groups[i].toMap();
        ReactionChip chip;
        chip.text = g.value(QStringLiteral("key")).toString();
        // The prefix keeps a reaction whose text is "more" apart from the folding chip: its key is
        // "kmore".
        chip.key = "k" + chip.text.toStdString();
        chip.count = g.value(QStringLiteral("count")).toInt();
        chip.own = g.value(QStringLiteral("own")).toBool();
        chip.senders = g.value(QStringLiteral("senders")).toStringList();
        rows.push_back(std::move(chip));
    }
    hidden_ = total - shown;
    if (hidden_ > 0) {
        ReactionChip more;
        more.key = "more";
        more.text = QStringLiteral("+%1").arg(hidden_);
        more.more = true;
        more.count = hidden_;
        rows.push_back(std::move(more));
    }
    // hidden_ is set before the rows change and before groupsChanged, so readers of either see the
    // new value.
    set_rows(std::move(rows));
    emit groupsChanged();
}

QHash<int, QByteArray> ReactionChips::roleNames() const {
    return {{KeyRole, "chipKey"}, {CountRole, "count"}, {OwnRole, "own"}, {MoreRole, "more"}, {SendersRole, "senders"}};
}

QVariant ReactionChips::row_data(const ReactionChip& row, int role) const {
    switch (role) {
        // The role hands out the drawn text; the prefixed key stays internal to the list.
        case KeyRole: return row.text;
        case CountRole: return row.count;
        case OwnRole: return row.own;
        case MoreRole: return row.more;
        case SendersRole: return row.senders;
        default: return {};
    }
}

}  // namespace kivo::ui::room
