// The Windows platform layer that needs no Qt: data folder, data protection, application identity
// with its Start-menu shortcut, and the taskbar badge.
#ifdef _WIN32

#include <windows.h>
#include <dpapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <propidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/windows_desktop.h"

namespace kivo::platform {

namespace windows {

namespace {

auto logger() { return log::get("kivo::platform::windows"); }

// Declared ahead because utf8 below calls it before its definition.
std::string narrow(const wchar_t* w, int n);
// Converts from the native wide form itself: path::string() would go through the ANSI code page,
// which may not hold a Cyrillic user name.
std::string utf8(const std::filesystem::path& p) {
    return narrow(p.native().data(), static_cast<int>(p.native().size()));
}

// The length is passed explicitly, so w needs no terminator and the result gets none added. A
// length of 0 is an error to the API, hence the early return.
std::string narrow(const wchar_t* w, int n) {
    if (n == 0) return {};
    int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
    return out;
}

// Measures, then converts. The result can be shorter than the input: a two-byte Cyrillic letter
// becomes one unit and a four-byte emoji becomes two.
std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), len);
    return out;
}

// Call it right after the failing call, as other system calls may overwrite the code. Error 5
// becomes 0x80070005; a code of 0 is reported as E_FAIL so that a failure never reads as success.
Error last_error() {
    DWORD e = GetLastError();
    return Error(hresult_text(e ? HRESULT_FROM_WIN32(e) : E_FAIL));
}

// A COM interface pointer released at scope end.
template <class T>
struct Com {
    // Filled through out(), which does not release an earlier pointer, so each object is used for
    // one call only.
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    void** out() { return reinterpret_cast<void**>(&p); }
};

Result<void> check(HRESULT hr) {
    if (SUCCEEDED(hr)) return {};
    return fail(hresult_text(hr));
}

std::filesystem::path temp_dir() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    // The returned length leaves out the terminator. 0 means failure and a length over MAX_PATH
    // does not fit, so both fall back to a fixed folder and callers get a path in any case.
    if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buf, n));
}

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::optional<std::filesystem::path> dir;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) dir = std::filesystem::path(path);
    // The buffer has to be freed whether the call succeeded or not; freeing null does nothing.
    CoTaskMemFree(path);
    return dir;
}

Result<std::filesystem::path> executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fail(last_error());
        // A path that does not fit is cut and the returned length equals the buffer size, so only
        // a smaller n proves the path whole. Otherwise the buffer doubles: 260, 520, 1040 and so
        // on.
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

// PKEY_AppUserModel_ID, spelled out so no GUID library is needed.
const PROPERTYKEY kAppUserModelIdKey = {{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}},
                                        5};

// Writes under HKEY_CURRENT_USER, so no administrator rights are needed. Running it again sets the
// same value in the same key.
Result<void> register_display_name() {
    HKEY key = nullptr;
    const std::wstring path = std::wstring(L"Software\\Classes\\AppUserModelId\\") + kAppUserModelId;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                 nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return fail(hresult_text(HRESULT_FROM_WIN32(rc)));
    static const wchar_t name[] = L"Kivo";
    // The size is in bytes and includes the terminator, as REG_SZ expects: 5 wide characters, 10
    // bytes.
    rc = RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return fail(hresult_text(HRESULT_FROM_WIN32(rc)));
    return {};
}

// Everything is set on the link before it is saved, so a failure never leaves a half-made one.
Result<void> save_shortcut(const std::filesystem::path& exe, const std::filesystem::path& lnk) {
    // The result is not checked because a thread that already has COM in another mode gets an
    // error here, yet can still create the link.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Com<IShellLinkW> link;
    if (auto r = check(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.out()));
        !r)
        return r;
    if (auto r = check(link->SetPath(exe.c_str())); !r) return r;
    if (exe.has_parent_path())
        if (auto r = check(link->SetWorkingDirectory(exe.parent_path().c_str())); !r) return r;
    if (auto r = check(link->SetDescription(wide("Kivo — Matrix-клиент").c_str())); !r) return r;
    Com<IPropertyStore> store;
    if (FAILED(link->QueryInterface(IID_IPropertyStore, store.out())) || !store.p) return fail(hresult_text(E_POINTER));
    PROPVARIANT value;
    PropVariantInit(&value);
    // The variant owns the allocated string, and PropVariantClear below frees it on success and
    // failure alike. The id must be the one the process sets for itself, since Windows uses it to
    // tie toasts to this shortcut.
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(kAppUserModelId);
    HRESULT hr = value.bstrVal ? store->SetValue(kAppUserModelIdKey, value) : E_OUTOFMEMORY;
    // Commit only puts the property into the link object in memory; nothing reaches the disk until
    // Save.
    if (SUCCEEDED(hr)) hr = store->Commit();
    PropVariantClear(&value);
    if (auto r = check(hr); !r) return r;
    Com<IPersistFile> file;
    if (auto r = check(link->QueryInterface(IID_IPersistFile, file.out())); !r) return r;
    // Save replaces an existing link, so a later run from another folder updates the stored
    // program path.
    return check(file->Save(lnk.c_str(), TRUE));
}

}  // namespace

