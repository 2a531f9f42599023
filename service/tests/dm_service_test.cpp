// The real VDMService under the service-control layer, talking to the stand-in DM: the dm_peer
// program itself for the Connect exchange and the heartbeat, the same peer in-process where the
// test needs to steer it (drop, silence).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DmPeer.h"
#include "Scm.h"
#include "ServiceTestSupport.h"
#include "VDMConnector.h"

namespace {

using namespace vdmtest;
using Clock = std::chrono::steady_clock;

// The service installed in a private directory and registered under a private scm root.
class ServiceWithDm : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Touch(kEnableLogFileName);
        xmlPort = FreePort();
    }
    void TearDown() override {
        if (started) StopService();
        // A failed run keeps the service's logs for a look.
        if (HasFailure()) {
            dir.keep = true;
            std::printf("kept %s\n", dir.root.c_str());
        }
    }

    void WriteSettings(const std::string& dmAddress, uint16_t dmPort) {
        vdmtest::WriteSettings(dir.install,
                               {.dmAddress = dmAddress, .dmPort = dmPort, .xmlPort = xmlPort});
    }

    void StartService() {
        ASSERT_EQ(scm::CreateService(kServiceName, ServiceConfigFor(dir.install)), 0u);
        ASSERT_EQ(scm::StartService(kServiceName), 0u);
        started = true;
        ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, kEventDeadline));
    }
    // STOP, timed until the service has handled it.
    double StopService() {
        started = false;
        SERVICE_STATUS status;
        auto t0 = Clock::now();
        EXPECT_EQ(scm::ControlService(kServiceName, SERVICE_CONTROL_STOP, &status), 0u);
        double took = Seconds(Clock::now() - t0);
        EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 5s));
        const std::string out = dir.ServiceOutput();
        EXPECT_FALSE(HasSanitizerReport(out)) << out;
        scm::DeleteService(kServiceName);
        return took;
    }
    std::string Log() { return LogsIn(dir.install); }

    ServiceDir dir{"vdmdm"};
    uint16_t xmlPort = 0;
    bool started = false;
};

// Kind and time of day (seconds) of every request dm_peer has printed so far.
std::vector<std::pair<std::string, double>> Requests(const PeerProcess& peer) {
    std::vector<std::pair<std::string, double>> r;
    std::istringstream in(peer.Output());
    std::string line;
    const std::regex form(R"(^\S+ (\d+):(\d+):(\d+\.\d+) #\d+ (\S+) (.*)$)");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_match(line, m, form))
            r.emplace_back(m[4].str(),
                           std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stod(m[3]));
    return r;
}

TEST_F(ServiceWithDm, ConnectsToDmPeerAndPingsAtItsHeartbeat) {
    PeerProcess peer(dir.root, {"--heartbeat", "1"});
    ASSERT_NE(peer.port, 0);
    WriteSettings("127.0.0.1", peer.port);
    // The ping cadence alone: with no scanner attached no bring-up shares the DM link meanwhile.
    std::ofstream(dir.root / "sim.conf") << "left.present = 0\nright.present = 0\n";
    ::setenv("VDM_SIM_SETTINGS", (dir.root / "sim.conf").c_str(), 1);
    StartService();
    ::unsetenv("VDM_SIM_SETTINGS");
    ASSERT_TRUE(WaitUntil(
        [&] {
            int pings = 0;
            for (auto& r : Requests(peer)) pings += r.first == "Ping";
            return pings >= 3;
        },
        10s))
        << peer.Output();
    EXPECT_LT(StopService(), 3.0);

    auto requests = Requests(peer);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].first, "Connect");
    EXPECT_THAT(peer.Output(), ::testing::ContainsRegex(
                                   "Connect <DeviceManagerEventRequest requestId=\"[0-9A-F]{8}-"
                                   "[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\" "
                                   "version=\"1.0\"><Connect apiVersion=\"1.0\"><VDM "
                                   "vendor=\"Torvan Quelmix\" vdmName=\"Torvan KALDRO VDM\" "
                                   "vdmVersion=\"1.0\"/></Connect>"
                                   "</DeviceManagerEventRequest>"));
    std::vector<double> pings;
    for (auto& r : requests)
        if (r.first == "Ping") pings.push_back(r.second);
    // The first ping waits for the device-event thread, which starts once the detection callback
    // is registered (the SDK's registration takes 200 ms); the cadence is the gap from the second
    // ping to the third (back to back or every other second falls outside the bounds).
    ASSERT_GE(pings.size(), 3u);
    const double gap = pings[2] - pings[1];
    EXPECT_GT(gap, 0.9);
    EXPECT_LT(gap, 1.6);
    // An Arrival comes only when the SDK reports a scanner; if it did, it names this service.
    for (auto& r : requests) {
        if (r.first == "Arrival") {
            EXPECT_THAT(
                peer.Output(),
                ::testing::HasSubstr("deviceURI=\"127.0.0.1:" + std::to_string(xmlPort) + "\""));
        }
    }
    const std::string log = Log();
    EXPECT_THAT(log, ::testing::HasSubstr("Connect request sent successfully."));
    EXPECT_THAT(log, ::testing::HasSubstr("[DM connected]."));
}

