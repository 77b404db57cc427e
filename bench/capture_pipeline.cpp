// The screenshot pipeline after the capture itself: a 1920x1080 desktop-like frame
// fitted into 960x540 with Lanczos-3, PNG-encoded and Base64-encoded.
//
//   capture_pipeline_bench [benchmark flags]   run the benchmarks
//   capture_pipeline_bench --dump=DIR          write DIR/frame.rgba (1920x1080) and
//                                               DIR/resized.rgba (960x540) for a comparison
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "capture/image.hpp"
#include "capture_desktop_frame.hpp"

namespace {

using namespace qm::capture;

const RgbaFrame& frame() {
    static const RgbaFrame f = testing::desktop_like_frame(1920, 1080);
    return f;
}

void BM_Resize(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(resize_lanczos3(frame(), 960, 540));
}
BENCHMARK(BM_Resize)->Unit(benchmark::kMillisecond);

void BM_Png(benchmark::State& state) {
    const RgbaFrame small = resize_lanczos3(frame(), 960, 540);
    size_t bytes = 0;
    for (auto _ : state) {
        auto png = encode_png(small);
        bytes = png->size();
        benchmark::DoNotOptimize(png);
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Png)->Unit(benchmark::kMillisecond);

void BM_Base64(benchmark::State& state) {
    const auto png = *encode_png(resize_lanczos3(frame(), 960, 540));
    for (auto _ : state) benchmark::DoNotOptimize(base64_encode(png));
}
BENCHMARK(BM_Base64)->Unit(benchmark::kMillisecond);

// The whole step as the capture runs it.
void BM_Pipeline(benchmark::State& state) {
    for (auto _ : state) {
        const Size size = fit_size(frame().width, frame().height);
        auto png = encode_png(resize_lanczos3(frame(), size.width, size.height));
        benchmark::DoNotOptimize(base64_encode(*png));
    }
}
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond);

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--dump=", 7) == 0) {
            const std::string dir = argv[i] + 7;
            const RgbaFrame small = resize_lanczos3(frame(), 960, 540);
            if (!write_file(dir + "/frame.rgba", frame().pixels) ||
                !write_file(dir + "/resized.rgba", small.pixels) ||
                !write_file(dir + "/resized.png", *encode_png(small))) {
                std::fprintf(stderr, "cannot write to %s\n", dir.c_str());
                return 1;
            }
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
