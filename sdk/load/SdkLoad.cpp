// The shared library's load and unload hooks. A constructor cannot refuse the load; the load
// work records a failure instead, and every export then answers -2004.

#include "DeviceLayer.h"

namespace {

[[gnu::constructor]] void QuorvelEnrollLoad() {
    try {
        quorvel::SdkProcessAttach();
    } catch (...) {
    }
}

[[gnu::destructor]] void QuorvelEnrollUnload() {
    try {
        quorvel::SdkProcessDetach();
    } catch (...) {
    }
}

}  // namespace
