/*
 * Reads encoded image bytes held in memory, either for their dimensions alone or as a decoded
 * picture shrunk to a side limit. Both paths set up the same Reader, refuse content whose format
 * Qt does not recognise, and return errors as values. Orientation is applied to the pixels by the
 * reader, but image_dimensions() has to apply it to the size by hand.
 */
#include "media/image_decode.h"

#include <algorithm>
#include <cmath>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

namespace kivo::media {
namespace {

// The reader works on a view of the caller's bytes: nothing is copied.
struct Reader {
    // The caller's bytes must stay alive and unchanged for as long as the Reader exists.
    explicit Reader(std::string_view bytes)
        : data(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))), buffer(&data) {
        buffer.open(QIODevice::ReadOnly);
        reader.setDevice(&buffer);
        reader.setDecideFormatFromContent(true);
        reader.setAutoTransform(true);
        // This is a static setting of QImageReader, so it holds for the whole program. An image
        // needing more memory fails to read.
        reader.setAllocationLimit(kDecodeAllocationLimitMiB);
    }
    // The order of these members matters: buffer points to data and reader uses buffer, so each
    // must be built before, and destroyed after, the one that depends on it.
    QByteArray data;
    QBuffer buffer;
    QImageReader reader;
};

Error reader_error(const QImageReader& reader, const char* what) {
    const QString text = reader.errorString();
    return Error(std::string(what) + (text.isEmpty() ? std::string() : ": " + text.toStdString()));
}

// Qt's transformations are bit flags, and the 90-degree bit is also part of the 270-degree and
// mirrored quarter turns, so one test covers them.
bool swaps_sides(QImageIOHandler::Transformations t) { return t & QImageIOHandler::TransformationRotate90; }

}  // namespace

QSize fitted_size(QSize size, std::uint32_t max_side) {
    const auto w = static_cast<double>(std::max(0, size.width()));
    const auto h = static_cast<double>(std::max(0, size.height()));
    if (w <= max_side && h <= max_side) return size;
    // The smaller ratio keeps both sides within the limit: 4000x3000 with a limit of 1000 takes
    // 0.25 and gives 1000x750.
    const double ratio = std::min(max_side / w, max_side / h);
    // Very thin images would round to nothing: 5000x2 with a limit of 100 gives 100 by 0.04, which
    // is raised to 1.
    const auto nw = std::max<long>(1, std::lround(w * ratio));
    const auto nh = std::max<long>(1, std::lround(h * ratio));
    return {static_cast<int>(nw), static_cast<int>(nh)};
}

Result<QSize> image_dimensions(std::string_view bytes) {
    Reader r(bytes);
    if (r.reader.format().isEmpty()) return std::unexpected(Error("unrecognised image format"));
    QSize size = r.reader.size();
    if (!size.isValid() || size.isEmpty()) return std::unexpected(reader_error(r.reader, "image size unknown"));
    // size() describes the stored pixels, so a photo stored as 4000x3000 with a quarter turn is
    // reported as 3000x4000.
    if (swaps_sides(r.reader.transformation())) size.transpose();
    return size;
}

Result<SharedImage> decode_and_fit_image(std::string_view bytes, std::uint32_t max_side) {
    Reader r(bytes);
    if (r.reader.format().isEmpty()) return std::unexpected(Error("unrecognised image format"));
    QImage image;
    // An animated image gives its first frame.
    if (!r.reader.read(&image) || image.isNull())
        return std::unexpected(reader_error(r.reader, "image did not decode"));
    // A limit of 0 is treated as 1, so the target is never empty.
    const QSize target = fitted_size(image.size(), max_side == 0 ? 1 : max_side);
    if (target != image.size()) {
        // The target already has the right proportions; keeping the ratio again could change a
        // rounded side.
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (image.isNull()) return std::unexpected(Error("image did not scale"));
    }
    // ARGB32 keeps each pixel as 0xAARRGGBB in a 32-bit word: blue, green, red, alpha in memory here.
    image = image.convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) return std::unexpected(Error("image did not convert"));
    return std::make_shared<const QImage>(std::move(image));
}

}  // namespace kivo::media
