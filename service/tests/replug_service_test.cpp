// A replug of the scanner by hand, through the real VDMService with the real SDK on the simulated
// scanner and dm_peer as the DM: the units leave and come back one after the other, the second at
// once, 300 ms or 1.5 s after the first. The DM hears one Removal and one Arrival for each replug,
// and a capture sent after that Arrival completes. The service runs with the SDK's pauses
// shortened (VDM_TEST_SDK_PAUSE_MS), as the other end-to-end tests do: the window in which the
// units of one replug count as one arrival is not shortened by it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Scm.h"
#include "ServiceTestSupport.h"
#include "Settings.h"
#include "VDMConnector.h"

namespace {

using namespace vdmtest;

class ReplugEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        simSocket = dir.root / "sim.sock";
        simSettings = dir.root / "sim.conf";
        std::ofstream(simSettings)
            << "eyes = open\nfps = 30\ncontrol_socket = " << simSocket.string() << "\n";
        peer.emplace(dir.root, std::vector<std::string>{"--heartbeat", "30", "--quiet"});
        ASSERT_NE(peer->port, 0) << peer->Output();
        const Ports ports = DistinctPorts();
        xmlPort = ports.xml;
        WriteSettings(dir.install, {.dmAddress = "127.0.0.1",
                                    .dmPort = peer->port,
                                    .xmlPort = ports.xml,
                                    .videoPort = ports.video,
                                    .samplePort = ports.sample,
                                    .extra = {{"ImageQuality", "60"}, {"SensorTimeOut", "0"}}});
        ASSERT_EQ(scm::CreateService(
                      kServiceName,
                      ServiceConfigFor(dir.install, {{"VDM_SIM_SETTINGS", simSettings.string()},
                                                     {"VDM_TEST_SDK_PAUSE_MS", "50"},
                                                     {"VDM_TEST_REMOVAL_DELAY_MS", "100"}})),
                  0u);
        ASSERT_EQ(scm::StartService(kServiceName), 0u);
        started = true;
        ASSERT_TRUE(WaitUntil([&] { return peer->Count("Arrival") > 0; }, 15s)) << peer->Output();
    }
    void TearDown() override {
        if (started) {
            SERVICE_STATUS status;
            scm::ControlService(kServiceName, SERVICE_CONTROL_STOP, &status);
            EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 10s));
            const std::string out = dir.ServiceOutput();
            EXPECT_FALSE(HasSanitizerReport(out)) << out;
            scm::DeleteService(kServiceName);
        }
        dir.keep = HasFailure();
        if (dir.keep) std::fprintf(stderr, "kept %s\n", dir.root.c_str());
    }

    std::string Sim(const std::string& command) { return SimCommand(simSocket, command); }

    int ClientCapture(const std::string& name, std::string& output) {
        const fs::path printed = dir.root / ("client_" + name + ".out");
        const int code =
            RunProgram({(fs::path(VDM_BIN_DIR) / "capture_client").string(), "--port",
                        std::to_string(xmlPort), "--position", "BothIris", "--timeout", "20"},
                       printed);
        output = ReadAll(printed);
        return code;
    }

    ServiceDir dir{"vdmreplug"};
    fs::path simSocket, simSettings;
    std::optional<PeerProcess> peer;  // after dir: it ends before its output file goes
    uint16_t xmlPort = 0;
    bool started = false;
};

TEST_F(ReplugEndToEnd, EachReplugIsOneRemovalAndOneArrivalAndTheNextCaptureCompletes) {
    const struct {
        const char* name;
        std::chrono::milliseconds gap;  // the right unit back after the left one
        bool seenAway;                  // the DM hears of the removal before the units come back
    } cases[] = {{"at once", 0ms, false},
                 {"0ms", 0ms, true},
                 {"300ms", 300ms, true},
                 {"1500ms", 1500ms, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("second unit back after ") + c.name);
        const std::size_t removals = peer->Count("Removal");
        ASSERT_EQ(Sim("unplug both"), "ok");
        if (c.seenAway) {
            ASSERT_TRUE(WaitUntil([&] { return peer->Count("Removal") > removals; }, 15s))
                << peer->Output();
        }
        ASSERT_EQ(Sim("plug left"), "ok");
        // The person's hand between the two units.
        std::this_thread::sleep_for(c.gap);
        ASSERT_EQ(Sim("plug right"), "ok");
        ASSERT_TRUE(WaitUntil(
            [&] { return peer->CountAfter("Arrival", "Removal", removals + 1) > 0; }, 15s))
            << peer->Output();
        std::string output;
        EXPECT_EQ(ClientCapture(c.name, output), 0) << output;
        // The capture took the time of several polls: a second removal would have come by now.
        EXPECT_EQ(peer->Count("Removal"), removals + 1) << peer->Output();
        EXPECT_EQ(peer->CountAfter("Arrival", "Removal", removals + 1), 1u) << peer->Output();
    }
}

}  // namespace
