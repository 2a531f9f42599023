/*
 * Runs the capture commands against the SDK and keeps the images it hands back. StartCapture
 * replaces the four capture records under captureLock and starts the SDK through sdkCallRunner
 * with the two static callbacks. The SDK's thread then calls CapturePreviewCallBack with each
 * preview and CaptureCompleteCallBack at the end. The complete callback copies the final images,
 * stores a CaptureComplete DeviceEventRequest or the timeout text in g_CaptureEventRequest, and
 * notifies the waiting connections. ForceCapture instead promotes the latest preview to the final
 * records and then stops the SDK. Within the connector's methods, the records, the capture
 * position and g_CaptureEventRequest are read and written under captureLock, and
 * ReleaseCaptureRecords drops the records.
 */
#include "CaptureControl.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "CommandProtocol.h"
#include "Guid.h"
#include "Server.h"
#include "ServiceLog.h"
#include "VDMConnector.h"

namespace {

// Function names for the log lines; the two export names are what the runner and the no-answer
// texts report.
constexpr const char* kStartCapture = "CVDMConnector::StartCapture";
constexpr const char* kStopCapture = "CVDMConnector::StopCapture";
constexpr const char* kForceCapture = "CVDMConnector::ForceCapture";
constexpr const char* kCompleteCallBack = "CVDMConnector::CaptureCompleteCallBack";
constexpr const char* kPreviewCallBack = "CVDMConnector::CapturePreviewCallBack";
constexpr const char* kStartCaptureExport = "Quorvel_Enroll_StartCapture";
constexpr const char* kStopCaptureExport = "Quorvel_Enroll_StopCapture";

// Why a call through the runner has no result: refused behind a call still inside the SDK, or
// not returned within its bound.
std::string NoAnswerText(const char* exportName, const SdkCallAnswer& answer,
                         std::chrono::milliseconds bound) {
    // A non-empty stillRunning means the runner refused the call, so that text is chosen over the
    // timeout text. For example, with a bound of 5000 ms and nothing still running, the text ends
    // "did not return within [5000] ms."
    if (!answer.stillRunning.empty()) {
        return StringPrintf("%s not called: an earlier SDK call is still running [%s].", exportName,
                            answer.stillRunning.c_str());
    }
    return StringPrintf("%s did not return within [%lld] ms.", exportName,
                        static_cast<long long>(bound.count()));
}

void LogDebug(const char* function, int line, const std::string& text) {
    ServiceLogger().Debug(ServiceLine(function, line, text));
}

void LogError(const char* function, int line, const std::string& text) {
    ServiceLogger().Error(ServiceLine(function, line, text));
}

// Copies one SDK image into our buffer; the buffer grows when the image is larger than it.
void CopyImage(std::vector<uint8_t>& buffer, int32_t& length, const uint8_t* image,
               int32_t imageLength) {
    // A null or empty image leaves both buffer and length as they were. The callbacks zero the
    // length first, so there an absent image reads as length 0.
    if (image == nullptr || imageLength <= 0) return;
    // assign replaces the whole content, so the buffer ends up exactly imageLength bytes, whether
    // that is shorter or longer than before.
    buffer.assign(image, image + imageLength);
    length = imageLength;
}

// One eye of ForceCapture: the preview's image and its four eye-information ints become final.
int32_t PromoteEye(const std::vector<uint8_t>& previewImage, int32_t previewLength,
                   std::vector<uint8_t>& finalImage, int32_t& finalLength,
                   const CaptureEyeInfo& previewInfo, CaptureEyeInfo& finalInfo, int eye) {
    // The length is copied even when zero or negative, so an eye with no preview ends with no
    // final image; the final buffer itself is then left as it was.
    finalLength = previewLength;
    if (previewLength > 0) {
        // The copy is capped at the bytes the preview buffer really holds. Example: a length of 5
        // with a 3-byte buffer gives a 5-byte final image of 3 copied bytes and then 2 zeros.
        const auto count =
            std::min<std::size_t>(static_cast<std::size_t>(previewLength), previewImage.size());
        finalImage.assign(static_cast<std::size_t>(previewLength), 0);
        std::copy_n(previewImage.begin(), count, finalImage.begin());
    }
    // The eye info holds four ints per eye: eye 0 (left) uses ints 0 to 3 and eye 1 (right) uses
    // ints 4 to 7. Together these are the eight ints the callbacks copy.
    std::copy_n(previewInfo.begin() + eye * 4, 4, finalInfo.begin() + eye * 4);
    return previewLength;
}

}  // namespace

