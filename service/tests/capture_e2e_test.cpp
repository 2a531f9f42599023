// The whole road of a capture: the real VDMService with the real SDK on the simulated scanner
// (synthetic eyes, 30 frames a second), dm_peer as the DM and capture_client as the user. The
// scanner is brought up once the DM link stands; captures of both eyes and of each eye complete,
// closed eyes time out without an event, and a unit pulled out mid-capture ends it silently.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Scm.h"
#include "ServiceTestSupport.h"
#include "Settings.h"
#include "VDMConnector.h"

namespace {

using namespace vdmtest;
using Clock = std::chrono::steady_clock;

std::string StartRequest(const std::string& id, const std::string& position) {
    return R"(<DeviceCommandRequest requestId=")" + id + R"("><StartCapture biometricPosition=")" +
           position +
           R"(" allowManualCapture="false" videoFormatId="1" sampleFormatId="1"/></DeviceCommandRequest>)";
}

class CaptureEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Touch(kEnableLogFileName);

        // The scanner: both units, synthetic eyes, a sensor's frame rate, a control socket.
        simSocket = dir.root / "sim.sock";
        simSettings = dir.root / "sim.conf";
        simStatus = dir.root / "sim.status";  // the lights, still there once the service ends
        std::ofstream(simSettings)
            << "eyes = open\nfps = 30\ncontrol_socket = " << simSocket.string()
            << "\nstatus_file = " << simStatus.string() << "\n";

        peer.emplace(dir.root, std::vector<std::string>{"--heartbeat", "30", "--quiet"});
        ASSERT_NE(peer->port, 0) << peer->Output();
        const Ports ports = DistinctPorts();
        xmlPort = ports.xml;
        videoPort = ports.video;
        samplePort = ports.sample;
        WriteSettings(dir.install,
                      {.dmAddress = "127.0.0.1",
                       .dmPort = peer->port,
                       .xmlPort = xmlPort,
                       .videoPort = videoPort,
                       .samplePort = samplePort,
                       .extra = {{"ImageQuality", std::to_string(imageQuality)},
                                 {"SensorTimeOut", std::to_string(sensorTimeOutSeconds)}}});
        StartService();
        // The scanner is brought up after the Connect exchange; the DM hears of it by Arrival.
        ASSERT_TRUE(WaitUntil([&] { return peer->Count("Arrival") > 0; }, kEventDeadline))
            << peer->Output();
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

    void StartService() {
        // The SDK's presence poll, registration delay and teardown pause and the service's pause
        // before a Removal are shortened: the events the tests wait for come in the same order,
        // only sooner.
        ASSERT_EQ(scm::CreateService(
                      kServiceName,
                      ServiceConfigFor(dir.install, {{"VDM_SIM_SETTINGS", simSettings.string()},
                                                     {"VDM_TEST_SDK_PAUSE_MS", "50"},
                                                     {"VDM_TEST_REMOVAL_DELAY_MS", "100"}})),
                  0u);
        ASSERT_EQ(scm::StartService(kServiceName), 0u);
        started = true;
    }

    // One command on the simulator's control socket (inside the service's process).
    std::string Sim(const std::string& command) { return SimCommand(simSocket, command); }

    // The left unit's next frame number, from the simulator's status; -1 when it cannot be read.
    long LeftFrames() {
        const std::string status = Sim("status");
        const auto left = status.find("; left ");
        const auto frame = left == std::string::npos ? left : status.find(" frame ", left);
        return frame == std::string::npos ? -1 : std::atol(status.c_str() + frame + 7);
    }

    // capture_client for one eye selection, fetching the record; the eye images it wrote.
    int ClientCapture(const std::string& position, const fs::path& out, std::string& output) {
        const fs::path printed = dir.root / ("client_" + position + ".out");
        const int code = RunProgram(
            {(fs::path(VDM_BIN_DIR) / "capture_client").string(), "--port", std::to_string(xmlPort),
             "--position", position, "--timeout", "20", "--out", out.string()},
            printed);
        output = ReadAll(printed);
        return code;
    }

    int sensorTimeOutSeconds = 0;  // none: a sanitizer build may need seconds for a capture
    int imageQuality = 60;
    ServiceDir dir{"vdmcap"};
    fs::path simSocket, simSettings, simStatus;
    std::optional<PeerProcess> peer;  // after dir: it ends before its output file goes
    uint16_t xmlPort = 0;
    uint16_t videoPort = 0;
    uint16_t samplePort = 0;
    bool started = false;
};

