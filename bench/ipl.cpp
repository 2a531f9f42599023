// The image library's work on one eye's frame (raw to processed image, BMP, eye information)
// against a plain memcpy of the raw frame, and as a share of a 30 fps sensor's frame period.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "EyeGen.h"
#include "IPL_Kaldro.h"

namespace {

constexpr int kRawW = eyegen::kRawWidth, kRawH = eyegen::kRawHeight;
constexpr int kW = eyegen::kImageWidth, kH = eyegen::kImageHeight;
constexpr size_t kRawBytes = static_cast<size_t>(kRawW) * kRawH;

std::vector<uint8_t> EyeFrame() {
    std::vector<uint8_t> raw(kRawBytes);
    eyegen::EyeGenerator(3).RenderRawFrame(eyegen::RandomPose(4), eyegen::IrLevelGain(7), 0,
                                           raw.data());
    return raw;
}

void BM_IplOneEyeFrame(benchmark::State& state) {
    const std::vector<uint8_t> raw = EyeFrame();
    std::vector<uint8_t> image(static_cast<size_t>(kW) * kH);
    std::vector<uint8_t> bmp(image.size() + IPL_BMP_HEADER_LENGTH);
    IplEyeInfo info{};
    for (auto _ : state) {
        iplProcessRawImage(raw.data(), image.data(), kRawW, kRawH, 3412, 2340, 204, 210, kW, kH, 0,
                           180);
        std::memset(bmp.data(), 0xFF, bmp.size());
        iplConvertRawToBmp(image.data(), bmp.data(), kH, kW, 2);
        iplIRISGetEyeInfo(image.data(), kW, kH, 500, 4, 1, &info);
        benchmark::DoNotOptimize(info);
        benchmark::ClobberMemory();
    }
    if (info.quality <= 0) state.SkipWithError("the eye was not found");
    // Frames one core could process per second; both eyes at 30 fps need 60 of them.
    state.counters["frames_per_core_second"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRawBytes));
}
BENCHMARK(BM_IplOneEyeFrame)->Unit(benchmark::kMillisecond);

// Baseline: one copy of the raw frame, which the SDK makes for every frame anyway.
void BM_RawFrameMemcpyBaseline(benchmark::State& state) {
    const std::vector<uint8_t> raw = EyeFrame();
    std::vector<uint8_t> copy(kRawBytes);
    for (auto _ : state) {
        std::memcpy(copy.data(), raw.data(), kRawBytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRawBytes));
}
BENCHMARK(BM_RawFrameMemcpyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
