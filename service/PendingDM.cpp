// Stand-ins until the DM client lands: the DM connect thread ends at once, nothing to join or
// shut down. The DM client's sources replace these definitions.

#include "ServiceLog.h"
#include "VDMConnector.h"

void CVDMConnector::DMConnectThreadFunc(CVDMConnector*) {
    ServiceLogger().Debug(ServiceLine("CVDMConnector::DMConnectThreadFunc", __LINE__,
                                      "DM client not built; no DM connection is made."));
}

void CVDMConnector::StopHeartBeatThread() {}

void CVDMConnector::StopDeviceEventThread() {}

void CVDMConnector::ShutdownDMSocket() {}

std::mutex& CVDMConnector::SdkCallLock() {
    static std::mutex lock;
    return lock;
}
