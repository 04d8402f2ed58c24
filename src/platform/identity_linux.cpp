// The program's identity on a freedesktop desktop: a desktop entry whose id matches the application
// id that Qt announces, so notifications and the launcher badge are matched to the program.
#include <cstdlib>
#include <system_error>

#include "core/files.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace kivo::platform {

namespace {

bool valid_utf8(std::string_view s) { return utf8::to_valid(s) == s; }

// The string-value escapes of the desktop-entry format.
std::string escape_string(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::filesystem::path applications_dir() {
    if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v == '/') return std::filesystem::path(v) / "applications";
    if (const char* h = std::getenv("HOME"); h && *h == '/')
        return std::filesystem::path(h) / ".local/share/applications";
    return {};
}

}  // namespace

std::string desktop_file_name() { return std::string(kAppId) + ".desktop"; }

std::optional<std::string> desktop_exec_arg(std::string_view arg) {
    if (arg.find('\0') != std::string_view::npos || !valid_utf8(arg)) return std::nullopt;
    // Always quoted: inside quotes ", `, $ and \ take a backslash; % is doubled for the field codes.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The string escapes apply on top, so a literal backslash ends up as four.
    return escape_string(quoted);
}

std::optional<std::string> desktop_entry_text(const std::filesystem::path& executable) {
    auto exec = desktop_exec_arg(executable.string());
    if (!exec) return std::nullopt;
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.5\n"
        "Name=Kivo\n"
        "GenericName=Matrix-клиент\n"
        "Comment=Kivo — Matrix-клиент\n"
        "Exec=" +
        *exec + "\n";
    if (executable.has_parent_path()) text += "Path=" + escape_string(executable.parent_path().string()) + "\n";
    text +=
        "Terminal=false\n"
        "Categories=Network;InstantMessaging;Chat;\n"
        "StartupNotify=true\n"
        "X-GNOME-UsesNotifications=true\n";
    return text;
}

// Written anew at every start, so the entry always starts the executable that ran last.
void register_app_identity() {
    auto log = log::get("kivo::platform::linux");
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        log->warn("ярлык в меню приложений не создан: путь программы не найден: {}", ec.message());
        return;
    }
    const auto dir = applications_dir();
    if (dir.empty()) return;  // no home folder: nowhere to put it
    const auto text = desktop_entry_text(exe);
    if (!text) {
        log->warn("ярлык в меню приложений не создан: путь программы не записывается в ярлык");
        return;
    }
    const auto path = dir / desktop_file_name();
    if (auto made = create_dirs(dir, false); !made) {
        log->warn("ярлык в меню приложений не создан: {}", made.error().display());
        return;
    }
    if (auto written = write_file_atomic(path, *text, false); !written) {
        log->warn("ярлык в меню приложений не создан: {}", written.error().display());
        return;
    }
    log->info("ярлык в меню приложений для уведомлений path={}", path.string());
}

}  // namespace kivo::platform
