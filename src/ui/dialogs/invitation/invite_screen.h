#pragma once
// The invitation screen: fills the room area for a room the user is invited to, names who invites
// and offers accept, decline, and decline with the inviter ignored. It never opens the room itself:
// the main view swaps in the room view once the room list shows the room joined. UI thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "backend/room_ops.h"
#include "content/room_entry.h"
#include "core/runtime.h"
#include "matrix/client/client.h"

namespace kivo::ui::dialogs {

inline constexpr const char* kAcceptFailed = "Не удалось принять приглашение: ";
inline constexpr const char* kDeclineFailed = "Не удалось отклонить: ";

// The screen's texts for the room and the inviter as far as it is known.
struct InviteTexts {
    std::string header;
    std::string title;
    std::string body;
    std::vector<std::string> chips;
    std::optional<std::string> ignore_link;  // only once the inviter is known
    friend bool operator==(const InviteTexts&, const InviteTexts&) = default;
};

InviteTexts invite_texts(const content::RoomEntry& room, const std::optional<backend::RoomMemberEntry>& inviter);

class InviteScreen : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(InviteScreenController)
    QML_UNCREATABLE("made by the main view")

    Q_PROPERTY(QString header READ header NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString body READ body NOTIFY changed)
    Q_PROPERTY(QStringList chips READ chips NOTIFY changed)
    Q_PROPERTY(QString ignoreLabel READ ignore_label NOTIFY changed)
    Q_PROPERTY(bool direct READ direct CONSTANT)
    Q_PROPERTY(QString avatarSource READ avatar_source CONSTANT)
    Q_PROPERTY(QString colourKey READ colour_key CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString acceptLabel READ accept_label NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)

public:
    InviteScreen(Runtime runtime, std::shared_ptr<mx::Client> client, content::RoomEntry room,
                 QObject* parent = nullptr);

    QString header() const;
    QString title() const;
    QString body() const;
    QStringList chips() const;
    // Empty while the inviter is unknown: then there is no link.
    QString ignore_label() const;
    bool direct() const { return room_.is_direct; }
    QString avatar_source() const;
    QString colour_key() const;
    bool busy() const { return busy_; }
    QString accept_label() const;
    QString error() const { return error_; }
    const std::optional<backend::RoomMemberEntry>& inviter() const { return inviter_; }
    const std::string& room_id() const { return room_.room_id; }

    Q_INVOKABLE void accept();
    Q_INVOKABLE void decline(bool ignore);

signals:
    void changed();
    // The invitation was declined: the main view drops the screen and leaves no room open.
    void declined();

private:
    InviteTexts texts() const { return invite_texts(room_, inviter_); }

    Runtime runtime_;
    std::shared_ptr<mx::Client> client_;
    const content::RoomEntry room_;
    std::optional<backend::RoomMemberEntry> inviter_;
    QString error_;
    bool busy_ = false;
};

}  // namespace kivo::ui::dialogs
