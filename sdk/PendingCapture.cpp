// Capture and image exports until the capture layer lands: they make their argument and state
// checks; without a bring-up no capture can run. Replaced file by file by the capture layer.

#include "ExportChecks.h"
#include "SdkContext.h"
#include "SdkLog.h"

extern "C" int Quorvel_Enroll_StartCapture(int quality, int /*timeoutMs*/,
                                           Quorvel_Enroll_PreviewCallback preview,
                                           Quorvel_Enroll_CaptureCompleteCallback complete,
                                           int /*eyes*/) {
    return quorvel::GuardedExport(__func__, __LINE__, [&] {
        int code = quorvel::CheckCaptureStartState();
        if (code == QUORVEL_SUCCESS)
            code = quorvel::CheckStartCaptureArguments(quality, preview, complete);
        if (code == QUORVEL_SUCCESS) code = QUORVEL_ERR_START_CAPTURE;
        quorvel::LogError(__func__, __LINE__, code);
        return code;
    });
}

extern "C" int Quorvel_Enroll_AutoCapture_RD(int minQuality, int maxQuality, int /*requiredScore*/,
                                             int /*timeoutMs*/,
                                             Quorvel_Enroll_PreviewCallback preview,
                                             int32_t eyeInfo[8], ImagePara* images, int /*eyes*/) {
    return quorvel::GuardedExport(__func__, __LINE__, [&] {
        int code = quorvel::CheckCaptureStartState();
        // A refusal for want of a bring-up is not logged.
        if (code == QUORVEL_ERR_NOT_INITIALISED && !quorvel::Sdk().initialised.load()) return code;
        if (code == QUORVEL_SUCCESS) {
            code = quorvel::CheckAutoCaptureArguments(minQuality, maxQuality, preview, eyeInfo,
                                                      images);
        }
        if (code == QUORVEL_SUCCESS) code = QUORVEL_ERR_START_CAPTURE;
        quorvel::LogError(__func__, __LINE__, code);
        return code;
    });
}

extern "C" int Quorvel_Enroll_StopCapture(void) {
    return quorvel::GuardedExport(__func__, __LINE__, [&] {
        if (!quorvel::Sdk().initialised.load()) {
            const int code = QUORVEL_ERR_NOT_INITIALISED;
            quorvel::NativeLog().Error(
                StringPrintf("%s - Line#[%d] call end : ErrorCode#[%d] - [%s]", __func__, __LINE__,
                             code, Quorvel_Enroll_GetErrorDescription(code)));
            return code;
        }
        return static_cast<int>(QUORVEL_SUCCESS);
    });
}

extern "C" int Quorvel_Enroll_GetImage(ImagePara* images, int format) {
    return quorvel::GuardedExport(__func__, __LINE__, [&] {
        int code = QUORVEL_SUCCESS;
        if (!quorvel::Sdk().isFinal.load()) {
            code = QUORVEL_ERR_IRIS_NOT_FOUND;
        } else if (images == nullptr) {
            code = QUORVEL_ERR_NULL_OBJECT;
        } else if (format < QUORVEL_IMAGE_RAW || format > QUORVEL_IMAGE_ISO_TYPE7) {
            code = QUORVEL_ERR_IMAGE_FORMAT;
        } else {
            code = QUORVEL_ERR_IRIS_NOT_FOUND;
        }
        quorvel::LogError(__func__, __LINE__, code);
        return code;
    });
}
