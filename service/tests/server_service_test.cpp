// The real VDMService under the service-control layer, with several clients per port: broadcast,
// the replies before the scanner is up, the capture_client program, and hostile clients that must
// neither stop the service nor grow its memory without bound.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

const std::string kSubscribe =
    R"(<DeviceCommandRequest requestId="7"><Subscribe><Event type="CaptureComplete"/></Subscribe></DeviceCommandRequest>)";
const std::string kSubscribeReply =
    R"(<DeviceCommandResponse requestId="7"><Return value="Success" failureReason="Success"><State detected="false"/></Return></DeviceCommandResponse>)";

class ServerServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Ports ports = DistinctPorts();
        xmlPort = ports.xml;
        videoPort = ports.video;
        samplePort = ports.sample;
        // No DM listens here, so the scanner is never brought up (unless a test starts one).
        WriteSettings(FreePort());
        if (!DelayedStart()) StartService();
    }

    virtual bool DelayedStart() const { return false; }

    void WriteSettings(uint16_t dmPort) {
        vdmtest::WriteSettings(dir.install, {.dmPort = dmPort,
                                             .xmlPort = xmlPort,
                                             .videoPort = videoPort,
                                             .samplePort = samplePort});
    }

    void TearDown() override {
        if (started) {
            SERVICE_STATUS status;
            EXPECT_EQ(scm::ControlService(kServiceName, SERVICE_CONTROL_STOP, &status), 0u);
            EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 5s));
            scm::DeleteService(kServiceName);
        }
    }

    void StartService() {
        dir.Touch(kEnableLogFileName);
        // The simulated scanner: the USB layer otherwise looks for a real one.
        ASSERT_EQ(scm::CreateService(kServiceName,
                                     ServiceConfigFor(dir.install, {{"VDM_USB_BACKEND", "sim"}})),
                  0u);
        ASSERT_EQ(scm::StartService(kServiceName), 0u);
        started = true;
        // The three ports open one after the other.
        ASSERT_TRUE(WaitUntil(
            [this] {
                return Client(xmlPort).connected && Client(videoPort).connected &&
                       Client(samplePort).connected;
            },
            5s));
    }

    bool Running() { return ServiceStateIs(SERVICE_RUNNING); }

    // A request from the later of two connections of a port, answered on the earlier one: the
    // service accepts in order, so both have joined the port's group.
    static void BothJoined(Client& earlier, Client& later) {
        ASSERT_TRUE(later.Send(kSubscribe));
        ASSERT_TRUE(earlier.WaitForMessage(kSubscribeReply, 10s));
    }

    // The service logs the image sizes of every preview it keeps.
    bool PreviewOfBothEyesLogged() {
        std::istringstream logs(LogsIn(dir.install));
        for (std::string line; std::getline(logs, line);) {
            const auto at = line.find("LeftImageBufferLen : [");
            if (at == std::string::npos || line.find("PreviewCallBack") == std::string::npos)
                continue;
            int left = 0;
            int right = 0;
            const char* format = "LeftImageBufferLen : [%d], RightImageBufferLen : [%d]";
            const int read = std::sscanf(line.c_str() + at, format, &left, &right);
            if (read == 2 && left > 0 && right > 0) return true;
        }
        return false;
    }

    // Resident memory of the service process, in bytes (0 when it cannot be read).
    long ServiceResidentBytes() {
        SERVICE_STATUS status;
        int pid = 0;
        if (scm::QueryServiceStatus(kServiceName, &status, &pid) != 0 || pid <= 0) return 0;
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
        }
        return 0;
    }

    ServiceDir dir{"vdmsrv"};
    uint16_t xmlPort = 0;
    uint16_t videoPort = 0;
    uint16_t samplePort = 0;
    bool started = false;
};

