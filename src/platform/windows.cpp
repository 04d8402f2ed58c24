// The Qt-facing Windows side of the platform layer; the system calls themselves are in
// windows_system.cpp and toast_windows.cpp. Built only on Windows.
#ifdef _WIN32

#include <windows.h>

#include <QWindow>

#include "core/log.h"
#include "platform/platform.h"
#include "platform/windows_desktop.h"

namespace kivo::platform {

void set_taskbar_badge(QWindow* window, std::uint32_t count) {
    // A window without a native handle changes nothing; the next call tries again.
    if (!window || !window->handle()) return;
    windows::set_taskbar_badge(reinterpret_cast<HWND>(window->winId()), count);
}

// Segoe UI Emoji is the system's own fallback for emoji.
QStringList colour_emoji_fonts() { return {}; }

// No portal on Windows yet: light until the theme work reads the system setting.
Appearance AppearanceWatcher::from_color_scheme(std::uint32_t value) {
    return value == 1 ? Appearance::Dark : Appearance::Light;
}
AppearanceWatcher::AppearanceWatcher(QObject* parent) : QObject(parent) {}
AppearanceWatcher::AppearanceWatcher(QDBusConnection, QObject* parent) : QObject(parent) {}
AppearanceWatcher::~AppearanceWatcher() = default;
void AppearanceWatcher::on_setting_changed(const QString&, const QString&, const QDBusVariant&) {}
void AppearanceWatcher::apply(Appearance a) {
    if (a == current_) return;
    current_ = a;
    emit changed(a);
}

}  // namespace kivo::platform

#endif  // _WIN32
