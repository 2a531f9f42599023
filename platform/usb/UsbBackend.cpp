#include "UsbBackend.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FileLogger.h"

namespace usb {

namespace {

// A backend without devices: what a process gets when the backend it chose cannot be loaded.
const Backend kNullBackend = {
    .version = kBackendVersion,
    .name = "none",
    .listPresent = [](PresentDevice*, int) { return 0; },
    .unitCount = [] { return 0; },
    .open = [](int, OpenedUnit*) { return false; },
    .close = [](int) {},
    .controlTransfer = [](int, std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
                          std::uint8_t*, std::int32_t*, std::uint32_t) { return false; },
    .beginBulk = [](int, std::uint8_t*, std::int32_t, void (*done)(void*), void* user,
                    bool* startFailed) -> BackendTransfer* {
        *startFailed = true;
        if (done) done(user);
        return nullptr;
    },
    .transferResult =
        [](BackendTransfer*) {
            TransferResult result;
            result.state = TransferState::Failed;
            return result;
        },
    .releaseTransfer = [](BackendTransfer*) {},
    .abortBulk = [](int) {},
};

// In the order they are asked: a backend that claims only when asked for comes before libusb,
// which claims every process.
constexpr const BackendChoice* kChoices[] = {&kSimChoice, &kLibusbChoice};

const BackendChoice& Choose() {
    if (const char* named = std::getenv("VDM_USB_BACKEND"); named && *named) {
        for (const BackendChoice* choice : kChoices) {
            if (std::strcmp(choice->name, named) == 0) return *choice;
        }
        Log(0, "VDM_USB_BACKEND=%s names no backend; choosing by the other settings.", named);
    }
    for (const BackendChoice* choice : kChoices) {
        if (choice->claims()) return *choice;
    }
    return kLibusbChoice;
}

}  // namespace

const Backend& ActiveBackend() {
    static const Backend& chosen = [] {
        const Backend* backend = Choose().load();
        return backend ? *backend : kNullBackend;
    }();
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