TEST_F(ServerServiceTest, ClientsOfAPortShareEveryMessageAndCapturesFailUntilTheScannerIsUp) {
    Client a(xmlPort), b(xmlPort), sample(samplePort);
    ASSERT_TRUE(a.connected && b.connected && sample.connected);
    BothJoined(a, b);
    ASSERT_TRUE(b.WaitForMessage(kSubscribeReply));

    ASSERT_TRUE(a.Send(kSubscribe));
    EXPECT_EQ(a.NextMessage(), kSubscribeReply);
    EXPECT_EQ(b.NextMessage(), kSubscribeReply);

    ASSERT_TRUE(b.Send(
        R"(<DeviceCommandRequest requestId="s1"><StartCapture biometricPosition="BothIris" allowManualCapture="false" videoFormatId="1" sampleFormatId="1"/></DeviceCommandRequest>)"));
    const std::string refused =
        "<DeviceCommandResponse requestId=\"s1\"><Return value=\"Failed\" failureReason=\"Unable "
        "to perform request\"/><Video videoURI=\"127.0.0.1:" +
        std::to_string(videoPort) + "\"/></DeviceCommandResponse>";
    EXPECT_EQ(a.NextMessage(), refused);
    EXPECT_EQ(b.NextMessage(), refused);

    const std::string event = R"(<DeviceEventRequest requestId="e"><Other/></DeviceEventRequest>)";
    ASSERT_TRUE(sample.Send(event));
    EXPECT_EQ(sample.NextMessage(), event);
    EXPECT_TRUE(a.MessagesWithin(200ms).empty());
    EXPECT_TRUE(b.MessagesWithin(10ms).empty());

    // The capture client program against the same port.
    const std::string client = (fs::path(VDM_BIN_DIR) / "capture_client").string();
    const std::string port = std::to_string(xmlPort);
    EXPECT_EQ(RunProgram({client, "--port", port, "--command", "subscribe", "--timeout", "5"}), 0);
    EXPECT_EQ(RunProgram({client, "--port", port, "--position", "LeftIris", "--timeout", "5"}), 4);
    EXPECT_EQ(RunProgram({client, "--port", port, "--command", "stop", "--timeout", "5"}), 4);
}

TEST_F(ServerServiceTest, HostileClientsNeitherStopTheServiceNorGrowItsMemory) {
    Client good(xmlPort);
    ASSERT_TRUE(good.Send(kSubscribe));
    ASSERT_TRUE(good.WaitForMessage(kSubscribeReply));
    const long before = ServiceResidentBytes();
    ASSERT_GT(before, 0);

    {
        // A 1 MiB message, and a text nested deep enough to overflow a recursive reader.
        Client hostile(xmlPort);
        std::string huge = "<DeviceCommandRequest requestId=\"h\">";
        while (huge.size() < (1u << 20)) huge += "<a>";
        ASSERT_TRUE(hostile.Send(huge));
        std::string deep = "<DeviceCommandRequest requestId=\"d\"><StopCapture/>";
        for (int i = 0; i < 150000; ++i) deep += "<a>";
        ASSERT_TRUE(hostile.Send(deep));
        // Served after the hostile texts were sent: the service has read past them.
        ASSERT_TRUE(good.Send(kSubscribe));
        EXPECT_TRUE(good.WaitForMessage(kSubscribeReply));
    }
    ASSERT_TRUE(Running());

    {
        // A thousand connections at once.
        std::vector<std::unique_ptr<Client>> flood;
        for (int i = 0; i < 1000; ++i) flood.push_back(std::make_unique<Client>(xmlPort));
        // The service has dealt with the flood once it has refused all it does not serve (the
        // good client and the hostile one's leftover place aside, at most a port's limit stay).
        EXPECT_TRUE(WaitUntil(
            [&] {
                return std::count_if(flood.begin(), flood.end(), [](const auto& c) {
                           return c->PeerClosedNow();
                       }) >= 1000 - 256;
            },
            10s));
        ASSERT_TRUE(good.Send(kSubscribe));
        EXPECT_TRUE(good.WaitForMessage(kSubscribeReply));
    }

    {
        // A client that never reads while 600 KB broadcasts go round its port.
        Client sender(videoPort);
        Client stalled(videoPort, 4096);
        BothJoined(sender, stalled);
        std::string broadcast;
        while (broadcast.size() < 600000) broadcast += "DeviceEventRequest ";
        for (int round = 0; round < 40; ++round) {
            ASSERT_TRUE(sender.Send(broadcast));
            ASSERT_EQ(sender.Discard(broadcast.size(), 5s), broadcast.size());
        }
        EXPECT_TRUE(stalled.DrainUntilClosed(10s));
    }

    ASSERT_TRUE(Running());
    good.buffer.clear();
    ASSERT_TRUE(good.Send(kSubscribe));
    EXPECT_TRUE(good.WaitForMessage(kSubscribeReply));
    EXPECT_LT(ServiceResidentBytes() - before, 96L << 20);
}