// The system allocates the message buffer, which LocalFree returns after the text is copied. A
// code the system has no message for gives the bare number, such as "0x80070005".
std::string hresult_text(HRESULT hr) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string message = buf ? narrow(buf, static_cast<int>(n)) : std::string();
    // System messages end with a line break, which would otherwise come between the text and the
    // code in brackets.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    if (buf) LocalFree(buf);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return message.empty() ? std::string(code) : message + " (" + code + ")";
}

// Copies the disc into a bitmap, lets GDI draw the label over it, repairs the alpha and makes an
// icon of the result. The bitmap, mask and device context are deleted here; the icon alone goes to
// the caller.
Result<HICON> draw_badge_icon(std::string_view label) {
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return fail(last_error());
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = kBadgeSize;
    bi.bmiHeader.biHeight = -kBadgeSize;  // rows top-down
    bi.bmiHeader.biPlanes = 1;
    // With 32 bits a pixel the rows have no padding, so the pixel array is copied in one piece.
    // Its layout must match: 32 x 32 x 4 = 4096 bytes.
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dib || !bits) {
        // The error is read before DeleteDC, which could overwrite it.
        Error e = last_error();
        DeleteDC(dc);
        return fail(std::move(e));
    }
    BadgePixels pixels = badge_disc();
    std::memcpy(bits, pixels.data(), pixels.size());

    HGDIOBJ old_bitmap = SelectObject(dc, dib);
    // A negative height asks for the height of the characters themselves, without the font's
    // internal leading. 700 is bold.
    HFONT font = CreateFontW(-badge_font_height(label), 0, 0, 0, 700, FALSE, FALSE, FALSE, 0, 0, 0, CLEARTYPE_QUALITY,
                             0, L"Segoe UI");
    HGDIOBJ old_font = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    const std::wstring text = wide(label);
    RECT rect{0, 0, kBadgeSize, kBadgeSize};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    // The old objects go back first: a font or bitmap still selected into a device context must
    // not be deleted or reused elsewhere.
    SelectObject(dc, old_font);
    SelectObject(dc, old_bitmap);
    DeleteObject(font);
    // GDI may queue its drawing. Without the flush the copy below could read the pixels before the
    // text is in them.
    GdiFlush();

    // GDI text leaves alpha 0 behind; the disc under it must stay opaque.
    std::memcpy(pixels.data(), bits, pixels.size());
    seal_badge_alpha(pixels);
    std::memcpy(bits, pixels.data(), pixels.size());

    HBITMAP mask = CreateBitmap(kBadgeSize, kBadgeSize, 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, dib};
    HICON icon = mask ? CreateIconIndirect(&info) : nullptr;
    // The error is taken before the clean-up calls can change it. CreateIconIndirect copies both
    // bitmaps, so deleting them does not harm the icon.
    Error e = icon ? Error() : last_error();
    if (mask) DeleteObject(mask);
    DeleteObject(dib);
    DeleteDC(dc);
    if (!icon) return fail(std::move(e));
    return icon;
}

namespace {
// One per thread, because a COM pointer made in a single-threaded apartment belongs to that
// thread.
thread_local ITaskbarList3* t_taskbar_list = nullptr;  // kept for the thread's life once made
// Empty until a first update succeeds, so even a first count of 0 is sent to the taskbar.
thread_local std::optional<std::uint32_t> t_last_badge_count;
}  // namespace