TEST_F(ServiceWithDm, DmClosingItsEndLeadsToANewConnect) {
    dmpeer::Options o;
    o.heartBeat = "1";
    dmpeer::Peer peer(o);
    peer.Start();
    WriteSettings("localhost", peer.Port());
    StartService();
    ASSERT_TRUE(peer.WaitForCount("Ping", 1, kEventDeadline));
    auto dropped = Clock::now();
    peer.DropConnection();
    ASSERT_TRUE(peer.WaitForCount("Connect", 2, kEventDeadline));
    EXPECT_LT(Seconds(peer.MessagesOfKind("Connect")[1].received - dropped), 3.0);
    EXPECT_EQ(peer.MessagesOfKind("Connect")[1].connection, 2);
    EXPECT_LT(StopService(), 3.0);
    EXPECT_THAT(Log(), ::testing::HasSubstr("DM got disconnected. :("));
}

TEST_F(ServiceWithDm, SilentDmNeverHoldsTheStop) {
    // Silent from the Connect on (DM connect thread), and after it (device-event thread).
    for (int silentAfter : {0, 1}) {
        SCOPED_TRACE(silentAfter);
        dmpeer::Options o;
        o.silentAfter = silentAfter;
        dmpeer::Peer peer(o);
        peer.Start();
        WriteSettings("127.0.0.1", peer.Port());
        StartService();
        ASSERT_TRUE(peer.WaitFor([&](auto& ms) { return ms.size() > size_t(silentAfter); },
                                 kEventDeadline));
        // Not a synchronisation: the stop must come back at once at any moment; the pause only
        // lets the service settle into its read, the moment that used to hold the stop longest.
        std::this_thread::sleep_for(300ms);
        EXPECT_LT(StopService(), 3.0);
    }
}

TEST_F(ServiceWithDm, PortZeroTriesTheTenDefaultPortsInTurn) {
    // The test runs in a network namespace of its own (vdm_test_run --own-network): nothing
    // else listens on 4401..4410.
    for (uint16_t p = 4401; p <= 4410; ++p) {
        dmpeer::Options o;
        o.port = p;
        dmpeer::Peer probe(o);
        ASSERT_NO_THROW(probe.Start()) << "port " << p << " is in use";
    }
    WriteSettings("127.0.0.1", 0);
    StartService();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string log = Log();
            return log.find("Port [4410]") != std::string::npos ||
                   log.find("DM Socket connect succeeded") != std::string::npos;
        },
        kEventDeadline));
    StopService();
    const std::string log = Log();
    EXPECT_EQ(log.find("DM Socket connect succeeded"), std::string::npos) << log;
    size_t last = 0;
    for (int p = 4401; p <= 4410; ++p) {
        size_t at = log.find("Port : [" + std::to_string(p) + "]", last);
        ASSERT_NE(at, std::string::npos) << p;
        last = at;
    }
}

}  // namespace
