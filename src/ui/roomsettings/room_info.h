#pragma once
// The room's side column: the room information panel (the room card, its links, the members by
// rank) and, in its place while open, the attachments panel. RoomView.qml's side column creates it
// for the open room; everything it shows comes from the room view, every click goes back to it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "backend/room_ops.h"
#include "ui/room/room_view.h"
#include "ui/roomsettings/attachments_panel.h"

namespace kivo::ui::roomsettings {

inline constexpr std::size_t kShownMembers = 300;

// One line of the member list: a group title or a member.
struct MemberLine {
    QString title;  // a group's title; empty for a member
    QString user_id;
    QString name;  // with " (вы)" for the own user
    QString plain_name;
    QString avatar_url;  // the member's "mxc://" address, empty without one
    QString badge;
    friend bool operator==(const MemberLine&, const MemberLine&) = default;
};

// The first 300 members, by rank and then by lower-cased name (stable), grouped: "Администрация"
// and "Остальные" (or "Участники" without staff); a direct chat has one group "Участники", shown
// even when empty, and no badges.
std::vector<MemberLine> member_lines(const std::vector<backend::RoomMemberEntry>& members, bool direct,
                                     const std::string& own_user_id);
// The total with its groups of three; "Ещё {}" for the members not shown, empty when all are.
QString member_total(std::uint64_t room_count, std::size_t loaded);
QString more_members(std::uint64_t room_count, std::size_t loaded, bool direct);

class MemberLineModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the room information panel")
public:
    enum Role { Title = Qt::UserRole + 1, UserId, Name, PlainName, Avatar, Badge };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void set_lines(std::vector<MemberLine> lines);

private:
    std::vector<MemberLine> lines_;
};

class RoomInfo : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(RoomInfoController)

    Q_PROPERTY(kivo::ui::room::RoomView* room READ room WRITE set_room NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(bool showEdit READ show_edit NOTIFY changed)
    Q_PROPERTY(bool showPacks READ show_packs NOTIFY changed)
    Q_PROPERTY(bool showRoles READ show_roles NOTIFY changed)
    Q_PROPERTY(bool showInvite READ show_invite NOTIFY changed)
    Q_PROPERTY(QString roleCount READ role_count NOTIFY changed)
    Q_PROPERTY(QString total READ total NOTIFY changed)
    Q_PROPERTY(QString more READ more NOTIFY changed)
    Q_PROPERTY(kivo::ui::roomsettings::MemberLineModel* lines READ lines CONSTANT)
    Q_PROPERTY(kivo::ui::roomsettings::AttachmentsPanel* attachments READ attachments NOTIFY attachmentsChanged)

public:
    explicit RoomInfo(QObject* parent = nullptr);
    ~RoomInfo() override;

    room::RoomView* room() const { return room_; }
    void set_room(room::RoomView* room);
    QString subtitle() const;
    bool show_edit() const;
    bool show_packs() const;
    bool show_roles() const;
    bool show_invite() const;
    QString role_count() const;
    QString total() const;
    QString more() const;
    MemberLineModel* lines() const { return lines_; }
    AttachmentsPanel* attachments() const { return attachments_.get(); }

    // The room's attachments in this column; a panel already open stays as it is.
    Q_INVOKABLE void open_attachments();
    // Back to the information panel; the attachments' timeline goes with it.
    Q_INVOKABLE void close_attachments();
    // Closes the whole column.
    Q_INVOKABLE void close();

signals:
    void changed();
    void attachmentsChanged();

private:
    void refresh();
    // Rows first..last of the timeline: a state line not seen before reloads the members (when
    // `reload`; otherwise the rows are only taken as seen).
    void note_state_lines(int first, int last, bool reload);

    QPointer<room::RoomView> room_;
    QPointer<room::TimelineModel> timeline_;
    std::unordered_set<std::string> state_lines_;  // row ids of the state lines seen
    QTimer members_reload_;
    MemberLineModel* lines_;
    std::unique_ptr<AttachmentsPanel, void (*)(AttachmentsPanel*)> attachments_{
        nullptr, [](AttachmentsPanel* p) { p->deleteLater(); }};
};

}  // namespace kivo::ui::roomsettings
