/*
 * Sends local files and stickers to a room, working out the metadata each message carries. For a
 * file, the type comes from its name, the size from the file system and the picture's width and
 * height from its header, and the timeline then gets all three. A sticker goes out as a raw event,
 * after a download that fills in its details if a dimension is missing. Metadata that can't be
 * read is left out and the send goes on; a malformed reply target or a failed send comes back as
 * an error.
 */
#include "backend/attachments.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImageReader>

#include "core/utf8.h"
#include "matrix/client/client.h"
#include "matrix/client/media.h"
#include "media/image_decode.h"

namespace kivo::backend {
namespace {

using json = nlohmann::ordered_json;

// Lower-case extension -> the first type the common web server lists give it. Kept sorted.
constexpr std::array<std::pair<std::string_view, std::string_view>, 94> kMimeTypes{{
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"apk", "application/vnd.android.package-archive"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cpp", "text/x-c"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"jxl", "image/jxl"},
    {"log", "text/plain"},
    {"m3u", "audio/x-mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "application/javascript"},
    {"mka", "audio/x-matroska"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"srt", "application/x-subrip"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tga", "image/x-tga"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "text/yaml"},
    {"zip", "application/zip"},
}};
// mime_type_for_path finds extensions by binary search, so a row out of place could make some of
// them unfindable; here it breaks the build instead. The order is by bytes, digits before letters:
// "3gp", "7z", "aac".
static_assert(std::ranges::is_sorted(kMimeTypes, {}, &std::pair<std::string_view, std::string_view>::first));

constexpr std::string_view kOctetStream = "application/octet-stream";

// Zero and negative sides count as unknown. The check has to come before the cast, which would
// turn -1 into 4294967295.
std::optional<std::uint32_t> side(int value) {
    if (value <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// A value over the limit is dropped, not clamped, so its field is missing from the event instead
// of holding a wrong number. The limit itself still passes.
std::optional<std::uint64_t> safe(std::optional<std::uint64_t> value) {
    if (value && *value > kMaxProtocolInteger) return std::nullopt;
    return value;
}

}  // namespace

// Judges by the name alone and never opens the file, which need not exist. Only the last extension
// counts: "backup.tar.gz" gives "gz" and so application/gzip.
std::string mime_type_for_path(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // ".profile" and ".." have no extension; "notes." has an empty one.
    if (dot == std::string::npos || dot == 0) return std::string(kOctetStream);
    std::string ext = name.substr(dot + 1);
    if (ext.empty() || utf8::to_valid(ext) != ext) return std::string(kOctetStream);
    // Folds ASCII letters by hand, so "JPG" finds "jpg" whatever the locale, and the bytes of
    // other letters stay as they are.
    std::ranges::transform(ext, ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    auto it = std::ranges::lower_bound(kMimeTypes, std::string_view(ext), {},
                                       &std::pair<std::string_view, std::string_view>::first);
    // The search returns the first row not less than the extension, which may be a different one:
    // "jp" lands on "jpe" and must not become image/jpeg. An extension past the last row lands on
    // the end, which can't be dereferenced, so that is tested first.
    if (it == kMimeTypes.end() || it->first != ext) return std::string(kOctetStream);
    return std::string(it->second);
}

// Matches exact lower-case names, the form read_image_header stores in its format. Besides file
// extensions it knows formats missing from the table above, such as "cur" and "pbm". The scan is
// linear, so the rows may stand in any order.
std::string mime_type_of_image_format(std::string_view format) {
    static constexpr std::pair<std::string_view, std::string_view> kFormats[] = {
        {"png", "image/png"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"bmp", "image/bmp"},
        {"ico", "image/x-icon"},
        {"cur", "image/x-icon"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"svg", "image/svg+xml"},
        {"svgz", "image/svg+xml"},
        {"tga", "image/x-tga"},
        {"avif", "image/avif"},
        {"heic", "image/heic"},
        {"jxl", "image/jxl"},
        {"pbm", "image/x-portable-bitmap"},
        {"pgm", "image/x-portable-graymap"},
        {"ppm", "image/x-portable-pixmap"},
        {"xbm", "image/x-xbitmap"},
        {"xpm", "image/x-xpixmap"},
    };
    for (const auto& [name, mime] : kFormats)
        if (name == format) return std::string(mime);
    return std::string(kOctetStream);
}

// Fills the header in stages without decoding the pixels. Unrecognised content leaves everything
// empty, and a recognised format whose size can't be told leaves only the sides empty, so callers
// must check each field.
ImageHeader read_image_header(QIODevice& device) {
    QImageReader reader(&device);
    // The content decides, so a PNG saved under a .jpg name still reports png.
    reader.setDecideFormatFromContent(true);
    reader.setAllocationLimit(media::kDecodeAllocationLimitMiB);
    ImageHeader header;
    header.format = reader.format().toLower().toStdString();
    if (header.format.empty()) return header;
    // This is the stored size, before any rotation. The 90 degree flag is also set in the 270
    // degree and mirrored quarter turns, so a photo stored as 4000x3000 with any of these becomes
    // 3000x4000; a half turn keeps its sides.
    QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return header;
    // The size people see: a photo taken upright but stored sideways reports its turned size.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
    header.width = side(size.width());
    header.height = side(size.height());
    return header;
}

ImageHeader read_image_header(std::string_view bytes) {
    // Wraps the caller's bytes without copying them. They need to live only until this call
    // returns, since the header keeps no reference to them.
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    return read_image_header(buffer);
}

ImageHeader read_image_header(const std::filesystem::path& path) {
    // A pipe or device would block the client thread on open or read.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return {};
    // Opened by its bytes: a name that is not UTF-8 still opens. Never waits on a pipe swapped in.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    QFile file;
    // Once this succeeds the QFile owns the descriptor and closes it on return; until then it has
    // to be closed by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    return read_image_header(file);
}

// Width and height are written only for image types and ignored for others, even when given. For
// image/png, 2048 bytes, 640 by 480, the result is h 480, w 640, size 2048, in that order, because
// ordered_json keeps insertion order. Unknown values leave no key.
json attachment_info(std::string_view mime, std::optional<std::uint64_t> size, std::optional<std::uint32_t> width,
                     std::optional<std::uint32_t> height) {
    json info = json::object();
    size = safe(size);
    if (mime.substr(0, mime.find('/')) == "image") {
        if (height) info["h"] = *height;
        if (width) info["w"] = *width;
    }
    if (size) info["size"] = *size;
    return info;
}

// The parameters are taken by value because the coroutine still uses them after it has been
// suspended, when the caller's own objects may be gone.
QCoro::Task<Result<void>> send_attachment(Runtime runtime, std::shared_ptr<mx::Timeline> timeline,
                                          std::filesystem::path path, std::optional<std::string> caption,
                                          std::optional<std::string> reply_target) {
    const std::string mime = mime_type_for_path(path);
    std::optional<std::uint64_t> size;
    try {
        // Runs as a blocking job, so it holds its own copy of the path. The error code overload
        // turns a missing or unreadable file into an absent size.
        auto stat = [path]() -> std::optional<std::uint64_t> {
            std::error_code ec;
            const auto length = std::filesystem::file_size(path, ec);
            if (ec) return std::nullopt;
            return static_cast<std::uint64_t>(length);
        };
        auto job = runtime.spawn_blocking(std::move(stat));
        size = co_await std::move(job);
    } catch (const Cancelled&) {
        // Cancellation has to leave the coroutine. Handled like the other exceptions, it would let
        // the send go on without a size.
        throw;
    } catch (const std::exception&) {
        // Only the size is missing then; the library reads the file itself.
    }
    std::optional<std::uint32_t> width, height;
    if (mime.starts_with("image/")) {
        const ImageHeader header = read_image_header(path);
        width = header.width;
        height = header.height;
    }
    mx::AttachmentConfig config;
    config.info = attachment_info(mime, size, width, height);
    // An empty caption is treated as no caption.
    if (caption && !caption->empty()) config.caption = std::move(caption);
    if (reply_target) {
        // A reply target that doesn't parse ends the send before the timeline is given anything,
        // so the file never goes out as an ordinary message instead of a reply.
        auto target = mx::EventId::parse(*reply_target);
        if (!target) co_return std::unexpected(target.error());
        config.reply = std::move(*target);
    }
    auto queued = co_await timeline->send_attachment(path.string(), mime, std::move(config));
    if (!queued) co_return std::unexpected(queued.error());
    co_return Result<void>{};
}

// The type and size already given win over those of the image, but the sides are replaced as a
// pair, and only when both could be read. A sticker with w 512 and no h whose image is 256x256
// ends up 256x256, never a mix of the two. Without an image the info comes back unchanged.
packs::StickerInfo complete_sticker_info(packs::StickerInfo info, const std::optional<std::string>& image) {
    if (!image) return info;
    const ImageHeader header = read_image_header(std::string_view(*image));
    if (!info.mimetype && !header.format.empty()) info.mimetype = mime_type_of_image_format(header.format);
    if (header.width && header.height) {
        info.w = *header.width;
        info.h = *header.height;
    }
    if (!info.size) info.size = image->size();
    return info;
}

// The info object is written even when nothing in it is known. Numbers over the protocol limit are
// left out of it, as for attachments.
json sticker_content(const packs::Sticker& sticker) {
    json info = json::object();
    if (auto w = safe(sticker.info.w)) info["w"] = *w;
    if (auto h = safe(sticker.info.h)) info["h"] = *h;
    if (sticker.info.mimetype) info["mimetype"] = *sticker.info.mimetype;
    if (auto size = safe(sticker.info.size)) info["size"] = *size;
    json content = json::object();
    content["body"] = sticker.body;
    content["url"] = sticker.url;
    content["info"] = std::move(info);
    return content;
}

QCoro::Task<Result<void>> send_sticker(std::shared_ptr<mx::Timeline> timeline, packs::Sticker sticker) {
    auto room = timeline->room();
    // Only a missing side is worth a download; a sticker that has both is sent as it is, even
    // without a type or size.
    if (!sticker.info.w || !sticker.info.h) {
        std::optional<std::string> image;
        auto uri = mx::MxcUri::parse(sticker.url);
        auto client = room->client_handle();
        // A bad address, a client that is gone or a failed download leaves the image empty, and
        // the sticker is then sent with the info it came with.
        if (uri && client) {
            mx::MediaRequest request;
            request.uri = *uri;
            auto bytes = co_await (*client)->media().get_media_content(std::move(request));
            if (bytes) image = bytes->toStdString();
        }
        sticker.info = complete_sticker_info(std::move(sticker.info), image);
    }
    // Stickers are an event type of their own in Matrix, not a kind of room message, hence the raw
    // send through the room.
    std::string type = "m.sticker";
    auto sent = co_await room->send_raw(std::move(type), sticker_content(sticker));
    if (!sent) co_return std::unexpected(sent.error());
    co_return Result<void>{};
}

}  // namespace kivo::backend
