// Preparing a 24-megapixel camera JPEG (6000 x 4000) as a pack image: time per image and the memory
// it takes on top of what the process already held (peak resident set, reset before the run).
// The JPEG is made here, so no large file is kept in the tree. Run build/bench/backend/prepare_image_bench.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QImage>

#include <fstream>
#include <string>

#include "backend/image_prep.h"
#include "support/temp_dir.h"

namespace {

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// Lets VmHWM start again from the current resident set.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::filesystem::path make_photo(const std::filesystem::path& dir) {
    // Gradients with fine detail, so the encoder and the decoder work as on a photo.
    QImage image(6000, 4000, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x / 24 + y / 31) & 0xFF, (x * y / 977) & 0xFF, ((x ^ y) * 7) & 0xFF);
    }
    auto path = dir / "camera.jpg";
    image.save(QString::fromStdString(path.string()), "jpeg", 90);
    return path;
}

void BM_PreparePackImage24Megapixel(benchmark::State& state) {
    TempDir dir;
    const auto photo = make_photo(dir.path());
    const auto file_size = std::filesystem::file_size(photo);
    reset_peak();
    const long base = status_kib("VmRSS:");
    for (auto _ : state) {
        auto prepared = kivo::backend::prepare_pack_image(photo);
        if (!prepared) state.SkipWithError(prepared.error().display().c_str());
        benchmark::DoNotOptimize(prepared);
    }
    const long peak = status_kib("VmHWM:");
    state.counters["jpeg_MB"] = static_cast<double>(file_size) / 1e6;
    state.counters["peak_extra_MB"] = static_cast<double>(peak - base) / 1024.0;
}
BENCHMARK(BM_PreparePackImage24Megapixel)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
