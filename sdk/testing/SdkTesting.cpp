/*
 * Lets the benchmarks drive the SDK without a device by writing the shared SdkContext from Sdk()
 * directly and by forwarding to the capture path and image output. SetUpAsBroughtUp must run
 * before DeliverLeftFrame: it sizes both units, parses the image-library data, initialises that
 * library for the raw frame size and opens the capture gate. SetUpAsLeftEyeCaptured instead fills
 * the left eye's final frame and the final-image lengths, so Quorvel_Enroll_GetImage has a
 * completed capture to read. The remaining functions are one-line pass-throughs.
 */
#include "SdkTesting.h"

#include "Capture.h"
#include "Comm.h"
#include "DeviceLayer.h"
#include "IPL_Kaldro.h"
#include "ImageOutput.h"
#include "SdkContext.h"

namespace quorvel::testing {

// The header spells the record header's length as a literal 140, and this assertion keeps that
// literal equal to kIsoHeaderLength.
static_assert(sizeof(std::array<uint8_t, 140>) == kIsoHeaderLength);

bool SetUpAsBroughtUp(int width, int height, int rawWidth, int rawHeight) {
    SdkContext& sdk = Sdk();
    for (EyeUnitRecord& unit : sdk.units) {
        unit.imageWidth = width;
        unit.imageHeight = height;
    }
    // Either library step failing returns false before any flag below is stored, so the SDK is
    // never marked initialised on a half bring-up.
    if (GetIplParseData() != 0) return false;
    if (iplLibInit(rawWidth, rawHeight) != 0) return false;
    OpenCaptureGate();
    // These stores run only after both library steps succeed, so a true result always leaves
    // firmware flag 1 and state INITIALISED.
    sdk.firmwareFlag.store(1);
    sdk.initialised.store(true);
    sdk.state.store(SDK_STATE_INITIALISED);
    return true;
}

void DeliverLeftFrame(uint8_t* raw, int32_t length) {
    CommFrame frame{raw, length};
    // Eye index plus one gives the unit number the communication library uses, 1 for the left
    // unit; the first argument is 0.
    CommEventCallback(0, COMM_EVENT_FRAME, &frame, kLeftEye + 1);
}

int32_t LeftLastQuality() {
    return Sdk().eyes[kLeftEye].lastQuality.load();
}

void SetUpAsLeftEyeCaptured(const uint8_t* image, int width, int height) {
    SdkContext& sdk = Sdk();
    sdk.units[kLeftEye].imageWidth = width;
    sdk.units[kLeftEye].imageHeight = height;
    // The product is taken in size_t so it cannot overflow int; for 640 x 480 that is 307200 bytes
    // copied.
    const size_t pixels = static_cast<size_t>(width) * height;
    sdk.buffers[kLeftEye].finalFrame.assign(image, image + pixels);
    // The left length counts the BMP header on top of the pixels; the right length of 0 leaves
    // that eye without an image.
    sdk.finalImagePara.LeftImageBufferLen = static_cast<int32_t>(pixels + IPL_BMP_HEADER_LENGTH);
    sdk.finalImagePara.RightImageBufferLen = 0;
    sdk.isFinal.store(true);
}

IsoEyeSizes IsoEye() {
    return {kIsoEyeWidth, kIsoEyeHeight, kIsoRecordLength};
}

std::unique_ptr<uint8_t[]> MirrorImageRows(const uint8_t* image, int width, int height) {
    return quorvel::MirrorImageRows(image, width, height);
}

int EncodeJp2(const uint8_t* image, int width, int height, uint8_t* out, int* outLength) {
    return EncodeRawImageToJp2(image, width, height, out, outLength, nullptr);
}

std::array<uint8_t, 140> IsoRecordHeader(uint8_t imageType) {
    return quorvel::IsoRecordHeader(imageType);
}

}  // namespace quorvel::testing
