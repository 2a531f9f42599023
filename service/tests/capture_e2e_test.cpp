// The whole road of a capture: the real VDMService with the real SDK on the simulated scanner
// (synthetic eyes, 30 frames a second), dm_peer as the DM and capture_client as the user. The
// scanner is brought up once the DM link stands; captures of both eyes and of each eye complete,
// closed eyes time out without an event, and a unit pulled out mid-capture ends it silently.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Scm.h"
#include "Settings.h"
#include "VDMConnector.h"
#include "server_test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using servertest::Client;
using servertest::FreePort;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

std::string StartRequest(const std::string& id, const std::string& position) {
    return R"(<DeviceCommandRequest requestId=")" + id + R"("><StartCapture biometricPosition=")" +
           position +
           R"(" allowManualCapture="false" videoFormatId="1" sampleFormatId="1"/></DeviceCommandRequest>)";
}

// Runs a program to its end; its exit code (-1 if it did not end normally).
int RunProgram(std::vector<std::string> args, const fs::path& output) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (std::freopen(output.c_str(), "w", stdout) == nullptr) ::_exit(126);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CaptureEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path bin(VDM_BIN_DIR);
        for (const char* program : {"VDMService", "dm_peer", "capture_client"}) {
            if (!fs::exists(bin / program)) GTEST_SKIP() << program << " is not built";
        }
        char pattern[] = "/tmp/vdmcapXXXXXX";
        dir = ::mkdtemp(pattern);
        fs::create_directories(dir / "install");
        fs::create_directories(dir / "scm");
        std::ofstream(dir / "install" / kEngineFileName) << "x";
        std::ofstream(dir / "install" / kEnableLogFileName) << "x";
        ::setenv("VDM_SCM_ROOT", (dir / "scm").c_str(), 1);

        // The scanner: both units, synthetic eyes, a sensor's frame rate, a control socket.
        simSocket = dir / "sim.sock";
        std::ofstream(dir / "sim.conf")
            << "eyes = open\nfps = 30\ncontrol_socket = " << simSocket.string() << "\n";
        ::setenv("VDM_SIM_SETTINGS", (dir / "sim.conf").c_str(), 1);

        StartPeer();
        ASSERT_NE(dmPort, 0);
        xmlPort = FreePort();
        do videoPort = FreePort();
        while (videoPort == xmlPort);
        do samplePort = FreePort();
        while (samplePort == xmlPort || samplePort == videoPort);
        std::ofstream(dir / "install" / kSettingsFileName, std::ios::binary)
            << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ConfiguratorSettings>\r\n"
            << "    <DMIPAddress>127.0.0.1</DMIPAddress>\r\n"
            << "    <DMSocketPort>" << dmPort << "</DMSocketPort>\r\n"
            << "    <XmlSocketServerPort>" << xmlPort << "</XmlSocketServerPort>\r\n"
            << "    <VideoSocketServerPort>" << videoPort << "</VideoSocketServerPort>\r\n"
            << "    <SampleSocketServerPort>" << samplePort << "</SampleSocketServerPort>\r\n"
            << "    <ImageQuality>60</ImageQuality>\r\n"
            << "    <SensorTimeOut>" << sensorTimeOutSeconds << "</SensorTimeOut>\r\n"
            << "</ConfiguratorSettings>\r\n";
        StartService();
        // The scanner is brought up after the Connect exchange; the DM hears of it by Arrival.
        ASSERT_TRUE(WaitUntil([&] { return PeerSaw("Arrival"); }, 15s)) << ReadAll(peerOut);
    }

    void TearDown() override {
        if (started) {
            SERVICE_STATUS status;
            scm::ControlService(kServiceName, SERVICE_CONTROL_STOP, &status);
            EXPECT_TRUE(WaitUntil(
                [] { return scm::ServiceControl::QueryState(kServiceName) == SERVICE_STOPPED; },
                10s));
            const std::string out = ReadAll(dir / "scm" / (std::string(kServiceName) + ".out"));
            for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error"}) {
                EXPECT_EQ(out.find(report), std::string::npos) << out;
            }
            scm::DeleteService(kServiceName);
        }
        if (peerPid > 0) {
            ::kill(peerPid, SIGTERM);
            ::waitpid(peerPid, nullptr, 0);
        }
        ::unsetenv("VDM_SCM_ROOT");
        ::unsetenv("VDM_SIM_SETTINGS");
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        } else {
            std::fprintf(stderr, "kept %s\n", dir.c_str());
        }
    }

    void StartPeer() {
        peerOut = dir / "dm_peer.out";
        const fs::path portFile = dir / "dm_peer.port";
        std::vector<std::string> args = {(fs::path(VDM_BIN_DIR) / "dm_peer").string(),
                                         "--port",
                                         "0",
                                         "--port-file",
                                         portFile.string(),
                                         "--heartbeat",
                                         "30",
                                         "--quiet"};
        peerPid = ::fork();
        if (peerPid == 0) {
            if (std::freopen(peerOut.c_str(), "w", stdout) == nullptr) ::_exit(126);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        WaitUntil([&] { return fs::exists(portFile); }, 5s);
        dmPort = static_cast<uint16_t>(std::atoi(ReadAll(portFile).c_str()));
    }

    void StartService() {
        scm::ServiceConfig config;
        config.binPath = (fs::path(VDM_BIN_DIR) / "VDMService").string();
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq == std::string::npos || kv.compare(0, eq, kInstallPathVariable) == 0) continue;
            config.environment.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        }
        config.environment.emplace_back(kInstallPathVariable, (dir / "install").string());
        config.workingDirectory = (dir / "install").string();
        ASSERT_EQ(scm::CreateService(kServiceName, config), 0u);
        ASSERT_EQ(scm::StartService(kServiceName), 0u);
        started = true;
    }

    bool PeerSaw(const std::string& kind) {
        return ReadAll(peerOut).find(" " + kind) != std::string::npos;
    }

    // One command on the simulator's control socket (inside the service's process).
    std::string Sim(const std::string& command) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", simSocket.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return "no control socket";
        }
        const std::string line = command + "\n";
        (void)!::write(fd, line.data(), line.size());
        std::string reply;
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
        ::close(fd);
        return reply;
    }

    // capture_client for one eye selection, fetching the record; the eye images it wrote.
    int ClientCapture(const std::string& position, const fs::path& out, std::string& output) {
        const fs::path printed = dir / ("client_" + position + ".out");
        const int code = RunProgram(
            {(fs::path(VDM_BIN_DIR) / "capture_client").string(), "--port", std::to_string(xmlPort),
             "--position", position, "--timeout", "20", "--out", out.string()},
            printed);
        output = ReadAll(printed);
        return code;
    }

    int sensorTimeOutSeconds = 0;  // none: a sanitizer build may need seconds for a capture
    fs::path dir;
    fs::path simSocket;
    fs::path peerOut;
    pid_t peerPid = -1;
    uint16_t dmPort = 0;
    uint16_t xmlPort = 0;
    uint16_t videoPort = 0;
    uint16_t samplePort = 0;
    bool started = false;
};

