// Linux (freedesktop) side of the platform layer: folders, opening things, and the parts of the
// desktop integration that are not done yet (each says so where it is).
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include <QString>

#include "core/log.h"
#include "platform/platform.h"

namespace kivo::platform {

namespace {

std::filesystem::path home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
    // getpwuid_r, not getpwuid: the folders are computed on whichever thread asks, maybe two at once.
    passwd entry{};
    passwd* pw = nullptr;
    std::array<char, 16384> buf{};
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &pw) == 0 && pw && pw->pw_dir && *pw->pw_dir == '/')
        return pw->pw_dir;
    return {};
}

// An XDG base folder: the variable when it holds an absolute path, else ~/<fallback>.
std::filesystem::path xdg_base(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v == '/') return v;
    auto home = home_dir();
    if (home.empty()) return {};
    return home / fallback;
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: a line like XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::filesystem::path user_dirs_download(const std::filesystem::path& home) {
    auto config = xdg_base("XDG_CONFIG_HOME", ".config");
    if (config.empty()) return {};
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        if (!line.starts_with(key)) continue;
        std::string v = line.substr(key.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (v.starts_with("$HOME")) {
            auto rest = v.substr(5);
            if (!rest.empty() && rest.front() != '/') return {};
            return home.string() + rest;
        }
        if (!v.empty() && v.front() == '/') return v;
        return {};
    }
    return {};
}

}  // namespace

std::filesystem::path data_dir() {
    auto base = xdg_base("XDG_DATA_HOME", ".local/share");
    if (base.empty()) base = std::filesystem::temp_directory_path();
    return base / std::string(kAppId);
}

std::filesystem::path downloads_dir() {
    auto home = home_dir();
    if (auto d = user_dirs_download(home); !d.empty()) return d;
    if (home.empty()) return std::filesystem::temp_directory_path();
    return home / "Downloads";
}

// Not done yet on Linux: the desktop entry is the package's job for now.
void register_app_identity() {}

// Not done yet on Linux: notifications are dropped (logged at debug level).
void show_toast(ToastRequest request, std::function<void()> on_activated) {
    log::get("kivo::platform::linux")->debug("уведомления на Linux пока не показываются");
}

// Not done yet on Linux (nothing is shown, so nothing to clear).
void clear_room_notifications(std::string_view room_id) {}

// Not done yet on Linux: no launcher badge.
void set_taskbar_badge(QWindow* window, std::uint32_t count) {}

}  // namespace kivo::platform
