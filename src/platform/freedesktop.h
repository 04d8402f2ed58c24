#pragma once
// The freedesktop D-Bus services behind notifications and the launcher badge. The program uses the
// functions of platform.h; these classes take the bus so tests can give them a private one.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include "platform/platform.h"

namespace kivo::platform {

// Notifications through org.freedesktop.Notifications. Each shown notification is remembered in
// its room's group until the server reports it closed, so a room's notifications can be closed
// together. Calls never block: answers arrive on the connection's thread (the UI thread).
class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifications(QDBusConnection bus, QObject* parent = nullptr);
    ~DesktopNotifications() override;

    void show(ToastRequest request, std::function<void()> on_activated);
    void clear_room(std::string_view room_id);
    // The server ids of the room's notifications that are open as far as this side knows.
    std::vector<std::uint32_t> open_ids(std::string_view room_id) const;

private slots:
    void on_action_invoked(uint id, const QString& action);
    void on_closed(uint id, uint reason);
    void on_activation_token(uint id, const QString& token);

private:
    struct Pending {
        ToastRequest request;
        std::function<void()> on_activated;
        std::uint64_t epoch = 0;  // the group's epoch when it was asked for
    };
    struct Group {
        std::vector<std::uint32_t> ids;
        std::uint64_t epoch = 0;  // bumped by clear_room, so late answers are closed at once
    };
    void ask_capabilities();
    void notify(Pending pending);
    void close(std::uint32_t id);

    QDBusConnection bus_;
    enum class Caps { Unknown, Asking, Known } caps_ = Caps::Unknown;
    bool body_markup_ = true;  // until the server says otherwise, escape
    std::vector<Pending> waiting_;
    std::map<std::string, Group> groups_;
    std::map<std::uint32_t, std::function<void()>> actions_;
    std::map<std::uint32_t, std::string> group_of_;
};

// The unread count on the launcher entry (com.canonical.Unity.LauncherEntry, read by GNOME's and
// KDE's docks). The signal is sent only when the count changed; a failed send keeps the old count,
// so the next call with the same count tries again.
class LauncherBadge {
public:
    using Sender = std::function<bool(const QDBusMessage&)>;
    explicit LauncherBadge(QDBusConnection bus);
    // Tests put a failing layer under the badge with `send`.
    LauncherBadge(QDBusConnection bus, Sender send);

    void set(std::uint32_t count);
    std::optional<std::uint32_t> last_count() const { return last_; }

private:
    QDBusConnection bus_;
    Sender send_;
    std::optional<std::uint32_t> last_;
};

}  // namespace kivo::platform
