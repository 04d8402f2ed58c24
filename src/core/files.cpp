/*
 * Reads whole files and replaces them through a temporary sibling. A write runs in a fixed order:
 * parents made, temporary file created, bytes written, fsync, close, rename, then an fsync of the
 * folder. A failure comes back as an Error with a text naming the path; a missing file also
 * carries a marker payload, which is_not_found looks for. Only open_private_file hands a
 * descriptor to its caller; the other functions close what they open.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

namespace kivo {

namespace {

std::atomic<bool> g_fail_before_rename{false};

// Not strerror: its buffer is shared between threads.
std::string errno_text(int err) { return std::generic_category().message(err); }

// Takes the error number as an argument, so callers can save errno before clean-up calls overwrite
// it.
Error os_error(std::string_view what, const std::filesystem::path& path, int err) {
    return Error(std::string(what) + " " + path.string() + ": " + errno_text(err));
}

// Creates missing parents, each with the given mode.
Result<void> make_dirs(const std::filesystem::path& dir, mode_t mode) {
    // A bare file name has an empty parent path, meaning the current folder: nothing to create.
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(dir.string() + " is not a folder");
    }
    // With only /a present, /a/b/c recurses up to /a, then makes /a/b and /a/b/c on the way back.
    // A root is its own parent, which ends the recursion.
    if (auto parent = dir.parent_path(); parent != dir) {
        if (auto r = make_dirs(parent, mode); !r) return r;
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
        // Another thread or process may have made it since the stat.
        if (errno == EEXIST) return {};
        return fail(os_error("cannot create folder", dir, errno));
    }
    // The umask may have narrowed the mode (0277 would leave a folder we cannot write into).
    ::chmod(dir.c_str(), mode);
    return {};
}

std::string temp_name(const std::filesystem::path& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    return "." + target.filename().string() + ".tmp-" + suffix;
}

// A write may take only part: of 10 bytes, 4 may go first and the other 6 in the next round. On
// false, errno still holds the reason.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

namespace detail {
void set_fail_before_rename(bool on) { g_fail_before_rename = on; }
}  // namespace detail

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, bool private_file) {
    const mode_t file_mode = private_file ? 0600 : 0644;
    const mode_t dir_mode = private_file ? 0700 : 0755;
    const auto dir = path.parent_path();
    if (auto r = make_dirs(dir, dir_mode); !r) return r;
    const auto folder = dir.empty() ? std::filesystem::path(".") : dir;

    // Same folder as the target, because rename cannot cross file systems.
    auto tmp = folder / temp_name(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
    if (fd < 0) return fail(os_error("cannot create", tmp, errno));
    // The umask may have narrowed the mode; a private file must be exactly 0600 either way.
    ::fchmod(fd, file_mode);

    auto abandon = [&](Error e) -> Result<void> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    if (!write_all(fd, bytes)) return abandon(os_error("cannot write", tmp, errno));
    // The data must reach the disk before the rename, or a crash could leave the new name over
    // missing content.
    if (::fsync(fd) != 0) return abandon(os_error("cannot flush", tmp, errno));
    if (g_fail_before_rename) return abandon(Error("write interrupted before rename"));
    // A failed close does not go through abandon: a second close could hit a descriptor another
    // thread has just been given.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error("cannot close", tmp, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error("cannot replace", path, err));
    }
    // Make the rename itself durable.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new file is already in place, so a failure here is not reported.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

namespace {
// Payloads are matched by type, and no other source file can name this one.
struct NotFound {};
}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return fail(Error::with_payload(path.string() + ": file not found", NotFound{}));
        return fail(os_error("cannot open", path, err));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(os_error("cannot read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<int> open_private_file(const std::filesystem::path& path, bool append) {
    // No O_TRUNC: without append, writing starts at offset 0 and old bytes past the new ones stay.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : 0);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return fail(os_error("cannot open", path, errno));
    struct stat st {};
    // Checks the open descriptor, not the path, so the file examined is the one handed out.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail(path.string() + " is not a file of ours");
    }
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return fail(os_error("cannot restrict", path, err));
    }
    return fd;
}

Result<void> create_dirs(const std::filesystem::path& dir, bool private_dir) {
    return make_dirs(dir, private_dir ? 0700 : 0755);
}

bool is_not_found(const Error& error) { return error.payload<NotFound>() != nullptr; }

}  // namespace kivo
