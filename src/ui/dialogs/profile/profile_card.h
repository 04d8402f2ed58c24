#pragma once
// The profile card: one user's avatar, name, Matrix ID and, opened from a room, their role there.
// It opens the direct chat with them, copies the ID, and lets a higher-ranked user kick or ban
// them after a confirmation with an optional reason. UI thread.
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "backend/room_ops.h"
#include "core/runtime.h"
#include "matrix/client/client.h"

namespace kivo::ui::dialogs {

// The room part of the card: present when it was opened from a room.
struct ProfileRoom {
    std::shared_ptr<mx::Room> handle;
    bool listed = false;  // the user is in the room's loaded member list
    backend::MemberRank rank = 3;
    bool direct = false;
    bool may_moderate = false;
};

struct ProfileTarget {
    std::string user_id;
    std::string name;
    std::optional<std::string> avatar_url;
    std::optional<ProfileRoom> room;
};

// "Создатель", "Админ", "Модератор", or none for the card's target.
std::optional<std::string> role_badge(const ProfileTarget& target);

class ProfileCard : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ProfileCardController)
    QML_UNCREATABLE("made by the main view")

public:
    enum class Action { None, Kick, Ban };
    Q_ENUM(Action)

    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString userId READ user_id CONSTANT)
    Q_PROPERTY(QString avatarSource READ avatar_source CONSTANT)
    Q_PROPERTY(QString badge READ badge CONSTANT)
    Q_PROPERTY(bool mayModerate READ may_moderate CONSTANT)
    Q_PROPERTY(Action pending READ pending NOTIFY changed)
    Q_PROPERTY(QString prompt READ prompt NOTIFY changed)
    Q_PROPERTY(QString runLabel READ run_label NOTIFY changed)
    Q_PROPERTY(QString reason READ reason WRITE set_reason NOTIFY reasonChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool copied READ copied NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)

    ProfileCard(Runtime runtime, std::shared_ptr<mx::Client> client, ProfileTarget target, QObject* parent = nullptr);

    QString name() const;
    QString user_id() const;
    QString avatar_source() const;
    QString badge() const;
    bool may_moderate() const { return target_.room && target_.room->may_moderate; }
    Action pending() const { return pending_; }
    QString prompt() const;
    QString run_label() const;
    QString reason() const { return reason_; }
    void set_reason(const QString& reason);
    bool busy() const { return busy_; }
    bool copied() const { return copied_; }
    QString error() const { return error_; }
    const ProfileTarget& target() const { return target_; }

    Q_INVOKABLE void write();
    Q_INVOKABLE void kick();
    Q_INVOKABLE void ban();
    Q_INVOKABLE void cancel_moderation();
    Q_INVOKABLE void run_moderation();
    Q_INVOKABLE void copy_id();
    Q_INVOKABLE void close();

signals:
    void changed();
    void reasonChanged();
    void closed();
    // The direct chat to open; the main view closes the card.
    void openRoom(const QString& room_id);

private:
    void choose(Action action);

    Runtime runtime_;
    std::shared_ptr<mx::Client> client_;
    const ProfileTarget target_;
    Action pending_ = Action::None;
    QString reason_;
    QString error_;
    bool busy_ = false;
    bool copied_ = false;
};

}  // namespace kivo::ui::dialogs
