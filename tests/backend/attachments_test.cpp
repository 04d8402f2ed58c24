// Attachment and sticker rules without a server: types from names, info objects, image headers
// of real files, sticker information completed from downloaded bytes.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <fstream>

#include <sys/stat.h>

#include "backend/attachments.h"
#include "support/temp_dir.h"
#include "test_images.h"

using namespace kivo::backend;
using kivo::test::animated_gif;
using kivo::test::encode;
using kivo::test::filled;
using json = nlohmann::ordered_json;

namespace {

// The stream is a temporary, so the file is closed and complete when this returns.
void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(AttachmentRules, MimeTypeComesFromTheExtensionOnly) {
    struct Case {
        std::string name;
        // Only the last extension of the last path component counts: "archive.tar.gz" is gzip, and
        // "dir.png/file" has none. A leading dot starts a hidden name and not an extension, so
        // ".png" is unknown too. Case does not matter, and whatever is unknown becomes
        // application/octet-stream.
        std::string mime;
    } cases[] = {
        {"photo.png", "image/png"},
        {"ФОТО.JPG", "image/jpeg"},
        {"clip.mp4", "video/mp4"},
        {"voice.ogg", "audio/ogg"},
        {"archive.tar.gz", "application/gzip"},
        {"report.pdf", "application/pdf"},
        {"README", "application/octet-stream"},
        {"notes.", "application/octet-stream"},
        {".png", "application/octet-stream"},
        {"..", "application/octet-stream"},
        {"data.unknownkind", "application/octet-stream"},
        {"bad.\xff\xfe", "application/octet-stream"},
        {"dir.png/file", "application/octet-stream"},
    };
    // The test creates none of these files, so the type has to come from the name.
    for (const auto& c : cases) EXPECT_EQ(mime_type_for_path(std::filesystem::path("/tmp") / c.name), c.mime) << c.name;
}

TEST(AttachmentRules, InfoCarriesImageSizesOnlyForImagesAndSafeSizesOnly) {
    // JSON numbers are exact as doubles only up to 2^53 - 1, the largest integer Matrix allows. So
    // 9007199254740991 is kept and the next value is left out.
    constexpr std::uint64_t limit = std::uint64_t{1} << 53;
    // Width and height given for a video are dropped. An oversized length removes only "size": the
    // jpeg row keeps its sides. The type itself is not part of this object.
    struct Case {
        std::string mime;
        std::optional<std::uint64_t> size;
        std::optional<std::uint32_t> w, h;
        json expected;
    } cases[] = {
        {"image/png", 1234, 640, 480, json{{"h", 480}, {"w", 640}, {"size", 1234}}},
        {"image/png", 10, std::nullopt, std::nullopt, json{{"size", 10}}},
        {"video/mp4", 99, 640, 480, json{{"size", 99}}},
        {"application/octet-stream", std::nullopt, std::nullopt, std::nullopt, json::object()},
        {"application/pdf", limit - 1, std::nullopt, std::nullopt, json{{"size", limit - 1}}},
        {"application/pdf", limit, std::nullopt, std::nullopt, json::object()},
        {"image/jpeg", ~std::uint64_t{0}, 1, 2, json{{"h", 2}, {"w", 1}}},
        // "image" must be the whole top-level type.
        {"imagex/png", 5, 1, 2, json{{"size", 5}}},
    };
    // Dumps are compared so that the order h, w, size is checked as well.
    for (const auto& c : cases)
        EXPECT_EQ(attachment_info(c.mime, c.size, c.w, c.h).dump(), c.expected.dump()) << c.mime;
}

TEST(AttachmentRules, ImageHeadersOfFilesAndBytes) {
    TempDir dir;
    const auto png = dir.path() / "a.png";
    write(png, encode(filled(300, 200), "png"));
    const auto fake = dir.path() / "fake.png";
    // Named like an image but holding text: the format must come from the content, so it stays
    // empty.
    write(fake, "just some words, no picture at all");
    // Stored 300 x 200 but marked as turned a quarter: people see it 200 x 300.
    const auto turned = dir.path() / "turned.jpg";
    write(turned, encode(filled(300, 200), "jpeg", QImageIOHandler::TransformationRotate90));
    // A pipe named like an image is not waited on.
    const auto pipe = dir.path() / "pipe.png";
    // Opening a pipe for reading normally blocks until a writer appears, and here none does, so a
    // plain open would hang the test.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const auto webp = dir.path() / "w.webp";
    write(webp, encode(filled(1024, 100), "webp"));

    // A missing file, a directory and a pipe are not errors here: each gives an empty format and
    // no sizes.
    struct Case {
        std::filesystem::path path;
        std::string format;
        std::optional<std::uint32_t> w, h;
    } cases[] = {
        {png, "png", 300, 200},
        {fake, "", std::nullopt, std::nullopt},
        {turned, "jpeg", 200, 300},
        {webp, "webp", 1024, 100},
        {dir.path() / "missing.png", "", std::nullopt, std::nullopt},
        {pipe, "", std::nullopt, std::nullopt},
        {dir.path(), "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const ImageHeader h = read_image_header(c.path);
        EXPECT_EQ(h.format, c.format) << c.path;
        EXPECT_EQ(h.width, c.w) << c.path;
        EXPECT_EQ(h.height, c.h) << c.path;
    }
    // A header whose size is beyond what would ever be decoded still only reports it.
    EXPECT_EQ(read_image_header(std::string_view(animated_gif(40, 30))).width, 40u);
    // Empty input behaves like unreadable input.
    EXPECT_EQ(read_image_header(std::string_view("")).format, "");
}

TEST(AttachmentRules, StickerInfoCompletedFromTheDownload) {
    using kivo::packs::StickerInfo;
    using U = std::optional<std::uint64_t>;
    // Shortens the rows; {} for a number stands for a value that is not known.
    auto info = [](U w, U h, U size, std::optional<std::string> mime) { return StickerInfo{w, h, size, mime}; };
    const std::string png = encode(filled(64, 48), "png");
    const std::string gif = animated_gif(20, 10);
    struct Case {
        const char* what;
        StickerInfo pack;
        // No value means the download failed. A string that is not an image is a different case:
        // its length is still used.
        std::optional<std::string> image;
        StickerInfo expected;
    };
    // Width and height are taken from the header as a pair, so a pack's lone height of 7 becomes
    // 10 beside a width of 20. Length and type are filled in only where the pack has none, which
    // keeps 123 and "image/x-custom". "plain text" yields just its length, 10.
    const std::vector<Case> cases{
        {"nothing known, download failed", {}, std::nullopt, {}},
        {"png fills everything", {}, png, info(64, 48, png.size(), "image/png")},
        {"pack's size and type stay", info({}, 7, 123, "image/x-custom"), gif, info(20, 10, 123, "image/x-custom")},
        {"header replaces the pack's one side", info(999, {}, {}, {}), gif, info(20, 10, gif.size(), "image/gif")},
        {"not an image: only the length", {}, std::string("plain text"), info({}, {}, 10, {})},
    };
    for (const auto& c : cases) EXPECT_EQ(complete_sticker_info(c.pack, c.image), c.expected) << c.what;
}

TEST(AttachmentRules, StickerContentInItsOrderWithOnlyKnownMembers) {
    kivo::packs::Sticker s;
    s.body = "кот";
    s.url = "mxc://example.org/cat";
    // "info" is present even when nothing is known, as an empty object.
    EXPECT_EQ(sticker_content(s).dump(), R"({"body":"кот","url":"mxc://example.org/cat","info":{}})");
    // The struct takes the length before the type, but the output puts "mimetype" before "size";
    // the string comparison pins that order.
    s.info = {128, 96, 5000, "image/webp"};
    EXPECT_EQ(
        sticker_content(s).dump(),
        R"({"body":"кот","url":"mxc://example.org/cat","info":{"w":128,"h":96,"mimetype":"image/webp","size":5000}})");
    // Numbers beyond the protocol's range are left out rather than sent.
    s.info = {std::uint64_t{1} << 53, 96, ~std::uint64_t{0}, std::nullopt};
    // Each number is judged alone: 2^53 and the largest 64-bit value go, while the height of 96
    // stays without its width.
    EXPECT_EQ(sticker_content(s)["info"].dump(), R"({"h":96})");
}
