// A host of the shipped SDK library, as a scanner owner's program uses it: it loads the library
// with dlopen, calls its exports through dlsym and unloads it. Tests run it in a process of its
// own and read what it prints, one "name values..." line per step:
//
//   sdk_host LIBRARY bringup    presence, registration, bring-up and teardown of the scanner
//   sdk_host LIBRARY cycles N   N rounds of load, registration and unload
//
// Every line is flushed at once, so that a host that dies leaves the steps it made.

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "../thread_count.h"
#include "Quorvel_Enroll_Core.h"

namespace {

std::atomic<int> attachReports{0};

void OnDetection(const char* name, int connected, int) {
    if (std::strcmp(name, "KALDRO") == 0 && connected == 1) ++attachReports;
}

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    std::fflush(stdout);
}

// The loaded library and the exports the host calls.
struct Library {
    void* handle = nullptr;
    decltype(&Quorvel_Enroll_IsDeviceConnected) isDeviceConnected = nullptr;
    decltype(&Quorvel_Enroll_RegisterDetectionCallback) registerDetection = nullptr;
    decltype(&Quorvel_Enroll_InitDevice_VDM) initDevice = nullptr;
    decltype(&Quorvel_Enroll_UninitDevice) uninitDevice = nullptr;
    decltype(&Quorvel_Enroll_GetErrorDescription) errorText = nullptr;

    bool Load(const char* path) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            Say("error dlopen %s", dlerror());
            return false;
        }
        return Find(isDeviceConnected, "Quorvel_Enroll_IsDeviceConnected") &&
               Find(registerDetection, "Quorvel_Enroll_RegisterDetectionCallback") &&
               Find(initDevice, "Quorvel_Enroll_InitDevice_VDM") &&
               Find(uninitDevice, "Quorvel_Enroll_UninitDevice") &&
               Find(errorText, "Quorvel_Enroll_GetErrorDescription");
    }
    bool Unload() {
        const int r = dlclose(handle);
        handle = nullptr;
        if (r != 0) Say("error dlclose %s", dlerror());
        return r == 0;
    }
    template <typename F>
    bool Find(F& function, const char* name) {
        function = reinterpret_cast<F>(dlsym(handle, name));
        if (!function) Say("error dlsym %s", name);
        return function != nullptr;
    }
};

int BringUp(const char* path) {
    const int baseline = sdktest::ThreadCount();
    Library sdk;
    if (!sdk.Load(path)) return 1;
    int units = -1;
    int r = sdk.isDeviceConnected(-1, "KALDRO", 6, &units);
    Say("connected %d %d", r, units);
    r = sdk.registerDetection(OnDetection);
    Say("registered %d %d", r, attachReports.load());
    DeviceInfo info{};
    int connected = -1;
    r = sdk.initDevice(-1, "KALDRO", 6, &info, &connected);
    Say("init %d %d %s", r, connected, sdk.errorText(r));
    Say("serial %s", info.serialNumber);
    Say("uninit %d", sdk.uninitDevice());
    if (!sdk.Unload()) return 1;
    Say("threads %d %d", baseline, sdktest::ThreadCount());
    return 0;
}

int Cycles(const char* path, int rounds) {
    const int baseline = sdktest::ThreadCount();
    for (int round = 0; round < rounds; ++round) {
        Library sdk;
        if (!sdk.Load(path)) return 1;
        attachReports = 0;
        // A scanner that is there is reported before the registration returns.
        const int r = sdk.registerDetection(OnDetection);
        if (!sdk.Unload()) return 1;
        Say("round %d %d %d %d", round, r, attachReports.load(), sdktest::ThreadCount());
    }
    Say("threads %d %d", baseline, sdktest::ThreadCount());
    Say("alive");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
    // The library keeps its process-wide objects for the life of the process, as a library that
    // is unloaded only at exit can; unloaded early, they would read as leaks.
    __lsan::ScopedDisabler keepLibraryObjects;
#endif
    if (argc >= 3 && std::strcmp(argv[2], "bringup") == 0) return BringUp(argv[1]);
    if (argc >= 4 && std::strcmp(argv[2], "cycles") == 0) {
        return Cycles(argv[1], std::atoi(argv[3]));
    }
    std::fprintf(stderr, "usage: %s LIBRARY bringup | LIBRARY cycles N\n", argv[0]);
    return 2;
}