Result<void> set_overlay_icon(std::uint32_t count, HWND window) {
    if (!t_taskbar_list) {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        ITaskbarList3* list = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                      reinterpret_cast<void**>(&list));
        // The taskbar object must be initialised before other calls. It is stored only once that
        // has worked, so after a failure the next call starts again from the beginning.
        if (SUCCEEDED(hr)) hr = list->HrInit();
        if (FAILED(hr)) {
            if (list) list->Release();
            return fail(hresult_text(hr));
        }
        t_taskbar_list = list;
    }
    if (count == 0) return check(t_taskbar_list->SetOverlayIcon(window, nullptr, nullptr));
    auto icon = draw_badge_icon(badge_label(count));
    if (!icon) return fail(icon.error());
    const std::wstring tooltip = wide(badge_tooltip(count));
    HRESULT hr = t_taskbar_list->SetOverlayIcon(window, *icon, tooltip.c_str());
    // The taskbar keeps its own copy, so the icon is destroyed whether the call worked or not, and
    // only then is the result checked.
    DestroyIcon(*icon);
    return check(hr);
}

// A null window returns without recording the count, so the same count is applied once there is a
// window.
void set_taskbar_badge(HWND window, std::uint32_t count) {
    if (t_last_badge_count == count) return;
    if (!window) return;
    if (auto r = set_overlay_icon(count, window); !r) {
        logger()->debug("значок на панели задач не обновился: {}", r.error().display());
        return;
    }
    t_last_badge_count = count;
}

}  // namespace windows

using windows::known_folder;

// Only works out the path; prepare_data_dir is what creates and checks the folder.
std::filesystem::path data_dir() {
    return known_folder(FOLDERID_LocalAppData).value_or(windows::temp_dir()) / std::string(kAppId);
}

// Never empty here, as the temporary folder stands in for an unknown Downloads folder. Whether it
// exists is left for save_dialog_dir to find out.
std::filesystem::path downloads_dir() { return known_folder(FOLDERID_Downloads).value_or(windows::temp_dir()); }

