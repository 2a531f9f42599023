#pragma once
// Identity of the scanner on the USB bus, shared by the USB layer, the communication library, the
// SDK and the simulated scanner so that they always agree. The manufacturing-record key is not
// here: it is read from the key file (name "mfg_record_key").

#include <cstddef>
#include <cstdint>

namespace scanner {

// The maker's USB vendor ID is a setting: $VDM_USB_VENDOR_ID (four hexadecimal digits) when set,
// else "usb_vendor_id" of the key file (two bytes, most significant first), else the development
// value. It is read when first asked for, so it holds before anything uses it whatever order the
// initialisers of a module run in; every module keeps its own copy of the same reading.
inline constexpr std::uint16_t kDefaultVendorId = 0xA1B2;
inline constexpr const char* kVendorIdName = "usb_vendor_id";
std::uint16_t VendorId();
// As the SDK, the records and the presence scans spell it: four upper-case hexadecimal digits.
const char* VendorIdText();
// Reads the setting again (tests that change it; nothing may be using it meanwhile).
void ReloadVendorIdForTest();

inline constexpr const char* kProductIdText = "3100";
inline constexpr std::uint16_t kProductId = 0x3100;

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

inline constexpr bool operator==(const Guid& a, const Guid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.data4[i] != b.data4[i]) return false;
    }
    return true;
}

// Device interface of the scanner's USB driver.
inline constexpr Guid kDriverInterfaceGuid = {
    0x6E3A1C52, 0x9B07, 0x4D2E, {0x8F, 0x41, 0x27, 0xC5, 0xD9, 0x0B, 0x63, 0xA8}};
// Interface class of USB devices, used by the presence scan.
inline constexpr Guid kUsbDeviceInterfaceClassGuid = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
// Setup class of USB devices, used by the record library's presence check.
inline constexpr Guid kUsbDeviceSetupClassGuid = {
    0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

inline constexpr const char* kRecordKeyName = "mfg_record_key";
inline constexpr std::size_t kRecordKeyLength = 10;

}  // namespace scanner