// Unlike std::map's operator[], this goes through find, so a missing key inserts nothing and
// returns the one static empty string.
const std::string& ResponseTable::operator[](int key) const {
    static const std::string empty;
    const auto found = find(key);
    return found == end() ? empty : found->second;
}

const ResponseTable ReturnValueTable{{0, "Not Used"}, {1, "Success"}, {2, "Failed"}};

const ResponseTable FailureReasonTable{
    {0, "Success"},
    {1, "Internal Error"},
    {2, "Aborted"},
    {3, "Invalid Request - XML Error"},
    {4, "Invalid Request \x96 Parameter value invalid"},
    {5, "Invalid Request \x96 Capture already in progress"},
    {6, "Invalid Request \x96 Capture is not in progress"},
    {7, "Unexpected Error \x96 Unable to access Biometric Data"},
    {8, "Unable to perform request"},
};

const ResponseTable IsoFormatNameTable{
    {0, "ISO_IEC_19794_4_2005"}, {1, "ISO_IEC_19794_5_2005"}, {2, "ISO_IEC_19794_6_2005"}};

std::string g_CaptureEventRequest;
std::string g_ForceCaptureRequestId;

int MapBiometricPosition(const std::string& text) {
    // Both the joined and the spaced spellings are accepted. Matching is exact, so a different
    // case or extra blanks give -1.
    if (text == "BothIris" || text == "Both Iris") return IRIS_POSITION_BOTH;
    if (text == "LeftIris" || text == "Left Iris") return IRIS_POSITION_LEFT;
    if (text == "RightIris" || text == "Right Iris") return IRIS_POSITION_RIGHT;
    return -1;
}

void ResetCaptureTexts() {
    // Without a connector there is no captureLock to take, so the text is cleared without one.
    CVDMConnector* connector = CVDMConnector::GetInstance();
    if (connector) {
        std::lock_guard lock(connector->captureLock);
        g_CaptureEventRequest.clear();
    } else {
        g_CaptureEventRequest.clear();
    }
    g_ForceCaptureRequestId.clear();
}

