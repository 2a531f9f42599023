// The whole road of a scanner's arrival and removal: the real VDMService with the real SDK on the
// simulated scanner, the stand-in DM, and hot-plug through the simulator's control socket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../../tools/dm_peer/DmPeer.h"
#include "Scm.h"
#include "VDMConnector.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

// One command to the simulator inside the service, its one-line answer.
std::string SimCommand(const fs::path& socketPath, const std::string& command) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "no socket";
    }
    const std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return "write failed";
    }
    std::string answer;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
    ::close(fd);
    return answer;
}

std::string Attribute(const std::string& text, const std::string& name) {
    const std::string key = name + "=\"";
    auto at = text.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return text.substr(at, text.find('"', at) - at);
}

class ScannerArrival : public ::testing::Test {
protected:
    void SetUp() override {
        service = fs::path(VDM_BIN_DIR) / "VDMService";
        if (!fs::exists(service)) GTEST_SKIP() << "VDMService is not built";
        char pattern[] = "/tmp/vdmbringupXXXXXX";
        dir = ::mkdtemp(pattern);
        fs::create_directories(dir / "install");
        fs::create_directories(dir / "scm");
        std::ofstream(dir / "install" / kEngineFileName) << "x";
        ::setenv("VDM_SCM_ROOT", (dir / "scm").c_str(), 1);
        simSocket = dir / "sim.sock";
    }
    void TearDown() override {
        if (started) Stop();
        ::unsetenv("VDM_SCM_ROOT");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void Start(uint16_t dmPort) {
        {
            std::ofstream out(dir / "install" / kSettingsFileName, std::ios::binary);
            out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ConfiguratorSettings>\r\n"
                << "    <DMIPAddress>127.0.0.1</DMIPAddress>\r\n"
                << "    <DMSocketPort>" << dmPort << "</DMSocketPort>\r\n"
                << "    <XmlSocketServerPort>" << FreePort() << "</XmlSocketServerPort>\r\n"
                << "    <VideoSocketServerPort>" << FreePort() << "</VideoSocketServerPort>\r\n"
                << "    <SampleSocketServerPort>" << FreePort() << "</SampleSocketServerPort>\r\n"
                << "</ConfiguratorSettings>\r\n";
        }
        scm::ServiceConfig config;
        config.binPath = service.string();
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = kv.substr(0, eq);
            if (name == kInstallPathVariable || name == "VDM_SIM_SOCKET" ||
                name == "VDM_SIM_SETTINGS") {
                continue;
            }
            config.environment.emplace_back(name, kv.substr(eq + 1));
        }
        config.environment.emplace_back(kInstallPathVariable, (dir / "install").string());
        config.environment.emplace_back("VDM_SIM_SOCKET", simSocket.string());
        config.workingDirectory = (dir / "install").string();
        ASSERT_EQ(scm::CreateService(kServiceName, config), 0u);
        ASSERT_EQ(scm::StartService(kServiceName), 0u);
        started = true;
        ASSERT_TRUE(WaitUntil(
            [] { return scm::ServiceControl::QueryState(kServiceName) == SERVICE_RUNNING; }, 5s));
    }
    void Stop() {
        started = false;
        SERVICE_STATUS status;
        EXPECT_EQ(scm::ControlService(kServiceName, SERVICE_CONTROL_STOP, &status), 0u);
        EXPECT_TRUE(WaitUntil(
            [] { return scm::ServiceControl::QueryState(kServiceName) == SERVICE_STOPPED; }, 10s));
        const std::string out = ReadAll(dir / "scm" / (std::string(kServiceName) + ".out"));
        for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error"}) {
            EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(report)));
        }
        scm::DeleteService(kServiceName);
    }

    fs::path service;
    fs::path dir;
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
    ASSERT_TRUE(WaitUntil([&] { return SimCommand(simSocket, "status").rfind("ok", 0) == 0; }, 5s));
    EXPECT_EQ(SimCommand(simSocket, "unplug left"), "ok");
    EXPECT_EQ(SimCommand(simSocket, "unplug right"), "ok");
    ASSERT_TRUE(peer.WaitForCount("Removal", 1, 10s));

    // Plugged in again, one unit first: a fresh Arrival with that unit's identity.
    EXPECT_EQ(SimCommand(simSocket, "plug left"), "ok");
    ASSERT_TRUE(peer.WaitForCount("Arrival", 2, 15s));
    const std::string again = peer.MessagesOfKind("Arrival")[1].text;
    EXPECT_EQ(Attribute(again, "serialNumber"), "1234567") << again;
    EXPECT_EQ(peer.MessagesOfKind("Removal").size(), 1u);
    Stop();
}

}  // namespace
