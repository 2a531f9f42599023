#include "ScannerIds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KeyFile.h"

namespace scanner {

namespace {

struct VendorSetting {
    std::uint16_t id = kDefaultVendorId;
    char text[5] = {};
};

VendorSetting ReadVendorSetting() {
    VendorSetting setting;
    if (const char* text = std::getenv("VDM_USB_VENDOR_ID"); text && *text) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 16);
        if (*end == '\0' && value > 0 && value <= 0xFFFF) {
            setting.id = static_cast<std::uint16_t>(value);
        } else {
            std::fprintf(stderr, "VDM_USB_VENDOR_ID=%s is not a USB vendor ID; using %04X\n", text,
                         kDefaultVendorId);
        }
    } else if (const auto bytes = vdm::keys::ReadKey(kVendorIdName, 2)) {
        const auto value = static_cast<std::uint16_t>(((*bytes)[0] << 8) | (*bytes)[1]);
        if (value != 0) setting.id = value;
    }
    std::snprintf(setting.text, sizeof(setting.text), "%04X", setting.id);
    return setting;
}

// Read by whichever code asks first (a static initialiser, the load code, a thread), never
// before: no order of initialisers can make anyone see the development value by mistake.
VendorSetting& Setting() {
    static VendorSetting setting = ReadVendorSetting();
    return setting;
}

}  // namespace

std::uint16_t VendorId() {
    return Setting().id;
}

const char* VendorIdText() {
    return Setting().text;
}

void ReloadVendorIdForTest() {
    Setting() = ReadVendorSetting();
}

}  // namespace scanner
