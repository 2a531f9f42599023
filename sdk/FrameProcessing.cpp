// Frame processing on the communication library's frame thread: the image library makes the
// processed image, the BMP and the eye measurements; the LEDs follow the eye; the frame becomes
// the preview, is scored and may become the eye's best frame; and the capture completes once
// every selected eye has its score.

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Capture.h"
#include "Comm.h"
#include "IPL_Kaldro.h"
#include "SdkContext.h"
#include "SdkLog.h"

namespace quorvel {
namespace {

constexpr int kVisibleThreshold = 5;
constexpr int kMeasureBound = 115;
constexpr int kInfraredAdjustBelow = 150;
constexpr int kVisibleOffAfter = 10;  // low frames counted while on before the LED goes off
constexpr int kVisibleOffPauseMs = 10;
// Eye columns are reported from the right edge of a 640-pixel image, whatever the image width.
constexpr int kMirrorWidth = 640;

struct InfraredStep {
    int upTo;  // highest measure of the step
    int left;
    int right;
};
constexpr InfraredStep kInfraredTable[] = {
    {5, 17, 17}, {10, 17, 15}, {25, 15, 15}, {30, 15, 13}, {40, 11, 13}, {50, 9, 11},
    {60, 7, 9},  {70, 5, 7},   {80, 2, 5},   {100, 2, 2},  {149, 0, 0},
};

void AdjustIRLed(int eye, int measure) {
    const int level = InfraredLevelFor(eye, measure);
    if (level < 0) return;
    EyeCaptureState& state = Sdk().eyes[static_cast<size_t>(eye)];
    if (state.infraredLevel.exchange(level) != level) CommSetIRLed(level, eye + 1);
}

// The capture's generation: once it has been stopped, its frames light no LED.
void VisibleLed(int eye, int quality, uint64_t generation) {
    SdkContext& sdk = Sdk();
    EyeCaptureState& state = sdk.eyes[static_cast<size_t>(eye)];
    const int unit = eye + 1;
    const int flag = sdk.firmwareFlag.load();
    if (quality > kVisibleThreshold && !state.visibleLedOn.load()) {
        state.visibleOffCount.store(0);
        bool lit = true;
        if (flag == 0) lit = SetVisibleLed(generation, 1, unit, 0);
        if (flag == 1) lit = SetVisibleLed(generation, 9, unit, 1);
        if (flag != 0 && flag != 1) {
            std::lock_guard guard(sdk.ledLock);  // nothing is sent, as long as it may be lit
            lit = sdk.ledCapture == generation;
        }
        if (lit) state.visibleLedOn.store(true);
    } else if (quality < kVisibleThreshold && state.visibleLedOn.load()) {
        const int count = state.visibleOffCount.fetch_add(1) + 1;
        NativeLog().Trace(StringPrintf(eye == kLeftEye ? "QtyL # [%d]  %d \n" : "QtyR # [%d] %d \n",
                                       quality, count));
        if (count > kVisibleOffAfter) {
            SetVisibleLed(generation, 0, unit, flag);
            std::this_thread::sleep_for(std::chrono::milliseconds(kVisibleOffPauseMs));
            state.visibleOffCount.store(0);
            state.visibleLedOn.store(false);
        }
    }
}

void SetLength(ImagePara& record, int eye, int32_t value) {
    (eye == kLeftEye ? record.LeftImageBufferLen : record.RightImageBufferLen) = value;
}

// Under the SDK lock, for the current capture only: the frame replaces the eye's best
// when its quality is at least the best's (so a later frame of equal quality wins).
void OfferBest(int eye, int quality, const EyeInfo& geometry) {
    SdkContext& sdk = Sdk();
    const size_t e = static_cast<size_t>(eye);
    if (quality < sdk.finalEyeInfo[e].quality) return;
    EyeBuffers& b = sdk.buffers[e];
    const EyeUnitRecord& unit = sdk.units[e];
    std::memcpy(b.finalFrame.data(), b.processed.data(),
                static_cast<size_t>(unit.imageWidth) * static_cast<size_t>(unit.imageHeight));
    std::memcpy(b.finalBmp.data(), b.bitmap.data(), static_cast<size_t>(unit.bmpLength));
    SetLength(sdk.finalImagePara, eye, unit.bmpLength);
    sdk.finalEyeInfo[e] = geometry;
}

bool EyeComplete(int eye) {
    SdkContext& sdk = Sdk();
    return sdk.eyes[static_cast<size_t>(eye)].score.load() >= sdk.requiredScore.load();
}

}  // namespace

int InfraredLevelFor(int eye, int measure) {
    if (measure >= kInfraredAdjustBelow) return -1;
    for (const InfraredStep& step : kInfraredTable) {
        if (measure <= step.upTo) return eye == kLeftEye ? step.left : step.right;
    }
    return -1;
}

void AdjustIRLedLeft(int measure) {
    AdjustIRLed(kLeftEye, measure);
}
void AdjustIRLedRight(int measure) {
    AdjustIRLed(kRightEye, measure);
}

void ImageProcessThread(int eye, uint64_t generation) {
    SdkContext& sdk = Sdk();
    const size_t e = static_cast<size_t>(eye);
    const int other = eye == kLeftEye ? kRightEye : kLeftEye;
    if (sdk.isFinal.load() || sdk.state.load() != SDK_STATE_CAPTURING ||
        !CurrentCapture(generation)) {
        return;
    }
    EyeUnitRecord& unit = sdk.units[e];
    EyeBuffers& b = sdk.buffers[e];
    EyeCaptureState& state = sdk.eyes[e];
    const size_t imageBytes =
        static_cast<size_t>(unit.imageWidth) * static_cast<size_t>(unit.imageHeight);
    if (b.processed.size() < imageBytes || b.finalFrame.size() < imageBytes ||
        b.bitmap.size() < static_cast<size_t>(unit.bmpLength) ||
        b.finalBmp.size() < static_cast<size_t>(unit.bmpLength) ||
        b.previewBmp.size() < static_cast<size_t>(unit.bmpLength)) {
        return;
    }

    int code = iplProcessRawImage(b.raw.data(), b.processed.data(), unit.rawWidth, unit.rawHeight,
                                  unit.calibration1, unit.calibration2, unit.calibration3,
                                  unit.calibration4, unit.imageWidth, unit.imageHeight, 0, 180);
    if (code != 0) {
        NativeLog().Error("[ImageProcessThread]: iplProcessRawImage Fail With Error Code : " +
                          std::to_string(code));
        return;
    }
    std::memset(b.bitmap.data(), 0xFF, static_cast<size_t>(unit.bmpLength));
    code = iplConvertRawToBmp(b.processed.data(), b.bitmap.data(), unit.imageHeight,
                              unit.imageWidth, 2);
    if (code != 0) {
        NativeLog().Error("[ImageProcessThread]: Convert Raw To Bmp Fail With Error Code : " +
                          std::to_string(code));
        return;
    }
    IplEyeInfo info{};
    iplIRISGetEyeInfo(b.processed.data(), unit.imageWidth, unit.imageHeight, unit.pixelResolution,
                      4, 1, &info);
    unit.eyeInfo = info;
    const int quality = info.quality;
    const int measure = info.measure;
    state.lastQuality.store(quality);

    if (measure < kInfraredAdjustBelow) AdjustIRLed(eye, measure);

    EyeInfo geometry{quality, 0, 0, 0};
    if (quality > 0) {
        geometry.x = kMirrorWidth - info.x;
        geometry.y = info.y;
        geometry.radius = info.size / 2;
        state.lastMeasure.store(measure);
    } else {
        state.lastMeasure.store(0);
        state.lastQuality.store(0);
    }
    const int q = state.lastQuality.load();
    const int m = state.lastMeasure.load();
    VisibleLed(eye, q, generation);

    const int selection = sdk.eyeSelection.load();
    const bool singleEye = selection == eye + 1;

    if (!sdk.isFinal.load() && sdk.state.load() != SDK_STATE_STOPPED) {
        bool published = false;
        {
            std::lock_guard guard(sdk.lock);
            if (CurrentCapture(generation) && !sdk.isFinal.load()) {
                std::memcpy(b.previewBmp.data(), b.bitmap.data(),
                            static_cast<size_t>(unit.bmpLength));
                SetLength(sdk.previewImagePara, eye, unit.bmpLength);
                sdk.previewEyeInfo[e] = geometry;
                if (singleEye) SetLength(sdk.previewImagePara, other, 0);
                published = true;
            }
        }
        if (published) StartPreviewThread(eye, generation);
    }

    // Scoring. The eye's score grows only while it has not passed the required score, so its
    // best frame is frozen while the capture waits for the other eye.
    if (state.score.load() <= sdk.requiredScore.load() && !sdk.isFinal.load()) {
        const int minQuality = sdk.minQuality.load();
        const int maxQuality = sdk.maxQuality.load();
        const bool measureOk = m >= 0 && m <= kMeasureBound;
        int points = 0;
        if (q >= maxQuality && measureOk) {
            points = 10;
        } else if (q >= minQuality && q <= maxQuality && measureOk) {
            points = 1;
        }
        if (points > 0) {
            std::lock_guard guard(sdk.lock);
            if (CurrentCapture(generation) && !sdk.isFinal.load()) {
                OfferBest(eye, quality, geometry);
                state.score.fetch_add(points);
            }
        }
    }

    // Completion, started once: the eye that claims the capture's end sets isFinal.
    const bool complete = selection == IRIS_POSITION_LEFT ? EyeComplete(kLeftEye)
                          : selection == IRIS_POSITION_RIGHT
                              ? EyeComplete(kRightEye)
                              : EyeComplete(kLeftEye) && EyeComplete(kRightEye);
    if (!complete || sdk.isCompletionStarting.load() || sdk.state.load() == SDK_STATE_STOPPED) {
        return;
    }
    {
        std::lock_guard guard(sdk.lock);
        if (!CurrentCapture(generation) || sdk.isFinal.load()) return;
        // Timed out, stopped or torn down meanwhile; otherwise the completion thread delivers.
        if (!ClaimCaptureEnd(generation, true)) return;
        sdk.isCompletionStarting.store(true);
        sdk.isFinal.store(true);
        if (selection == IRIS_POSITION_LEFT || selection == IRIS_POSITION_RIGHT) {
            const int absent = selection == IRIS_POSITION_LEFT ? kRightEye : kLeftEye;
            SetLength(sdk.finalImagePara, absent, 0);
            sdk.finalEyeInfo[static_cast<size_t>(absent)] = EyeInfo{};
        }
        // Set here, for this capture only: once the completion runs, the host may start the next.
        sdk.isCaptureDone.store(true);
        sdk.captureResult.store(0);
        for (EyeCaptureState& s : sdk.eyes) s.score.store(0);
    }
    const bool withCallback = !sdk.isAutoCapture.load() && sdk.initialised.load() &&
                              sdk.completeCallback.load() != nullptr;
    StartCompletionThread(generation, withCallback);
    sdk.isCompletionStarting.store(false);
}

}  // namespace quorvel
