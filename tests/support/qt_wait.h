#pragma once
// Test helpers for code that answers through the Qt event loop: run the loop until a condition holds,
// and small generated images.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <string>

// Runs the event loop until `done` holds. The limit only keeps a broken build from hanging.
template <class F>
bool run_until(F done, int limit_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limit_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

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
