#pragma once
// Small generated images for tests.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <string>

// A w x h picture of one colour, encoded in `format`.
inline std::string image_bytes(int w, int h, QColor colour = QColor(0, 128, 128), const char* format = "png") {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}
