// The communication library's events until capture control lands: frames and faults are dropped.

#include "DeviceLayer.h"

namespace quorvel {

void CommEventCallback(int /*busy*/, int /*event*/, CommFrame* /*frame*/, int /*eye*/) {}

}  // namespace quorvel
