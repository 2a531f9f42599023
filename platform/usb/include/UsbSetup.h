#pragma once
// Device enumeration in the shape the presence scans use: a snapshot ("device information set")
// of present devices, filtered by class, walked by index; each entry's interface detail (device
// path), descriptions, problem code and instance ID. Failures leave a thread-local last error
// (kErrorInsufficientBuffer, kErrorNoMoreItems, ...). Backed by the process's USB backend.
//
// Device paths look like "\\?\usb#vid_a1b2&pid_3100#siml0001#{<driver interface guid>}" (lower
// case); instance IDs like "USB\VID_A1B2&PID_3100\SIML0001" (upper case).

#include <cstdint>

#include "ScannerIds.h"

namespace usb {

inline constexpr std::uint32_t kDigcfDefault = 0x01;
inline constexpr std::uint32_t kDigcfPresent = 0x02;
inline constexpr std::uint32_t kDigcfAllClasses = 0x04;
inline constexpr std::uint32_t kDigcfProfile = 0x08;
inline constexpr std::uint32_t kDigcfDeviceInterface = 0x10;

struct DeviceInfoSet;  // opaque

struct DeviceInfoElement {
    int device = -1;  // position in the set's snapshot
};

struct DeviceInterfaceData {
    int device = -1;
    scanner::Guid interfaceGuid{};
};

enum class DeviceProperty { BusReportedDescription, DeviceDescription };

std::uint32_t GetLastError();
void SetLastError(std::uint32_t error);

// classGuid null with kDigcfAllClasses: every class. Null result on failure.
DeviceInfoSet* CreateDeviceInfoSet(const scanner::Guid* classGuid, std::uint32_t flags);
void DestroyDeviceInfoSet(DeviceInfoSet* set);

// Device interfaces of `interfaceGuid`, index 0 upwards; false with kErrorNoMoreItems at the end.
bool EnumDeviceInterfaces(DeviceInfoSet* set, const scanner::Guid& interfaceGuid,
                          std::uint32_t index, DeviceInterfaceData* data);
// The device path as NUL-terminated text. Without room (or with a null buffer) false with
// kErrorInsufficientBuffer and *requiredSize set.
bool GetDeviceInterfaceDetail(DeviceInfoSet* set, const DeviceInterfaceData& data, char* path,
                              std::uint32_t pathSize, std::uint32_t* requiredSize,
                              DeviceInfoElement* element);
// A text property; false when the device has none or it does not fit.
bool GetDeviceProperty(DeviceInfoSet* set, const DeviceInfoElement& element,
                       DeviceProperty property, char* text, std::uint32_t textSize);
bool GetDeviceProblemCode(DeviceInfoSet* set, const DeviceInfoElement& element,
                          std::uint32_t* problemCode);
// The device's bus number and address on its bus; false where the platform does not say.
bool GetDeviceLocation(DeviceInfoSet* set, const DeviceInfoElement& element,
                       std::uint32_t* busNumber, std::uint32_t* deviceAddress);

// Devices of the set, index 0 upwards; false with kErrorNoMoreItems at the end.
bool EnumDeviceInfo(DeviceInfoSet* set, std::uint32_t index, DeviceInfoElement* element);
bool GetDeviceInstanceId(DeviceInfoSet* set, const DeviceInfoElement& element, char* text,
                         std::uint32_t textSize, std::uint32_t* requiredSize);

// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
void FormatGuid(const scanner::Guid& guid, char* out, std::size_t outSize);

}  // namespace usb