TEST_F(CaptureEndToEnd, BothEyesReplyAtOnceAndCompleteWithinSeconds) {
    Client client(xmlPort);
    ASSERT_TRUE(client.connected);
    const auto sent = Clock::now();
    ASSERT_TRUE(client.Send(StartRequest("11", "BothIris")));
    const std::string reply = client.NextMessage(5s);
    const auto replied = Clock::now();
    EXPECT_NE(reply.find(R"(<DeviceCommandResponse requestId="11">)"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"(value="Success")"), std::string::npos) << reply;
    EXPECT_LT(replied - sent, 1s);
    const std::string event = client.NextMessage(20s);
    EXPECT_TRUE(servertest::IsCaptureCompleteEvent(event, samplePort)) << event;
    std::printf(
        "reply after %lld ms, CaptureComplete after %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(replied - sent).count()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
}

TEST_F(CaptureEndToEnd, SingleEyesCompleteWithThatEyeOnly) {
    for (const std::string position : {"LeftIris", "RightIris", "BothIris"}) {
        SCOPED_TRACE(position);
        const fs::path out = dir / position;
        std::string output;
        ASSERT_EQ(ClientCapture(position, out, output), 0) << output;
        EXPECT_NE(output.find("CaptureComplete"), std::string::npos) << output;
        EXPECT_TRUE(fs::exists(out / "record.iso"));
        EXPECT_EQ(fs::exists(out / "left.png"), position != "RightIris");
        EXPECT_EQ(fs::exists(out / "right.png"), position != "LeftIris");
        // The next capture is the next presentation of the eyes.
        std::this_thread::sleep_for(700ms);
    }
}

// The service's configured SensorTimeOut of 2 s.
class CaptureTimeOut : public CaptureEndToEnd {
protected:
    CaptureTimeOut() { sensorTimeOutSeconds = 2; }
};

TEST_F(CaptureTimeOut, ClosedEyesTimeOutWithoutAnEvent) {
    ASSERT_EQ(Sim("set eyes closed"), "ok");
    Client client(xmlPort);
    ASSERT_TRUE(client.Send(StartRequest("21", "BothIris")));
    const std::string reply = client.NextMessage(5s);
    EXPECT_NE(reply.find(R"(value="Success")"), std::string::npos) << reply;
    // The SDK ends the capture with -2019 after 2 s, the waiting session stops waiting (its log
    // says so) and no event is sent.
    const std::vector<std::string> later = client.MessagesWithin(4s);
    EXPECT_TRUE(later.empty()) << later.front();
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const auto& e : fs::directory_iterator(dir / "install")) {
                if (e.path().extension() == ".log" &&
                    ReadAll(e.path()).find("Capture timeout occurred.") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        2s));
    // The scanner is still up: the next capture is accepted.
    ASSERT_TRUE(client.Send(StartRequest("22", "BothIris")));
    EXPECT_NE(client.NextMessage(5s).find(R"(value="Success")"), std::string::npos);
}