TEST_F(CaptureEndToEnd, BothEyesReplyAtOnceAndCompleteWithinSeconds) {
    // Closed eyes (and no sensor timeout) hold the capture open: a reply that waited for the
    // capture's end could not come before the eyes open.
    ASSERT_EQ(Sim("set eyes closed"), "ok");
    Client client(xmlPort);
    ASSERT_TRUE(client.connected);
    const auto sent = Clock::now();
    ASSERT_TRUE(client.Send(StartRequest("11", "BothIris")));
    const std::string reply = client.NextMessage(kEventDeadline);  // a guard against a hang only
    const auto replied = Clock::now();
    EXPECT_NE(reply.find(R"(<DeviceCommandResponse requestId="11">)"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"(value="Success")"), std::string::npos) << reply;
    ASSERT_EQ(Sim("set eyes open"), "ok");
    const auto opened = Clock::now();
    const std::string event = client.NextMessage(kEventDeadline);
    EXPECT_TRUE(IsCaptureCompleteEvent(event, samplePort)) << event;
    std::printf(
        "reply after %lld ms, CaptureComplete %lld ms after the eyes opened\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(replied - sent).count()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened).count()));
}

TEST_F(CaptureEndToEnd, SingleEyesCompleteWithThatEyeOnly) {
    for (const std::string position : {"LeftIris", "RightIris", "BothIris"}) {
        SCOPED_TRACE(position);
        const fs::path out = dir.root / position;
        std::string output;
        ASSERT_EQ(ClientCapture(position, out, output), 0) << output;
        EXPECT_NE(output.find("CaptureComplete"), std::string::npos) << output;
        EXPECT_TRUE(fs::exists(out / "record.iso"));
        EXPECT_EQ(fs::exists(out / "left.png"), position != "RightIris");
        EXPECT_EQ(fs::exists(out / "right.png"), position != "LeftIris");
    }
}

// The service's configured SensorTimeOut of 1 s, the shortest it takes.
class CaptureTimeOut : public CaptureEndToEnd {
protected:
    CaptureTimeOut() { sensorTimeOutSeconds = 1; }
};

TEST_F(CaptureTimeOut, ClosedEyesTimeOutWithoutAnEvent) {
    ASSERT_EQ(Sim("set eyes closed"), "ok");
    Client client(xmlPort);
    ASSERT_TRUE(client.Send(StartRequest("21", "BothIris")));
    const std::string reply = client.NextMessage(kEventDeadline);  // a guard against a hang only
    EXPECT_NE(reply.find(R"(value="Success")"), std::string::npos) << reply;
    // The SDK ends the capture with -2019 after 1 s, the waiting session stops waiting (its log
    // says so) and no event is sent, then or in the seconds after.
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const auto& e : fs::directory_iterator(dir.install)) {
                if (e.path().extension() == ".log" &&
                    ReadAll(e.path()).find("Capture timeout occurred.") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        kEventDeadline));
    // A window for something that must not happen.
    const std::vector<std::string> later = client.MessagesWithin(500ms);
    EXPECT_TRUE(later.empty()) << later.front();
    // The scanner is still up: the next capture is accepted, and the answer is the next message.
    ASSERT_TRUE(client.Send(StartRequest("22", "BothIris")));
    const std::string next = client.NextMessage(kEventDeadline);
    EXPECT_NE(next.find(R"(<DeviceCommandResponse requestId="22">)"), std::string::npos) << next;
    EXPECT_NE(next.find(R"(value="Success")"), std::string::npos) << next;
}

TEST_F(CaptureEndToEnd, UnitPulledOutMidCaptureEndsItWithoutAnEvent) {
    ASSERT_EQ(Sim("set eyes closed"), "ok");
    Client client(xmlPort);
    ASSERT_TRUE(client.Send(StartRequest("31", "BothIris")));
    EXPECT_NE(client.NextMessage(kEventDeadline).find(R"(value="Success")"), std::string::npos);
    // Pulled out while the units stream: a few more frames of the left unit first.
    const long before = LeftFrames();
    ASSERT_TRUE(WaitUntil([&] { return LeftFrames() >= before + 3; }, kEventDeadline))
        << Sim("status");
    ASSERT_EQ(Sim("unplug left"), "ok");
    // The SDK ends the capture with an error (-2060) in the preview; the service logs it and
    // sends no event (checked below: the client's next message is the answer to its next
    // request). The scanner is announced again with the unit that is left.
    EXPECT_TRUE(WaitUntil(
        [&] { return LogsIn(dir.install).find("Error code : [-2060]") != std::string::npos; },
        kEventDeadline));
    ASSERT_TRUE(
        WaitUntil([&] { return peer->CountAfter("Arrival", "Removal", 1) == 1; }, kEventDeadline))
        << peer->Output();
    EXPECT_EQ(peer->Count("Removal"), 1u);
    // The whole scanner gone: the SDK tears the device down and the DM hears of the removal.
    ASSERT_EQ(Sim("unplug right"), "ok");
    EXPECT_TRUE(WaitUntil([&] { return peer->Count("Removal") == 2; }, kEventDeadline))
        << peer->Output();
    // Back again: brought up anew, and a capture completes.
    ASSERT_EQ(Sim("set eyes open"), "ok");
    ASSERT_EQ(Sim("plug both"), "ok");  // one step: no poll can see one unit alone
    ASSERT_TRUE(
        WaitUntil([&] { return peer->CountAfter("Arrival", "Removal", 2) == 1; }, kEventDeadline))
        << peer->Output();
    ASSERT_TRUE(client.Send(StartRequest("32", "BothIris")));
    const std::string reply = client.NextMessage(kEventDeadline);
    EXPECT_NE(reply.find(R"(<DeviceCommandResponse requestId="32">)"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"(value="Success")"), std::string::npos) << reply;
    EXPECT_TRUE(IsCaptureCompleteEvent(client.NextMessage(kEventDeadline), samplePort));
}

