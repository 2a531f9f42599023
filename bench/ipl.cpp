// The image library's work on one eye's frame (raw to processed image, BMP, eye information)
// against a plain memcpy of the raw frame, and as a share of a 30 fps sensor's frame period.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "EyeFrameWork.h"

namespace {

using namespace benchframe;

void BM_IplOneEyeFrame(benchmark::State& state) {
    IplFrameWork work;
    for (auto _ : state) work.Run();
    if (work.info.quality <= 0) state.SkipWithError("the eye was not found");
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
