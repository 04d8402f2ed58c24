#pragma once
// The room's popovers, at most one open: the context menu of one message (quick reactions, reply,
// edit, copy, pin, readers, source, delete with its confirmation) and the header's
// notification-mode menu. The menu works on the copy of the message taken when it opened.
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "content/message_entry.h"
#include "ui/room/message_actions.h"

namespace kivo::ui::room {

class RoomView;

class RoomMenus : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the room view")

    Q_PROPERTY(Open open READ open NOTIFY changed)
    Q_PROPERTY(QString itemId READ item_id NOTIFY changed)
    Q_PROPERTY(qreal x READ x NOTIFY changed)
    Q_PROPERTY(qreal y READ y NOTIFY changed)
    Q_PROPERTY(bool confirmingDelete READ confirming_delete NOTIFY changed)
    Q_PROPERTY(QStringList quickReactions READ quick_reactions NOTIFY changed)
    Q_PROPERTY(QStringList ownKeys READ own_keys NOTIFY changed)
    Q_PROPERTY(bool showQuick READ show_quick NOTIFY changed)
    Q_PROPERTY(bool showReply READ show_reply NOTIFY changed)
    Q_PROPERTY(bool showEdit READ show_edit NOTIFY changed)
    Q_PROPERTY(bool showCopy READ show_copy NOTIFY changed)
    Q_PROPERTY(bool showPin READ show_pin NOTIFY changed)
    Q_PROPERTY(bool pinned READ pinned NOTIFY changed)
    Q_PROPERTY(bool showReaders READ show_readers NOTIFY changed)
    Q_PROPERTY(bool showSource READ show_source NOTIFY changed)
    Q_PROPERTY(bool showDelete READ show_delete NOTIFY changed)
    Q_PROPERTY(bool deleteAsModerator READ delete_as_moderator NOTIFY changed)
    Q_PROPERTY(int notifyMode READ notify_mode NOTIFY changed)

public:
    enum class Open { None, Message, NotificationMode };
    Q_ENUM(Open)

    explicit RoomMenus(RoomView* view);

    // Right press or the "more" button on a message, at (x, y) in window pixels.
    Q_INVOKABLE void open_message_menu(const QString& item_id, qreal x, qreal y);
    // The header's "notify" button: opens the menu, or closes it when it is open.
    Q_INVOKABLE void toggle_notify_menu(qreal x, qreal y);
    // The one way a popover closes; the composer gets the keyboard back.
    Q_INVOKABLE void close_menu();
    // A row of the message menu by its element id ("m-reply", "m-copy", ...).
    Q_INVOKABLE void activate(const QString& entry);
    Q_INVOKABLE void confirm_delete();
    Q_INVOKABLE void react(int quick_index);
    // The control after the quick reactions: the emoji picker for a reaction to this message.
    Q_INVOKABLE void more_reactions();
    // A key while the message menu has the focus; true when it was handled.
    Q_INVOKABLE bool handle_key(int key, int modifiers);
    // A row of the notification-mode menu, 0 to 3.
    Q_INVOKABLE void choose_notify_mode(int index);

    Open open() const { return open_; }
    QString item_id() const { return row_id_; }
    qreal x() const { return x_; }
    qreal y() const { return y_; }
    bool confirming_delete() const { return confirming_delete_; }
    QStringList quick_reactions() const { return quick_; }
    QStringList own_keys() const;
    bool show_quick() const { return entries_.quick_reactions; }
    bool show_reply() const { return entries_.reply; }
    bool show_edit() const { return entries_.edit; }
    bool show_copy() const { return entries_.copy; }
    bool show_pin() const { return entries_.pin; }
    bool pinned() const { return entries_.pinned; }
    bool show_readers() const { return entries_.readers; }
    bool show_source() const { return entries_.source; }
    bool show_delete() const { return entries_.remove; }
    bool delete_as_moderator() const { return entries_.remove_as_moderator; }
    int notify_mode() const;
    const std::optional<content::MessageEntry>& message() const { return message_; }

signals:
    void changed();

private:
    void run(MenuKeyAction action);

    RoomView* view_;
    Open open_ = Open::None;
    std::optional<content::MessageEntry> message_;
    QString row_id_;
    qreal x_ = 0;
    qreal y_ = 0;
    MessageMenuEntries entries_;
    QStringList quick_;
    bool confirming_delete_ = false;
};

}  // namespace kivo::ui::room
