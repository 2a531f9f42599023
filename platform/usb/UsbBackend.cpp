#include "UsbBackend.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "FileLogger.h"

namespace usb {

namespace {

// A backend without devices: what a process gets when the simulator it asked for is missing.
int NoDevices(PresentDevice*, int) {
    return 0;
}
const Backend kNullBackend = {
    kBackendVersion,
    "none",
    [] { return 1.0; },
    [] { return true; },
    NoDevices,
    [] { return 0; },
    [](int, OpenedUnit*) { return false; },
    [](int) {},
    [](int, std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t, std::uint8_t*, std::int32_t*,
       std::uint32_t) { return false; },
    nullptr,
    [](int, std::uint8_t*, std::int32_t, void (*done)(void*), void* user,
       bool* startFailed) -> BackendTransfer* {
        *startFailed = true;
        if (done) done(user);
        return nullptr;
    },
    [](BackendTransfer*) {
        TransferResult result;
        result.state = TransferState::Failed;
        return result;
    },
    [](BackendTransfer*) {},
    [](int) {},
    [](int) { return std::numeric_limits<std::int64_t>::max(); },
    nullptr,
};

std::string ModuleDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ModuleDirectory), &info) == 0 || !info.dli_fname) return "";
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The simulator's library: the copy already in the process, else the one beside this module,
// else whatever the loader's search path finds.
const Backend* LoadSimulator() {
    void* library = dlopen(kSimLibraryName, RTLD_NOW | RTLD_NOLOAD);
    if (!library) {
        const std::string beside = ModuleDirectory() + kSimLibraryName;
        library = dlopen(beside.c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
    if (!library) library = dlopen(kSimLibraryName, RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
        const char* error = dlerror();
        Log(0, "The simulated scanner was asked for but %s cannot be loaded: %s", kSimLibraryName,
            error ? error : "not found");
        return nullptr;
    }
    using Entry = const Backend* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(library, kSimBackendSymbol));
    const Backend* backend = entry ? entry() : nullptr;
    if (!backend || backend->version != kBackendVersion) {
        Log(0, "%s does not offer a USB backend of version %u.", kSimLibraryName, kBackendVersion);
        return nullptr;
    }
    return backend;
}

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

const Backend& Choose() {
    const char* forced = std::getenv("VDM_USB_BACKEND");
    const std::string choice = forced ? forced : "";
    if (choice == "libusb") return LibusbBackend();
    if (!choice.empty() && choice != "sim") {
        Log(0, "VDM_USB_BACKEND=%s is neither libusb nor sim; choosing by the other settings.",
            choice.c_str());
    }
    const bool simulator = choice == "sim" || Set("VDM_SIM_SETTINGS") || Set("VDM_SIM_SOCKET") ||
                           dlopen(kSimLibraryName, RTLD_NOW | RTLD_NOLOAD) != nullptr;
    if (!simulator) return LibusbBackend();
    const Backend* sim = LoadSimulator();
    if (!sim) {
        std::fprintf(stderr, "USB: the simulated scanner (%s) cannot be loaded; no scanner.\n",
                     kSimLibraryName);
        return kNullBackend;
    }
    return *sim;
}

}  // namespace

const Backend& ActiveBackend() {
    static const Backend& chosen = Choose();
    return chosen;
}

void ShutdownBackends() {
    // The simulator's library, once loaded, stays loaded: its threads never run in unmapped code.
    ShutdownLibusb();
}

void Log(int level, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    FileLogger* logger = FileLogger::GetInstance(LoggerModule::Comm);
    const std::string line = std::string("usb - ") + text;
    if (level == 0) {
        logger->Error(line);
    } else if (level == 1) {
        logger->Info(line);
    } else {
        logger->Debug(line);
    }
}

}  // namespace usb
