// The folder a save dialog starts in. A dialog told a folder that does not exist lists the
// working folder instead, and the file chosen there may not be writable.
#include <QDir>
#include <QString>

#include <system_error>

#include "platform/platform.h"

namespace kivo::platform {

std::filesystem::path save_dialog_dir() {
    std::error_code ec;
    const auto downloads = downloads_dir();
    if (!downloads.empty()) {
        if (std::filesystem::is_directory(downloads, ec)) return downloads;
        // A fresh account has no Downloads folder yet: made as the file managers make it.
        std::filesystem::create_directories(downloads, ec);
        if (std::filesystem::is_directory(downloads, ec)) return downloads;
    }
    const std::filesystem::path home(QDir::homePath().toStdU16String());
    if (!home.empty() && std::filesystem::is_directory(home, ec)) return home;
    return std::filesystem::temp_directory_path(ec);
}

}  // namespace kivo::platform
