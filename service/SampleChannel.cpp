// The sample channel bound to the connector: records are built from the connector's capture
// records, which the SDK's callback threads replace under captureLock.

#include <algorithm>
#include <mutex>

#include "IsoRecord.h"
#include "SampleCodec.h"
#include "Server.h"
#include "VDMConnector.h"

// A reply that fits one message is never cut by the server.
static_assert(kMaxSampleReplyLength == MaxMessageLength);

int CVDMConnector::GetBiometricTemplate(int useFinal, unsigned char* recordBuffer,
                                        int* recordLength) {
    if (recordLength != nullptr) *recordLength = 0;
    CVDMConnector* connector = GetInstance();
    if (connector == nullptr) return 2;
    // Held for the whole build: a callback cannot change or free an image while it is converted.
    std::lock_guard<std::mutex> guard(connector->captureLock);
    const CaptureImageRecord* images =
        useFinal ? connector->pFinalImagePara.get() : connector->pPreviewImagePara.get();
    const CaptureEyeInfo* eyeInfo =
        useFinal ? connector->pFinalEyeInfo.get() : connector->pPreviewEyeInfo.get();
    if (images == nullptr || eyeInfo == nullptr) return 2;

    // A length is never trusted past the bytes actually held.
    const auto held = [](const std::vector<uint8_t>& buffer, int32_t length) {
        return static_cast<int32_t>(
            std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), buffer.size()));
    };
    IsoRecordSource source;
    source.position = connector->capturePosition;
    source.leftImage = images->LeftImageBuffer.data();
    source.leftLength = held(images->LeftImageBuffer, images->LeftImageBufferLen);
    source.rightImage = images->RightImageBuffer.data();
    source.rightLength = held(images->RightImageBuffer, images->RightImageBufferLen);
    source.eyeInfo = eyeInfo->data();
    const std::size_t capacity =
        recordBuffer ? static_cast<std::size_t>(kIsoTwoEyeRecordLength) : 0;
    return BuildIsoRecord(source, {recordBuffer, capacity}, recordLength);
}

std::vector<std::uint8_t> DecodeRequestMessage(const std::uint8_t* data, std::size_t length) {
    return DecodeRequestMessage(data, length, &CVDMConnector::GetBiometricTemplate);
}
