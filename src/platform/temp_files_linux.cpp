// The private folders for temporary files: under the runtime folder, which only this user can enter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace kivo::platform {

namespace {
std::string errno_text(int err) { return std::generic_category().message(err); }

// Names up to this many are tried before the folder counts as full.
constexpr int kMaxNameTries = 1000;
}  // namespace

std::filesystem::path private_temp_dir(std::string_view kind) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path base;
    if (runtime && *runtime == '/') base = std::filesystem::path(runtime) / std::string(kAppId);
    else base = std::filesystem::temp_directory_path() / (std::string(kAppId) + "-" + std::to_string(::geteuid()));
    return base / std::string(kind);
}

Result<void> prepare_private_dir(const std::filesystem::path& dir) {
    // The parent too: a planted or open parent would let someone else swap the folder under us.
    if (auto parent = prepare_data_dir(dir.parent_path()); !parent) return parent;
    return prepare_data_dir(dir);
}

Result<PrivateFile> create_private_file(const std::filesystem::path& dir, std::string_view stem,
                                        std::string_view extension) {
    const std::string ext = extension.empty() ? std::string() : "." + std::string(extension);
    for (int n = 1; n <= kMaxNameTries; ++n) {
        std::string name(stem);
        if (n > 1) name += " (" + std::to_string(n) + ")";
        const auto path = dir / (name + ext);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The umask may have narrowed the mode; never widened, but made exact.
            ::fchmod(fd, 0600);
            return PrivateFile{path, fd};
        }
        if (errno != EEXIST) return fail("не удалось создать " + path.string() + ": " + errno_text(errno));
    }
    return fail("в папке " + dir.string() + " нет свободного имени для " + std::string(stem));
}

void clear_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A symlink is removed itself, never followed.
        if (it->is_symlink(ec) || it->is_regular_file(ec)) std::filesystem::remove(it->path(), ec);
    }
}

}  // namespace kivo::platform
