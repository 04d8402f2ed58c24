#include "backend/image_prep.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include "backend/attachments.h"
#include "core/files.h"
#include "core/utf8.h"

namespace kivo::backend {
namespace {

// A pipe or a device (/dev/zero) picked as a picture would block the pool or fill the memory.
Result<std::string> read_regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec))
        return std::unexpected(Error(path.string() + ": not a regular file"));
    return read_file(path);
}

}  // namespace

namespace {

std::uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

std::optional<QByteArray> strip_png(const QByteArray& data) {
    static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
    static constexpr std::string_view kDropped[] = {"tEXt", "zTXt", "iTXt", "eXIf", "tIME"};
    if (data.size() < 8 || std::string_view(data.constData(), 8) != kSignature) return std::nullopt;
    QByteArray out = data.left(8);
    qsizetype at = 8;
    while (at < data.size()) {
        if (data.size() - at < 12) return std::nullopt;
        const std::uint64_t length = be32(data.constData() + at);
        if (length > static_cast<std::uint64_t>(data.size() - at - 12)) return std::nullopt;
        const std::string_view type(data.constData() + at + 4, 4);
        const auto whole = static_cast<qsizetype>(length) + 12;
        if (std::find(std::begin(kDropped), std::end(kDropped), type) == std::end(kDropped)) {
            out.append(data.constData() + at, whole);
        }
        at += whole;
        if (type == "IEND") return out;
    }
    return std::nullopt;
}

std::optional<QByteArray> strip_jpeg(const QByteArray& data) {
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(data[i]); };
    if (data.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
    QByteArray out = data.left(2);
    qsizetype at = 2;
    while (at < data.size()) {
        if (byte(at) != 0xFF) return std::nullopt;
        qsizetype marker_at = at;
        while (marker_at < data.size() && byte(marker_at) == 0xFF) ++marker_at;  // fill bytes
        if (marker_at >= data.size()) return std::nullopt;
        const unsigned char marker = byte(marker_at);
        const qsizetype body = marker_at + 1;
        if (marker == 0xD9) return out.append("\xFF\xD9", 2);  // end of image without a scan
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            out.append(static_cast<char>(0xFF)).append(static_cast<char>(marker));
            at = body;
            continue;
        }
        if (data.size() - body < 2) return std::nullopt;
        const qsizetype length = (qsizetype{byte(body)} << 8) | byte(body + 1);
        if (length < 2 || length > data.size() - body) return std::nullopt;
        // APP0 (JFIF), APP2 (colour profile) and APP14 (Adobe colour transform) change how it looks;
        // the other application segments and comments are metadata (EXIF, XMP, IPTC, maker notes).
        const bool app = marker >= 0xE0 && marker <= 0xEF;
        const bool kept = !app || marker == 0xE0 || marker == 0xE2 || marker == 0xEE;
        if (kept && marker != 0xFE) {
            out.append(static_cast<char>(0xFF)).append(static_cast<char>(marker));
            out.append(data.constData() + body, length);
        }
        at = body + length;
        if (marker == 0xDA) return out.append(data.constData() + at, data.size() - at);  // the scan data
    }
    return std::nullopt;
}

}  // namespace

std::optional<QByteArray> strip_image_metadata(const QByteArray& data, std::string_view format) {
    if (format == "png") return strip_png(data);
    if (format == "jpeg") return strip_jpeg(data);
    return data;
}

Result<PreparedImage> prepare_pack_image(const std::filesystem::path& path) {
    PreparedImage out;
    out.name = utf8::to_valid(path.filename().string());
    // The cause stays out of the text: the pack editor shows the file, not the decoder's words.
    auto failed = [&out] { return std::unexpected(Error("Не удалось прочитать «" + out.name + "»")); };

    auto bytes = read_regular_file(path);
    if (!bytes) return failed();
    QByteArray data = QByteArray::fromStdString(*bytes);
    bytes->clear();
    bytes->shrink_to_fit();

    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly)) return failed();
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAllocationLimit(static_cast<int>(kImageAllocationLimit >> 20));
    reader.setAutoTransform(true);
    const QByteArray format = reader.format().toLower();
    if (format.isEmpty()) return failed();
    const QSize stored = reader.size();
    if (!stored.isValid() || stored.isEmpty()) return failed();
    // The orientation comes first: the size limit and the result are about the upright picture.
    const auto transformation = reader.transformation();
    const bool turned = transformation & QImageIOHandler::TransformationRotate90;
    const QSize upright = turned ? stored.transposed() : stored;

    const auto longest = static_cast<std::uint32_t>(std::max(upright.width(), upright.height()));
    // A small JPEG or PNG goes as it is but without what it says about where, when and with what
    // it was made; one turned by its EXIF is drawn upright instead, since the EXIF goes.
    const bool strippable = format == "jpeg" || format == "png";
    const bool transformed = transformation != QImageIOHandler::TransformationNone;
    if (format == "gif" || format == "webp" || (longest <= kPackImageSide && !(strippable && transformed))) {
        if (strippable) {
            auto stripped = strip_image_metadata(data, format.toStdString());
            if (!stripped) return failed();
            data = std::move(*stripped);
        }
        out.mimetype = mime_type_of_image_format(format.toStdString());
        out.width = static_cast<std::uint32_t>(upright.width());
        out.height = static_cast<std::uint32_t>(upright.height());
        out.data = std::move(data);
        return out;
    }

    // Refused from the header alone, whatever the decoder would allow itself.
    const auto pixels = static_cast<std::uint64_t>(stored.width()) * static_cast<std::uint64_t>(stored.height());
    if (pixels > kImageAllocationLimit / 4) return failed();
    // Fitting a square is the same either way round; the size is given as stored, before the turn.
    // Decoders that can (JPEG) decode straight at a reduced scale; the rest is area-averaged.
    const QSize target_stored = media::fitted_size(stored, kPackImageSide);
    reader.setScaledSize(target_stored);
    QImage image;
    if (!reader.read(&image) || image.isNull()) return failed();
    const QSize target = turned ? target_stored.transposed() : target_stored;
    if (image.size() != target) {
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (image.isNull()) return failed();
    }

    QByteArray png;
    QBuffer sink(&png);
    if (!sink.open(QIODevice::WriteOnly)) return failed();
    QImageWriter writer(&sink, "png");
    if (!writer.write(image)) return failed();
    sink.close();
    out.data = std::move(png);
    out.mimetype = "image/png";
    out.width = static_cast<std::uint32_t>(image.width());
    out.height = static_cast<std::uint32_t>(image.height());
    return out;
}

nlohmann::ordered_json image_info_json(const PreparedImage& prepared) {
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["w"] = prepared.width;
    info["h"] = prepared.height;
    info["mimetype"] = prepared.mimetype;
    info["size"] = static_cast<std::uint64_t>(prepared.data.size());
    return info;
}

QCoro::Task<Result<media::SharedImage>> load_image_file(Runtime runtime, std::filesystem::path path,
                                                        std::uint32_t max_side) {
    // Decoded on the pool as well: a large photo would hold up the client thread.
    auto job = [path = std::move(path), max_side]() -> Result<media::SharedImage> {
        auto bytes = read_regular_file(path);
        if (!bytes) return std::unexpected(bytes.error());
        return media::decode_and_fit_image(*bytes, max_side);
    };
    auto loading = runtime.spawn_blocking(std::move(job));
    co_return co_await std::move(loading);
}

}  // namespace kivo::backend
