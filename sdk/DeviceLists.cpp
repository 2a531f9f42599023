// Quorvel_Enroll_GetSupportedDeviceList: the names of the devices this SDK drives.

#include <cstring>

#include "ExportChecks.h"
#include "SdkContext.h"
#include "SdkLog.h"

namespace {
const char* const kSupportedDevices[] = {quorvel::kDeviceName};
}  // namespace

// Counts the listed names that pass CheckProductName and, when names is non-null, writes them into
// fixed-width slots; a null names gets only the count.
extern "C" int Quorvel_Enroll_GetSupportedDeviceList(char* names, int* count) {
    return quorvel::GuardedExport(__func__, __LINE__, [&] {
        if (count == nullptr) {
            quorvel::LogError("Quorvel_Enroll_GetSupportedDeviceList", __LINE__,
                              QUORVEL_ERR_NULL_OBJECT);
            return static_cast<int>(QUORVEL_ERR_NULL_OBJECT);
        }
        int found = 0;
        int result = QUORVEL_SUCCESS;
        for (const char* name : kSupportedDevices) {
            result = quorvel::CheckProductName(name);
            if (result != QUORVEL_SUCCESS) continue;
            if (names != nullptr) {
                // Slot n starts n*QUORVEL_DEVICE_NAME_LENGTH bytes in, so the buffer needs one
                // slot per listed name.
                char* slot = names + static_cast<size_t>(found) * QUORVEL_DEVICE_NAME_LENGTH;
                std::strncpy(slot, name, QUORVEL_DEVICE_NAME_LENGTH - 1);
                // strncpy leaves no terminator when the name fills the copied width, so the last
                // byte is set here.
                slot[QUORVEL_DEVICE_NAME_LENGTH - 1] = '\0';
            }
            ++found;
        }
        *count = found;
        // Only the last listed name's check is returned, and *count is written even when that
        // check failed.
        return result;
    });
}
