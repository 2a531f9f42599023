// The service process over an SDK whose StopCapture and UninitDevice never return: the server
// keeps answering, and a STOP still ends the service within its bound.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "Scm.h"
#include "ServiceEntry.h"
#include "ServiceTestSupport.h"
#include "VDMConnector.h"

namespace {

using namespace vdmtest;

// Gone, or a zombie that nobody has reaped yet (the test runner adopts orphans).
bool ProcessEnded(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return !stat || close == std::string::npos || close + 2 >= text.size() ||
           text[close + 2] == 'Z';
}
using Clock = std::chrono::steady_clock;

TEST(StuckSdkService, StopCaptureGetsItsAnswerAndStopStillEndsTheService) {
    ServiceDir dir("vdmstuck");
    dir.Touch(kEnableLogFileName);
    const Ports ports = DistinctPorts();
    WriteSettings(dir.install, {.dmAddress = "127.0.0.1",
                                .xmlPort = ports.xml,
                                .videoPort = ports.video,
                                .samplePort = ports.sample});
    scm::ServiceConfig config =
        ServiceConfigFor(dir.install, {{"FAKE_SDK_BLOCK", "StopCapture,UninitDevice"},
                                       {"FAKE_SDK_CALL_BOUND_MS", "300"},
                                       {"FAKE_SDK_STOP_BOUND_MS", "1500"}});
    config.binPath = (fs::path(VDM_BIN_DIR) / "fake_sdk_VDMService").string();
    ASSERT_EQ(scm::CreateService(kServiceName, config), 0u);
    ASSERT_EQ(scm::StartService(kServiceName), 0u);
    int pid = 0;
    SERVICE_STATUS status;
    scm::QueryServiceStatus(kServiceName, &status, &pid);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return LogsIn(dir.install).find("VDMConnector initialization succeeded!") !=
                   std::string::npos;
        },
        15s));

    ASSERT_TRUE(WaitUntil([&] { return Client(ports.xml).connected; }, 10s));
    Client xml(ports.xml);
    ASSERT_TRUE(xml.connected);
    for (const char* id : {"1", "2"}) {
        ASSERT_TRUE(xml.Send(std::string(R"(<DeviceCommandRequest requestId=")") + id +
                             R"("><StopCapture/></DeviceCommandRequest>)"));
        EXPECT_EQ(xml.NextMessage(10s),
                  std::string(R"(<DeviceCommandResponse requestId=")") + id +
                      R"("><Return value="Failed" failureReason="Unable to perform request"/>)"
                      R"(</DeviceCommandResponse>)");
    }
    // The server thread is free: other commands are answered as ever.
    ASSERT_TRUE(
        xml.Send(R"(<DeviceCommandRequest requestId="3"><Subscribe/></DeviceCommandRequest>)"));
    EXPECT_NE(xml.NextMessage(10s).find(R"(value="Success")"), std::string::npos);

    const auto stopAt = Clock::now();
    const ScRun stop = Sc({"stop", kServiceName});
    const double took = Seconds(Clock::now() - stopAt);
    EXPECT_EQ(stop.exitCode, 0) << stop.output;
    // The stop ends at its bound (shortened here; the service's own is 12 s, under the 15 s
    // a stop may take).
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 1.5 + 3.0);
    EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 5s));
    EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(pid); }, 5s));
    const auto history = scm::ReadStatusHistory(kServiceName);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(history.back().dwWin32ExitCode, ERROR_SERVICE_REQUEST_TIMEOUT);
    EXPECT_NE(LogsIn(dir.install)
                  .find("still inside the SDK: [Quorvel_Enroll_StopCapture, "
                        "Quorvel_Enroll_UninitDevice]. Ending the process."),
              std::string::npos)
        << LogsIn(dir.install);
    EXPECT_FALSE(HasSanitizerReport(dir.ServiceOutput())) << dir.ServiceOutput();
    if (!ProcessEnded(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
