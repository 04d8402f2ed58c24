#pragma once
// Image bytes to the drawable image every view shows: format from the content, memory bounded,
// upright, shrunk to a side limit, pixels in blue-green-red-alpha byte order (QImage::Format_ARGB32
// on a little-endian machine).
#include <cstdint>
#include <memory>
#include <string_view>

#include <QImage>

#include "core/error.h"

namespace kivo::media {

using SharedImage = std::shared_ptr<const QImage>;

inline constexpr int kDecodeAllocationLimitMiB = 512;

Result<SharedImage> decode_and_fit_image(std::string_view bytes, std::uint32_t max_side);

// Width and height of the image in the bytes (after its orientation), without decoding the pixels.
Result<QSize> image_dimensions(std::string_view bytes);

// The size an image of `size` gets when neither side may exceed `max_side`; never enlarged, never 0.
QSize fitted_size(QSize size, std::uint32_t max_side);

}  // namespace kivo::media
