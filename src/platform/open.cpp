// Opening links and files with the system: the same on every desktop through Qt.
#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include "platform/platform.h"

namespace kivo::platform {

Result<void> open_url(std::string_view url) {
    QUrl u(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    // Only web and mail links: a link from a message must not start a local program.
    const auto scheme = u.scheme().toLower();
    if (!u.isValid() || (scheme != "https" && scheme != "http" && scheme != "mailto"))
        return fail("not a web link: " + std::string(url));
    if (!QDesktopServices::openUrl(u)) return fail("the system could not open the link");
    return {};
}

Result<void> open_path(const std::filesystem::path& path) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdWString(path.wstring()))))
        return fail("the system could not open " + path.string());
    return {};
}

}  // namespace kivo::platform
