// A two-eye sample reply (record built from two 640 x 480 BMPs, then BER-encoded) against a plain
// memcpy of the reply's size. The reply moves every pixel twice (row flip into the record, record
// into the reply), so about 2x the baseline is the floor.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "IsoRecord.h"
#include "RatioReporter.h"
#include "SampleCodec.h"

namespace {

// A BMP input is its header followed by the raw image.
constexpr std::size_t kBmpLength = kBmpHeaderLength + kRawImageLength;
const std::vector<std::uint8_t> kRequest = {0x30, 0x0B, 0x02, 0x01, 0x00, 0x02, 0x01,
                                            0x00, 0x04, 0x03, 'a',  'b',  'c'};
// Each iteration checks the reply against this length, and the byte counts of both benchmarks use
// it.
constexpr std::size_t kReplyLength = 614526;  // two eyes, requestId "abc"

// The left and right images are filled with different values so the two eyes in the record differ;
// eyeInfo holds four values per eye.
struct Images {
    std::vector<std::uint8_t> left = std::vector<std::uint8_t>(kBmpLength, 0x40);
    std::vector<std::uint8_t> right = std::vector<std::uint8_t>(kBmpLength, 0x80);
    std::array<std::int32_t, 8> eyeInfo = {80, 0, 0, 0, 80, 0, 0, 0};
};

void BM_TwoEyeReply(benchmark::State& state) {
    Images images;
    // DecodeRequestMessage calls this to get the record; it ignores the integer argument and
    // builds the record into the given buffer, allowing at most the two-eye record length.
    const TemplateSource source = [&images](int, unsigned char* buffer, int* length) {
        const IsoRecordSource eyes{0,
                                   images.left.data(),
                                   static_cast<std::int32_t>(kBmpLength),
                                   images.right.data(),
                                   static_cast<std::int32_t>(kBmpLength),
                                   images.eyeInfo.data()};
        return BuildIsoRecord(eyes, {buffer, static_cast<std::size_t>(kIsoTwoEyeRecordLength)},
                              length);
    };
    for (auto _ : state) {
        // A new reply vector is made each iteration, so its allocation is part of the measured
        // time.
        std::vector<std::uint8_t> reply =
            DecodeRequestMessage(kRequest.data(), kRequest.size(), source);
        // A reply of the wrong size marks the run as failed, but the loop keeps running.
        if (reply.size() != kReplyLength) state.SkipWithError("unexpected reply size");
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReplyLength));
}
BENCHMARK(BM_TwoEyeReply);

// Baseline: one plain memcpy of the reply's size.
void BM_MemcpyBaseline(benchmark::State& state) {
    const std::vector<std::uint8_t> source(kReplyLength, 0x5A);
    std::vector<std::uint8_t> copy(kReplyLength);
    for (auto _ : state) {
        std::memcpy(copy.data(), source.data(), kReplyLength);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReplyLength));
}
BENCHMARK(BM_MemcpyBaseline);

}  // namespace

// The ratio is printed only when both benchmarks ran (a filter can leave one out) and the baseline
// time is above zero; for example, a reply time of 2.0 against 1.0 prints 2.00.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto reply = reporter.times.find("BM_TwoEyeReply");
    const auto baseline = reporter.times.find("BM_MemcpyBaseline");
    if (reply != reporter.times.end() && baseline != reporter.times.end() && baseline->second > 0)
        std::printf("BM_TwoEyeReply / BM_MemcpyBaseline: %.2f\n", reply->second / baseline->second);
    benchmark::Shutdown();
    return 0;
}
