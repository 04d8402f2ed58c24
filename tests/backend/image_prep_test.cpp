// Pack images made ready for upload and local previews, on real image files.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

#include <fstream>

#include <sys/stat.h>

#include <qcoro/qcorotask.h>

#include "backend/image_prep.h"
#include "support/temp_dir.h"
#include "test_images.h"

using namespace kivo::backend;
using kivo::test::animated_gif;
using kivo::test::encode;
using kivo::test::filled;

using namespace std::string_literals;  // binary chunks keep their NUL bytes
namespace {

// A small real JPEG whose header claims `side` x `side`: decoding it whole would need side² x 4 bytes.
std::string jpeg_claiming(int side) {
    // The pixel data stays that of a 16 x 16 picture and just the size in the header is
    // overwritten, so the file is tiny whatever it claims.
    std::string jpeg = encode(filled(16, 16), "jpeg");
    // FF C0 opens the baseline frame header; the search starts after the two bytes of the
    // start-of-image marker. Behind the marker come two length bytes and one precision byte, which
    // puts the height at +5 and the width at +7, both 16-bit with the high byte first. 12000 is
    // 0x2EE0 and is stored as 2E E0. The side must fit into 16 bits.
    const auto sof = jpeg.find("\xFF\xC0", 2);
    // An ASSERT macro returns without a value and so cannot stand in a function that returns a
    // string.
    EXPECT_NE(sof, std::string::npos);
    for (std::size_t at : {sof + 5, sof + 7}) {
        jpeg[at] = static_cast<char>(side >> 8);
        jpeg[at + 1] = static_cast<char>(side & 0xFF);
    }
    return jpeg;
}

// Every test gets a directory of its own, so the file names below may repeat between tests.
class PackImages : public ::testing::Test {
protected:
    std::filesystem::path file(const std::string& name, const std::string& bytes) {
        auto path = dir_.path() / name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // anyone opens the returned path.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::filesystem::path fifo(const std::string& name) {
        // Opening a pipe for reading blocks while it has no writer, so code that opens a path
        // before looking at its kind would hang here instead of failing.
        auto path = dir_.path() / name;
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        return path;
    }
    TempDir dir_;
};

}  // namespace

TEST_F(PackImages, SmallImagesGifAndWebpGoUnchanged) {
    // 512 is the longest side a PNG or JPEG may have and still pass as it is. The GIF and the WebP
    // are far larger and go through at their full size, because for them the limit does not lead
    // to shrinking.
    struct Case {
        std::string name;
        std::string bytes;
        std::string mime;
        std::uint32_t w, h;
    } cases[] = {
        {"edge.png", encode(filled(512, 300), "png"), "image/png", 512, 300},
        {"small.jpg", encode(filled(40, 20), "jpeg"), "image/jpeg", 40, 20},
        {"big.gif", animated_gif(2000, 2000), "image/gif", 2000, 2000},
        {"wide.webp", encode(filled(1024, 100), "webp"), "image/webp", 1024, 100},
        // The type follows the content, not the name.
        {"named-wrong.gif", encode(filled(30, 30), "png"), "image/png", 30, 30},
    };
    for (const auto& c : cases) {
        auto prepared = prepare_pack_image(file(c.name, c.bytes));
        ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().display();
        // Comparing bytes and not pixels shows that nothing was encoded anew.
        EXPECT_EQ(prepared->data.toStdString(), c.bytes) << c.name;
        EXPECT_EQ(prepared->mimetype, c.mime) << c.name;
        EXPECT_EQ(prepared->name, c.name);
        EXPECT_EQ(prepared->width, c.w) << c.name;
        EXPECT_EQ(prepared->height, c.h) << c.name;
    }
}

