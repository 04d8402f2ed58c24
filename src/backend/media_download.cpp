#include "backend/media_download.h"

#include <filesystem>

#include <QFileInfo>
#include <QString>

#include "core/utf8.h"
#include "matrix/client/encrypted_media.h"
#include "matrix/client/media.h"
#include "matrix/core/error.h"
#include "matrix/core/ids.h"

namespace kivo::backend {

namespace {

// Marks that reorder text: "report\u202Efdp.exe" would show as "reportexe.pdf".
bool is_direction_mark(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

QCoro::Task<Result<QByteArray>> download_media(std::shared_ptr<mx::Client> client, content::MediaSource source) {
    if (source.is_object()) {
        auto plain = co_await mx::download_encrypted_file(*client, std::move(source));
        if (!plain) co_return std::unexpected(plain.error());
        co_return QByteArray(reinterpret_cast<const char*>(plain->data()), static_cast<qsizetype>(plain->size()));
    }
    if (!source.is_string()) co_return fail(kNoMediaSource);
    auto uri = mx::MxcUri::parse(source.get<std::string>());
    if (!uri) co_return std::unexpected(uri.error());
    mx::MediaRequest request;
    request.uri = *uri;
    co_return co_await client->media().get_media_content(std::move(request), true, mx::Media::kMaxDownloadBytes);
}

namespace {

std::string shown(const std::filesystem::path& p) { return QString::fromStdU16String(p.u16string()).toStdString(); }

// The failures of the file itself, told in the user's words: the layers below only have the
// system's own English texts.
Result<void> check_save_target(const std::filesystem::path& target) {
    const auto folder = target.parent_path();
    if (!target.has_filename() || folder.empty()) return fail(kNoSavePath);
    const QFileInfo info(QString::fromStdU16String(folder.u16string()));
    if (!info.exists()) return fail("папка «" + shown(folder) + "» не существует");
    if (!info.isDir()) return fail("«" + shown(folder) + "» — не папка");
    if (!info.isWritable()) return fail("нет права записи в папку «" + shown(folder) + "»");
    return {};
}

// What went wrong with the file here, not with the server or the content: no failure kind of the
// Matrix layer (the file's own errors) or a store failure (a write of a received part).
bool is_file_failure(const Error& e) {
    const auto kind = mx::kind_of(e);
    return !kind || *kind == mx::ErrorKind::Store || *kind == mx::ErrorKind::InvalidState;
}

QCoro::Task<Result<void>> save_to(std::shared_ptr<mx::Client> client, content::MediaSource source,
                                  std::filesystem::path target) {
    if (source.is_object()) co_return co_await mx::download_encrypted_file_to(*client, std::move(source), target);
    if (!source.is_string()) co_return fail(kNoMediaSource);
    auto uri = mx::MxcUri::parse(source.get<std::string>());
    if (!uri) co_return std::unexpected(uri.error());
    mx::MediaRequest request;
    request.uri = *uri;
    co_return co_await client->media().download_to_file(std::move(request), target, mx::Media::kMaxFileBytes);
}

}  // namespace

Error file_write_error(const Error& cause, const std::filesystem::path& target) {
    // A large file fails for space while more than a little is still free: the write says so.
    std::error_code ec;
    const auto space = std::filesystem::space(target.parent_path(), ec);
    if (is_disk_full(cause) || (!ec && space.available < (1u << 20)))
        return Error("на диске нет места для файла «" + shown(target.filename()) + "»");
    return Error("не удалось записать файл «" + shown(target.filename()) + "»");
}

QCoro::Task<Result<void>> save_media_to_file(std::shared_ptr<mx::Client> client, content::MediaSource source,
                                             std::string path) {
    // Named first: a conversion inside a co_await is a temporary that g++ 12 destroys twice.
    std::filesystem::path target(path);
    if (source.is_null()) co_return fail(kNoMediaSource);
    if (auto checked = check_save_target(target); !checked) co_return checked;
    auto saved = co_await save_to(std::move(client), std::move(source), target);
    if (!saved && is_file_failure(saved.error())) co_return std::unexpected(file_write_error(saved.error(), target));
    co_return saved;
}

namespace {

// Invisible characters that can hide a second extension ("photo\u200B.exe").
bool is_zero_width(char32_t c) { return c == 0x200B || c == 0x2060 || c == 0xFEFF; }

// Windows reads these as something else than a name: ":" opens an alternate data stream.
bool is_windows_special(char32_t c) {
    return c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 (with the superscript digits Windows also takes) are devices,
// whatever the extension ("aux.pdf") and however written.
bool is_reserved_device_name(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (stem.ends_with(' ')) stem.remove_suffix(1);
    std::string upper;
    for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    const std::string_view digit = std::string_view(upper).substr(3);
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00B9" || digit == "\u00B2" ||
           digit == "\u00B3";
}

}  // namespace

std::string suggested_file_name(std::string_view name) {
    if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string out;
    bool leading = true;
    for (std::size_t pos = 0; pos < name.size();) {
        char32_t c = utf8::next(name, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_direction_mark(c) || is_zero_width(c)) continue;
        // A leading dot hides the file or makes it a configuration file of some program.
        if (leading && (c == '.' || c == ' ')) continue;
        leading = false;
        utf8::append(out, is_windows_special(c) ? U'_' : c);
    }
    // Windows drops trailing dots and spaces, so "evil.exe." would be saved as "evil.exe".
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (is_reserved_device_name(out)) out.insert(out.begin(), '_');
    return out;
}

}  // namespace kivo::backend