int CVDMConnector::StartCapture(const StartCaptureParams& params, CommandResult& result) {
    int sdkResult = 0;
    try {
        CVDMConnector* connector = GetInstance();
        if (connector == nullptr) throw std::runtime_error("No connector instance.");
        // SensorTimeOut is multiplied into milliseconds for the SDK: 30 becomes 30000.
        const int timeoutMs = static_cast<int>(connector->settings.SensorTimeOut) * 1000;
        const int quality = connector->settings.ImageQuality;

        // Callbacks that are already set are kept; only unset ones get this class's static
        // handlers.
        if (connector->previewCallBack == nullptr) {
            connector->previewCallBack = &CVDMConnector::CapturePreviewCallBack;
        }
        if (connector->captureCompleteCallBack == nullptr) {
            connector->captureCompleteCallBack = &CVDMConnector::CaptureCompleteCallBack;
        }

        {
            std::lock_guard lock(connector->captureLock);
            // Fresh records drop whatever a previous capture left, so neither ForceCapture nor the
            // complete callback sees its images.
            connector->pFinalImagePara = std::make_unique<CaptureImageRecord>();
            connector->pFinalEyeInfo = std::make_unique<CaptureEyeInfo>();
            connector->pPreviewImagePara = std::make_unique<CaptureImageRecord>();
            connector->pPreviewEyeInfo = std::make_unique<CaptureEyeInfo>();
            // An event nobody took belongs to an earlier capture whose records are gone now.
            g_CaptureEventRequest.clear();
        }

        LogDebug(kStartCapture, __LINE__,
                 StringPrintf("Biometric Position : [%s].", params.biometricPosition.c_str()));

        int eyes = 0;
        {
            std::lock_guard lock(connector->captureLock);
            // An unknown text keeps the position of the last capture. The value read back under
            // the lock is what the SDK gets as its eye selection.
            const int position = MapBiometricPosition(params.biometricPosition);
            if (position >= 0) connector->capturePosition = position;
            eyes = connector->capturePosition;
        }

        const auto bound = SdkCallBound();
        // The runner takes the SDK's one-caller lock on its own thread, so that a start whose
        // caller gave up while a bring-up held the lock is never made.
        const SdkCallAnswer answer = connector->sdkCallRunner.Run(
            kStartCaptureExport,
            [quality, timeoutMs, eyes, preview = connector->previewCallBack,
             complete = connector->captureCompleteCallBack] {
                // The lambda captures the settings and both callbacks by value, so it reads no
                // connector fields when the runner finally calls it.
                return Quorvel_Enroll_StartCapture(quality, timeoutMs, preview, complete, eyes);
            },
            bound, &SdkCallLock());
        // An empty result means the runner got no answer. In that case kSdkCallOverran is returned
        // in place of an SDK code.
        sdkResult = answer.result.value_or(kSdkCallOverran);

        if (!answer.result) {
            result.value = ReturnValueTable[2];
            result.failureReason = FailureReasonTable[8];
            LogError(kStartCapture, __LINE__, NoAnswerText(kStartCaptureExport, answer, bound));
        } else if (sdkResult == 0) {
            result.value = ReturnValueTable[1];
            result.failureReason = FailureReasonTable[0];
            LogDebug(kStartCapture, __LINE__, "Start Capture In Progress...");
        } else {
            result.value = ReturnValueTable[2];
            // Only the SDK's already-started code maps to row 5, capture already in progress;
            // every other nonzero code gives row 8.
            result.failureReason =
                FailureReasonTable[sdkResult == QUORVEL_ERR_CAPTURE_ALREADY_STARTED ? 5 : 8];
            LogError(kStartCapture, __LINE__,
                     StringPrintf("Quorvel_Enroll_GetErrorDescription : [%s].",
                                  Quorvel_Enroll_GetErrorDescription(sdkResult)));
        }
    } catch (...) {
        LogServiceException(kStartCapture, __LINE__);
    }
    return sdkResult;
}

int CVDMConnector::StopCapture(CommandResult& result) {
    int outcome = 0;
    try {
        CVDMConnector* connector = GetInstance();
        if (connector == nullptr) throw std::runtime_error("No connector instance.");
        const auto bound = SdkCallBound();
        // Unlike StartCapture, no lock is handed to the runner for the stop.
        const SdkCallAnswer answer = connector->sdkCallRunner.Run(
            kStopCaptureExport, [] { return Quorvel_Enroll_StopCapture(); }, bound);
        const int sdkResult = answer.result.value_or(kSdkCallOverran);
        if (!answer.result) {
            // The caller must stay free for the other connections; an overrunning stop goes on
            // in the SDK on the runner's thread and its result is dropped.
            outcome = 2;
            result.value = ReturnValueTable[2];
            result.failureReason = FailureReasonTable[8];
            LogError(kStopCapture, __LINE__, NoAnswerText(kStopCaptureExport, answer, bound));
        } else if (sdkResult == 0) {
            LogDebug(kStopCapture, __LINE__, "Capture Stopped called.");
            result.value = ReturnValueTable[1];
            result.failureReason = FailureReasonTable[0];
        } else {
            // Any nonzero SDK code fails with row 8, and the caller gets 2, as in the no-answer
            // path.
            outcome = 2;
            result.value = ReturnValueTable[2];
            result.failureReason = FailureReasonTable[8];
            ServiceLogger().Error(Quorvel_Enroll_GetErrorDescription(sdkResult));
        }
    } catch (...) {
        LogServiceException(kStopCapture, __LINE__);
    }
    return outcome;
}

