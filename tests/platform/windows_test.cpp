// The Windows platform layer without Qt, run under Wine by scripts/test-windows.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <propidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "platform/platform.h"
#include "platform/toast_windows_abi.h"
#include "platform/windows_desktop.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace kp = kivo::platform;

namespace {

// Gives an empty path when the lookup fails. The buffer has to be freed whether or not the call
// succeeded; CoTaskMemFree accepts null.
fs::path known(REFKNOWNFOLDERID id) {
    PWSTR p = nullptr;
    fs::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p))) out = p;
    CoTaskMemFree(p);
    return out;
}

// Wine stands in for Windows here; where it is known to differ, a test says so.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The call fills buf while the arguments are evaluated, before the string is built, and returns
// the length without the terminator. Failure returns 0, which makes an empty path.
fs::path exe_path() {
    wchar_t buf[4096];
    return fs::path(std::wstring(buf, GetModuleFileNameW(nullptr, buf, 4096)));
}

TEST(WindowsDataDir, IsUnderLocalAppData) {
    const auto local = known(FOLDERID_LocalAppData);
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(kp::data_dir(), local / "chat.kivo.desktop");
}

TEST(WindowsDataDir, PreparedFolderIsHeldByOneProgramAtATime) {
    TempDir tmp;
    const auto dir = tmp.path() / L"данные Kivo";
    ASSERT_TRUE(kp::prepare_data_dir(dir));
    EXPECT_TRUE(fs::is_directory(dir));
    ASSERT_TRUE(kivo::write_file_atomic(tmp.path() / "file", "x"));
    // A file in the place of the folder is an error, not something to replace.
    EXPECT_FALSE(kp::prepare_data_dir(tmp.path() / "file"));
    {
        // first holds the lock until the end of the block. The second attempt comes from the same
        // process and is refused too, so the lock does not work between processes alone.
        auto first = kp::lock_data_dir(dir);
        ASSERT_TRUE(first) << first.error().display();
        auto second = kp::lock_data_dir(dir);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().display(), kp::already_running_text(dir));
        EXPECT_NE(second.error().display().find("данные Kivo"), std::string::npos);
    }
    EXPECT_TRUE(kp::lock_data_dir(dir));  // free again once the holder is gone
}

TEST(WindowsDataProtection, RoundTripsAndRefusesForeignData) {
    // The length 4 is given because a plain literal would end at its first zero byte; data to
    // protect may hold zero bytes at any place.
    for (std::string plain : {std::string(), std::string("a\0b\0", 4), std::string(R"({"homeserver":"https://x"})")}) {
        const std::vector<std::uint8_t> in(plain.begin(), plain.end());
        if (in.empty() && under_wine()) continue;  // Wine's CryptProtectData refuses empty input; Windows does not
        auto sealed = kp::dpapi_transform(in, true);
        ASSERT_TRUE(sealed) << sealed.error().display();
        EXPECT_NE(*sealed, in);
        auto opened = kp::dpapi_transform(*sealed, false);
        ASSERT_TRUE(opened) << opened.error().display();
        EXPECT_EQ(*opened, in);
    }
    const std::string json = R"({"plain":true})";
    // Unprotecting plain JSON must give an error, so a caller can tell unprotected data from
    // protected data.
    auto bad = kp::dpapi_transform(std::vector<std::uint8_t>(json.begin(), json.end()), false);
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().display().empty());
}

// Owns one COM reference and releases it at the end of the scope. Fill it once and do not copy it:
// out() hands over the raw slot without releasing what it holds, and a copy would release the same
// reference again.
template <class T>
struct Com {
    T* p = nullptr;
    ~Com() {
        if (p) p->Release();
    }
    void** out() { return reinterpret_cast<void**>(&p); }
};

TEST(WindowsIdentity, RegistersTheDisplayNameAndAShortcutCarryingTheId) {
    kp::register_app_identity();

    wchar_t name[64];
    // The size is in bytes, not characters. RegGetValueW ends a REG_SZ with a zero, so name can be
    // read as a string.
    DWORD size = sizeof name;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Classes\\AppUserModelId\\chat.kivo.desktop", L"DisplayName",
                           RRF_RT_REG_SZ, nullptr, name, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name), L"Kivo");

    const auto lnk = known(FOLDERID_RoamingAppData) / L"Microsoft\\Windows\\Start Menu\\Programs\\Kivo.lnk";
    ASSERT_TRUE(fs::exists(lnk)) << lnk.string();
    Com<IShellLinkW> link;
    ASSERT_HRESULT_SUCCEEDED(
        CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.out()));
    Com<IPersistFile> file;
    // The shell link and IPersistFile are two interfaces of one object: loading through file fills
    // what link returns below.
    ASSERT_HRESULT_SUCCEEDED(link.p->QueryInterface(IID_IPersistFile, file.out()));
    ASSERT_HRESULT_SUCCEEDED(file.p->Load(lnk.c_str(), STGM_READ));
    wchar_t target[MAX_PATH] = {};
    ASSERT_HRESULT_SUCCEEDED(link.p->GetPath(target, MAX_PATH, nullptr, 0));
    // equivalent compares the files themselves, so letter case or a short form of the path makes
    // no difference.
    EXPECT_TRUE(fs::equivalent(fs::path(target), exe_path())) << fs::path(target).string();
    wchar_t dir[MAX_PATH] = {};
    ASSERT_HRESULT_SUCCEEDED(link.p->GetWorkingDirectory(dir, MAX_PATH));
    EXPECT_TRUE(fs::equivalent(fs::path(dir), exe_path().parent_path()));
    if (under_wine()) return;  // Wine's shell link stores the property but cannot read it back
    Com<IPropertyStore> store;
    ASSERT_HRESULT_SUCCEEDED(link.p->QueryInterface(IID_IPropertyStore, store.out()));
    const PROPERTYKEY aumid = {{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};
    PROPVARIANT value;
    PropVariantInit(&value);
    ASSERT_HRESULT_SUCCEEDED(store.p->GetValue(aumid, &value));
    // The type has to be checked before the union is read, as bstrVal and pwszVal are valid just
    // for their own type.
    ASSERT_TRUE(value.vt == VT_BSTR || value.vt == VT_LPWSTR) << value.vt;
    EXPECT_EQ(std::wstring(value.vt == VT_BSTR ? value.bstrVal : value.pwszVal), L"chat.kivo.desktop");
    PropVariantClear(&value);
}

