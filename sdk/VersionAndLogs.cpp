// Quorvel_Enroll_GetVersion and Quorvel_Enroll_EnableLogs.

#include <cstring>

#include "Comm.h"
#include "SdkContext.h"
#include "SdkLog.h"

extern "C" int Quorvel_Enroll_GetVersion(char* version) {
    // Checks the load directly rather than through GuardedExport, and a failed load returns
    // without logging.
    if (quorvel::SdkLoadFailed()) return QUORVEL_ERR_INIT_COMM;
    if (version == nullptr) {
        quorvel::LogError(__func__, __LINE__, QUORVEL_ERR_NULL_OBJECT);
        return QUORVEL_ERR_NULL_OBJECT;
    }
    std::strncpy(version, quorvel::kVersionText, QUORVEL_VERSION_LENGTH - 1);
    // strncpy leaves no terminator when the text fills the count, so the last byte is always set
    // to NUL.
    version[QUORVEL_VERSION_LENGTH - 1] = '\0';
    return QUORVEL_SUCCESS;
}

extern "C" int Quorvel_Enroll_EnableLogs(int enable, const char* directory) {
    // Checked before GuardedExport, so an out-of-range enable answers -1 even after a failed load.
    if (enable != 0 && enable != 1) return -1;
    return quorvel::GuardedExport(__func__, __LINE__, [&] {
        FileLogger& log = quorvel::NativeLog();
        if (enable == 0) {
            // Written before the level drops to 0.
            log.Info("File logging will be disabled now.");
            log.SetLevel(0);
        } else {
            if (directory != nullptr) log.SetDirectory(directory);
            log.SetLevel(2);
            if (directory != nullptr) log.Log("File opened successfully on given directory path.");
        }
        // The communication library's logging follows the same switch, and its result is the
        // export's result.
        return static_cast<int>(CommEnableLogs(enable, directory));
    });
}
