#pragma once
// Sending media into a room: a local file through the room's send queue (echo at once, upload and
// message in the background), and a pack's sticker as a direct "m.sticker" event. Client thread only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/result_task.h"
#include "core/runtime.h"
#include "matrix/client/timeline.h"
#include "packs/packs.h"

class QIODevice;

namespace kivo::backend {

// The largest integer the protocol carries (2^53 - 1); sizes beyond it are left out.
inline constexpr std::uint64_t kMaxProtocolInteger = (std::uint64_t{1} << 53) - 1;

// Looked up by the file name's extension (case-insensitive); "application/octet-stream" when the
// name has none, it is not UTF-8, or the table does not know it.
std::string mime_type_for_path(const std::filesystem::path& path);

// The standard MIME type of an image format as the image reader names it ("png", "jpeg"...);
// "application/octet-stream" for a format without one.
std::string mime_type_of_image_format(std::string_view format);

struct ImageHeader {
    std::string format;  // empty when the content is no image format we know
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
};
// Format and size (after its orientation) from the header alone; the pixels are never decoded.
ImageHeader read_image_header(QIODevice& device);
ImageHeader read_image_header(std::string_view bytes);
ImageHeader read_image_header(const std::filesystem::path& path);

// The "info" object handed to the library: {"h", "w", "size"} for an image (each when known),
// {"size"} for anything else.
nlohmann::ordered_json attachment_info(std::string_view mime, std::optional<std::uint64_t> size,
                                       std::optional<std::uint32_t> width, std::optional<std::uint32_t> height);

// Queues the file with its information, the caption (when not empty) and the reply target.
// Returns once the send queue holds it. Fails only on a malformed reply target or a refusal of
// the library; an unreadable file is the library's to report.
QCoro::Task<Result<void>> send_attachment(Runtime runtime, std::shared_ptr<mx::Timeline> timeline,
                                          std::filesystem::path path, std::optional<std::string> caption,
                                          std::optional<std::string> reply_target);

// The pack's information completed from the downloaded image (none when the download failed):
// "w" and "h" from its header, "mimetype" and "size" only where the pack gives none.
packs::StickerInfo complete_sticker_info(packs::StickerInfo info, const std::optional<std::string>& image);

// {"body", "url", "info": {"w", "h", "mimetype", "size"}}, each info member only when known.
nlohmann::ordered_json sticker_content(const packs::Sticker& sticker);

// Sends the sticker straight to the room (no echo; sync brings it back). Without "w" and "h" in
// the pack the image is downloaded to complete them; a failed download only sends less.
QCoro::Task<Result<void>> send_sticker(std::shared_ptr<mx::Timeline> timeline, packs::Sticker sticker);

}  // namespace kivo::backend