int CVDMConnector::ForceCapture(CommandResult& result) {
    CVDMConnector* connector = GetInstance();
    // Unlike StartCapture and StopCapture, a missing connector throws out of ForceCapture to its
    // caller; ParseRequest catches and logs it.
    if (connector == nullptr) throw std::runtime_error("No connector instance.");
    {
        std::lock_guard lock(connector->captureLock);
        CaptureImageRecord* final = connector->pFinalImagePara.get();
        CaptureImageRecord* preview = connector->pPreviewImagePara.get();
        CaptureEyeInfo* finalInfo = connector->pFinalEyeInfo.get();
        CaptureEyeInfo* previewInfo = connector->pPreviewEyeInfo.get();
        if (final && preview && finalInfo && previewInfo) {
            // Both final lengths are zeroed first, so an eye outside the position reports no final
            // image even if an earlier complete callback filled it.
            final->LeftImageBufferLen = 0;
            final->RightImageBufferLen = 0;
            const int position = connector->capturePosition;
            // Example: position both selects eye 0 and eye 1, while left alone selects only eye 0
            // and leaves the right final length at 0.
            const bool left = position == IRIS_POSITION_LEFT || position == IRIS_POSITION_BOTH;
            const bool right = position == IRIS_POSITION_RIGHT || position == IRIS_POSITION_BOTH;
            const char* leftText = position == IRIS_POSITION_BOTH
                                       ? "BothIris::Left Iris Data Length : [%d]."
                                       : "Left Iris Data Length : [%d].";
            const char* rightText = position == IRIS_POSITION_BOTH
                                        ? "BothIris::Right Iris Data Length : [%d]."
                                        : "Right Iris Data Length : [%d].";
            if (left) {
                const int32_t length = PromoteEye(
                    preview->LeftImageBuffer, preview->LeftImageBufferLen, final->LeftImageBuffer,
                    final->LeftImageBufferLen, *previewInfo, *finalInfo, 0);
                if (length > 0) LogDebug(kForceCapture, __LINE__, StringPrintf(leftText, length));
            }
            if (right) {
                const int32_t length =
                    PromoteEye(preview->RightImageBuffer, preview->RightImageBufferLen,
                               final->RightImageBuffer, final->RightImageBufferLen, *previewInfo,
                               *finalInfo, 1);
                if (length > 0) LogDebug(kForceCapture, __LINE__, StringPrintf(rightText, length));
            }
        }
    }
    // The stop runs after captureLock is released. The promoted records stay in place whatever the
    // stop returns, and a complete callback that arrives later with images overwrites them.
    if (StopCapture(result) == 0) {
        LogDebug(kForceCapture, __LINE__, "Capture Stopped.");
        return 0;
    }
    LogError(kForceCapture, __LINE__, "StopCapture failed.");
    return 2;
}

int CVDMConnector::SetSuccessResponse(CommandResult& result) {
    result.value = ReturnValueTable[1];
    result.failureReason = FailureReasonTable[0];
    return 0;
}

std::string CVDMConnector::BuildCaptureCompleteRequest() {
    CVDMConnector* connector = GetInstance();
    // Without a connector, the port of a default ConfiguratorSettings is used.
    const uint16_t port = connector ? connector->settings.SampleSocketServerPort
                                    : ConfiguratorSettings{}.SampleSocketServerPort;
    boost::property_tree::ptree root;
    root.put("<xmlattr>.requestId", CreateRequestId());
    boost::property_tree::ptree complete;
    complete.put("<xmlattr>.sampleURI", "127.0.0.1:" + std::to_string(port));
    root.add_child("CaptureComplete", complete);
    return WriteXmlElement("DeviceEventRequest", root);
}

