// The unread badge on the launcher entry over D-Bus (the Unity LauncherEntry signal).
#include <QVariantMap>

#include "core/log.h"
#include "platform/desktop.h"
#include "platform/freedesktop.h"

namespace kivo::platform {

// Announces the unread count to the launcher as a D-Bus signal. set_taskbar_badge feeds one
// process-wide LauncherBadge, whose set drops a repeated count, builds the signal and passes it to
// the sender. The count is remembered only after a successful send, so a failed one is tried again
// on the next call.
LauncherBadge::LauncherBadge(QDBusConnection bus)
    : LauncherBadge(bus, [bus](const QDBusMessage& m) mutable { return bus.send(m); }) {}

LauncherBadge::LauncherBadge(QDBusConnection bus, Sender send) : bus_(std::move(bus)), send_(std::move(send)) {}

void LauncherBadge::set(std::uint32_t count) {
    if (last_ == count) return;
    auto signal = QDBusMessage::createSignal(QStringLiteral("/chat/kivo/desktop/LauncherEntry"),
                                             QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                             QStringLiteral("Update"));
    QVariantMap props;
    // The C++ type decides the D-Bus type, so the cast sends a signed 64-bit integer.
    props.insert(QStringLiteral("count"), qint64(count));
    props.insert(QStringLiteral("count-visible"), count > 0);
    signal << QStringLiteral("application://") + QString::fromStdString(desktop_file_name()) << props;
    if (!send_(signal)) {
        const auto why = bus_.lastError().isValid() ? bus_.lastError().message().toStdString()
                                                    : std::string("шина D-Bus недоступна");
        log::get("kivo::platform::linux")->debug("значок на панели запуска не обновился: {}", why);
        return;
    }
    last_ = count;
}

void set_taskbar_badge(QWindow* window, std::uint32_t count) {
    // The window is only checked for null: the badge belongs to the launcher entry, so all windows
    // share one count.
    if (!window) return;
    // Never destroyed, like the notifications: the bus may be gone at exit.
    static auto* badge = new LauncherBadge(QDBusConnection::sessionBus());
    badge->set(count);
}

}  // namespace kivo::platform
