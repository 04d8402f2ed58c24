#pragma once
// What the program needs of the operating system. linux.cpp (and its neighbours) implement it on a
// freedesktop desktop; windows.cpp with the Win32 calls.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The Windows cross build of the Qt-free layer defines KIVO_PLATFORM_NO_QT.
#ifndef KIVO_PLATFORM_NO_QT
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>
#endif

#include "core/error.h"
#include "platform/desktop.h"

#ifndef KIVO_PLATFORM_NO_QT
class QWindow;
#endif

namespace kivo::platform {

// The application id: the data folder's name, the desktop entry, the keyring schema prefix.
inline constexpr std::string_view kAppId = "chat.kivo.desktop";

// The per-user folder for all local state: $XDG_DATA_HOME (when absolute) or ~/.local/share, plus
// "chat.kivo.desktop"; without a home folder, "chat.kivo.desktop-<uid>" in the system temp folder.
// Computed on every call; never created here.
std::filesystem::path data_dir();

// Makes the data folder ready before anything is written into it: creates it (missing parents
// too) 0700, and refuses a folder that is a symlink, not a folder, or another user's (it could be
// planted, and everything written there would be theirs to read or redirect); an own folder that
// others can enter is narrowed to 0700. The error is a Russian text for the user.
Result<void> prepare_data_dir(const std::filesystem::path& dir);

// The lock file that keeps a second running program off the same data folder.
inline constexpr std::string_view kLockFileName = "kivo.lock";

// Holds the data folder for this process until destroyed.
class DataDirLock {
public:
    DataDirLock(DataDirLock&& other) noexcept;
    DataDirLock& operator=(DataDirLock&& other) noexcept;
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;
    ~DataDirLock();

private:
    friend Result<DataDirLock> lock_data_dir(const std::filesystem::path& dir);
    explicit DataDirLock(std::intptr_t handle);
    std::intptr_t handle_ = -1;  // file descriptor, or HANDLE on Windows
};

// Takes the data folder for this process. When another running program holds it, fails with
// already_running_text(dir).
Result<DataDirLock> lock_data_dir(const std::filesystem::path& dir);

// What start-up does before it writes anything: prepare_data_dir, then lock_data_dir.
inline Result<DataDirLock> claim_data_dir(const std::filesystem::path& dir) {
    if (auto ready = prepare_data_dir(dir); !ready) return fail(ready.error());
    return lock_data_dir(dir);
}

inline std::string already_running_text(const std::filesystem::path& dir) {
    // UTF-8 on every system (string() would use the ANSI code page on Windows).
    const auto u8 = dir.u8string();
    return "Kivo уже запущен с папкой данных " + std::string(u8.begin(), u8.end()) +
           ". Закройте другое окно Kivo и запустите программу снова.";
}

// Protects (true) or unprotects (false) a buffer for the current user. On Linux: AES-256-GCM under
// a per-user master key kept in the Secret Service, or in a 0600 key file under
// $XDG_CONFIG_HOME/chat.kivo.desktop where no keyring answers. KIVO_KEYRING=file forces the key
// file. Unprotecting damaged data, data that was never protected or data from another key fails.
Result<std::vector<std::uint8_t>> dpapi_transform(std::span<const std::uint8_t> data, bool protect);

// The per-user folder for the program's temporary files (pasted images, media opened with another
// program), one sub-folder per kind: $XDG_RUNTIME_DIR/chat.kivo.desktop when that is set and
// absolute, else "chat.kivo.desktop-<uid>" in the system temp folder. Never created here.
std::filesystem::path private_temp_dir(std::string_view kind);

// Makes the folder ready as prepare_data_dir does for the data folder (0700, a symlink or another
// user's folder refused), its parents too.
Result<void> prepare_private_dir(const std::filesystem::path& dir);

// A new file in a prepared private folder, opened for writing: created exclusively (never an
// existing file, never through a symlink), 0600. "stem.ext"; when that name is taken "stem (2).ext",
// "stem (3).ext" and so on. `extension` comes without its dot and may be empty.
struct PrivateFile {
    std::filesystem::path path;
    int fd = -1;
};
Result<PrivateFile> create_private_file(const std::filesystem::path& dir, std::string_view stem,
                                        std::string_view extension);

// Removes the files left in a private folder (by this run or an earlier one); what cannot be removed
// stays. The folder itself stays.
void clear_private_dir(const std::filesystem::path& dir);

// The user's downloads folder (XDG user dirs), else ~/Downloads.
std::filesystem::path downloads_dir();
// Where a save dialog opens: the downloads folder, made when it is missing; the home folder when it
// cannot be made; the temporary folder without a home. Always a folder that exists.
std::filesystem::path save_dialog_dir();

// Opens a web link or a local file with the system's handler.
Result<void> open_url(std::string_view url);
Result<void> open_path(const std::filesystem::path& path);

// User texts that name the operating system: the device name given to the homeserver at sign-in,
// and the sign-in view's notice that browser sign-in is not available.
std::string_view device_display_name();
std::string_view browser_sign_in_unsupported_text();
// The settings' line on where desktop notifications go, and the search section's note on what keeps
// the index's key.
std::string_view notification_service_text();
std::string_view index_protection_text();

// Registers the program with the desktop (identity, launcher entry). Failures are logged.
void register_app_identity();

// One notification of a room; `room_id` groups them so they can be cleared together.
struct ToastRequest {
    std::string room_id;
    std::string title;
    std::string body;
    std::optional<std::string> detail;
    bool sound = true;
};
// Shows a notification; `on_activated` runs (on any thread) when the user clicks it. Failures are
// logged.
void show_toast(ToastRequest request, std::function<void()> on_activated);
// Removes the room's notifications from the notification history.
void clear_room_notifications(std::string_view room_id);

#ifndef KIVO_PLATFORM_NO_QT
// The unread-count badge on the window's launcher or taskbar entry; 0 removes it.
void set_taskbar_badge(QWindow* window, std::uint32_t count);

// Installed colour emoji fonts to draw emoji with after the UI fonts, best first. Empty where the
// system's own fallback already draws them in colour (Windows). Call after QGuiApplication exists.
QStringList colour_emoji_fonts();

enum class Appearance { Light, Dark };

// The system's light or dark appearance, followed live (the freedesktop appearance portal on
// Linux). Light when it cannot be read.
class AppearanceWatcher : public QObject {
    Q_OBJECT
public:
    // Reads the session bus.
    explicit AppearanceWatcher(QObject* parent = nullptr);
    // Reads the given bus (tests use a private one).
    explicit AppearanceWatcher(QDBusConnection bus, QObject* parent = nullptr);
    ~AppearanceWatcher() override;

    Appearance current() const { return current_; }

    // The portal's "color-scheme" value: 1 is dark; 0 (no preference), 2 and anything else light.
    static Appearance from_color_scheme(std::uint32_t value);

signals:
    void changed(kivo::platform::Appearance appearance);

private slots:
    void on_setting_changed(const QString& ns, const QString& key, const QDBusVariant& value);

private:
    void apply(Appearance a);
    Appearance current_ = Appearance::Light;
    QString bus_name_;  // empty: not listening
};
#endif  // KIVO_PLATFORM_NO_QT

}  // namespace kivo::platform

#ifndef KIVO_PLATFORM_NO_QT
Q_DECLARE_METATYPE(kivo::platform::Appearance)
#endif
