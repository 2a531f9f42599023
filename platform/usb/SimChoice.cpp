// The simulated scanner as the selector sees it: when it takes a process, and how its library is
// found. Nothing of the simulator itself is here; its code stays in its own library.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "UsbBackend.h"

namespace usb {

namespace {

bool IsSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

bool InProcess() {
    return dlopen(kSimLibraryName, RTLD_NOW | RTLD_NOLOAD) != nullptr;
}

// The simulator's settings file or control socket only mean something to the simulator, so
// either asks for it; a process that links the simulator's library is a test that drives it.
bool SimClaims() {
    return IsSet("VDM_SIM_SETTINGS") || IsSet("VDM_SIM_SOCKET") || InProcess();
}

std::string ModuleDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ModuleDirectory), &info) == 0 || !info.dli_fname) return "";
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

const Backend* Load() {
    // The copy already in the process, else the one beside this module, else whatever the
    // loader's search path finds.
    void* library = dlopen(kSimLibraryName, RTLD_NOW | RTLD_NOLOAD);
    if (!library) {
        const std::string beside = ModuleDirectory() + kSimLibraryName;
        library = dlopen(beside.c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
    if (!library) library = dlopen(kSimLibraryName, RTLD_NOW | RTLD_GLOBAL);
    const Backend* backend = nullptr;
    if (!library) {
        const char* error = dlerror();
        Log(0, "The simulated scanner was asked for but %s cannot be loaded: %s", kSimLibraryName,
            error ? error : "not found");
    } else {
        using Entry = const Backend* (*)();
        const auto entry = reinterpret_cast<Entry>(dlsym(library, kSimBackendSymbol));
        backend = entry ? entry() : nullptr;
        if (!backend || backend->version != kBackendVersion) {
            Log(0, "%s does not offer a USB backend of version %u.", kSimLibraryName,
                kBackendVersion);
            backend = nullptr;
        }
    }
    if (!backend) {
        std::fprintf(stderr, "USB: the simulated scanner (%s) cannot be loaded; no scanner.\n",
                     kSimLibraryName);
    }
    return backend;
}

}  // namespace

const BackendChoice kSimChoice = {.name = "sim", .claims = SimClaims, .load = Load};

}  // namespace usb
