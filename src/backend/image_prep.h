#pragma once
// Images for emoji and sticker packs, made ready for the media repository, and local image files
// decoded for a preview. Preparation is blocking work for the run time's pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/result_task.h"
#include "core/runtime.h"
#include "media/image_decode.h"

namespace kivo::backend {

// Longest side of a pack image; larger ones are shrunk.
inline constexpr std::uint32_t kPackImageSide = 512;
// No image is decoded whose pixels would take more than this.
inline constexpr std::uint64_t kImageAllocationLimit = std::uint64_t{512} << 20;

struct PreparedImage {
    QByteArray data;       // the file's own bytes, or the shrunk image as PNG
    std::string mimetype;  // of `data`
    std::string name;      // the file name, bad bytes replaced
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A JPEG or PNG without its metadata (EXIF, XMP, IPTC, comments and text chunks, times); the
// pixels and what decides how they look stay byte for byte. Nothing when the file's structure is
// broken; other formats come back as they are.
std::optional<QByteArray> strip_image_metadata(const QByteArray& data, std::string_view format);

// GIF, WebP and images no larger than 512 x 512 go unchanged, JPEG and PNG without their metadata; others are decoded
// (upright), shrunk by area averaging to fit 512 x 512 and encoded as PNG. Every failure is "Не удалось прочитать
// «<name>»". Blocking.
Result<PreparedImage> prepare_pack_image(const std::filesystem::path& path);

// {"w", "h", "mimetype", "size"}: what the pack stores beside the image's URL; "size" counts `data`.
nlohmann::ordered_json image_info_json(const PreparedImage& prepared);

// The image file decoded and shrunk so neither side exceeds `max_side` (never enlarged), for the
// previews of files about to be sent and of a new room avatar. Read and decoded on the pool.
QCoro::Task<Result<media::SharedImage>> load_image_file(Runtime runtime, std::filesystem::path path,
                                                        std::uint32_t max_side);

}  // namespace kivo::backend
