/*
 * Collects the instance IDs of the present devices of the USB device setup class. It enumerates
 * the set by index until EnumDeviceInfo fails, keeps each ID whose read succeeds, then frees the
 * set; with no set, the list is empty.
 */
#include <array>

#include "MfgRecord.h"
#include "ScannerIds.h"
#include "UsbSetup.h"

namespace mfg {

std::vector<std::string> PresentUsbDeviceInstanceIds() {
    std::vector<std::string> ids;
    usb::DeviceInfoSet* set = usb::CreateDeviceInfoSet(&scanner::kUsbDeviceSetupClassGuid,
                                                       usb::kDigcfPresent | usb::kDigcfProfile);
    if (set == nullptr) return ids;
    std::array<char, 4096> text{};
    usb::DeviceInfoElement element;
    for (std::uint32_t index = 0; usb::EnumDeviceInfo(set, index, &element); ++index) {
        std::uint32_t required = 0;
        if (usb::GetDeviceInstanceId(set, element, text.data(), text.size(), &required)) {
            ids.emplace_back(text.data());
        }
    }
    usb::DestroyDeviceInfoSet(set);
    return ids;
}

}  // namespace mfg