void CVDMConnector::CaptureCompleteCallBack(int code, const int32_t eyeInfo[8],
                                            const ImagePara* images) {
    try {
        InstanceRef connector = AcquireInstance();
        // With no instance, the callback does nothing and the SDK's result is dropped.
        if (!connector) return;
        // Any nonzero code reaches the waiters as the timeout event, and no images are copied.
        if (code != 0) {
            LogDebug(kCompleteCallBack, __LINE__,
                     StringPrintf("Quorvel_Enroll_GetErrorDescription : [%s].",
                                  Quorvel_Enroll_GetErrorDescription(code)));
            {
                std::lock_guard lock(connector->captureLock);
                g_CaptureEventRequest = kCaptureTimeOutEvent;
            }
            LogDebug(kCompleteCallBack, __LINE__, "CaptureComplete Timeout.");
            NotifyCaptureEvent();
            return;
        }

        int32_t leftLength = 0;
        int32_t rightLength = 0;
        if (images != nullptr) {
            std::lock_guard lock(connector->captureLock);
            CaptureImageRecord* final = connector->pFinalImagePara.get();
            CaptureEyeInfo* finalInfo = connector->pFinalEyeInfo.get();
            if (final && finalInfo) {
                // Info and lengths are cleared before copying, so eye data or images the SDK
                // leaves out read as zero rather than as the previous capture's.
                finalInfo->fill(0);
                final->LeftImageBufferLen = 0;
                final->RightImageBufferLen = 0;
                CopyImage(final->LeftImageBuffer, final->LeftImageBufferLen,
                          images->LeftImageBuffer, images->LeftImageBufferLen);
                CopyImage(final->RightImageBuffer, final->RightImageBufferLen,
                          images->RightImageBuffer, images->RightImageBufferLen);
                if (eyeInfo != nullptr) std::copy_n(eyeInfo, 8, finalInfo->begin());
                // Lengths are copied to locals under the lock, so the logging after it needs no
                // lock.
                leftLength = final->LeftImageBufferLen;
                rightLength = final->RightImageBufferLen;
            }
        }
        if (leftLength > 0) {
            LogDebug(kCompleteCallBack, __LINE__,
                     StringPrintf("LeftImageBufferLen : [%d].", leftLength));
        }
        if (rightLength > 0) {
            LogDebug(kCompleteCallBack, __LINE__,
                     StringPrintf("RightImageBufferLen : [%d].", rightLength));
        }

        // The XML is built outside captureLock and only the store is locked. The event is stored
        // even when no images were copied, for example when images is null or the records were
        // released.
        std::string event = BuildCaptureCompleteRequest();
        {
            std::lock_guard lock(connector->captureLock);
            g_CaptureEventRequest = event;
        }
        LogDebug(kCompleteCallBack, __LINE__,
                 StringPrintf("Capture complete event request : [%s].", event.c_str()));
        NotifyCaptureEvent();
    } catch (...) {
        // Nothing may reach the SDK's thread.
    }
}

void CVDMConnector::CapturePreviewCallBack(int code, const int32_t eyeInfo[8],
                                           const ImagePara* images) {
    try {
        InstanceRef connector = AcquireInstance();
        if (!connector) return;
        // A nonzero code is only logged, so the preview records keep the last good preview for
        // ForceCapture.
        if (code != 0) {
            LogDebug(kPreviewCallBack, __LINE__, StringPrintf("Error code : [%d].", code));
            return;
        }
        int32_t leftLength = 0;
        int32_t rightLength = 0;
        {
            std::lock_guard lock(connector->captureLock);
            CaptureImageRecord* preview = connector->pPreviewImagePara.get();
            CaptureEyeInfo* previewInfo = connector->pPreviewEyeInfo.get();
            // Without images, the old preview stays in place and its lengths are what is logged
            // below.
            if (images != nullptr && preview && previewInfo) {
                previewInfo->fill(0);
                preview->LeftImageBufferLen = 0;
                preview->RightImageBufferLen = 0;
                if (eyeInfo != nullptr) std::copy_n(eyeInfo, 8, previewInfo->begin());
                CopyImage(preview->LeftImageBuffer, preview->LeftImageBufferLen,
                          images->LeftImageBuffer, images->LeftImageBufferLen);
                CopyImage(preview->RightImageBuffer, preview->RightImageBufferLen,
                          images->RightImageBuffer, images->RightImageBufferLen);
            }
            if (preview) {
                leftLength = preview->LeftImageBufferLen;
                rightLength = preview->RightImageBufferLen;
            }
        }
        LogDebug(kPreviewCallBack, __LINE__,
                 StringPrintf("LeftImageBufferLen : [%d], RightImageBufferLen : [%d].", leftLength,
                              rightLength));
    } catch (...) {
        // Nothing may reach the SDK's thread.
    }
}

// The callbacks and ForceCapture check each pointer, so after this they copy and promote nothing
// until StartCapture makes new records.
void CVDMConnector::ReleaseCaptureRecords() {
    CVDMConnector* connector = GetInstance();
    if (connector == nullptr) return;
    std::lock_guard lock(connector->captureLock);
    connector->pFinalImagePara.reset();
    connector->pFinalEyeInfo.reset();
    connector->pPreviewImagePara.reset();
    connector->pPreviewEyeInfo.reset();
}
