// The communication library's C interface in front of the one device handler.

#include <atomic>
#include <cstring>
#include <exception>
#include <new>

#include "Comm.h"
#include "CommLog.h"
#include "QVBDeviceHandlerCore.h"

namespace {

// The one handler shared by every entry point. Null means the library is not initialized, and most
// calls then return -2. CommInitLibrary sets it and CommUninitLibrary clears it.
std::atomic<CQVBDeviceHandlerCore*> handler{nullptr};

// CommGetVersion copies this with its terminator, so the caller's buffer needs at least 9 bytes (8
// characters plus the null).
constexpr const char* kVersion = "1.0.0.22";

}  // namespace

// Test seam: the handler behind the interface (null without it).
CQVBDeviceHandlerCore* CommTestHandler() {
    return handler.load();
}

extern "C" {

int32_t CommInitLibrary(void) {
    // A repeated init returns 0 and keeps the existing handler, without loading USB again.
    if (handler.load()) return 0;
    try {
        auto* created = new (std::nothrow) CQVBDeviceHandlerCore();
        if (!created) return -6;
        // The handler is stored before LoadUSBLibrary runs. If that load fails, the library still
        // counts as initialized, and the caller only sees the nonzero result.
        handler.store(created);
        // Hot-plug events, where the platform has them, go to the presence history from now on.
        if (const auto watch = usb::ActiveBackend().watchPresence) watch(&NotePresenceEvent);
        const int result = created->LoadUSBLibrary();
        if (result == 0) {
            CommLogger()->Debug("LoadUSBLibrary succeeded.");
        }
        CommLogger()->Info(
            "*~*~*~*~*~*~*~*~*~*~*~*~*~*~*  Communication Library initialized  "
            "*~*~*~*~*~*~*~*~*~*~*~*~*~*~*");
        // A nonzero load result is passed through unchanged. The handler stays installed, so
        // CommUninitLibrary is still needed.
        return result;
    } catch (const std::exception& e) {
        COMM_LOG(Error, "CommInitLibrary", "Exception occurred - [%s].", e.what());
    } catch (...) {
        COMM_LOG(Error, "CommInitLibrary", "Exception occurred.");
    }
    // This point is reached only through an exception. If the exception came after the store, the
    // handler is already installed despite this "not initialized" code.
    return -7;
}

int32_t CommUninitLibrary(void) {
    CQVBDeviceHandlerCore* current = handler.load();
    // Uninit without a prior init reports -2 and touches nothing.
    if (!current) return -2;
    try {
        // Close failures are swallowed so that teardown always goes on to free the handler.
        current->CloseDevices();
    } catch (...) {
    }
    // The pointer is cleared before the delete, so entry points that load it afterwards return -2
    // rather than reach the freed object.
    handler.store(nullptr);
    delete current;
    // The hot-plug watcher is unregistered only after the handler is gone, by passing null.
    if (const auto watch = usb::ActiveBackend().watchPresence) watch(nullptr);
    // With every device object gone, libusb's event thread ends too: the library may be
    // unloaded next, and a thread left running would run on in unmapped code.
    usb::ShutdownBackends();
    CommLogger()->Info(
        "*~*~*~*~*~*~*~*~*~*~*~*~*~*~* Communication Library Uninitialized "
        "*~*~*~*~*~*~*~*~*~*~*~*~*~*~*");
    FileLogger::DestroyInstance(LoggerModule::Comm);
    return 0;
}

int32_t CommEnableLogs(int type, const char* directory) {
    // Before init, the call reports success and changes nothing.
    if (!handler.load()) return 0;
    try {
        FileLogger* logger = CommLogger();
        // The notice is written before the level drops to 0, so it still appears under the old
        // level.
        if (type == 0) {
            logger->Info("File logging will be disabled now.");
            logger->SetLevel(0);
            return 0;
        }
        // Type 2 maps to level 2 and type 3 to level 5. Any other nonzero type, including
        // negatives or 4, maps to level 1.
        const int level = type == 2 ? 2 : type == 3 ? 5 : 1;
        if (directory) {
            // This message is logged before the new level and directory take effect.
            logger->Debug("File opened successfully on given directory path.");
        }
        logger->SetLevel(level);
        logger->SetDirectory(directory);
    } catch (...) {
    }
    // The call always reports 0, even when a logger call threw.
    return 0;
}

int32_t CommGetVersion(char* out) {
    if (!out) return -1;
    std::memcpy(out, kVersion, std::strlen(kVersion) + 1);
    return 0;
}

const char* CommGetErrorDescription(int code) {
    // Before init, even a known code yields the empty string.
    if (!handler.load()) return "";
    return CommErrorText(code);
}

// The first argument is ignored. This check works without an initialized handler.
int32_t CommIsDeviceConnected(int, const char* vendorId, const char* productId, int* connected) {
    if (!vendorId || !productId || !connected) return -1;
    try {
        return IsDeviceConnected(vendorId, productId, connected);
    } catch (...) {
        // An exception maps to -11, whose text matches that of -8.
        return -11;
    }
}

int32_t CommGetPresenceChanges(uint32_t* leftChanges, uint32_t* rightChanges) {
    if (!leftChanges || !rightChanges) return -1;
    // The presence history is read without needing an initialized handler.
    PresenceChanges(leftChanges, rightChanges);
    return 0;
}

int32_t CommRegisterPresenceCallback(CommPresenceCallback callback) {
    // The callback is stored as given; null is accepted.
    SetPresenceCallback(callback);
    return 0;
}

int32_t CommInitDevice(int reserved, const char* vendorId, const char* productId, int mode,
                       int* connected) {
    if (!vendorId || !productId || !connected) return -1;
    CQVBDeviceHandlerCore* current = handler.load();
    if (!current) return -2;
    return current->InitDevice(reserved, vendorId, productId, mode, connected);
}

int32_t CommRegisterCallback(CommCallback* holder) {
    if (!holder) return -1;
    CQVBDeviceHandlerCore* current = handler.load();
    if (!current) return -2;
    // Only the pointer is stored, so the caller's CommCallback must stay valid while callbacks can
    // fire.
    current->callbackHolder.store(holder);
    return 0;
}

int32_t CommGetMFGData(uint8_t* buffer, uint32_t* length, int eye) {
    if (!buffer || !length) return -1;
    CQVBDeviceHandlerCore* current = handler.load();
    if (!current) return -2;
    return current->GetMFGData(buffer, length, eye);
}

int32_t CommGetMFGBackupData(uint8_t* buffer, uint32_t* length, int eye) {
    if (!buffer || !length) return -1;
    CQVBDeviceHandlerCore* current = handler.load();
    if (!current) return -2;
    return current->GetMFGBackupData(buffer, length, eye);
}

int32_t CommRestoreMFGData(int eye) {
    CQVBDeviceHandlerCore* current = handler.load();
    if (!current) return -2;
    return current->RestoreMFGData(eye);
}

int32_t CommSetIRLed(int level, int eye) {
    CQVBDeviceHandlerCore* current = handler.load();
    if (!current) return -2;
    return current->SetIRLed(level, eye);
}

int32_t CommSetVISLed(int level, int eye, int firmwareFlag) {
    CQVBDeviceHandlerCore* current = handler.load();
    if (!current) return -2;
    return current->SetVISLed(level, eye, firmwareFlag);
}

int32_t CommAdjustVISLedFrequency(int level, int eye) {
    CQVBDeviceHandlerCore* current = handler.load();
    if (!current) return -2;
    return current->AdjustVISLedFrequency(level, eye);
}

int32_t CommStartCapture(int eyes) {
    CQVBDeviceHandlerCore* current = handler.load();
    if (!current) return -2;
    try {
        // Only selections 0, 1 and 2 are accepted; for example, 3 or -1 gives -13.
        if (eyes < 0 || eyes > 2) return -13;
        if (current->NotReady(eyes)) return -12;
        // A unit that is absent or was lost has nothing to stream: the capture would never end.
        if (current->Absent(eyes)) return -8;
        // A second start while either side streams is refused with -31 before any unit is claimed.
        if (current->leftStreaming || current->rightStreaming) return -31;
        // A nonzero claim result is returned as-is, and no flags change.
        if (const int claimed = current->ClaimStreamedUnits(eyes); claimed != 0) return claimed;
        // State is reset only after every check has passed, so a rejected call leaves a running
        // capture's selection and flags untouched.
        current->eyeSelection = eyes;
        current->leftStreaming = false;
        current->rightStreaming = false;
        current->leftStopRequest = false;
        current->rightStopRequest = false;
        return current->StartQuorvelScan();
    } catch (const std::exception& e) {
        COMM_LOG(Error, "CommStartCapture", "Exception occurred - [%s].", e.what());
    } catch (...) {
        COMM_LOG(Error, "CommStartCapture", "Exception occurred.");
    }
    // The -32 code is reached only through an exception from the checks, the claim or the scan
    // start.
    return -32;
}

int32_t CommStopCapture(void) {
    CQVBDeviceHandlerCore* current = handler.load();
    if (!current) return -2;
    // Unlike start, stop has no exception guard here.
    return current->StopCapture();
}

int32_t CommCloseDevice(void) {
    CQVBDeviceHandlerCore* current = handler.load();
    if (!current) return -2;
    // The handler survives, so devices can be initialized again. Only CommUninitLibrary frees it.
    current->CloseDevices();
    return 0;
}

}  // extern "C"
