// Stand-ins until the socket server lands: the server thread ends at once, so there is no loop
// to stop. The socket server's sources replace these definitions.

#include "ServiceLog.h"
#include "VDMConnector.h"

int CVDMConnector::VDMServerThreadFunc() {
    ServiceLogger().Debug(ServiceLine("CVDMConnector::VDMServerThreadFunc", __LINE__,
                                      "Socket server not built; no port is served."));
    return 0;
}

void CVDMConnector::StopVDMServer() {}
