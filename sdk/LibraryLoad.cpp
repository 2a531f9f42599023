// The library's load and unload work. The shared library's constructor and destructor call these;
// tests call them directly.

#include <atomic>
#include <cstdio>

#include "Comm.h"
#include "DeviceLayer.h"
#include "SdkContext.h"
#include "SdkLog.h"

namespace quorvel {
namespace {

// Constant-initialised, so they are valid whatever order the library's objects are built in.
constinit std::atomic<bool> loadFailed{false};
constinit std::atomic<bool> unloading{false};

}  // namespace

bool SdkLoadFailed() {
    return loadFailed.load();
}
bool SdkUnloading() {
    return unloading.load();
}

int SdkProcessAttach() {
    // The process-wide state is made here, on the loading thread, not by whichever SDK thread
    // happens to use it first.
    Sdk();
    unloading.store(false);
    loadFailed.store(false);
    char version[QUORVEL_VERSION_LENGTH] = {};
    Quorvel_Enroll_GetVersion(version);
    const int code = CommInitLibrary();
    if (code != 0) {
        // A constructor cannot refuse the load: the SDK stays loaded but answers every call
        // with -2004, and says why where a host's operator will look.
        loadFailed.store(true);
        NativeLog().Error(StringPrintf("%s - Line#[%d] ErrorCode#[%d] - CommInitLibrary Fail.[%s]",
                                       __func__, __LINE__, code,
                                       Quorvel_Enroll_GetErrorDescription(code)));
        std::fprintf(stderr,
                     "Quorvel_Enroll_Core: the communication library could not be initialised "
                     "(%d: %s); every call will fail with %d.\n",
                     code, Quorvel_Enroll_GetErrorDescription(code),
                     static_cast<int>(QUORVEL_ERR_INIT_COMM));
        return code;
    }
    char commVersion[QUORVEL_VERSION_LENGTH] = {};
    CommGetVersion(commVersion);
    CommEnableLogs(0, nullptr);
    Quorvel_Enroll_EnableLogs(0, nullptr);
    StartDetectionThread();
    return 0;
}

void SdkProcessDetach() {
    // Linux does not end the other threads before a library's destructors run: no host callback
    // may start from here on, and the SDK's own threads are stopped and waited for.
    unloading.store(true);
    StopDetectionThread();
    if (!loadFailed.load()) Quorvel_Enroll_UninitDevice();
    CommUninitLibrary();
}

}  // namespace quorvel
