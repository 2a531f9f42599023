#include "SdkContext.h"

#include <memory>

namespace quorvel {

namespace {
// Created on first use, so the library's load code may use it before other statics exist, and
// never destroyed: SDK threads may still read it while the process exits.
std::atomic<SdkContext*>& Slot() {
    static std::atomic<SdkContext*> slot{new SdkContext()};
    return slot;
}
}  // namespace

SdkContext& Sdk() {
    return *Slot().load(std::memory_order_acquire);
}

void ResetSdkForTest() {
    // The old context is kept, not freed, so a stale reference stays valid.
    static std::vector<std::unique_ptr<SdkContext>> retired;
    retired.emplace_back(Slot().exchange(new SdkContext(), std::memory_order_acq_rel));
}

}  // namespace quorvel
