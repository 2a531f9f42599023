/*
 * Argument and state checks for the exports, each returning QUORVEL_SUCCESS or the code its export
 * reports, without logging here. CheckProductName is the only check with a side effect: an
 * accepted name sets the shared identitySet flag. VendorIdText and ProductIdText read that flag,
 * so both return "" until some name has passed.
 */
#include "ExportChecks.h"

#include <cctype>
#include <cstring>

#include "ScannerIds.h"
#include "SdkContext.h"

namespace quorvel {

const char* VendorIdText() {
    return Sdk().identitySet.load() ? scanner::VendorIdText() : "";
}

const char* ProductIdText() {
    return Sdk().identitySet.load() ? scanner::kProductIdText : "";
}

int CheckProductName(const char* name) {
    if (name == nullptr) return QUORVEL_ERR_GET_PRODUCT_ID;
    const size_t length = std::strlen(name);
    const size_t expected = std::strlen(kDeviceName);
    if (length != expected) return QUORVEL_ERR_GET_PRODUCT_ID;
    for (size_t i = 0; i < length; ++i) {
        // Each input byte is upper-cased through unsigned char, so bytes above 127 never reach
        // toupper as negative values. kDeviceName is compared as stored.
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
        if (upper != kDeviceName[i]) return QUORVEL_ERR_GET_PRODUCT_ID;
    }
    Sdk().identitySet.store(true);
    return QUORVEL_SUCCESS;
}

int CheckProductNameArguments(const char* name, int length) {
    // The length is tested only for zero and is never compared with the string itself. The real
    // match is CheckProductName's.
    if (name == nullptr || name[0] == '\0' || length == 0) {
        return QUORVEL_ERR_INVALID_PRODUCT_NAME_LENGTH;
    }
    return QUORVEL_SUCCESS;
}

int CheckCaptureStartState() {
    SdkContext& sdk = Sdk();
    const SdkState state = sdk.state.load();
    // Initialised is tested first, so an uninitialised SDK reports QUORVEL_ERR_NOT_INITIALISED
    // even if its state reads capturing.
    if (!sdk.initialised.load()) return QUORVEL_ERR_NOT_INITIALISED;
    if (state == SDK_STATE_CAPTURING || sdk.isStopInProgress.load()) {
        return QUORVEL_ERR_CAPTURE_ALREADY_STARTED;
    }
    if (state == SDK_STATE_UNINITIALISED || state == SDK_STATE_LOADED) {
        return QUORVEL_ERR_NOT_INITIALISED;
    }
    return QUORVEL_SUCCESS;
}

int CheckStartCaptureArguments(int quality, Quorvel_Enroll_PreviewCallback preview,
                               Quorvel_Enroll_CaptureCompleteCallback complete) {
    if (preview == nullptr || complete == nullptr) return QUORVEL_ERR_NULL_CALLBACK;
    // Both bounds are inclusive: 1 and 100 pass, 0 or 101 fail. Callbacks are checked first, so a
    // null callback with quality 0 reports QUORVEL_ERR_NULL_CALLBACK.
    if (quality < 1 || quality > 100) return QUORVEL_ERR_BAD_QUALITY;
    return QUORVEL_SUCCESS;
}

int CheckAutoCaptureArguments(int minQuality, int maxQuality,
                              Quorvel_Enroll_PreviewCallback preview, const int32_t* eyeInfo,
                              const ImagePara* images) {
    if (preview == nullptr) return QUORVEL_ERR_NULL_CALLBACK;
    // For example, min 60 and max 50 both lie in 1..100, but min exceeds max, so the result is
    // QUORVEL_ERR_BAD_QUALITY. Equal bounds pass.
    if (minQuality < 1 || minQuality > 100 || maxQuality < 1 || maxQuality > 100 ||
        minQuality > maxQuality) {
        return QUORVEL_ERR_BAD_QUALITY;
    }
    if (eyeInfo == nullptr || images == nullptr) return QUORVEL_ERR_NULL_OBJECT;
    return QUORVEL_SUCCESS;
}

}  // namespace quorvel
