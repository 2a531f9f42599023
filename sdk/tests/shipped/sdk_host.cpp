// A host of the shipped SDK library, as a scanner owner's program uses it: it loads the library
// with dlopen, calls its exports through dlsym and unloads it. Tests run it in a process of its
// own and read what it prints, one "name values..." line per step:
//
//   sdk_host LIBRARY bringup    presence, registration, bring-up and teardown of the scanner
//   sdk_host LIBRARY cycles N   N rounds of load, registration and unload
//   sdk_host LIBRARY session    commands from standard input, one a line (below), as a capture
//                               program runs them; the library's reports come as they happen
//
// Every line is flushed at once, so that a host that dies leaves the steps it made.

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "Quorvel_Enroll_Core.h"
#include "thread_count.h"

namespace {

std::atomic<int> attachReports{0};

void OnDetection(const char* name, int connected, int) {
    if (std::strcmp(name, "KALDRO") == 0 && connected == 1) ++attachReports;
}

std::mutex sayLock;  // lines of the library's threads and of the host's never interleave

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    std::lock_guard guard(sayLock);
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
    decltype(&Quorvel_Enroll_StartCapture) startCapture = nullptr;
    decltype(&Quorvel_Enroll_StopCapture) stopCapture = nullptr;
    decltype(&Quorvel_Enroll_GetImage) getImage = nullptr;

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
               Find(errorText, "Quorvel_Enroll_GetErrorDescription") &&
               Find(startCapture, "Quorvel_Enroll_StartCapture") &&
               Find(stopCapture, "Quorvel_Enroll_StopCapture") &&
               Find(getImage, "Quorvel_Enroll_GetImage");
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

// ---- a session ----
//
//   load                the library: "load 0"
//   register            the detection callback: "register R"; each report: "detected 1|0"
//   auto                from now on every attach report brings the scanner up on a thread of the
//                       host's own, as the service does: "init R UNITS" each time
//   init                a bring-up now: "init R UNITS"
//   capture EYES MS     a capture (quality 60, time-out MS, 0 none): "capture R"; then
//                       "preview 0" at its first frame, "preview CODE" for every error, and
//                       "complete CODE LEFT RIGHT" with the lengths of two checked BMP images
//   image FORMAT        Quorvel_Enroll_GetImage: "image R LEFT RIGHT"
//   stop | uninit       "stop R", "uninit R"
//   unload              "unload THREADS-BEFORE-LOAD THREADS-AFTER"

Library session;
std::atomic<bool> firstPreview{true};

void OnPreview(int code, const int32_t*, const ImagePara*) {
    if (code != 0) {
        Say("preview %d", code);
    } else if (firstPreview.exchange(false)) {
        Say("preview 0");
    }
}

// A BMP file of the SDK's: its magic, and the length its header gives.
bool BmpSound(const uint8_t* image, int32_t length) {
    if (image == nullptr || length <= QUORVEL_BMP_HEADER_LENGTH) return false;
    uint32_t fileSize = 0;
    std::memcpy(&fileSize, image + 2, 4);
    return image[0] == 'B' && image[1] == 'M' && fileSize == static_cast<uint32_t>(length);
}

void OnComplete(int code, const int32_t*, const ImagePara* images) {
    const bool sound =
        code != 0 ||
        (images != nullptr && BmpSound(images->LeftImageBuffer, images->LeftImageBufferLen) &&
         BmpSound(images->RightImageBuffer, images->RightImageBufferLen));
    Say("complete %d %d %d%s", code, images ? images->LeftImageBufferLen : 0,
        images ? images->RightImageBufferLen : 0, sound ? "" : " unsound-images");
}

// Attach reports waiting for a bring-up, handled one at a time as the service's device-event
// thread does; never on the library's thread that reported them.
struct BringUps {
    std::mutex lock;
    std::condition_variable changed;
    int waiting = 0;
    bool on = false;
    bool stop = false;
    std::thread worker;
} bringUps;

void BringUp() {
    DeviceInfo info{};
    int units = -1;
    const int r = session.initDevice(-1, "KALDRO", 6, &info, &units);
    Say("init %d %d", r, units);
}

void BringUpLoop() {
    std::unique_lock lock(bringUps.lock);
    for (;;) {
        bringUps.changed.wait(lock, [] { return bringUps.stop || bringUps.waiting > 0; });
        if (bringUps.stop) return;
        --bringUps.waiting;
        lock.unlock();
        BringUp();
        lock.lock();
    }
}

void StopBringUps() {
    {
        std::lock_guard guard(bringUps.lock);
        bringUps.stop = true;
    }
    bringUps.changed.notify_all();
    if (bringUps.worker.joinable()) bringUps.worker.join();
}

void OnSessionDetection(const char* name, int connected, int) {
    Say("detected %d", std::strcmp(name, "KALDRO") == 0 ? connected : -1);
    if (connected != 1) return;
    {
        std::lock_guard guard(bringUps.lock);
        if (!bringUps.on) return;
        ++bringUps.waiting;
    }
    bringUps.changed.notify_all();
}

int Session(const char* path) {
    const int baseline = sdktest::ThreadCount();
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "load") {
            if (!session.Load(path)) return 1;
            Say("load 0");
        } else if (command == "register") {
            Say("register %d", session.registerDetection(OnSessionDetection));
        } else if (command == "auto") {
            std::lock_guard guard(bringUps.lock);
            bringUps.on = true;
            if (!bringUps.worker.joinable()) bringUps.worker = std::thread(BringUpLoop);
        } else if (command == "init") {
            BringUp();
        } else if (command == "capture") {
            int eyes = 0;
            int timeoutMs = 0;
            words >> eyes >> timeoutMs;
            firstPreview = true;
            Say("capture %d", session.startCapture(60, timeoutMs, OnPreview, OnComplete, eyes));
        } else if (command == "image") {
            int format = QUORVEL_IMAGE_ISO_TYPE3;
            words >> format;
            std::vector<uint8_t> left(2000 * 2000);
            std::vector<uint8_t> right(left.size());
            ImagePara images{left.data(), static_cast<int32_t>(left.size()), right.data(),
                             static_cast<int32_t>(right.size())};
            const int r = session.getImage(&images, format);
            Say("image %d %d %d", r, images.LeftImageBufferLen, images.RightImageBufferLen);
        } else if (command == "stop") {
            Say("stop %d", session.stopCapture());
        } else if (command == "uninit") {
            Say("uninit %d", session.uninitDevice());
        } else if (command == "unload") {
            StopBringUps();
            if (!session.Unload()) return 1;
            Say("unload %d %d", baseline, sdktest::ThreadCount());
        } else if (!command.empty()) {
            Say("error unknown command %s", command.c_str());
        }
    }
    StopBringUps();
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
    if (argc >= 3 && std::strcmp(argv[2], "session") == 0) return Session(argv[1]);
    std::fprintf(stderr, "usage: %s LIBRARY bringup | LIBRARY cycles N | LIBRARY session\n",
                 argv[0]);
    return 2;
}
