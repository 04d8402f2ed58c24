/*
 * Builds image data in memory, so tests need no sample files. A solid picture can be made and then
 * passed through Qt's writer to get the bytes of a named format, while the animated case is
 * assembled by hand from a byte array.
 */
#pragma once
// Real image bytes for the tests, made in memory.
#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <string>

#include <gtest/gtest.h>

namespace kivo::test {

// A failed write is recorded as a test failure but does not stop the caller, which still gets
// whatever bytes were produced. An empty `turn` leaves the writer's transformation untouched.
inline std::string encode(const QImage& image, const char* format, QImageIOHandler::Transformations turn = {}) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (turn) writer.setTransformation(turn);
    EXPECT_TRUE(writer.write(image)) << format << ": " << writer.errorString().toStdString();
    return bytes.toStdString();
}

inline QImage filled(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    return image;
}

// Qt writes no GIF: two 1 x 1 frames on a w x h screen, looping, make an animated one in a few bytes.
inline std::string animated_gif(int w, int h) {
    // The screen size is stored low byte first: w = 300 (0x012C) becomes 0x2C, 0x01. Each side has
    // two bytes, so a value above 65535 would lose its upper bits.
    const unsigned char bytes[] = {
        'G',
        'I',
        'F',
        '8',
        '9',
        'a',
        static_cast<unsigned char>(w & 0xFF),
        static_cast<unsigned char>(w >> 8),
        static_cast<unsigned char>(h & 0xFF),
        static_cast<unsigned char>(h >> 8),
        0x80,
        0x00,
        0x00,  // 2 colours
        0xFF,
        0xFF,
        0xFF,
        0x00,
        0x00,
        0x00,  // white, black
        0x21,
        0xFF,
        0x0B,
        'N',
        'E',
        'T',
        'S',
        'C',
        'A',
        'P',
        'E',
        '2',
        '.',
        '0',
        0x03,
        0x01,
        0x00,
        0x00,
        0x00,
        0x21,
        0xF9,
        0x04,
        0x00,
        0x0A,
        0x00,
        0x00,
        0x00,  // frame 1
        0x2C,
        0x00,
        0x00,
        0x00,
        0x00,
        0x01,
        0x00,
        0x01,
        0x00,
        0x00,
        0x02,
        0x02,
        0x44,
        0x01,
        0x00,
        0x21,
        0xF9,
        0x04,
        0x00,
        0x0A,
        0x00,
        0x00,
        0x00,  // frame 2
        0x2C,
        0x00,
        0x00,
        0x00,
        0x00,
        0x01,
        0x00,
        0x01,
        0x00,
        0x00,
        0x02,
        0x02,
        0x4C,
        0x01,
        0x00,
        0x3B,
    };
    // The length is passed explicitly because the array holds zero bytes, at which a plain
    // C-string constructor would stop.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace kivo::test