// LocalAppData is the user's own by its access rules; a folder that is a link elsewhere is refused.
Result<void> prepare_data_dir(const std::filesystem::path& dir) {
    const std::string name = windows::utf8(dir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("не удалось создать папку данных " + name + ": " + ec.message());
    // create_directories is content with a link to an existing folder. These attributes describe
    // the link itself, not its target, so the test below can see a junction or symbolic link.
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return fail("папка данных " + name + " недоступна: " + windows::last_error().display());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return fail("папка данных " + name + " является символической ссылкой");
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(name + " не является папкой");
    return {};
}

DataDirLock::DataDirLock(std::intptr_t handle) : handle_(handle) {}

// -1 means that no lock is held. The moved-from object is left with it, so exactly one object
// closes the handle.
DataDirLock::DataDirLock(DataDirLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
    if (this != &other) {
        // A lock already held is given up before the other one is taken over; the self-assignment
        // test keeps an object from closing its own.
        if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

DataDirLock::~DataDirLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Opened without sharing: a second program gets a sharing violation until this handle closes.
Result<DataDirLock> lock_data_dir(const std::filesystem::path& dir) {
    // The open handle is the lock, not the file's existence. A file left behind by an earlier run
    // is simply opened again, and after a crash the system closes the handle, so no stale lock
    // remains.
    const auto file = dir / std::string(kLockFileName);
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION) return fail(already_running_text(dir));
        return fail("не удалось занять папку данных " + windows::utf8(dir) + ": " + windows::last_error().display());
    }
    return DataDirLock(reinterpret_cast<std::intptr_t>(h));
}

std::string_view device_display_name() { return "Kivo для Windows"; }

std::string_view browser_sign_in_unsupported_text() {
    return "Вход через браузер в Windows-версии пока не поддерживается";
}

std::string_view notification_service_text() { return "Через центр уведомлений Windows"; }

std::string_view index_protection_text() {
    return "Сервер не может искать в зашифрованных чатах, поэтому поиск работает на устройстве. Текст сообщений "
           "зашифрован ключом, который Windows защищает для вашей учётной записи, а слова в индексе заменены "
           "криптографическими хэшами. Индекс не покидает этот компьютер и удаляется при выходе из аккаунта.";
}

// Encrypts or decrypts with the Windows key of the current user, so data protected under one
// account does not open under another. The UI flag makes the call fail where it would otherwise
// show a prompt.
Result<std::vector<std::uint8_t>> dpapi_transform(std::span<const std::uint8_t> data, bool protect) {
    // The blob's length field has 32 bits; a larger size would be cut silently by the cast below.
    if (data.size() > MAXDWORD) return fail("the data is too large to protect");
    DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
    DATA_BLOB out{};
    BOOL ok = protect ? CryptProtectData(&in, L"Kivo", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                      : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok) return fail(windows::last_error());
    std::vector<std::uint8_t> result(out.pbData, out.pbData + out.cbData);
    if (out.pbData) {
        // When unprotecting, this buffer holds the plain data, so it is wiped before being freed.
        // The result has already been copied out of it.
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
    }
    return result;
}

// Belongs at start-up before the first window, because Windows groups windows by the id the
// process has then. The steps do not depend on each other: a failed display name is logged and the
// shortcut is still written.
void register_app_identity() {
    auto log = windows::logger();
    SetCurrentProcessExplicitAppUserModelID(windows::kAppUserModelId);
    if (auto r = windows::register_display_name(); !r)
        log->warn("AppUserModelId не зарегистрирован: {}", r.error().display());

    auto exe = windows::executable_path();
    if (!exe) {
        log->warn("ярлык в меню «Пуск» не создан: {}", exe.error().display());
        return;
    }
    auto roaming = known_folder(FOLDERID_RoamingAppData);
    if (!roaming) return;
    // The user's own Start menu, not the shared one, so writing there needs no administrator
    // rights.
    const auto lnk = *roaming / L"Microsoft\\Windows\\Start Menu\\Programs" / L"Kivo.lnk";
    if (auto r = windows::save_shortcut(*exe, lnk); !r) {
        log->warn("ярлык в меню «Пуск» не создан: {}", r.error().display());
        return;
    }
    log->info("ярлык в меню «Пуск» для уведомлений path={}", windows::utf8(lnk));
}

// ---- private temporary files: under the user's own temp folder (in LocalAppData)

std::filesystem::path private_temp_dir(std::string_view kind) {
    return windows::temp_dir() / std::string(kAppId) / std::string(kind);
}

// The parent gets its own check: if it were a link, the inner folder would look ordinary and still
// lie somewhere else. Preparing only the inner one would create both but examine just the last.
Result<void> prepare_private_dir(const std::filesystem::path& dir) {
    if (auto parent = prepare_data_dir(dir.parent_path()); !parent) return parent;
    return prepare_data_dir(dir);
}

// Creating the file is itself the test for a free name, so two callers cannot get the same one.
// For stem "photo" and extension "jpg" the names run "photo.jpg", "photo (2).jpg", up to "photo
// (1000).jpg". The caller owns the open descriptor it gets back.
Result<PrivateFile> create_private_file(const std::filesystem::path& dir, std::string_view stem,
                                        std::string_view extension) {
    constexpr int kMaxNameTries = 1000;
    const std::string ext = extension.empty() ? std::string() : "." + std::string(extension);
    for (int n = 1; n <= kMaxNameTries; ++n) {
        std::string name(stem);
        if (n > 1) name += " (" + std::to_string(n) + ")";
        const auto path = dir / windows::wide(name + ext);
        // CREATE_NEW fails on any existing name, a link included.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD err = GetLastError();
            // Only a taken name is worth another try. Other errors, such as a missing folder,
            // would come back for each of the 1000 names.
            if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
            return fail("не удалось создать " + windows::utf8(path) + ": " + windows::last_error().display());
        }
        // On success the descriptor takes over the handle, and closing it closes both; CloseHandle
        // is therefore right only on the failure path. Binary mode keeps line feeds from being
        // written as CR LF.
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            CloseHandle(h);
            return fail("не удалось создать " + windows::utf8(path));
        }
        return PrivateFile{path, fd};
    }
    return fail("в папке " + windows::utf8(dir) + " нет свободного имени для " + std::string(stem));
}

// Removes files and links directly in the folder and leaves subfolders alone. A file that cannot
// be deleted is passed over, because increment sets ec anew before the loop tests it. If the
// folder cannot be opened, the loop does not run.
void clear_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_symlink(ec) || it->is_regular_file(ec)) std::filesystem::remove(it->path(), ec);
}

}  // namespace kivo::platform

#endif  // _WIN32