// The icon's colour bitmap as 32 x 32 BGRA, rows top-down.
std::vector<std::uint8_t> icon_pixels(HICON icon) {
    ICONINFO info{};
    // GetIconInfo makes new copies of both bitmaps, which have to be deleted here; the icon itself
    // stays with the caller.
    EXPECT_TRUE(GetIconInfo(icon, &info));
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = 32;
    // A negative height asks for rows from the top down, so pixel (x, y) starts at (y * 32 + x) *
    // 4.
    bi.bmiHeader.biHeight = -32;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> px(32 * 32 * 4);
    HDC dc = GetDC(nullptr);
    EXPECT_EQ(GetDIBits(dc, info.hbmColor, 0, 32, px.data(), &bi, DIB_RGB_COLORS), 32);
    ReleaseDC(nullptr, dc);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return px;
}

TEST(WindowsBadge, IconIsAnOpaqueDiscWithClearCorners) {
    for (const char* label : {"5", "42", "99+"}) {
        auto icon = kp::windows::draw_badge_icon(label);
        ASSERT_TRUE(icon) << icon.error().display();
        const auto px = icon_pixels(*icon);
        DestroyIcon(*icon);
        auto alpha = [&](int x, int y) { return px[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
        for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0) << label;
        int whitish = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                // The centre is between pixels at 15.5. Pixel (1, 15) gives 210.5, within 225, and
                // must be opaque even where text was drawn; pixel (0, 15) gives 240.5 and is not
                // checked.
                const double dx = x - 15.5, dy = y - 15.5;
                if (dx * dx + dy * dy <= 15.0 * 15.0) {
                    EXPECT_EQ(alpha(x, y), 255) << label << " at " << x << "," << y;
                }
                if (px[static_cast<std::size_t>((y * 32 + x) * 4 + 1)] > 150) ++whitish;  // green is 43 on the disc
            }
        }
        EXPECT_GT(whitish, 5) << label << ": no text was drawn";
    }
}

TEST(WindowsBadge, OverlayOnAWindow) {
    HWND window = CreateWindowExW(0, L"STATIC", L"Kivo", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                  nullptr);
    ASSERT_NE(window, nullptr);
    for (std::uint32_t count : {0u, 5u, 150u}) {
        auto r = kp::windows::set_overlay_icon(count, window);
        EXPECT_TRUE(r) << count << ": " << r.error().display();
    }
    DestroyWindow(window);
}

TEST(WindowsToast, TheActivationDelegateIsAgileAndAlwaysHandled) {
    std::atomic<int> calls{0};
    auto* handler = kp::windows::new_activated_handler([&] { ++calls; });
    void* out = nullptr;
    // Each QueryInterface that succeeds adds a reference, released at once so that the final
    // Release can reach 0.
    for (const IID& iid : {IID_IUnknown, kp::windows::abi::IID_ActivatedHandler, kp::windows::abi::IID_Agile}) {
        ASSERT_EQ(handler->QueryInterface(iid, &out), S_OK);
        static_cast<IUnknown*>(out)->Release();
    }
    EXPECT_EQ(handler->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
    // out still held the pointer from the loop, so null here shows that a refused QueryInterface
    // clears it.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(handler->Invoke(nullptr, nullptr), S_OK);
    std::thread other([&] { EXPECT_EQ(handler->Invoke(nullptr, nullptr), S_OK); });  // any thread
    other.join();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(handler->Release(), 0u);
}

TEST(WindowsToast, WithoutTheNotificationRuntimeItWarnsAndGoesOn) {
    if (!under_wine()) GTEST_SKIP() << "a real Windows shows the toast";
    TempDir tmp;
    ASSERT_TRUE(kivo::log::init(tmp.path()));
    kp::show_toast({"!a:x", "<b>Ева</b>", "text", std::nullopt, false}, [] {});
    kp::clear_room_notifications("!a:x");
    // Flush before reading, since the log may still hold lines that are not in the file.
    kivo::log::flush();
    const auto log = kivo::read_file(tmp.path() / "kivo.log").value_or("");
    // The text sought stops before the reason, which depends on the system.
    EXPECT_NE(log.find("WARN kivo::platform::windows: уведомление не показалось: "), std::string::npos) << log;
    kivo::log::init(tmp.path() / "gone");  // let go of the file before the folder is removed
}

}  // namespace
