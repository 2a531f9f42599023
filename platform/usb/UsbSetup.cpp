/*
 * Answers device-enumeration queries from one backend snapshot of present devices.
 * CreateDeviceInfoSet takes the snapshot, the Enum calls turn an index into a handle holding that
 * row's position, and the Get calls read the row. The Get calls also build device paths and
 * instance IDs from the row's vendor ID, product ID and serial. Nothing asks the backend again
 * after the snapshot, so a set shows the devices as they were when it was made. Failures leave a
 * code in a per-thread lastError that GetLastError returns, and a set must be freed with
 * DestroyDeviceInfoSet.
 */
#include "UsbSetup.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "UsbBackend.h"
#include "UsbDevice.h"

namespace usb {

namespace {

// Because it is thread_local, the error GetLastError reads is the one left by the same thread's
// last failing call.
thread_local std::uint32_t lastError = 0;

std::string Lower(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string Hex4(std::uint16_t value) {
    char text[8];
    // Four hex digits plus the terminator fit in the 8-byte array; 0x3100 gives "3100".
    std::snprintf(text, sizeof(text), "%04X", value);
    return text;
}

bool CopyText(const std::string& text, char* out, std::uint32_t size) {
    // Needs room for the terminator too, so a 10-character text needs size 11. Success leaves
    // lastError as it was.
    if (!out || size < text.size() + 1) {
        lastError = kErrorInsufficientBuffer;
        return false;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

struct DeviceInfoSet {
    std::vector<PresentDevice> devices;
    bool interfaces = false;
};

namespace {

// The backend's snapshot of present devices; false when it cannot be taken.
bool ListPresent(std::vector<PresentDevice>& devices) {
    const Backend& backend = ActiveBackend();
    // Starts with 16 rows, and when more devices are present it grows to the count the backend
    // reported and asks again. With 20 devices, the first call fills 16 rows and returns 20, and
    // the second call with 20 rows fits. The loop repeats if the count grows between calls.
    devices.resize(16);
    for (;;) {
        const int count = backend.listPresent(devices.data(), static_cast<int>(devices.size()));
        if (count < 0) return false;
        if (static_cast<std::size_t>(count) <= devices.size()) {
            devices.resize(static_cast<std::size_t>(count));
            return true;
        }
        devices.resize(static_cast<std::size_t>(count));
    }
}

}  // namespace

std::uint32_t GetLastError() {
    return lastError;
}
void SetLastError(std::uint32_t error) {
    lastError = error;
}

void FormatGuid(const scanner::Guid& g, char* out, std::size_t outSize) {
    // Produces the 8-4-4-4-12 upper-case hexadecimal form, 36 characters, which fits the 64-byte
    // buffers used here.
    std::snprintf(out, outSize, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.data1,
                  g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                  g.data4[5], g.data4[6], g.data4[7]);
}

DeviceInfoSet* CreateDeviceInfoSet(const scanner::Guid* classGuid, std::uint32_t flags) {
    std::vector<PresentDevice> devices;
    if (!ListPresent(devices)) {
        lastError = kErrorDeviceNotConnected;
        return nullptr;
    }
    // The scanner's units are USB devices: they belong to the USB setup class and expose the
    // USB device interface class and the driver's own interface.
    const bool usbClass = classGuid && (*classGuid == scanner::kUsbDeviceSetupClassGuid ||
                                        *classGuid == scanner::kUsbDeviceInterfaceClassGuid);
    auto* set = new DeviceInfoSet;
    set->interfaces = (flags & kDigcfDeviceInterface) != 0;
    // Other classes get an empty set that is still returned with success, so their enumeration
    // ends at once with kErrorNoMoreItems.
    if ((flags & kDigcfAllClasses) || usbClass) set->devices = std::move(devices);
    lastError = 0;
    return set;
}

void DestroyDeviceInfoSet(DeviceInfoSet* set) {
    delete set;
}

bool EnumDeviceInterfaces(DeviceInfoSet* set, const scanner::Guid& interfaceGuid,
                          std::uint32_t index, DeviceInterfaceData* data) {
    if (!set || !data) {
        lastError = kErrorInsufficientBuffer;
        return false;
    }
    const bool known = interfaceGuid == scanner::kDriverInterfaceGuid ||
                       interfaceGuid == scanner::kUsbDeviceInterfaceClassGuid;
    // A set made without kDigcfDeviceInterface lists no interfaces, though EnumDeviceInfo still
    // lists its devices.
    if (!set->interfaces || !known || index >= set->devices.size()) {
        lastError = kErrorNoMoreItems;
        return false;
    }
    // The handle is just the row index, which every Get call checks again.
    data->device = static_cast<int>(index);
    data->interfaceGuid = interfaceGuid;
    return true;
}

bool GetDeviceInterfaceDetail(DeviceInfoSet* set, const DeviceInterfaceData& data, char* path,
                              std::uint32_t pathSize, std::uint32_t* requiredSize,
                              DeviceInfoElement* element) {
    if (!set || data.device < 0 || data.device >= static_cast<int>(set->devices.size())) {
        lastError = kErrorNoMoreItems;
        return false;
    }
    const PresentDevice& id = set->devices[static_cast<std::size_t>(data.device)];
    char guid[64];
    FormatGuid(data.interfaceGuid, guid, sizeof(guid));
    const std::string text =
        Lower("\\\\?\\usb#vid_" + Hex4(id.vendorId) + "&pid_" + Hex4(id.productId) + "#" +
              std::string(id.serial) + "#{" + guid + "}");
    // The required size, terminator included, is reported before the copy, so a caller with too
    // small a buffer can retry.
    if (requiredSize) *requiredSize = static_cast<std::uint32_t>(text.size() + 1);
    if (!CopyText(text, path, pathSize)) return false;
    // The element is filled only on success.
    if (element) element->device = data.device;
    return true;
}

bool GetDeviceProperty(DeviceInfoSet* set, const DeviceInfoElement& element,
                       DeviceProperty property, char* text, std::uint32_t textSize) {
    if (!set || element.device < 0 || element.device >= static_cast<int>(set->devices.size())) {
        lastError = kErrorNoMoreItems;
        return false;
    }
    const PresentDevice& id = set->devices[static_cast<std::size_t>(element.device)];
    const bool bus = property == DeviceProperty::BusReportedDescription;
    // Any property other than the bus-reported description reads the device description.
    if (!(bus ? id.hasBusDescription : id.hasDeviceDescription)) {
        lastError = 13;  // invalid data: the device has no such property
        return false;
    }
    return CopyText(bus ? id.busDescription : id.deviceDescription, text, textSize);
}

bool GetDeviceProblemCode(DeviceInfoSet* set, const DeviceInfoElement& element,
                          std::uint32_t* problemCode) {
    if (!set || !problemCode || element.device < 0 ||
        element.device >= static_cast<int>(set->devices.size())) {
        lastError = kErrorNoMoreItems;
        return false;
    }
    const PresentDevice& id = set->devices[static_cast<std::size_t>(element.device)];
    if (!id.hasProblemCode) {
        lastError = 13;
        return false;
    }
    *problemCode = id.problemCode;
    return true;
}

bool GetDeviceLocation(DeviceInfoSet* set, const DeviceInfoElement& element,
                       std::uint32_t* busNumber, std::uint32_t* deviceAddress) {
    if (!set || !busNumber || !deviceAddress || element.device < 0 ||
        element.device >= static_cast<int>(set->devices.size())) {
        lastError = kErrorNoMoreItems;
        return false;
    }
    const PresentDevice& id = set->devices[static_cast<std::size_t>(element.device)];
    // Backends that do not know bus positions leave hasLocation false, so the call fails rather
    // than returning zeros.
    if (!id.hasLocation) {
        lastError = 13;
        return false;
    }
    *busNumber = id.busNumber;
    *deviceAddress = id.deviceAddress;
    return true;
}

bool EnumDeviceInfo(DeviceInfoSet* set, std::uint32_t index, DeviceInfoElement* element) {
    if (!set || !element || index >= set->devices.size()) {
        lastError = kErrorNoMoreItems;
        return false;
    }
    element->device = static_cast<int>(index);
    return true;
}

bool GetDeviceInstanceId(DeviceInfoSet* set, const DeviceInfoElement& element, char* text,
                         std::uint32_t textSize, std::uint32_t* requiredSize) {
    if (!set || element.device < 0 || element.device >= static_cast<int>(set->devices.size())) {
        lastError = kErrorNoMoreItems;
        return false;
    }
    const PresentDevice& id = set->devices[static_cast<std::size_t>(element.device)];
    // The whole ID is upper-cased, serial included: serial "x9" gives USB\VID_A1B2&PID_3100\X9.
    const std::string instance = Upper("USB\\VID_" + Hex4(id.vendorId) + "&PID_" +
                                       Hex4(id.productId) + "\\" + std::string(id.serial));
    if (requiredSize) *requiredSize = static_cast<std::uint32_t>(instance.size() + 1);
    return CopyText(instance, text, textSize);
}

}  // namespace usb
