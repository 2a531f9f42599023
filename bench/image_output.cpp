// Quorvel_Enroll_GetImage per eye in each of its five formats, after a completed capture of one
// eye, and the parts that bound each: the mirror copy and the memcpy (raw), the image library's
// BMP, the JPEG 2000 encoder on the 640 x 480 mirror image (JP2), and for the ISO records the
// engine's extraction that renders the 320 x 240 eye images and the packer's JPEG 2000 encoding.
// Every time is wall time on one thread; the ratio against the memcpy baseline (medians, with
// repetitions) is printed last.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EyeFrameWork.h"
#include "IrisImageRecord.h"
#include "Quorvel_Enroll_Core.h"
#include "RatioReporter.h"
#include "SdkTesting.h"
#include "voq3_engine.h"

namespace {

using namespace benchframe;

constexpr size_t kPixels = static_cast<size_t>(kW) * kH;
const quorvel::testing::IsoEyeSizes kIsoEye = quorvel::testing::IsoEye();
const size_t kIsoEyeBytes = static_cast<size_t>(kIsoEye.width) * kIsoEye.height;

// The processed image of a synthetic eye, as the capture leaves it in finalFrame.
const std::vector<uint8_t>& BestImage() {
    static const std::vector<uint8_t> image = [] {
        IplFrameWork work;
        work.Run();
        return work.image;
    }();
    return image;
}

// The SDK as a completed capture of the left eye leaves it: GetImage then works on that eye only.
void CompleteLeftEyeCapture() {
    quorvel::testing::SetUpAsLeftEyeCaptured(BestImage().data(), kW, kH);
}

const char* FormatName(int format) {
    switch (format) {
        case QUORVEL_IMAGE_RAW:
            return "raw";
        case QUORVEL_IMAGE_BMP:
            return "bmp";
        case QUORVEL_IMAGE_JPEG2000:
            return "jp2";
        case QUORVEL_IMAGE_ISO_TYPE3:
            return "iso_type3";
        default:
            return "iso_type7";
    }
}

void BM_GetImageOneEye(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0));
    state.SetLabel(FormatName(format));
    CompleteLeftEyeCapture();
    std::vector<uint8_t> left(kPixels + IPL_BMP_HEADER_LENGTH);
    ImagePara para{left.data(), 0, nullptr, 0};
    int32_t length = 0;
    for (auto _ : state) {
        if (Quorvel_Enroll_GetImage(&para, format) != 0) {
            state.SkipWithError("GetImage failed");
            break;
        }
        length = para.LeftImageBufferLen;
        benchmark::ClobberMemory();
    }
    state.counters["bytes_out"] = length;
}
BENCHMARK(BM_GetImageOneEye)
    ->DenseRange(QUORVEL_IMAGE_RAW, QUORVEL_IMAGE_ISO_TYPE7)
    ->Unit(benchmark::kMillisecond);

