// Bring-up, teardown and presence exports until the device layer lands: they make their argument
// and state checks and report the scanner as absent. Replaced file by file by the device layer.

#include "ExportChecks.h"
#include "SdkContext.h"
#include "SdkLog.h"

// Refuses while a capture runs, before any argument is checked. The remaining checks run in order
// and the first failing code wins: name arguments, then name, then deviceInfo, then connected.
extern "C" int Quorvel_Enroll_InitDevice_VDM(int /*reserved*/, const char* productName,
                                             int productNameLength, DeviceInfo* deviceInfo,
                                             int* connected) {
    // After a failed load, GuardedExport answers QUORVEL_ERR_INIT_COMM without running the body.
    return quorvel::GuardedExport(__func__, __LINE__, [&] {
        if (quorvel::Sdk().state.load() == SDK_STATE_CAPTURING) {
            quorvel::LogError(__func__, __LINE__, QUORVEL_ERR_CAPTURE_ALREADY_STARTED);
            return static_cast<int>(QUORVEL_ERR_CAPTURE_ALREADY_STARTED);
        }
        int code = quorvel::CheckProductNameArguments(productName, productNameLength);
        if (code == QUORVEL_SUCCESS) code = quorvel::CheckProductName(productName);
        if (code == QUORVEL_SUCCESS && deviceInfo == nullptr) code = QUORVEL_ERR_NULL_DEVICE_INFO;
        if (code == QUORVEL_SUCCESS && connected == nullptr) code = QUORVEL_ERR_NULL_OBJECT;
        // Every check passed, yet the scanner is reported absent; *connected and *deviceInfo are
        // left unwritten.
        if (code == QUORVEL_SUCCESS) code = QUORVEL_ERR_NOT_CONNECTED;
        quorvel::LogError(__func__, __LINE__, code);
        return code;
    });
}

extern "C" int Quorvel_Enroll_IsDeviceConnected(int /*reserved*/, const char* productName,
                                                int productNameLength, int* connected) {
    return quorvel::GuardedExport(__func__, __LINE__, [&] {
        int code = quorvel::CheckProductNameArguments(productName, productNameLength);
        // Argument errors return unlogged here, unlike the name rejection below.
        if (code != QUORVEL_SUCCESS) return code;
        code = quorvel::CheckProductName(productName);
        if (code != QUORVEL_SUCCESS) {
            quorvel::LogErrorReason(__func__, __LINE__, code, "GetDeviceVidPid Fail.");
            return code;
        }
        // Either outcome is an error and is logged; *connected is never written.
        code = connected == nullptr ? QUORVEL_ERR_NULL_OBJECT : QUORVEL_ERR_NOT_CONNECTED;
        quorvel::LogError(__func__, __LINE__, code);
        return code;
    });
}

extern "C" int Quorvel_Enroll_RegisterDetectionCallback(Quorvel_Enroll_DetectionCallback callback) {
    return quorvel::GuardedExport(__func__, __LINE__, [&] {
        if (callback == nullptr) {
            quorvel::LogError(__func__, __LINE__, QUORVEL_ERR_NULL_CALLBACK);
            return static_cast<int>(QUORVEL_ERR_NULL_CALLBACK);
        }
        // Replaces any earlier callback; a null callback is refused above and leaves the earlier
        // one in place.
        quorvel::Sdk().detectionCallback.store(callback);
        return static_cast<int>(QUORVEL_SUCCESS);
    });
}

extern "C" int Quorvel_Enroll_GetDeviceList(char* /*names*/, int* count) {
    return quorvel::GuardedExport(__func__, __LINE__, [&] {
        if (count == nullptr) {
            quorvel::LogError(__func__, __LINE__, QUORVEL_ERR_NULL_OBJECT);
            return static_cast<int>(QUORVEL_ERR_NULL_OBJECT);
        }
        *count = 0;
        return static_cast<int>(QUORVEL_SUCCESS);
    });
}

// Not wrapped in GuardedExport, so it also resets state after a failed load. Settings go back to
// their defaults and the capture flags read as a finished, stopped capture. The state becomes
// UNINITIALISED last. It always succeeds.
extern "C" int Quorvel_Enroll_UninitDevice(void) {
    quorvel::SdkContext& sdk = quorvel::Sdk();
    sdk.timeoutMs.store(quorvel::kDefaultTimeoutMs);
    sdk.minQuality.store(quorvel::kDefaultMinQuality);
    sdk.maxQuality.store(quorvel::kDefaultMaxQuality);
    sdk.requiredScore.store(quorvel::kDefaultRequiredScore);
    sdk.initialised.store(false);
    sdk.isAutoCapture.store(false);
    sdk.isFinal.store(false);
    sdk.isTimedOut.store(false);
    sdk.isStopped.store(false);
    sdk.captureResult.store(QUORVEL_ERR_CAPTURE_STOP);
    sdk.isCaptureDone.store(true);
    sdk.state.store(SDK_STATE_UNINITIALISED);
    return QUORVEL_SUCCESS;
}
