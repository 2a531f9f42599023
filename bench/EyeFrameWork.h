#pragma once
// One synthetic eye's raw frame, and the image library's work on it as the SDK does it for every
// frame (raw to processed image, BMP, eye information). Shared by the image-library and capture
// benchmarks, so both measure the same work.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "EyeGen.h"
#include "IPL_Kaldro.h"

namespace benchframe {

constexpr int kRawW = eyegen::kRawWidth, kRawH = eyegen::kRawHeight;
constexpr int kW = eyegen::kImageWidth, kH = eyegen::kImageHeight;
constexpr size_t kRawBytes = static_cast<size_t>(kRawW) * kRawH;

inline std::vector<uint8_t> EyeFrame() {
    std::vector<uint8_t> raw(kRawBytes);
    eyegen::EyeGenerator(3).RenderRawFrame(eyegen::RandomPose(4), eyegen::IrLevelGain(7), 0,
                                           raw.data());
    return raw;
}

// The frame and the buffers the image library's three calls work in.
struct IplFrameWork {
    const std::vector<uint8_t> raw = EyeFrame();
    std::vector<uint8_t> image = std::vector<uint8_t>(static_cast<size_t>(kW) * kH);
    std::vector<uint8_t> bmp = std::vector<uint8_t>(image.size() + IPL_BMP_HEADER_LENGTH);
    IplEyeInfo info{};

    void Run() {
        iplProcessRawImage(raw.data(), image.data(), kRawW, kRawH, 3412, 2340, 204, 210, kW, kH, 0,
                           180);
        std::memset(bmp.data(), 0xFF, bmp.size());
        iplConvertRawToBmp(image.data(), bmp.data(), kH, kW, 2);
        iplIRISGetEyeInfo(image.data(), kW, kH, 500, 4, 1, &info);
        benchmark::DoNotOptimize(info);
        benchmark::ClobberMemory();
    }
};

}  // namespace benchframe
