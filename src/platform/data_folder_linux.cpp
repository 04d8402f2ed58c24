// The data folder as a place only this user writes to, and one running program per folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "core/files.h"
#include "platform/platform.h"

namespace kivo::platform {

namespace {
// strerror may share one buffer between threads; the category's message does not.
std::string errno_text(int err) { return std::generic_category().message(err); }
}  // namespace

Result<void> prepare_data_dir(const std::filesystem::path& dir) {
    const std::string name = dir.string();
    struct stat planted {};
    if (::lstat(dir.c_str(), &planted) == 0) {
        if (S_ISLNK(planted.st_mode)) return fail("папка данных " + name + " является символической ссылкой");
        if (!S_ISDIR(planted.st_mode)) return fail(name + " не является папкой");
    } else if (auto made = create_dirs(dir); !made) {
        return fail("не удалось создать папку данных " + name + ": " + made.error().display());
    }
    // Checked on the opened folder itself, so nothing can be swapped in between the check and the use.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail("папка данных " + name + " является символической ссылкой");
        if (err == ENOTDIR) return fail(name + " не является папкой");
        return fail("папка данных " + name + " недоступна: " + errno_text(err));
    }
    struct stat st {};
    Result<void> result;
    if (::fstat(fd, &st) != 0) result = fail("папка данных " + name + " недоступна: " + errno_text(errno));
    else if (st.st_uid != ::geteuid()) result = fail("папка данных " + name + " принадлежит другому пользователю");
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
        result = fail("папка данных " + name + " открыта другим пользователям: " + errno_text(errno));
    ::close(fd);
    return result;
}

DataDirLock::DataDirLock(std::intptr_t handle) : handle_(handle) {}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

// Closing the file releases the lock (also when the process dies).
DataDirLock::~DataDirLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<DataDirLock> lock_data_dir(const std::filesystem::path& dir) {
    auto fd = open_private_file(dir / std::string(kLockFileName));
    if (!fd) return fail("не удалось занять папку данных " + dir.string() + ": " + fd.error().display());
    if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(*fd);
        if (err == EWOULDBLOCK) return fail(already_running_text(dir));
        return fail("не удалось занять папку данных " + dir.string() + ": " + errno_text(err));
    }
    return DataDirLock(*fd);
}

}  // namespace kivo::platform
