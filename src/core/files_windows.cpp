// The Windows half of whole-file reads and crash-safe writes: a temporary file beside the target,
// flushed, then moved over it with MoveFileExW (replace, write-through). Folders and files take
// the access rules of the folder they are made in (LocalAppData: the user's own).
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <random>

#include "core/files.h"

namespace kivo {

namespace {

std::atomic<bool> g_fail_before_rename{false};

// Converts in two calls: the first, without a buffer, returns the length in bytes, the second
// fills the string. Lengths are passed explicitly, so no terminating NUL is counted. The API
// rejects a length of zero, hence the early return.
std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), len, nullptr, nullptr);
    return out;
}

// Goes through UTF-16 because path.string() would use the narrow code page, which cannot hold
// every file name.
std::string path_text(const std::filesystem::path& p) { return utf8(p.native()); }

// The system allocates the buffer, so it must be released with LocalFree. System messages usually
// end in a line break, which is trimmed to let the text sit inside a longer error. A code without
// a message leaves buf null and gives "error " plus the number.
std::string win_text(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = buf ? utf8(std::wstring(buf, n)) : std::string();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

Error os_error(std::string_view what, const std::filesystem::path& path, DWORD code) {
    return Error(std::string(what) + " " + path_text(path) + ": " + win_text(code));
}

// Makes the missing parents first, by recursion: for a\b\c it reaches the empty path or an
// existing folder, then creates each level on the way back.
Result<void> make_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return fail(path_text(dir) + " is not a folder");
    }
    if (auto parent = dir.parent_path(); parent != dir) {
        if (auto r = make_dirs(parent); !r) return r;
    }
    // A folder made by someone else since the attribute check counts as success.
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(os_error("cannot create folder", dir, GetLastError()));
    return {};
}

// The size given to swprintf counts wide characters, not bytes: 16 hex digits and the terminator.
std::wstring temp_name(const std::filesystem::path& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    wchar_t suffix[17];
    std::swprintf(suffix, 17, L"%016llx", static_cast<unsigned long long>(rng()));
    return L"." + target.filename().native() + L".tmp-" + suffix;
}

}  // namespace

namespace detail {
void set_fail_before_rename(bool on) { g_fail_before_rename = on; }
}  // namespace detail

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, bool /*private_file*/) {
    const auto dir = path.parent_path();
    if (auto r = make_dirs(dir); !r) return r;
    const auto folder = dir.empty() ? std::filesystem::path(L".") : dir;
    const auto tmp = folder / temp_name(path);
    // CREATE_NEW fails if the name is already taken, and share mode 0 keeps others from opening
    // the file while it is being written.
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(os_error("cannot create", tmp, GetLastError()));
    // The handle is closed before the delete, since a file opened without sharing cannot be
    // deleted while it is open. The error argument is built before either call can change
    // GetLastError.
    auto abandon = [&](Error e) -> Result<void> {
        CloseHandle(h);
        DeleteFileW(tmp.c_str());
        return fail(std::move(e));
    };
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so large content goes in pieces of at most 1 GiB: 2.5
        // GiB becomes 1, 1 and 0.5.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30)), written = 0;
        if (!WriteFile(h, bytes.data(), chunk, &written, nullptr))
            return abandon(os_error("cannot write", tmp, GetLastError()));
        // Advances by what was really written, which may be less than the chunk.
        bytes.remove_prefix(written);
    }
    // The content has to be on disk before the move gives it the target's name.
    if (!FlushFileBuffers(h)) return abandon(os_error("cannot flush", tmp, GetLastError()));
    if (g_fail_before_rename) return abandon(Error("write interrupted before rename"));
    // Must come before the move: our own unshared handle would make it fail with a sharing
    // violation.
    CloseHandle(h);
    if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Saved first, because DeleteFileW may replace the last error.
        DWORD err = GetLastError();
        DeleteFileW(tmp.c_str());
        return fail(os_error("cannot replace", path, err));
    }
    return {};
}

// The descriptor is the C run time's, over a handle that never follows a link (the file itself
// must not be one). LocalAppData's access rules keep it the user's.
Result<int> open_private_file(const std::filesystem::path& path, bool append) {
    // OPEN_ALWAYS creates a missing file and keeps the content of an existing one. The reparse
    // flag opens a link itself instead of its target, so the attribute check below can recognise
    // and refuse it.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(os_error("cannot open", path, GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        DWORD err = GetLastError();
        CloseHandle(h);
        return fail(os_error("cannot open", path, err));
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return fail(path_text(path) + " is not a regular file");
    }
    // On success the descriptor owns the handle, and closing the descriptor closes both; on
    // failure the handle is still ours to close. Binary mode keeps "\n" from being written as
    // "\r\n".
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY | (append ? _O_APPEND : 0));
    if (fd < 0) {
        CloseHandle(h);
        return fail(path_text(path) + ": no descriptor for the file");
    }
    return fd;
}

namespace {
// Marker payload: is_not_found compares types, so rewording the message does not affect it.
struct NotFound {};
}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    // Full sharing lets others write, rename or delete the file while it is being read.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // A missing folder on the way counts as a missing file too.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            return fail(Error::with_payload(path_text(path) + ": file not found", NotFound{}));
        return fail(os_error("cannot open", path, err));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            DWORD err = GetLastError();
            CloseHandle(h);
            return fail(os_error("cannot read", path, err));
        }
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) break;
        out.append(buf, n);
    }
    CloseHandle(h);
    return out;
}

Result<void> create_dirs(const std::filesystem::path& dir, bool /*private_dir*/) { return make_dirs(dir); }

bool is_not_found(const Error& error) { return error.payload<NotFound>() != nullptr; }

}  // namespace kivo
