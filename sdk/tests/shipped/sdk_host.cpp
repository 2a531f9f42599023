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
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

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
#if defined(__SANITIZE_ADDRESS__)
    // As in main(): what the library keeps from a bring-up on this thread is not a leak.
    __lsan::ScopedDisabler keepLibraryObjects;
#endif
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

// ---- before the library is loaded ----

// umockdev's preload wraps file, socket and ioctl calls, and each wrapper looks up the libc
// function it stands for with dlsym the first time it runs. dlsym takes the loader's lock, which
// dlclose holds while it runs the library's unload hook; the hook waits for the library's threads
// (libusb's event thread, the detection thread), so a first call of a wrapper on one of them during
// unload deadlocks: libusb's event thread, holding libusb's lock, reads its event file for the
// first time while the hook waits for that lock in libusb_hotplug_deregister_callback. Every
// wrapper is therefore run once here, along the paths it takes for the emulated /sys and /dev and
// for plain files and sockets, so that none is looked up later. Without the preload the calls
// reach libc and do nothing of consequence.
void ResolveTheEmulationsWrappers() {
    char path[PATH_MAX];
    char byte = 0;
    struct stat st {};
    struct statfs sfs {};
    // Paths the emulation redirects into its test bed, and one it passes through.
    for (const char* name : {"/sys", "/dev", "/dev/null", "."}) {
        (void)!access(name, F_OK);
        (void)!stat(name, &st);
        (void)!lstat(name, &st);
        (void)!fstatat(AT_FDCWD, name, &st, 0);
        struct statx stx {};
        (void)!statx(AT_FDCWD, name, 0, STATX_BASIC_STATS, &stx);
        (void)!statfs(name, &sfs);
        (void)!readlink(name, path, sizeof path);
        (void)!readlinkat(AT_FDCWD, name, path, sizeof path);
        (void)!realpath(name, path);
        std::free(canonicalize_file_name(name));
        (void)!getxattr(name, "user.none", path, sizeof path);
        (void)!lgetxattr(name, "user.none", path, sizeof path);
        if (DIR* dir = opendir(name)) closedir(dir);
        for (const int fd : {open(name, O_RDONLY), openat(AT_FDCWD, name, O_RDONLY)}) {
            if (fd < 0) continue;
            (void)!fstatfs(fd, &sfs);
            (void)!isatty(fd);
            close(fd);
        }
        if (FILE* file = std::fopen(name, "r")) std::fclose(file);
    }
    (void)!mkdir("/sys", 0755);                    // exists: refused
    (void)!chmod("/sys/vdm-sdk-host-none", 0644);  // absent: refused
    (void)!chdir(".");
    (void)!getcwd(path, sizeof path);
    if (FILE* file = std::fopen("/proc/self/stat", "r")) {
        (void)!std::fgets(path, sizeof path, file);
        (void)!std::fread(path, 1, 1, file);
        (void)!std::fwrite(path, 1, 0, file);
        std::fclose(file);
    }
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch >= 0) {
        (void)!inotify_add_watch(watch, "/sys", IN_ATTRIB);
        close(watch);
    }
    // Sockets: the uevent socket the emulation replaces, and a pair for the data calls.
    const int uevents = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 15 /* kobject uevents */);
    if (uevents >= 0) close(uevents);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) == 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        (void)!bind(pair[0], reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t));
        (void)!connect(pair[0], reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t));
        int queued = 0;
        (void)!write(pair[0], &byte, 1);
        (void)!ioctl(pair[1], FIONREAD, &queued);
        (void)!read(pair[1], &byte, 1);
        (void)!send(pair[0], &byte, 1, 0);
        (void)!recv(pair[1], &byte, 1, 0);
        iovec part{&byte, 1};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        (void)!send(pair[0], &byte, 1, 0);
        (void)!recvmsg(pair[1], &message, 0);
        close(pair[0]);
        close(pair[1]);
    }
    // The large-file, fortified and versioned forms, which a library may call instead; looked up
    // by name, as not every one is declared (an absent one is skipped).
    const auto named = [](const char* name) { return dlsym(RTLD_DEFAULT, name); };
    using OpenFn = int (*)(const char*, int, ...);
    using OpenAtFn = int (*)(int, const char*, int, ...);
    using Open2Fn = int (*)(const char*, int);
    using StatFn = int (*)(const char*, void*);
    using StatAtFn = int (*)(int, const char*, void*, int);
    using VerStatFn = int (*)(int, const char*, void*);
    using StatFsFn = int (*)(const char*, void*);
    using FStatFsFn = int (*)(int, void*);
    using FopenFn = FILE* (*)(const char*, const char*);
    using RealpathChkFn = char* (*)(const char*, char*, size_t);
    using GetcwdChkFn = char* (*)(char*, size_t, size_t);
    using ReadlinkatChkFn = ssize_t (*)(int, const char*, char*, size_t, size_t);
    alignas(16) unsigned char record[512] = {};
    const auto closing = [](int fd) {
        if (fd >= 0) close(fd);
    };
    if (auto f = reinterpret_cast<OpenFn>(named("open64"))) closing(f("/sys", O_RDONLY));
    if (auto f = reinterpret_cast<OpenAtFn>(named("openat64"))) {
        closing(f(AT_FDCWD, "/sys", O_RDONLY));
    }
    for (const char* name : {"__open_2", "__open64_2"}) {
        if (auto f = reinterpret_cast<Open2Fn>(named(name))) closing(f("/sys", O_RDONLY));
    }
    for (const char* name : {"stat64", "lstat64"}) {
        if (auto f = reinterpret_cast<StatFn>(named(name))) (void)!f("/sys", record);
    }
    if (auto f = reinterpret_cast<StatAtFn>(named("fstatat64"))) {
        (void)!f(AT_FDCWD, "/sys", record, 0);
    }
    for (const char* name : {"__xstat", "__xstat64", "__lxstat", "__lxstat64"}) {
        if (auto f = reinterpret_cast<VerStatFn>(named(name))) (void)!f(1, "/sys", record);
    }
    if (auto f = reinterpret_cast<StatFsFn>(named("statfs64"))) (void)!f("/sys", record);
    if (auto f = reinterpret_cast<FStatFsFn>(named("fstatfs64"))) (void)!f(0, record);
    if (auto f = reinterpret_cast<FopenFn>(named("fopen64"))) {
        if (FILE* file = f("/sys", "r")) std::fclose(file);
    }
    if (auto f = reinterpret_cast<RealpathChkFn>(named("__realpath_chk"))) {
        (void)!f("/sys", path, sizeof path);
    }
    if (auto f = reinterpret_cast<GetcwdChkFn>(named("__getcwd_chk"))) {
        (void)!f(path, sizeof path, sizeof path);
    }
    if (auto f = reinterpret_cast<ReadlinkatChkFn>(named("__readlinkat_chk"))) {
        (void)!f(AT_FDCWD, "/sys", path, sizeof path, sizeof path);
    }
}

// The host never outlives the test that started it: it ends with the thread that spawned it
// (SDK_HOST_PARENT names that process, in case it is gone already). It lets that process and its
// children (a debugger printing the host's stacks) trace it where the kernel restricts tracing.
void TieToTheStarter() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* starter = std::getenv("SDK_HOST_PARENT");
    if (starter != nullptr && std::atol(starter) != static_cast<long>(getppid())) std::_Exit(3);
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(getppid()));
}

}  // namespace

int main(int argc, char** argv) {
    TieToTheStarter();
    ResolveTheEmulationsWrappers();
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
