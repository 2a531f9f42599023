#include "ScannerIds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KeyFile.h"

namespace scanner {

std::uint16_t kVendorId = kDefaultVendorId;
char kVendorIdText[5] = "A1B2";

namespace {

std::uint16_t ReadVendorId() {
    if (const char* text = std::getenv("VDM_USB_VENDOR_ID"); text && *text) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 16);
        if (*end == '\0' && value > 0 && value <= 0xFFFF) return static_cast<std::uint16_t>(value);
        std::fprintf(stderr, "VDM_USB_VENDOR_ID=%s is not a USB vendor ID; using %04X\n", text,
                     kDefaultVendorId);
        return kDefaultVendorId;
    }
    if (const auto bytes = vdm::keys::ReadKey(kVendorIdName, 2)) {
        const auto value = static_cast<std::uint16_t>(((*bytes)[0] << 8) | (*bytes)[1]);
        if (value != 0) return value;
    }
    return kDefaultVendorId;
}

}  // namespace

// Runs ahead of the module's C++ initialisers, so that no static of the module sees the default.
// Stores only a changed value: a module unloaded and loaded again may land where the threads of
// its earlier copy read these, and an unchanged value need not be written at all.
__attribute__((constructor(101))) void LoadVendorId() {
    const std::uint16_t id = ReadVendorId();
    char text[sizeof(kVendorIdText)];
    std::snprintf(text, sizeof(text), "%04X", id);
    if (id != kVendorId) kVendorId = id;
    if (std::strcmp(text, kVendorIdText) != 0) std::memcpy(kVendorIdText, text, sizeof(text));
}

}  // namespace scanner