TEST_F(CaptureEndToEnd, UnitPulledOutMidCaptureEndsItWithoutAnEvent) {
    ASSERT_EQ(Sim("set eyes closed"), "ok");
    Client client(xmlPort);
    ASSERT_TRUE(client.Send(StartRequest("31", "BothIris")));
    EXPECT_NE(client.NextMessage(5s).find(R"(value="Success")"), std::string::npos);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(Sim("unplug left"), "ok");
    EXPECT_TRUE(client.MessagesWithin(3s).empty());
    // The whole scanner gone: the SDK tears the device down and the DM hears of the removal.
    ASSERT_EQ(Sim("unplug right"), "ok");
    EXPECT_TRUE(WaitUntil([&] { return PeerSaw("Removal"); }, 5s)) << ReadAll(peerOut);
    // Back again: brought up anew, and a capture completes.
    ASSERT_EQ(Sim("set eyes open"), "ok");
    ASSERT_EQ(Sim("plug left"), "ok");
    ASSERT_EQ(Sim("plug right"), "ok");
    const std::string arrivals = ReadAll(peerOut);
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string now = ReadAll(peerOut);
            return now.size() > arrivals.size() &&
                   now.find(" Arrival", arrivals.size()) != std::string::npos;
        },
        10s))
        << ReadAll(peerOut);
    ASSERT_TRUE(client.Send(StartRequest("32", "BothIris")));
    EXPECT_NE(client.NextMessage(5s).find(R"(value="Success")"), std::string::npos);
    EXPECT_TRUE(servertest::IsCaptureCompleteEvent(client.NextMessage(20s), samplePort));
}

}  // namespace
