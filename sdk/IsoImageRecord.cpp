// ISO/IEC 19794-6 image type 3 and 7 records: the engine renders the cropped and the cropped and
// masked eye image, the packer wraps one of them in a record of at most 3500 bytes.

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "FileLogger.h"
#include "ImageOutput.h"
#include "IrisImageRecord.h"
#include "SdkLog.h"

namespace quorvel {

namespace {

constexpr size_t kIsoEyeBytes = static_cast<size_t>(kIsoEyeWidth) * kIsoEyeHeight;
constexpr size_t kPackBufferSize = 1000000;

std::atomic<EngineExtractFunction>& ExtractHook() {
    static std::atomic<EngineExtractFunction> hook{nullptr};
    return hook;
}

EngineExtractFunction Extract() {
    const EngineExtractFunction hook = ExtractHook().load();
    return hook != nullptr ? hook : &voq3_extract_features_with_images;
}

void PutLe16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

// The engine writes through the working set and features buffer in 8-byte words.
std::unique_ptr<uint64_t[]> AlignedBuffer(size_t bytes) {
    return std::make_unique_for_overwrite<uint64_t[]>((bytes + 7) / 8);
}

// The working set (8 MiB) and the packer's output buffer come from pages of their own, page
// aligned, and go back to the system when the record is made: a host asks for records from
// any of its threads, and each thread's allocator arena would keep a copy of them.
PageBlock Pages(size_t bytes) {
    PageBlock block(bytes);
    if (!block) throw std::bad_alloc();
    return block;
}

int Kind7(const uint8_t* image, int width, int height, uint8_t* out, int* outWidth, int* outHeight,
          int* outLength, bool masked) {
    if (image == nullptr || out == nullptr || outWidth == nullptr || outHeight == nullptr ||
        outLength == nullptr) {
        return -1;
    }
    size_t featuresSize = 0;
    int32_t result = voq3_get_max_features_size(&featuresSize);
    if (result < 0) return result;
    const voq3_params parameters{12, 200, 6};
    size_t workingSetSize = 0;
    result = voq3_get_extraction_working_set_size(&workingSetSize, &parameters);
    if (result < 0) return result;
    const std::unique_ptr<uint64_t[]> features = AlignedBuffer(featuresSize);
    const PageBlock workingSet = Pages(workingSetSize);

    std::vector<uint8_t> crop(kIsoEyeBytes);
    std::vector<uint8_t> maskedCrop(kIsoEyeBytes);
    const voq3_images request{kIsoEyeWidth, kIsoEyeHeight, crop.data(), maskedCrop.data()};
    voq3_eye_info eyeInfo{};
    // The template is not kept: only the rendered images are used, and the engine renders them
    // for "no code" (1) as well as for a template (0).
    result = Extract()(image, width, height, reinterpret_cast<uint8_t*>(features.get()),
                       featuresSize, nullptr, &eyeInfo, sizeof eyeInfo, workingSet.data(),
                       workingSetSize, &parameters, &request);
    if (result < 0) return result;

    *outWidth = request.width;
    *outHeight = request.height;
    *outLength = kIsoRecordLength;

    const auto header = IsoRecordHeader(masked ? 7 : 3);
    const PageBlock packed = Pages(kPackBufferSize);
    int32_t packedLength = 0;
    result = iirPack(masked ? maskedCrop.data() : crop.data(), kIsoEyeWidth, kIsoEyeHeight, 8,
                     static_cast<int32_t>(kIsoEyeBytes), header.data(), "jp2", kIsoRecordLength,
                     packed.data(), &packedLength);
    if (result == 0) std::memcpy(out, packed.data(), static_cast<size_t>(packedLength));
    return result;
}

}  // namespace

std::array<uint8_t, kIsoHeaderLength> IsoRecordHeader(uint8_t imageType) {
    std::array<uint8_t, kIsoHeaderLength> header{};
    uint8_t* h = header.data();
    std::memcpy(h, "IIR", 4);
    const uint8_t device[] = {0x03, 0x00, 0x01, 0x00};
    std::memcpy(h + 12, device, sizeof device);
    h[17] = 1;
    std::memset(h + 24, 0xFF, 8);
    const uint8_t capture[] = {0xFF, 0x01, 0x57, 0x00};
    std::memcpy(h + 32, capture, sizeof capture);
    PutLe16(h + 40, 1);
    h[42] = 0;
    h[43] = imageType;
    PutLe16(h + 44, IIR_IMAGE_FORMAT_JPEG2000);
    PutLe16(h + 48, kIsoEyeWidth);
    PutLe16(h + 50, kIsoEyeHeight);
    h[52] = 8;
    std::memset(h + 56, 0xFF, 4);
    return header;
}

int voq_kind7(const uint8_t* image, int width, int height, uint8_t* out, int* outWidth,
              int* outHeight, int* outLength, bool masked) {
    try {
        return Kind7(image, width, height, out, outWidth, outHeight, outLength, masked);
    } catch (const std::exception& e) {
        // Nothing was packed, so this is a failure whatever the engine had answered.
        try {
            NativeLog().Error(StringPrintf("%s - Line#[%d] : %s", "voq_kind7", __LINE__, e.what()));
        } catch (...) {
        }
    } catch (...) {
    }
    return -1;
}

void SetEngineExtractForTest(EngineExtractFunction function) {
    ExtractHook().store(function);
}

}  // namespace quorvel
