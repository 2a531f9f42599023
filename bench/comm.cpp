// Frames per second that the communication library streams, cuts and hands to its callback for
// each unit, with both units of the simulated scanner at frame rate 0 (data as fast as transfers
// are queued), against the bare copy of the same bytes. Every received byte is copied three times
// before delivery (accumulation, chunk, per-delivery frame) and the assembly takes at most one
// frame per unit per 1 ms pass, so the library cannot come near the copy; it must stay far above
// a 30 fps sensor (target: 120 frames/s per unit).

#include "Comm.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ScannerIds.h"
#include "SimScanner.h"

namespace {

std::atomic<std::uint64_t> leftFrames{0};
std::atomic<std::uint64_t> rightFrames{0};

void Count(int, int event, CommFrame* frame, int eye) {
    if (event != 0 || !frame) return;
    benchmark::DoNotOptimize(frame->data[frame->length / 2]);
    (eye == 1 ? leftFrames : rightFrames)++;
}

CommCallback callbackVariable = &Count;

void BM_CopyFrameBytes(benchmark::State& state) {
    std::vector<std::uint8_t> from(sim::kFrameBytes, 0x40);
    std::vector<std::uint8_t> to(sim::kFrameBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * sim::kFrameBytes);
}
BENCHMARK(BM_CopyFrameBytes);

// One iteration is one frame delivered on each unit.
void BM_DeliverFramesPerUnit(benchmark::State& state) {
    sim::Scanner::Get().Reset();
    CommInitLibrary();
    CommEnableLogs(0, nullptr);
    int units = 0;
    if (CommInitDevice(-1, scanner::VendorIdText(), "3100", 1, &units) != 0 ||
        CommRegisterCallback(&callbackVariable) != 0 || CommStartCapture(0) != 0) {
        state.SkipWithError("the simulated scanner did not come up");
        CommUninitLibrary();
        return;
    }
    while (leftFrames < 10 || rightFrames < 10) std::this_thread::yield();  // steady state
    std::uint64_t done = std::min(leftFrames.load(), rightFrames.load());
    for (auto _ : state) {
        ++done;
        while (leftFrames < done || rightFrames < done) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    CommStopCapture();
    CommUninitLibrary();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * sim::kFrameBytes);
}
BENCHMARK(BM_DeliverFramesPerUnit)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
