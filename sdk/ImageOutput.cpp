// Quorvel_Enroll_GetImage: the best image of each captured eye as raw pixels, BMP, JP2 or an
// ISO/IEC 19794-6 record. Every format but BMP is made from the mirror image, whose columns run
// the way EyeInfo's x values do.

#include "ImageOutput.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "Capture.h"
#include "DeviceLayer.h"
#include "IPL_Kaldro.h"
#include "SdkContext.h"
#include "SdkLog.h"

namespace quorvel {

std::unique_ptr<uint8_t[]> MirrorImageRows(const uint8_t* image, int width, int height) {
    if (image == nullptr || width <= 0 || height <= 0) return nullptr;
    auto mirror = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(width) *
                                                            static_cast<size_t>(height));
    MirrorRowsInto(image, width, height, mirror.get());
    return mirror;
}

void MirrorRowsInto(const uint8_t* image, int width, int height, uint8_t* out) {
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    for (size_t row = 0; row < h; ++row) {
        std::reverse_copy(image + row * w, image + (row + 1) * w, out + row * w);
    }
}

namespace {

// The working images of one call (mirror copies, the encoder's output) come from pages of their
// own: the calls come from any host thread, and each thread's allocator arena would keep them.
PageBlock WorkingImage(size_t bytes) {
    PageBlock block(bytes);
    if (!block) throw std::bad_alloc();
    return block;
}

constexpr const char* kFunction = "Quorvel_Enroll_GetImage";

// One eye as GetImage sees it: the SDK's best image and the caller's buffer and length.
struct EyeRequest {
    int eye;
    int32_t finalLength;  // the eye's length in finalImagePara
    uint8_t* buffer;
    int32_t* length;
};

// The mirror image is made straight in the caller's buffer.
int RawOutput(const uint8_t* finalFrame, int width, int height, const EyeRequest& request) {
    *request.length = width * height;
    MirrorRowsInto(finalFrame, width, height, request.buffer);
    return QUORVEL_SUCCESS;
}

int BmpOutput(const uint8_t* finalFrame, int width, int height, const EyeRequest& request) {
    const int code = iplConvertRawToBmp(finalFrame, request.buffer, height, width, 2);
    if (code != IPL_SUCCESS) {
        LogErrorReason(kFunction, __LINE__, code, "iplConvertRawToBmp Fail.");
        *request.length = 0;
        return code;
    }
    *request.length = request.finalLength;
    return QUORVEL_SUCCESS;
}

int Jp2Output(const uint8_t* mirror, int width, int height, const EyeRequest& request) {
    const PageBlock work = WorkingImage(static_cast<size_t>(width) * static_cast<size_t>(height));
    int length = 0;
    int code = EncodeRawImageToJp2(mirror, width, height, work.data(), &length, nullptr);
    if (code == 0) {
        *request.length = length;
        std::memcpy(request.buffer, work.data(), static_cast<size_t>(length));
        return QUORVEL_SUCCESS;
    }
    if (code == -1) code = QUORVEL_ERR_JP2_OUTPUT;
    if (code == -5) code = QUORVEL_ERR_JP2_ENCODE;
    LogErrorReason(kFunction, __LINE__, code, "EncodeRawImageToJp2 Fail.");
    return code;
}

int IsoOutput(const uint8_t* mirror, int width, int height, bool masked,
              const EyeRequest& request) {
    const PageBlock work = WorkingImage(std::max(  // zero-filled
        static_cast<size_t>(width) * static_cast<size_t>(height),
        static_cast<size_t>(kIsoRecordLength)));
    int outWidth = 0;
    int outHeight = 0;
    int length = 0;
    const int code =
        voq_kind7(mirror, width, height, work.data(), &outWidth, &outHeight, &length, masked);
    if (code != 0) {
        LogErrorReason(kFunction, __LINE__, QUORVEL_ERR_K7_IMAGE, "voq_kind7 Fail.");
        return QUORVEL_ERR_K7_IMAGE;
    }
    *request.length = length;
    std::memcpy(request.buffer, work.data(), static_cast<size_t>(length));
    return QUORVEL_SUCCESS;
}

int GetImage(ImagePara* images, int format) {
    SdkContext& sdk = Sdk();
    if (!sdk.isFinal.load()) {
        LogError(kFunction, __LINE__, QUORVEL_ERR_IRIS_NOT_FOUND);
        return QUORVEL_ERR_IRIS_NOT_FOUND;
    }
    if (images == nullptr) {
        LogError(kFunction, __LINE__, QUORVEL_ERR_NULL_OBJECT);
        return QUORVEL_ERR_NULL_OBJECT;
    }
    if (format < QUORVEL_IMAGE_RAW || format > QUORVEL_IMAGE_ISO_TYPE7) {
        LogError(kFunction, __LINE__, QUORVEL_ERR_IMAGE_FORMAT);
        return QUORVEL_ERR_IMAGE_FORMAT;
    }

    EyeRequest requests[kEyeCount];
    {
        std::lock_guard guard(sdk.lock);
        requests[kLeftEye] = {kLeftEye, sdk.finalImagePara.LeftImageBufferLen,
                              images->LeftImageBuffer, &images->LeftImageBufferLen};
        requests[kRightEye] = {kRightEye, sdk.finalImagePara.RightImageBufferLen,
                               images->RightImageBuffer, &images->RightImageBufferLen};
    }

    int code = QUORVEL_SUCCESS;
    // A failed eye has no image in any format, and the first failure is the result: an eye that
    // succeeds after it must not turn the call into a success.
    const auto settle = [&code](const EyeRequest& request, int eyeCode) {
        if (eyeCode == QUORVEL_SUCCESS) return;
        *request.length = 0;
        if (code == QUORVEL_SUCCESS) code = eyeCode;
    };
    for (const EyeRequest& request : requests) {
        if (request.finalLength <= 0) continue;
        const EyeUnitRecord& unit = sdk.units[static_cast<size_t>(request.eye)];
        const PageBytes& finalFrame = sdk.buffers[static_cast<size_t>(request.eye)].finalFrame;
        const int width = unit.imageWidth;
        const int height = unit.imageHeight;
        if (width <= 0 || height <= 0 ||
            finalFrame.size() < static_cast<size_t>(width) * static_cast<size_t>(height)) {
            continue;  // no best image behind the length
        }
        if (request.buffer == nullptr) {
            // Nowhere to write this eye: refused rather than written through a null pointer.
            settle(request, QUORVEL_ERR_NULL_OBJECT);
            LogError(kFunction, __LINE__, QUORVEL_ERR_NULL_OBJECT);
            continue;
        }
        if (format == QUORVEL_IMAGE_BMP) {
            settle(request, BmpOutput(finalFrame.data(), width, height, request));
            continue;
        }
        if (format == QUORVEL_IMAGE_RAW) {
            settle(request, RawOutput(finalFrame.data(), width, height, request));
            continue;
        }
        const PageBlock mirror =
            WorkingImage(static_cast<size_t>(width) * static_cast<size_t>(height));
        MirrorRowsInto(finalFrame.data(), width, height, mirror.data());
        if (format == QUORVEL_IMAGE_JPEG2000) {
            settle(request, Jp2Output(mirror.data(), width, height, request));
        } else {
            settle(request, IsoOutput(mirror.data(), width, height,
                                      format == QUORVEL_IMAGE_ISO_TYPE7, request));
        }
    }
    return code > 0 ? -code : code;
}

}  // namespace

}  // namespace quorvel

extern "C" int Quorvel_Enroll_GetImage(ImagePara* images, int format) {
    return quorvel::GuardedExport(__func__, __LINE__, [&] {
        // The best images are read under the device mutex: a teardown frees them under it.
        std::unique_lock device(quorvel::DeviceMutex(), std::defer_lock);
        if (!quorvel::LockDeviceForReading(device)) {
            return static_cast<int>(QUORVEL_ERR_IRIS_NOT_FOUND);  // torn down meanwhile
        }
        return quorvel::GetImage(images, format);
    });
}