// The whole road with the stand-in DM and the simulated scanner: the scanner is brought up, a
// capture starts, ForceCapture ends it, both clients of the port get the reply and two events, and
// the sample port hands out the two-eye record.
class ServerServiceWithDmTest : public ServerServiceTest {
protected:
    bool DelayedStart() const override { return true; }
};

TEST_F(ServerServiceWithDmTest, ForcedCaptureReachesTheClientsAndTheSamplePort) {
    dmpeer::Options options;
    dmpeer::Peer peer(options);
    peer.Start();
    WriteSettings(peer.Port());
    StartService();
    ASSERT_TRUE(peer.WaitForCount("Arrival", 1, 15s)) << "the SDK reported no scanner";

    Client a(xmlPort), b(xmlPort);
    // A reply on the later connection proves the server has taken both in (it accepts in order),
    // so both hear the command.
    ASSERT_TRUE(b.Send(kSubscribe));
    ASSERT_TRUE(b.WaitForMessage(kSubscribeReply, 30s));
    ASSERT_TRUE(a.WaitForMessage(kSubscribeReply, 30s));
    ASSERT_TRUE(a.Send(
        R"(<DeviceCommandRequest requestId="s1"><StartCapture biometricPosition="BothIris" allowManualCapture="true" videoFormatId="1" sampleFormatId="1"/></DeviceCommandRequest>)"));
    const std::string started =
        R"(<DeviceCommandResponse requestId="s1"><Return value="Success" failureReason="Success"/><Video videoURI="127.0.0.1:)" +
        std::to_string(videoPort) + "\"/></DeviceCommandResponse>";
    const std::string refused =
        "<DeviceCommandResponse requestId=\"s1\"><Return value=\"Failed\" failureReason=\"Invalid "
        "Request \x96 Capture already in progress\"/><Video videoURI=\"127.0.0.1:" +
        std::to_string(videoPort) + "\"/></DeviceCommandResponse>";
    // The command runs once per connection: the second run finds the capture going.
    const std::string first = a.NextMessage();
    const std::string second = b.NextMessage();
    EXPECT_TRUE((first == started && second == refused) || (first == refused && second == started))
        << first << "\n"
        << second;

    // A forced capture takes the latest preview: wait until one with both eyes has arrived.
    ASSERT_TRUE(WaitUntil([this] { return PreviewOfBothEyesLogged(); }, 30s));
    ASSERT_TRUE(
        b.Send(R"(<DeviceCommandRequest requestId="f1"><ForceCapture/></DeviceCommandRequest>)"));
    for (Client* client : {&a, &b}) {
        const std::vector<std::string> messages = client->Messages(3);
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(
            messages[0],
            R"(<DeviceCommandResponse requestId="f1"><Return value="Success" failureReason="Success"/></DeviceCommandResponse>)");
        EXPECT_TRUE(IsCaptureCompleteEvent(messages[1], samplePort)) << messages[1];
        EXPECT_TRUE(IsCaptureCompleteEvent(messages[2], samplePort)) << messages[2];
    }

    // requestCode 0 (final images), requestId "abc": status 1, reason 0, the two-eye record.
    Client sample(samplePort);
    const unsigned char request[] = {0x30, 0x0B, 0x02, 0x01, 0x00, 0x02, 0x01,
                                     0x00, 0x04, 0x03, 'a',  'b',  'c'};
    ASSERT_TRUE(sample.Send(std::string(reinterpret_cast<const char*>(request), sizeof request)));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (sample.buffer.size() < 614526 && std::chrono::steady_clock::now() < until) {
        sample.ReadFor(50ms);
    }
    ASSERT_EQ(sample.buffer.size(), 614526u);
    const std::string header(
        "\x30\x83\x09\x60\x79\x02\x01\x01\x04\x03"
        "abc"
        "\x30\x06\x02\x01\x01\x02\x01\x00",
        21);
    EXPECT_EQ(sample.buffer.substr(0, 21), header);
    EXPECT_TRUE(Running());
}

}  // namespace
