// Linux (freedesktop) side of the platform layer: folders; the desktop integration has its own
// files.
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

// $HOME, else the account's home when it exists (service accounts name "/nonexistent").
std::filesystem::path home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
    // getpwuid_r, not getpwuid: the folders are computed on whichever thread asks, maybe two at once.
    passwd entry{};
    passwd* pw = nullptr;
    std::array<char, 16384> buf{};
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &pw) == 0 && pw && pw->pw_dir && *pw->pw_dir == '/') {
        std::error_code ec;
        if (std::filesystem::is_directory(pw->pw_dir, ec)) return pw->pw_dir;
    }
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
    // The temp folder is shared: the name is per user, and prepare_data_dir refuses a folder
    // someone else put there first.
    if (base.empty())
        return std::filesystem::temp_directory_path() / (std::string(kAppId) + "-" + std::to_string(::getuid()));
    return base / std::string(kAppId);
}

std::filesystem::path downloads_dir() {
    auto home = home_dir();
    if (auto d = user_dirs_download(home); !d.empty()) return d;
    if (home.empty()) return std::filesystem::temp_directory_path();
    return home / "Downloads";
}

std::string_view device_display_name() { return "Kivo для Linux"; }

std::string_view browser_sign_in_unsupported_text() {
    return "Вход через браузер в Linux-версии пока не поддерживается";
}

std::string_view notification_service_text() { return "Через службу уведомлений рабочего стола"; }

std::string_view index_protection_text() {
    return "Сервер не может искать в зашифрованных чатах, поэтому поиск работает на устройстве. Текст сообщений "
           "зашифрован ключом, который хранит связка ключей вашей учётной записи, а слова в индексе заменены "
           "криптографическими хэшами. Индекс не покидает этот компьютер и удаляется при выходе из аккаунта.";
}

// Identity, notifications and the badge: identity_linux.cpp, notifications_linux.cpp, badge_linux.cpp.

}  // namespace kivo::platform
