// The whole road of a scanner's arrival and removal: the real VDMService with the real SDK on the
// simulated scanner, the stand-in DM, and hot-plug through the simulator's control socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DmPeer.h"
#include "Scm.h"
#include "ServiceTestSupport.h"
#include "VDMConnector.h"

namespace {

using namespace vdmtest;

std::string Attribute(const std::string& text, const std::string& name) {
    const std::string key = name + "=\"";
    auto at = text.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return text.substr(at, text.find('"', at) - at);
}

class ScannerArrival : public ::testing::Test {
protected:
    void SetUp() override { simSocket = dir.root / "sim.sock"; }
    void TearDown() override {
        if (started) Stop();
    }

    void Start(uint16_t dmPort) {
        WriteSettings(dir.install, {.dmAddress = "127.0.0.1", .dmPort = dmPort});
        ASSERT_EQ(scm::CreateService(kServiceName,
                                     ServiceConfigFor(dir.install,
                                                      {{"VDM_SIM_SOCKET", simSocket.string()},
                                                       // no test here measures these pauses
                                                       {"VDM_TEST_REMOVAL_DELAY_MS", "100"},
                                                       {"VDM_TEST_SDK_PAUSE_MS", "50"}},
                                                      {"VDM_SIM_SETTINGS"})),
                  0u);
        ASSERT_EQ(scm::StartService(kServiceName), 0u);
        started = true;
        ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, kEventDeadline));
    }
    void Stop() {
        started = false;
        SERVICE_STATUS status;
        EXPECT_EQ(scm::ControlService(kServiceName, SERVICE_CONTROL_STOP, &status), 0u);
        EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 10s));
        const std::string out = dir.ServiceOutput();
        EXPECT_FALSE(HasSanitizerReport(out)) << out;
        scm::DeleteService(kServiceName);
    }

    ServiceDir dir{"vdmbringup"};
    fs::path simSocket;
    bool started = false;
};

TEST_F(ScannerArrival, ArrivalCarriesTheSimulatedIdentityAndHotPlugReachesTheDm) {
    dmpeer::Options options;
    options.heartBeat = "30";
    dmpeer::Peer peer(options);
    peer.Start();
    Start(peer.Port());

    // Both units attached: the service brings the scanner up and announces the right unit's
    // identity, the last one filled.
    ASSERT_TRUE(peer.WaitForCount("Arrival", 1, 15s));
    const std::string arrival = peer.MessagesOfKind("Arrival")[0].text;
    EXPECT_EQ(Attribute(arrival, "serialNumber"), "7654321") << arrival;
    EXPECT_EQ(Attribute(arrival, "firmwareRev"), "01.00.02.01") << arrival;
    EXPECT_EQ(Attribute(arrival, "deviceModel"), "KALDRO") << arrival;

    // The scanner unplugged (both units): a Removal.
    ASSERT_TRUE(WaitUntil([&] { return SimCommand(simSocket, "status").rfind("ok", 0) == 0; },
                          kEventDeadline));
    EXPECT_EQ(SimCommand(simSocket, "unplug left"), "ok");
    EXPECT_EQ(SimCommand(simSocket, "unplug right"), "ok");
    ASSERT_TRUE(peer.WaitForCount("Removal", 1, 10s));

    // Plugged in again, one unit first: a fresh Arrival with that unit's identity. It is the one
    // after the Removal: the start may have announced the scanner twice (the SDK's report at
    // registration can overlap its detection thread's first).
    EXPECT_EQ(SimCommand(simSocket, "plug left"), "ok");
    std::string again;
    ASSERT_TRUE(peer.WaitFor(
        [&](const std::vector<dmpeer::Message>& messages) {
            const auto removal = std::find_if(messages.begin(), messages.end(),
                                              [](const auto& m) { return m.kind == "Removal"; });
            const auto arrival = std::find_if(removal, messages.end(),
                                              [](const auto& m) { return m.kind == "Arrival"; });
            if (arrival == messages.end()) return false;
            again = arrival->text;
            return true;
        },
        15s));
    EXPECT_EQ(Attribute(again, "serialNumber"), "1234567") << again;
    EXPECT_EQ(peer.MessagesOfKind("Removal").size(), 1u);
    Stop();
}

}  // namespace
