#include "backend/image_prep.h"

#include <algorithm>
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
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    const QSize upright = turned ? stored.transposed() : stored;

    const auto longest = static_cast<std::uint32_t>(std::max(upright.width(), upright.height()));
    if (format == "gif" || format == "webp" || longest <= kPackImageSide) {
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
