// Windows side of the platform layer: the data folder under LocalAppData and DPAPI for data
// protection. Built only on Windows.
#ifdef _WIN32

#include <windows.h>
#include <dpapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>
#include <string>


#include "core/log.h"
#include "platform/platform.h"

namespace kivo::platform {

namespace {

std::string hresult_text(HRESULT hr) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string message;
    if (n && buf) {
        int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        message.resize(static_cast<std::size_t>(len));
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), message.data(), len, nullptr, nullptr);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) message.pop_back();
    }
    if (buf) LocalFree(buf);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return message.empty() ? std::string(code) : message + " (" + code + ")";
}

Error last_error() {
    DWORD e = GetLastError();
    HRESULT hr = e ? HRESULT_FROM_WIN32(e) : E_FAIL;
    return Error(hresult_text(hr));
}

std::filesystem::path temp_dir() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buf, n));
}

// The user's known folder, or the temporary folder when the shell does not give one.
std::filesystem::path known_folder_or_temp(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::filesystem::path dir;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) dir = path;
    else dir = temp_dir();
    CoTaskMemFree(path);
    return dir;
}

}  // namespace

std::filesystem::path data_dir() { return known_folder_or_temp(FOLDERID_LocalAppData) / std::string(kAppId); }

Result<std::vector<std::uint8_t>> dpapi_transform(std::span<const std::uint8_t> data, bool protect) {
    if (data.size() > MAXDWORD) return fail("the data is too large to protect");
    DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
    DATA_BLOB out{};
    BOOL ok = protect ? CryptProtectData(&in, L"Kivo", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                      : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok) return fail(last_error());
    std::vector<std::uint8_t> result(out.pbData, out.pbData + out.cbData);
    if (out.pbData) {
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
    }
    return result;
}

std::filesystem::path downloads_dir() { return known_folder_or_temp(FOLDERID_Downloads); }

// Application identity, toasts and the taskbar badge come with their own work; until then these
// are no-ops on Windows too.
void register_app_identity() {}
void show_toast(ToastRequest, std::function<void()>) {}
void clear_room_notifications(std::string_view) {}
void set_taskbar_badge(QWindow*, std::uint32_t) {}

// No portal on Windows yet: light until the theme work reads the system setting.
Appearance AppearanceWatcher::from_color_scheme(std::uint32_t value) { return value == 1 ? Appearance::Dark : Appearance::Light; }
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
