// Decoding and scaling 1,000 mixed images (PNG, JPEG, WebP; small to large) to thumbnail buckets, as
// the media cache and link previews do. Run build/bench/media/decode_bench by hand; peak memory is
// printed at the end (VmHWM).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include "media/image_decode.h"

namespace {

// Builds the input outside the timed loop: 12 distinct encoded images (3 formats by 4 sizes),
// repeated in order to make 1,000. The benchmark then decodes each one to a bucket, and main reads
// the process's peak memory once the run is over.
std::vector<std::string> corpus() {
    const char* formats[] = {"png", "jpeg", "webp"};
    const QSize sizes[] = {{64, 64}, {640, 480}, {1920, 1080}, {4000, 3000}};
    std::vector<std::string> distinct;
    for (const char* f : formats) {
        for (QSize s : sizes) {
            QImage image(s, QImage::Format_RGB32);
            QPainter p(&image);
            p.fillRect(image.rect(), QColor(40, 90, 160));
            p.fillRect(QRect(QPoint(0, 0), s / 2), QColor(220, 200, 40));
            p.end();
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, f, 85);
            distinct.push_back(bytes.toStdString());
        }
    }
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) out.push_back(distinct[static_cast<std::size_t>(i) % distinct.size()]);
    return out;
}

void BM_DecodeAndFitThousandImages(benchmark::State& state) {
    const auto images = corpus();
    const std::uint32_t buckets[] = {96, 320, 864};
    for (auto _ : state) {
        std::size_t k = 0;
        for (const auto& bytes : images) {
            // Both cycles advance together and 3 divides 12, so a given image meets the same
            // bucket every time: the 64x64 PNG (index 0) gets 96, the 4000x3000 PNG (index 3) also
            // 96, the 64x64 JPEG (index 4) 320.
            auto image = kivo::media::decode_and_fit_image(bytes, buckets[k++ % 3]);
            benchmark::DoNotOptimize(image);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(images.size()));
}
BENCHMARK(BM_DecodeAndFitThousandImages)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The peak covers the whole process, corpus generation included, where a 4000x3000 RGB32
    // canvas alone takes 48 MB.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // Dropping six characters removes the name and its colon.
        if (line.rfind("VmHWM", 0) == 0) std::cout << "peak memory: " << line.substr(6) << '\n';
    }
    return 0;
}
