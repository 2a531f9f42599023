// Device handler: life of the two device objects, the presence scan, opening and initialising
// the units, and closing them.

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "CommLog.h"
#include "QVBDeviceHandlerCore.h"
#include "UsbSetup.h"

namespace {

// Not locale-dependent: device names and paths are ASCII.
bool EqualsNoCase(const std::string& a, const char* b) {
    // Compares byte by byte after lowering each byte through unsigned char, so a byte above 0x7F
    // is never passed to tolower as a negative value; a length mismatch returns false before any
    // byte is read.
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Takes its argument by value and lowers the copy in place, so callers such as the path match in
// IsDeviceConnected keep their own text unchanged.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::atomic<int> CQVBDeviceHandlerCore::failThreadStart{0};

// The steady clock's millisecond count is cut to 32 bits, so the value wraps to zero about every
// 49.7 days (2^32 ms); differences between two ticks stay correct across one wrap when taken in
// unsigned arithmetic.
std::uint32_t CommTickCount() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

CQVBDeviceHandlerCore::CQVBDeviceHandlerCore() {
    // The only entry in the list that OpenDevices checks its vendor and product IDs against.
    supportedDevices.push_back({scanner::VendorId(), scanner::kProductId});
}

CQVBDeviceHandlerCore::~CQVBDeviceHandlerCore() {
    // Both stop flags are raised before waiting, so the scan threads see them and end; only then
    // are the device objects closed and deleted and the chunk queues of eye 1 and eye 2 emptied.
    leftStopRequest = true;
    rightStopRequest = true;
    WaitForScanThreads();
    UnloadUSBLibrary();
    FlushFrameQueue(1);
    FlushFrameQueue(2);
}

std::string CQVBDeviceHandlerCore::GuidToString(const scanner::Guid& guid) {
    char text[250];
    usb::FormatGuid(guid, text, sizeof(text));
    return text;
}

int CQVBDeviceHandlerCore::LoadUSBLibrary() {
    static const char* const kFunction = "CQVBDeviceHandlerCore::LoadUSBLibrary";
    std::lock_guard guard(handlerLock);
    // Returns 0 at once when both objects already exist, so repeated loads create nothing new.
    if (leftDevice && rightDevice) return 0;
    COMM_LOG(Info, kFunction, "Enumerating device with Driver matching Driver GUID : [%s].",
             GuidToString(scanner::kDriverInterfaceGuid).c_str());
    try {
        CCyUSBDevice* left = leftDevice;
        CCyUSBDevice* right = rightDevice;
        // Only a missing object is created, and nothrow new yields null instead of throwing when
        // memory runs out.
        if (!left) left = new (std::nothrow) CCyUSBDevice(nullptr, scanner::kDriverInterfaceGuid);
        {
            // Each pointer is stored under its own unit's control lock, which ControlRequest holds
            // while it reads the pointer, so a request on another thread sees either the old value
            // or the new object.
            std::lock_guard control(controlLock[0]);
            leftDevice = left;
        }
        if (!right) {
            right = new (std::nothrow) CCyUSBDevice(nullptr, scanner::kDriverInterfaceGuid);
        }
        {
            std::lock_guard control(controlLock[1]);
            rightDevice = right;
        }
        // If either allocation failed, execution falls through to the unload below, which deletes
        // the one that was created and sets needsLoad again; -6 is returned for both an allocation
        // failure and an exception.
        if (leftDevice && rightDevice) {
            needsLoad = false;
            return 0;
        }
        COMM_LOG(Error, kFunction,
                 "Failed to create instance of CCyUSBDevice. Insufficient memory.");
    } catch (...) {
        COMM_LOG(Error, kFunction,
                 "Failed to create instance of CCyUSBDevice. Exception occurred.");
    }
    UnloadUSBLibrary();
    return -6;
}

int CQVBDeviceHandlerCore::UnloadUSBLibrary() {
    std::lock_guard guard(handlerLock);
    // A unit's control lock is taken too, so that a request in flight on another thread
    // never meets a destroyed device object.
    for (int unit = 0; unit < 2; ++unit) {
        // A reference to the member, so setting it to null below clears leftDevice or rightDevice
        // itself.
        CCyUSBDevice*& device = unit == 0 ? leftDevice : rightDevice;
        std::lock_guard control(controlLock[unit]);
        if (device) {
            if (device->IsOpen()) device->Close();
            delete device;
            device = nullptr;
        }
    }
    // Always returns 0 and marks the objects for reloading, which InitDevice checks before
    // opening.
    needsLoad = true;
    return 0;
}

int IsDeviceConnected(const char* vendorIdText, const char* productIdText, int* connected) {
    // Null or empty IDs fail with -11 before the platform scan is started.
    if (!vendorIdText || !productIdText || !connected || !*vendorIdText || !*productIdText) {
        return -11;
    }
    bool left = false;
    bool right = false;
    std::int64_t leftPlace = kUnitAbsent;
    std::int64_t rightPlace = kUnitAbsent;
    bool scanned = false;  // the whole set was read: the places are worth keeping
    usb::DeviceInfoSet* set = nullptr;
    try {
        set = usb::CreateDeviceInfoSet(
            &scanner::kUsbDeviceInterfaceClassGuid,
            usb::kDigcfPresent | usb::kDigcfAllClasses | usb::kDigcfDeviceInterface);
        if (!set) {
            *connected = 0;
            return -11;
        }
        char wanted[64];
        // The IDs are used as given: "12AB" and "34CD" give the needle "vid_12ab&pid_34cd" once
        // lowered, matched against the lowered interface path; snprintf truncates anything past 63
        // characters.
        std::snprintf(wanted, sizeof(wanted), "vid_%s&pid_%s", vendorIdText, productIdText);
        const std::string needle = Lower(wanted);
        usb::DeviceInterfaceData data;
        for (std::uint32_t index = 0;
             usb::EnumDeviceInterfaces(set, scanner::kDriverInterfaceGuid, index, &data); ++index) {
            std::uint32_t required = 0;
            // The first call, with no buffer, only asks for the size; it must fail with the
            // insufficient-buffer error, so a success or any other error skips the interface.
            if (usb::GetDeviceInterfaceDetail(set, data, nullptr, 0, &required, nullptr) ||
                usb::GetLastError() != usb::kErrorInsufficientBuffer) {
                continue;
            }
            std::string path(required, '\0');
            usb::DeviceInfoElement element;
            if (!usb::GetDeviceInterfaceDetail(set, data, path.data(), required, &required,
                                               &element)) {
                continue;
            }
            if (Lower(path.c_str()).find(needle) == std::string::npos) continue;
            char description[1024] = {};
            // The bus-reported description is tried first and the device description second; size
            // minus one keeps the zero-filled last byte as the terminator for strstr.
            if (!usb::GetDeviceProperty(set, element, usb::DeviceProperty::BusReportedDescription,
                                        description, sizeof(description) - 1) &&
                !usb::GetDeviceProperty(set, element, usb::DeviceProperty::DeviceDescription,
                                        description, sizeof(description) - 1)) {
                continue;
            }
            std::uint32_t problem = 0;
            // A unit counts as working only when its problem code could be read and is zero.
            const bool working = usb::GetDeviceProblemCode(set, element, &problem) && problem == 0;
            std::uint32_t bus = 0;
            std::uint32_t address = 0;
            // Packs bus and address as in UnitPlace: bus 3, address 17 give (3 << 8) | 17 = 785.
            const std::int64_t place = usb::GetDeviceLocation(set, element, &bus, &address)
                                           ? UnitPlace(bus, address)
                                           : kUnitPlaceUnknown;
            if (std::strstr(description, "KALDROL")) {
                // Only the first working interface of each side sets its place; later matches of
                // the same side do not overwrite it.
                if (working && !left) leftPlace = place;
                if (working) left = true;
            } else if (std::strstr(description, "KALDROR")) {
                if (working && !right) rightPlace = place;
                if (working) right = true;
            }
            // Stops the enumeration once both sides are found; otherwise it runs until
            // EnumDeviceInterfaces returns false.
            if (left && right) break;
        }
        // Reached only when the scan completed without an exception, so a failed scan leaves the
        // presence history unchanged.
        scanned = true;
    } catch (const std::exception& e) {
        COMM_LOG(Error, "IsDeviceConnected", "Exception occurred - [%s].", e.what());
    } catch (...) {
        COMM_LOG(Error, "IsDeviceConnected", "Exception occurred.");
    }
    if (set) usb::DestroyDeviceInfoSet(set);
    if (scanned) NotePresence(leftPlace, rightPlace);
    // Both and neither both give *connected 0; only the return value tells them apart, 0 against
    // -11.
    if (left && right) {
        *connected = 0;
    } else if (left) {
        *connected = 1;
    } else if (right) {
        *connected = 2;
    } else {
        *connected = 0;
        return -11;
    }
    return 0;
}

int CQVBDeviceHandlerCore::OpenDevices(int vendorId, int productId) {
    static const char* const kFunction = "CQVBDeviceHandlerCore::OpenDevices";
    std::lock_guard guard(handlerLock);
    return CommGuarded(kFunction, -8, [&] {
        bool supported = false;
        for (const SupportedDevice& device : supportedDevices) {
            // The loop does not stop at a match; supported just stays true once any entry matches.
            supported = supported || (device.vendorId == vendorId && device.productId == productId);
        }
        if (!supported) {
            COMM_LOG(Error, kFunction,
                     "Unknown/Unsupported device with Vendor ID : [0x%05X], Product ID : [0x%04X].",
                     vendorId, productId);
            return -1;
        }
        // Presence is cleared before the device check, so a -8 return leaves both units marked
        // absent.
        leftPresent = false;
        rightPresent = false;
        if (!leftDevice || !rightDevice) {
            COMM_LOG(Error, kFunction, "Device not connected.");
            return -8;
        }
        // The count from the left object is used for both probes.
        const int count = leftDevice->DeviceCount();
        const auto probe = [&](int unit, const char* name, const char* targetName) {
            CCyUSBDevice* device = unit == 0 ? leftDevice : rightDevice;
            std::lock_guard control(controlLock[unit]);
            for (int index = 0; index < count; ++index) {
                // Open moves the object onto the device at that index; the loop stops at the first
                // index whose IDs match and whose name is either the unit's name or its -TGT
                // variant, leaving the object open there.
                if (device->Open(static_cast<std::uint8_t>(index)) &&
                    device->VendorId() == vendorId && device->ProductId() == productId &&
                    (EqualsNoCase(device->DeviceName(), name) ||
                     EqualsNoCase(device->DeviceName(), targetName))) {
                    return true;
                }
            }
            // Not left open on another unit: an absent unit must have no bulk endpoint, or
            // streaming would read the other unit's stream as its own.
            device->Close();
            return false;
        };
        // Left is probed first, then right; each result is kept even when the other unit is
        // missing, which -9 and -10 report.
        leftPresent = probe(0, "KALDROL", "KALDROL-TGT");
        rightPresent = probe(1, "KALDROR", "KALDROR-TGT");
        if (leftPresent && rightPresent) return 0;
        if (!leftPresent && !rightPresent) {
            COMM_LOG(Error, kFunction, "Device not connected.");
            return -8;
        }
        if (!leftPresent) {
            COMM_LOG(Error, kFunction, "Left Device not connected.");
            return -9;
        }
        COMM_LOG(Error, kFunction, "Right Device not connected.");
        return -10;
    });
}

int CQVBDeviceHandlerCore::InitDevice(int, const char* vendorIdText, const char* productIdText,
                                      int mode, int* connected) {
    static const char* const kFunction = "CQVBDeviceHandlerCore::InitDevice";
    return CommGuarded(kFunction, -8, [&] {
        // Threads are stopped and reaped before the handler lock is taken: they take it too.
        // Always, since the devices are reopened below whatever state a capture was left in.
        StopThreads();
        std::lock_guard guard(handlerLock);
        // The mode is stored before anything else, so InitializeDevice_Internal reads it to pick
        // its request.
        initMode = mode;
        if (leftInitialised || rightInitialised) CloseUnitsLocked();
        // The IDs are parsed as hexadecimal: "12AB" gives 4779; text that does not parse gives 0,
        // which OpenDevices then rejects with -1.
        const int vendorId = static_cast<int>(std::strtol(vendorIdText, nullptr, 16));
        const int productId = static_cast<int>(std::strtol(productIdText, nullptr, 16));
        // The load's own result is not checked here; if the objects are still missing, OpenDevices
        // returns -8.
        if (needsLoad) LoadUSBLibrary();
        // *connected is in and out: on entry it selects the units to initialise (0 both, 1 left, 2
        // right), on return it reports which are connected.
        eyeSelection = *connected;
        int r = OpenDevices(vendorId, productId);
        // -9 and -10 mean one unit is missing; initialisation still goes ahead for the other.
        if (r != 0 && r != -9 && r != -10) return r;
        // Only a unit whose initialisation request went through counts as initialised.
        leftInitialisedByLastInit = false;
        rightInitialisedByLastInit = false;
        r = InitializeDevice_Internal();
        // Copied after the attempt, so a unit whose request failed ends up uninitialised, even if
        // it had been initialised before this call.
        leftInitialised = leftInitialisedByLastInit.load();
        rightInitialised = rightInitialisedByLastInit.load();
        // With selection 0, left present and right absent, the right call returns -10, and
        // *connected becomes 1 with only the left unit initialised; r == -9 gives 2, and any other
        // failure gives 1.
        if (r == 0) {
            leftWidth = rightWidth = 1280;
            leftHeight = rightHeight = 720;
            *connected = leftPresent && rightPresent ? 0 : leftPresent ? 1 : 2;
        } else if (r == -9) {
            *connected = 2;
        } else {
            *connected = 1;
        }
        return r;
    });
}

int CQVBDeviceHandlerCore::InitializeDevice_Internal() {
    static const char* const kFunction = "CQVBDeviceHandlerCore::InitializeDevice_Internal";
    return CommGuarded(kFunction, -8, [&] {
        // initMode 1 sends request 0xAA; any other mode sends 0xAB.
        const std::uint8_t request = initMode == 1 ? 0xAA : 0xAB;
        // Read once, so a change of eyeSelection on another thread cannot send a different
        // selection to the two checks below.
        const int selection = eyeSelection;
        // One unit's initialisation request; `failure` for an absent unit or a failed transfer.
        const auto initialise = [&](int eye, bool present, int failure, const char* failureText,
                                    std::atomic<bool>& initialised) {
            // An absent unit fails without any request; a failed transfer, including -5 for a
            // missing endpoint, is reported as the unit's failure code.
            if (!present) return failure;
            const int r = SendToDevice(kFunction, eye, request, 0, failure, failureText);
            if (r != 0) return failure;
            initialised = true;
            return 0;
        };
        bool leftDone = false;
        // Left runs first, and its failure returns before the right unit is tried; a selection
        // other than 0, 1 or 2 sends nothing and returns 0.
        if (selection == 0 || selection == 1) {
            const int r = initialise(1, leftPresent, -9,
                                     "'To Device Request Left Iris' Data Transfer command failed.",
                                     leftInitialisedByLastInit);
            if (r != 0) return r;
            leftDone = true;
        }
        if (selection == 2 || (selection == 0 && leftDone)) {
            const int r = initialise(2, rightPresent, -10,
                                     "'To Device Request right' Data Transfer command failed.",
                                     rightInitialisedByLastInit);
            if (r != 0) return r;
        }
        return 0;
    });
}

void CQVBDeviceHandlerCore::CloseUnitsLocked() {
    // Streaming is marked off before the lights are switched off and the units closed.
    leftStreaming = false;
    rightStreaming = false;
    // The results of the light requests are not checked; the close goes on whatever they return.
    StopLeftLight();
    StopRightLight();
    // The visible LED goes off beside the illumination (a capture torn down while it was lit
    // would leave it on), under the control lock that closes the unit: a frame thread's LED
    // request cannot slip in between.
    for (int unit = 0; unit < 2; ++unit) {
        std::lock_guard control(controlLock[unit]);
        CCyUSBDevice* device = unit == 0 ? leftDevice : rightDevice;
        if (CCyControlEndPoint* endpoint = device ? device->ControlEndpoint() : nullptr) {
            std::int32_t length = 0;
            // Request 0xB1 is the one SetVISLed sends for level 0; it has no data, and its result
            // is not checked.
            VendorRequestLocked(*endpoint, 0xB1, usb::Direction::ToDevice, 0, nullptr, length);
        }
        // Each unit is closed even when it has no control endpoint or its LED request failed.
        if (device) device->Close();
    }
    // Clearing both flags makes NotReady report -12 for any present unit until InitDevice succeeds
    // again.
    leftInitialised = false;
    rightInitialised = false;
}

int CQVBDeviceHandlerCore::CloseDevices() {
    // A capture start that passed its readiness check just before the close would otherwise
    // start streaming after the threads were stopped, from endpoints the close frees.
    {
        std::lock_guard guard(threadsLock);
        // The counter is raised before the threads are stopped, so a capture start checked after
        // this point sees the close.
        ++closesUnderWay;
    }
    // Its destructor lowers the counter on every way out of the function, including an exception
    // from StopThreads.
    struct CloseEnd {
        CQVBDeviceHandlerCore& core;
        ~CloseEnd() {
            std::lock_guard guard(core.threadsLock);
            --core.closesUnderWay;
        }
    } end{*this};
    // The threads are stopped before handlerLock is taken, because they take that lock themselves;
    // the order matches InitDevice.
    StopThreads();
    std::lock_guard guard(handlerLock);
    CloseUnitsLocked();
    return 0;
}

bool CQVBDeviceHandlerCore::NotReady(int selection) const {
    // Selection 0 covers both units, 1 the left, 2 the right; only a present but uninitialised
    // unit counts. Selection 0 with left initialised and right absent gives false.
    return ((selection == 0 || selection == 1) && leftPresent && !leftInitialised) ||
           ((selection == 0 || selection == 2) && rightPresent && !rightInitialised);
}

bool CQVBDeviceHandlerCore::Absent(int selection) const {
    // Any selected unit that is not present makes this true; a selection other than 0, 1 or 2
    // gives false.
    return ((selection == 0 || selection == 1) && !leftPresent) ||
           ((selection == 0 || selection == 2) && !rightPresent);
}
