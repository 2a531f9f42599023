// usb_backend_choice [LIBRARY]: prints the backend this process runs on and whether the
// simulator's library is part of the process afterwards ("libusb 0"). LIBRARY, when given, is
// loaded first, as a program that links it would have it.

#include <dlfcn.h>

#include <cstdio>

#include "UsbBackend.h"

int main(int argc, char** argv) {
    if (argc > 1 && !dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL)) {
        std::fprintf(stderr, "usb_backend_choice: %s\n", dlerror());
        return 2;
    }
    const char* name = usb::ActiveBackend().name;
    const bool simLoaded = dlopen(usb::kSimLibraryName, RTLD_NOW | RTLD_NOLOAD) != nullptr;
    std::printf("%s %d\n", name, simLoaded ? 1 : 0);
    return 0;
}
