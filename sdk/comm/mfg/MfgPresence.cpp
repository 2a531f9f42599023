#include "MfgRecord.h"

namespace mfg {

// Wired to the platform's device enumeration once platform/usb provides it; until then no
// device is listed and MfgInit reports the product absent.
std::vector<std::string> PresentUsbDeviceInstanceIds() { return {}; }

}  // namespace mfg
