#pragma once
// The chips of one message's reactions as a keyed list: a new reaction changes one chip in place
// instead of rebuilding the row. A message with very many keys shows the first ones and one "+N"
// chip for the rest, so a flood of keys costs a few chips, not thousands. UI thread.
#include <QQmlEngine>
#include <QStringList>
#include <QVariantList>

#include <string>

#include "ui/components/keyed_rows.h"

namespace kivo::ui::room {

struct ReactionChip {
    std::string key;  // "k" + the reaction key, or "more" for the chip of the rest
    QString text;     // the reaction key as drawn, or "+N"
    int count = 0;    // the more chip: how many keys it stands for
    bool own = false;
    bool more = false;
    QStringList senders;
    friend bool operator==(const ReactionChip&, const ReactionChip&) = default;
};

class ReactionChips : public KeyedRows<ReactionChip> {
    Q_OBJECT
    QML_NAMED_ELEMENT(ReactionChipsModel)
    // The reaction groups as the timeline gives them (key, count, own, senders).
    Q_PROPERTY(QVariantList groups READ groups WRITE set_groups NOTIFY groupsChanged)
    Q_PROPERTY(int hidden READ hidden NOTIFY groupsChanged)

public:
    enum Role { KeyRole = Qt::UserRole + 1, CountRole, OwnRole, MoreRole, SendersRole };
    // Chips shown before the rest is folded into one.
    static constexpr int kMaxChips = 20;

    explicit ReactionChips(QObject* parent = nullptr);

    QVariantList groups() const { return groups_; }
    void set_groups(const QVariantList& groups);
    // How many keys the "+N" chip stands for.
    int hidden() const { return hidden_; }

    QHash<int, QByteArray> roleNames() const override;

signals:
    void groupsChanged();

protected:
    QVariant row_data(const ReactionChip& row, int role) const override;

private:
    QVariantList groups_;
    int hidden_ = 0;
};

}  // namespace kivo::ui::room