// A small JPEG or PNG keeps its pixels but loses what it tells about its maker: EXIF (with a
// place), XMP, comments, text chunks and times.
TEST_F(PackImages, SmallJpegAndPngLoseTheirMetadata) {
    // The same text is put into nearly every added block, so one search finds a leak from any of
    // them; the PNG time chunk, which has no room for it, is covered by the comparison with the
    // plain file.
    const std::string secret = "GPS 55.7558 37.6173";
    // A PNG chunk is a four-byte length, high byte first, then the type, the body and four CRC
    // bytes. The length counts the body alone: the seven bytes of tIME give 00 00 00 07.
    const auto png_chunk = [](const std::string& type, const std::string& body) {
        std::string out;
        for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((body.size() >> shift) & 0xFF));
        return out + type + body + std::string("\0\0\0\0", 4);  // the reader does not check this CRC
    };
    const std::string clean_png = encode(filled(20, 10), "png");
    std::string png = clean_png;
    // Offset 33 is the end of the 8-byte signature and the 25-byte IHDR chunk, which has to stay
    // first. The s suffix matters: without it the literals would end at their first NUL.
    png.insert(33, png_chunk("tEXt", "Comment\0"s + secret) + png_chunk("eXIf", "MM\0*"s + secret) +
                       png_chunk("tIME", std::string("\x07\xEA\x0C\x13\x14\x00\x00", 7)));
    // The length of a JPEG segment includes its own two bytes but not the marker, hence the + 2.
    const auto jpeg_segment = [](unsigned char marker, const std::string& body) {
        const auto length = body.size() + 2;
        return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                           static_cast<char>(length & 0xFF)} +
               body;
    };
    const std::string clean_jpeg = encode(filled(20, 10), "jpeg");
    std::string jpeg = clean_jpeg;
    // Offset 2 is right behind the start-of-image marker, ahead of the segments the encoder wrote
    // itself.
    jpeg.insert(2, jpeg_segment(0xE1, "Exif\0\0"s + secret) +
                       jpeg_segment(0xE1, "http://ns.adobe.com/xap/1.0/\0"s + secret) + jpeg_segment(0xFE, secret) +
                       jpeg_segment(0xED, "Photoshop 3.0\0"s + secret));
    struct Case {
        const char* name;
        std::string bytes;
        std::string clean;
    } cases[] = {{"a.png", png, clean_png}, {"a.jpg", jpeg, clean_jpeg}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The made-up file must still decode, or a later failure would say nothing about the
        // stripping.
        ASSERT_FALSE(QImage::fromData(QByteArray::fromStdString(c.bytes)).isNull());
        auto prepared = prepare_pack_image(file(c.name, c.bytes));
        ASSERT_TRUE(prepared) << prepared.error().display();
        EXPECT_EQ(prepared->data.toStdString().find(secret), std::string::npos);
        // Equality with the plain encoding shows that all other bytes survive, so a JPEG does not
        // lose quality by a second compression.
        EXPECT_EQ(prepared->data.toStdString(), c.clean);
        EXPECT_EQ(prepared->width, 20u);
    }
}

// Broken structure is refused, never sent half-read.
TEST_F(PackImages, StrippingRefusesBrokenFiles) {
    const std::string png = encode(filled(8, 8), "png");
    const std::string jpeg = encode(filled(8, 8), "jpeg");
    // The cut at 40 bytes leaves 7 bytes of the chunk after IHDR, and the final 12 bytes of a PNG
    // are the IEND chunk. The length 7FFFFFFF has to be checked against the bytes that are left
    // before it is used to step forward. A JPEG segment length below 2 is impossible, since the
    // length counts itself.
    struct Case {
        const char* label;
        std::string bytes;
        const char* format;
    } broken[] = {
        {"png cut in a chunk", png.substr(0, 40), "png"},
        {"png without IEND", png.substr(0, png.size() - 12), "png"},
        {"png length past the end", png.substr(0, 8) + std::string("\x7F\xFF\xFF\xFFIHDR", 8), "png"},
        {"not a png", "GIF89a", "png"},
        {"jpeg cut in a segment", jpeg.substr(0, 5), "jpeg"},
        {"jpeg segment length 1", std::string("\xFF\xD8\xFF\xE1\x00\x01", 6), "jpeg"},
        {"jpeg junk between segments", std::string("\xFF\xD8\x00\x00", 4), "jpeg"},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(strip_image_metadata(QByteArray::fromStdString(c.bytes), c.format));
    }
    // A format other than PNG and JPEG comes back as it was, without a look at its structure.
    EXPECT_EQ(strip_image_metadata("GIF89a...", "gif"), QByteArray("GIF89a..."));
}

// 513 is one pixel over the limit. The height follows the width, 300 x 512 / 513 = 299.4, which
// gives 299.
TEST_F(PackImages, LargerImagesAreShrunkToPngAndDescribedAsSent) {
    auto prepared = prepare_pack_image(file("photo.jpg", encode(filled(513, 300), "jpeg")));
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_EQ(prepared->mimetype, "image/png");
    EXPECT_EQ(prepared->width, 512u);
    EXPECT_EQ(prepared->height, 299u);
    QImage decoded = QImage::fromData(prepared->data, "png");
    EXPECT_EQ(decoded.size(), QSize(512, 299));
    // The size member is that of the new PNG and not of the JPEG that was read, and the dump
    // comparison fixes the order of the members too.
    EXPECT_EQ(
        image_info_json(*prepared).dump(),
        nlohmann::ordered_json({{"w", 512}, {"h", 299}, {"mimetype", "image/png"}, {"size", prepared->data.size()}})
            .dump());
}

