/*
 * Checks the picture decoder on bytes encoded in memory and on one GIF fixture. Each test hands
 * encoded bytes to the decoder with a longest side and looks at the size, the pixels or the
 * refusal that comes back. The pure size rule is also tested by itself, because its extreme inputs
 * could not be built as real pictures.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>

#include "media/image_decode.h"

using namespace kivo::media;

namespace {

// The transformation is written as metadata beside the pixels, so a reader has to apply it.
// Formats are chosen by the caller: PNG where exact pixels count, JPEG for orientation.
std::string encode(const QImage& image, const char* format, QImageIOHandler::Transformations t = {}) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setTransformation(t);
    EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
    return bytes.toStdString();
}

QImage filled(int w, int h, QColor c = Qt::darkGreen) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(c);
    return image;
}

}  // namespace

TEST(ImageDecode, FitsWithinTheSideAndNeverEnlarges) {
    struct Case {
        int w, h;
        std::uint32_t max_side;
        // 4000 x 3000 with a limit of 1024 gives 1024 x 768. For 3000 x 1 the short side would be
        // 64 / 3000, which rounds to nothing, so it is kept at 1.
        int ew, eh;
    } cases[] = {{4000, 3000, 1024, 1024, 768}, {100, 80, 1024, 100, 80}, {3000, 1, 64, 64, 1}, {1, 3000, 64, 1, 64}};
    for (const auto& c : cases) {
        const auto image = decode_and_fit_image(encode(filled(c.w, c.h), "png"), c.max_side);
        ASSERT_TRUE(image.has_value()) << c.w << "x" << c.h;
        EXPECT_EQ((*image)->size(), QSize(c.ew, c.eh)) << c.w << "x" << c.h;
    }
}

TEST(ImageDecode, PixelsComeOutBlueGreenRedAlpha) {
    QImage image(2, 2, QImage::Format_RGBA8888);
    image.fill(QColor(10, 20, 30, 255));
    const auto decoded = decode_and_fit_image(encode(image, "png"), 64);
    ASSERT_TRUE(decoded.has_value());
    const auto* p = (*decoded)->constBits();
    // The fill has red 10, green 20 and blue 30, so the first byte in memory must be 30. PNG is
    // lossless, which allows exact comparison.
    EXPECT_EQ(p[0], 30);
    EXPECT_EQ(p[1], 20);
    EXPECT_EQ(p[2], 10);
    EXPECT_EQ(p[3], 255);
}

TEST(ImageDecode, ExifOrientationIsApplied) {
    const std::string jpeg = encode(filled(400, 300), "jpeg", QImageIOHandler::TransformationRotate90);
    const auto size = image_dimensions(jpeg);
    ASSERT_TRUE(size.has_value());
    // Stored as 400 x 300 and turned by 90 degrees, so the reported sides are swapped. Fitting to
    // 100 then gives 75 x 100.
    EXPECT_EQ(*size, QSize(300, 400));
    const auto image = decode_and_fit_image(jpeg, 100);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ((*image)->size(), QSize(75, 100));
}

TEST(ImageDecode, ContentDecidesTheFormatAndAnimationsGiveTheirFirstFrame) {
    QFile gif(QStringLiteral(KIVO_MEDIA_FIXTURES "/anim.gif"));
    ASSERT_TRUE(gif.open(QIODevice::ReadOnly));
    const auto image = decode_and_fit_image(gif.readAll().toStdString(), 100);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(QColor((*image)->pixel(5, 5)), QColor(Qt::red));
    // WebP bytes, whatever a file name would have said.
    EXPECT_TRUE(decode_and_fit_image(encode(filled(50, 40), "webp"), 100).has_value());
}

TEST(ImageDecode, GarbageAndOversizedImagesAreErrors) {
    EXPECT_FALSE(decode_and_fit_image("not an image at all", 100).has_value());
    EXPECT_FALSE(decode_and_fit_image("", 100).has_value());
    // A PNG whose header claims 100000 x 100000 pixels: over the allocation limit.
    std::string png = encode(filled(8, 8), "png");
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    };
    // A PNG starts with 8 bytes of signature, then the header chunk's length and type, 4 bytes
    // each. Width is therefore at 16 and height at 20, both big-endian.
    put32(16, 100000);
    put32(20, 100000);
    // The header chunk's CRC covers its type and data (bytes 12 to 28).
    std::uint32_t crc = 0xFFFFFFFFu;
    // Recomputed bit by bit so that the changed header still has a valid checksum. Otherwise the
    // decoder could reject the file as damaged without looking at its size.
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= static_cast<unsigned char>(png[i]);
        // The subtraction gives a mask of all ones when the lowest bit is set and zero otherwise,
        // which replaces a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    put32(29, ~crc);
    EXPECT_FALSE(decode_and_fit_image(png, 100).has_value());
}

TEST(ImageDecode, FittedSizeIsFiniteForExtremes) {
    // An empty size must stay empty instead of causing a division by zero.
    EXPECT_EQ(fitted_size(QSize(0, 0), 64), QSize(0, 0));
    EXPECT_EQ(fitted_size(QSize(2'000'000'000, 1), 64), QSize(64, 1));
    EXPECT_EQ(fitted_size(QSize(1, 2'000'000'000), 1), QSize(1, 1));
}