// Baseline: one copy of the image.
void BM_ImageMemcpyBaseline(benchmark::State& state) {
    const std::vector<uint8_t>& image = BestImage();
    std::vector<uint8_t> copy(kPixels);
    for (auto _ : state) {
        std::memcpy(copy.data(), image.data(), kPixels);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ImageMemcpyBaseline)->Unit(benchmark::kMillisecond);

// Raw: the mirror copy every format but BMP starts with.
void BM_MirrorImageRows(benchmark::State& state) {
    for (auto _ : state) {
        auto mirror = quorvel::testing::MirrorImageRows(BestImage().data(), kW, kH);
        benchmark::DoNotOptimize(mirror.get());
    }
}
BENCHMARK(BM_MirrorImageRows)->Unit(benchmark::kMillisecond);

// BMP: the image library's conversion alone.
void BM_IplConvertRawToBmp(benchmark::State& state) {
    std::vector<uint8_t> bmp(kPixels + IPL_BMP_HEADER_LENGTH);
    for (auto _ : state) {
        iplConvertRawToBmp(BestImage().data(), bmp.data(), kH, kW, 2);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_IplConvertRawToBmp)->Unit(benchmark::kMillisecond);

// JP2: OpenJPEG's encoding of the 640 x 480 mirror image at ratio 10, as GetImage calls it.
void BM_EncodeRawImageToJp2(benchmark::State& state) {
    const auto mirror = quorvel::testing::MirrorImageRows(BestImage().data(), kW, kH);
    std::vector<uint8_t> out(kPixels);
    int length = 0;
    for (auto _ : state) {
        if (quorvel::testing::EncodeJp2(mirror.get(), kW, kH, out.data(), &length) != 0) {
            state.SkipWithError("encoding failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.counters["bytes_out"] = length;
}
BENCHMARK(BM_EncodeRawImageToJp2)->Unit(benchmark::kMillisecond);

// ISO records, first part: the engine locates the eye and renders the two 320 x 240 images, with
// the working set and parameters voq_kind7 uses (buffers allocated once here).
struct Extraction {
    const voq3_params params{12, 200, 6};
    size_t featuresSize = 0;
    size_t workingSetSize = 0;
    std::vector<uint64_t> features;
    std::vector<uint64_t> workingSet;
    std::vector<uint8_t> crop = std::vector<uint8_t>(kIsoEyeBytes);
    std::vector<uint8_t> maskedCrop = std::vector<uint8_t>(kIsoEyeBytes);

    Extraction() {
        voq3_get_max_features_size(&featuresSize);
        voq3_get_extraction_working_set_size(&workingSetSize, &params);
        features.resize((featuresSize + 7) / 8);
        workingSet.resize((workingSetSize + 7) / 8);
    }
    int32_t Run(const uint8_t* image) {
        const voq3_images request{kIsoEye.width, kIsoEye.height, crop.data(), maskedCrop.data()};
        voq3_eye_info info{};
        return voq3_extract_features_with_images(
            image, kW, kH, reinterpret_cast<uint8_t*>(features.data()), featuresSize, nullptr,
            &info, sizeof info, workingSet.data(), workingSetSize, &params, &request);
    }
};

void BM_EngineExtractWithImages(benchmark::State& state) {
    const auto mirror = quorvel::testing::MirrorImageRows(BestImage().data(), kW, kH);
    Extraction extraction;
    int32_t result = 0;
    for (auto _ : state) {
        result = extraction.Run(mirror.get());
        benchmark::ClobberMemory();
    }
    if (result < 0) state.SkipWithError("the engine found no eye");
    state.counters["engine_result"] = result;
}
BENCHMARK(BM_EngineExtractWithImages)->Unit(benchmark::kMillisecond);

// ISO records, second part: the packer's JPEG 2000 encoding of one 320 x 240 image into at most
// 3500 bytes.
void BM_IirPack(benchmark::State& state) {
    const bool masked = state.range(0) != 0;
    state.SetLabel(masked ? "type7" : "type3");
    const auto mirror = quorvel::testing::MirrorImageRows(BestImage().data(), kW, kH);
    Extraction extraction;
    if (extraction.Run(mirror.get()) < 0) {
        state.SkipWithError("the engine found no eye");
        return;
    }
    const auto header = quorvel::testing::IsoRecordHeader(masked ? 7 : 3);
    std::vector<uint8_t> packed(1000000);
    int32_t length = 0;
    for (auto _ : state) {
        if (iirPack(masked ? extraction.maskedCrop.data() : extraction.crop.data(), kIsoEye.width,
                    kIsoEye.height, 8, static_cast<int32_t>(kIsoEyeBytes), header.data(), "jp2",
                    kIsoEye.recordLength, packed.data(), &length) != 0) {
            state.SkipWithError("packing failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.counters["bytes_out"] = length;
}
BENCHMARK(BM_IirPack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// With repetitions, the ratio is taken from each benchmark's median.
class MedianRatioReporter : public RatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        RatioReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times[run.run_name.str()] = run.GetAdjustedRealTime();
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MedianRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto baseline = reporter.times.find("BM_ImageMemcpyBaseline");
    if (baseline != reporter.times.end() && baseline->second > 0) {
        for (const auto& [name, time] : reporter.times) {
            std::printf("%-40s %10.1f x memcpy\n", name.c_str(), time / baseline->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
