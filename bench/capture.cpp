// One eye's frame through the capture SDK's frame path, as the communication library's frame
// thread runs it: the copy of the raw frame, raw to processed image, the BMP, the eye information,
// the LED rules, the preview (record copy and preview thread) and the scoring. Against a memcpy of
// the raw frame and against the image library's calls alone, and as a share of one core for both
// eyes of a 30 fps sensor (two frames every 33.3 ms).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "EyeFrameWork.h"
#include "IPL_Kaldro.h"
#include "Quorvel_Enroll_Core.h"
#include "SdkTesting.h"

namespace {

using namespace benchframe;

constexpr double kFramePeriodS = 1.0 / 30.0;

void NoPreview(int, const int32_t*, const ImagePara*) {}
void NoCompletion(int, const int32_t*, const ImagePara*) {}

// The SDK as a bring-up of a 640 x 480 two-unit scanner leaves it, with a capture running whose
// quality (100) the frame does not reach, so every frame is processed, previewed and scored.
bool StartCapture() {
    if (!quorvel::testing::SetUpAsBroughtUp(kW, kH, kRawW, kRawH)) return false;
    return Quorvel_Enroll_StartCapture(100, 0, &NoPreview, &NoCompletion, IRIS_POSITION_BOTH) == 0;
}

void ReportShare(benchmark::State& state, double seconds) {
    const double perFrame = seconds / static_cast<double>(state.iterations());
    state.counters["ms_per_frame"] = perFrame * 1e3;
    // Both eyes deliver a frame every frame period.
    state.counters["both_eyes_core_pct_at_30fps"] = 100.0 * 2.0 * perFrame / kFramePeriodS;
}

void BM_SdkOneEyeFrame(benchmark::State& state) {
    static const bool started = StartCapture();
    if (!started) {
        state.SkipWithError("the capture could not be started");
        return;
    }
    std::vector<uint8_t> raw = EyeFrame();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        quorvel::testing::DeliverLeftFrame(raw.data(), static_cast<int32_t>(raw.size()));
        benchmark::ClobberMemory();
    }
    ReportShare(state,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (quorvel::testing::LeftLastQuality() <= 0) state.SkipWithError("no eye was found");
}
// Process CPU time, so the preview threads the frames start are counted too.
BENCHMARK(BM_SdkOneEyeFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The image library's three calls alone, as the SDK makes them.
void BM_IplCallsOnly(benchmark::State& state) {
    IplFrameWork work;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) work.Run();
    ReportShare(state,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}
BENCHMARK(BM_IplCallsOnly)->Unit(benchmark::kMillisecond);

// Baseline: one copy of the raw frame.
void BM_RawFrameMemcpyBaseline(benchmark::State& state) {
    const std::vector<uint8_t> raw = EyeFrame();
    std::vector<uint8_t> copy(kRawBytes);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(copy.data(), raw.data(), kRawBytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    ReportShare(state,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}
BENCHMARK(BM_RawFrameMemcpyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