// Quality 100, which the simulated eyes never reach: a capture runs until it is ended.
class EndlessCapture : public CaptureEndToEnd {
protected:
    EndlessCapture() { imageQuality = 100; }
};

// The service stopped in the middle of a capture that has lit both visible LEDs (Save and Restart
// in the dialog does this): the scanner it leaves behind is dark.
TEST_F(EndlessCapture, StopDuringACaptureLeavesTheScannerDark) {
    Client client(xmlPort);
    ASSERT_TRUE(client.Send(StartRequest("51", "BothIris")));
    EXPECT_NE(client.NextMessage(kEventDeadline).find(R"(value="Success")"), std::string::npos);
    const auto bothLit = [&] {
        const std::string status = Sim("status");
        const auto left = status.find(" vis on");
        return left != std::string::npos && status.find(" vis on", left + 1) != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil(bothLit, kEventDeadline)) << Sim("status");
    started = false;
    SERVICE_STATUS status;
    ASSERT_EQ(scm::ControlService(kServiceName, SERVICE_CONTROL_STOP, &status), 0u);
    ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 10s));
    const std::string out = dir.ServiceOutput();
    EXPECT_FALSE(HasSanitizerReport(out)) << out;
    scm::DeleteService(kServiceName);
    const std::string lights = ReadAll(simStatus);
    EXPECT_NE(lights.find("; left attached light off"), std::string::npos) << lights;
    EXPECT_NE(lights.find("; right attached light off"), std::string::npos) << lights;
    EXPECT_EQ(lights.find(" vis on"), std::string::npos) << lights;
}

// One unit lost while idle: the DM hears a Removal and then an Arrival of the scanner with the
// unit that is left; a capture of the lost eye is refused as any refusal, the stop that follows is
// answered at once, and the other eye captures. The unit back: Removal, Arrival, both eyes again.
TEST_F(CaptureEndToEnd, LostUnitIsAnnouncedAgainAndItsEyeRefusedUntilItIsBack) {
    ASSERT_EQ(Sim("unplug left"), "ok");
    ASSERT_TRUE(
        WaitUntil([&] { return peer->CountAfter("Arrival", "Removal", 1) > 0; }, kEventDeadline))
        << peer->Output();
    EXPECT_EQ(peer->Count("Removal"), 1u) << peer->Output();

    Client client(xmlPort);
    ASSERT_TRUE(client.Send(StartRequest("41", "LeftIris")));
    const std::string refused = client.NextMessage(kEventDeadline);
    EXPECT_NE(refused.find(R"(value="Failed" failureReason="Unable to perform request")"),
              std::string::npos)
        << refused;
    const auto stopSent = Clock::now();
    ASSERT_TRUE(client.Send(
        R"(<DeviceCommandRequest requestId="42"><StopCapture/></DeviceCommandRequest>)"));
    EXPECT_NE(client.NextMessage(kEventDeadline).find(R"(<DeviceCommandResponse requestId="42">)"),
              std::string::npos);
    EXPECT_LT(Seconds(Clock::now() - stopSent), 5.0);
    // Every connection of the port runs each request: only the capture client's may be open.
    client.Close();

    std::string output;
    ASSERT_EQ(ClientCapture("RightIris", dir.root / "right", output), 0) << output;

    ASSERT_EQ(Sim("plug left"), "ok");
    ASSERT_TRUE(
        WaitUntil([&] { return peer->CountAfter("Arrival", "Removal", 2) > 0; }, kEventDeadline))
        << peer->Output();
    EXPECT_EQ(peer->Count("Removal"), 2u);
    ASSERT_EQ(ClientCapture("BothIris", dir.root / "both", output), 0) << output;
}

}  // namespace