TEST_F(PackImages, OrientationIsReadBeforeTheImageIsFitted) {
    // Stored 1000 x 600, left half red; turned a quarter clockwise it stands 600 x 1000, red on top.
    QImage stored = filled(1000, 600);
    // The painter is a temporary, so it has finished with the image before the image is encoded.
    QPainter(&stored).fillRect(0, 0, 500, 600, Qt::red);
    auto prepared = prepare_pack_image(
        file("turned.jpg", encode(stored, "jpeg", QImageIOHandler::TransformationRotate90)));
    ASSERT_TRUE(prepared) << prepared.error().display();
    // The upright picture is 600 x 1000, and 600 x 512 / 1000 = 307.2 gives 307.
    EXPECT_EQ(prepared->width, 307u);
    EXPECT_EQ(prepared->height, 512u);
    QImage decoded = QImage::fromData(prepared->data, "png");
    ASSERT_EQ(decoded.size(), QSize(307, 512));
    // The samples lie near the top and the bottom, away from the border between the colours, and
    // the bounds are loose because JPEG and scaling both shift colours a little.
    EXPECT_GT(QColor(decoded.pixel(150, 20)).red(), 200);
    EXPECT_LT(QColor(decoded.pixel(150, 490)).red(), 80);
    // Turned small enough (stored 300 x 513 stands 513 x 300): still shrunk.
    auto tall = prepare_pack_image(
        file("tall.jpg", encode(filled(300, 513), "jpeg", QImageIOHandler::TransformationRotate90)));
    ASSERT_TRUE(tall);
    EXPECT_EQ(std::pair(tall->width, tall->height), std::pair(512u, 299u));
}

TEST_F(PackImages, EveryFailureNamesTheFile) {
    // The text is the same for every cause and differs in the name alone, which is the last
    // component of the path with an undecodable byte replaced by U+FFFD.
    struct Case {
        std::filesystem::path path;
        std::string text;
    } cases[] = {
        {file("fake.png", "plain words, no picture"), "Не удалось прочитать «fake.png»"},
        {dir_.path() / "missing.webp", "Не удалось прочитать «missing.webp»"},
        {file("empty.png", ""), "Не удалось прочитать «empty.png»"},
        {file("cut.png", encode(filled(900, 900), "png").substr(0, 200)), "Не удалось прочитать «cut.png»"},
        // 12000 x 12000 would take 576 MB decoded: refused from the header, never decoded.
        {file("huge.jpg", jpeg_claiming(12000)), "Не удалось прочитать «huge.jpg»"},
        {file("bad\xff.png", "x"), "Не удалось прочитать «bad\xEF\xBF\xBD.png»"},
        // Neither waits on a pipe nor reads a device that never ends.
        {fifo("pipe.png"), "Не удалось прочитать «pipe.png»"},
        {"/dev/zero", "Не удалось прочитать «zero»"},
    };
    for (const auto& c : cases) {
        auto prepared = prepare_pack_image(c.path);
        ASSERT_FALSE(prepared) << c.path;
        EXPECT_EQ(prepared.error().display(), c.text);
    }
    // Just under the limit the same kind of file is shrunk as usual.
    auto fine = prepare_pack_image(file("fine.jpg", jpeg_claiming(11000)));
    ASSERT_TRUE(fine) << fine.error().display();
    EXPECT_EQ(fine->width, 512u);
}

TEST_F(PackImages, LocalPreviewsAreFittedOnThePool) {
    // The runtime has to live through all the waits below, as its handle is what the loads run on.
    kivo::RuntimeOwner owner;
    // The side bounds the longer edge: 600 x 900 within 144 gives 96 x 144, and 100 x 80 is not
    // enlarged to 256. Whatever cannot be read gives no image, with no error to look at.
    struct Case {
        std::filesystem::path path;
        std::uint32_t side;
        std::optional<QSize> size;
    } cases[] = {
        {file("photo.png", encode(filled(4000, 3000), "png")), 256, QSize(256, 192)},
        {file("small.png", encode(filled(100, 80), "png")), 256, QSize(100, 80)},
        {file("avatar.jpg", encode(filled(600, 900), "jpeg")), 144, QSize(96, 144)},
        {file("words.png", "no picture here"), 256, std::nullopt},
        {dir_.path() / "missing.png", 256, std::nullopt},
        {fifo("pipe.jpg"), 256, std::nullopt},
    };
    for (const auto& c : cases) {
        // waitFor keeps the event loop turning until the task has finished, so work can come back
        // to this thread meanwhile.
        auto image = QCoro::waitFor(load_image_file(owner.handle(), c.path, c.side));
        // Both sides must agree before the image is dereferenced below.
        ASSERT_EQ(image.has_value(), c.size.has_value()) << c.path;
        if (c.size) {
            EXPECT_EQ((*image)->size(), *c.size) << c.path;
        }
    }
}
