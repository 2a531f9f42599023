// The real VDMService under sc, each test with its own manager root and install directory.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Scm.h"
#include "VDMConnector.h"

namespace {

namespace fs = std::filesystem;

struct ScRun {
    int exitCode;
    std::string output;
};

ScRun Sc(const std::vector<std::string>& args) {
    std::string command = std::string(VDM_BIN_DIR) + "/sc";
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2>&1";
    ScRun run{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

int FreePort() {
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

template <typename Pred>
bool WaitFor(Pred pred, int ms = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

std::string LogOf(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".log") {
            std::ifstream in(e.path());
            std::stringstream s;
            s << in.rdbuf();
            return s.str();
        }
    }
    return {};
}

class ServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char rootPattern[] = "/tmp/scmXXXXXX";
        root = ::mkdtemp(rootPattern);
        char instPattern[] = "/tmp/vdminstXXXXXX";
        install = ::mkdtemp(instPattern);
        ::setenv("VDM_SCM_ROOT", root.c_str(), 1);
        ::setenv("VDM_SCM_TIMEOUT_MS", "20000", 1);
        std::ofstream(install / kEnableLogFileName).put('x');
        std::ofstream out(install / kSettingsFileName, std::ios::binary);
        out << "<ConfiguratorSettings><DMSocketPort>" << FreePort()
            << "</DMSocketPort><XmlSocketServerPort>" << FreePort()
            << "</XmlSocketServerPort><VideoSocketServerPort>" << FreePort()
            << "</VideoSocketServerPort><SampleSocketServerPort>" << FreePort()
            << "</SampleSocketServerPort></ConfiguratorSettings>";
        out.close();
        ScRun create =
            Sc({"create", kServiceName, "binPath=", std::string(VDM_BIN_DIR) + "/VDMService",
                "env=", std::string(kInstallPathVariable) + "=" + install.string()});
        ASSERT_EQ(create.exitCode, 0) << create.output;
    }
    void TearDown() override {
        int pid = 0;
        SERVICE_STATUS s;
        if (scm::QueryServiceStatus(kServiceName, &s, &pid) == 0 && pid > 0) ::kill(pid, SIGKILL);
        // The service's own output: under a sanitizer, its reports land here.
        std::ifstream out(fs::path(root) / (std::string(kServiceName) + ".out"));
        std::stringstream text;
        text << out.rdbuf();
        EXPECT_EQ(text.str().find("Sanitizer"), std::string::npos) << text.str();
        ::unsetenv("VDM_SCM_ROOT");
        ::unsetenv("VDM_SCM_TIMEOUT_MS");
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::remove_all(install, ec);
    }
    static int State() { return scm::ServiceControl::QueryState(kServiceName); }
    std::vector<SERVICE_STATUS> ExpectedHistory() const {
        return {{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0},
                {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 0, 0, 0, 4, 0},
                {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 3, 0}};
    }
    std::string root;
    fs::path install;
};

TEST_F(ServiceProcessTest, StartsRunsAndStopsUnderSc) {
    std::ofstream(install / kEngineFileName).put('x');
    ScRun start = Sc({"start", kServiceName});
    ASSERT_EQ(start.exitCode, 0) << start.output;
    ASSERT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
    ASSERT_TRUE(WaitFor([&] {
        return LogOf(install).find("VDMConnector initialization succeeded!") != std::string::npos;
    }));
    ScRun query = Sc({"query", kServiceName});
    EXPECT_NE(query.output.find("STATE              : 4  RUNNING"), std::string::npos)
        << query.output;
    EXPECT_EQ(Sc({"start", kServiceName}).exitCode, 1056 & 0xFF);

    ScRun stop = Sc({"stop", kServiceName});
    EXPECT_EQ(stop.exitCode, 0) << stop.output;
    ASSERT_TRUE(WaitFor([] { return State() == SERVICE_STOPPED; }));
    EXPECT_NE(Sc({"query", kServiceName}).output.find("STATE              : 1  STOPPED"),
              std::string::npos);
    EXPECT_EQ(Sc({"stop", kServiceName}).exitCode, 1062 & 0xFF);
    EXPECT_EQ(scm::ReadStatusHistory(kServiceName), ExpectedHistory());

    const std::string log = LogOf(install);
    EXPECT_NE(log.find("TORVAN KALDRO VDM initialized."), std::string::npos) << log;
    EXPECT_NE(log.find("VDMConnector initialization succeeded!"), std::string::npos) << log;
    EXPECT_NE(log.find("TORVAN KALDRO VDM uninitialized."), std::string::npos) << log;
}

TEST_F(ServiceProcessTest, WithoutTheEngineFileRunsIdleAndStops) {
    ASSERT_EQ(Sc({"start", kServiceName}).exitCode, 0);
    ASSERT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
    ASSERT_TRUE(WaitFor([&] {
        return LogOf(install).find("VDMConnector initialization failed.") != std::string::npos;
    }));
    EXPECT_EQ(State(), SERVICE_RUNNING);
    EXPECT_NE(LogOf(install).find("[ORN Engine DLL is missing.]."), std::string::npos);
    EXPECT_EQ(Sc({"stop", kServiceName}).exitCode, 0);
    ASSERT_TRUE(WaitFor([] { return State() == SERVICE_STOPPED; }));
    EXPECT_EQ(scm::ReadStatusHistory(kServiceName), ExpectedHistory());
}

TEST_F(ServiceProcessTest, SignalsFromOutside) {
    std::ofstream(install / kEngineFileName).put('x');
    // SIGKILL: the process is gone, the service reads STOPPED.
    ASSERT_EQ(Sc({"start", kServiceName}).exitCode, 0);
    ASSERT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
    int pid = 0;
    SERVICE_STATUS s;
    ASSERT_EQ(scm::QueryServiceStatus(kServiceName, &s, &pid), 0u);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(WaitFor([] { return State() == SERVICE_STOPPED; }));

    // SIGTERM: handled as STOP, with the full clean shutdown.
    fs::remove(fs::path(root) / (std::string(kServiceName) + ".history"));
    ASSERT_EQ(Sc({"start", kServiceName}).exitCode, 0);
    ASSERT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
    ASSERT_EQ(scm::QueryServiceStatus(kServiceName, &s, &pid), 0u);
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(WaitFor([] { return State() == SERVICE_STOPPED; }));
    EXPECT_TRUE(WaitFor([&] { return scm::ReadStatusHistory(kServiceName) == ExpectedHistory(); }));
}

TEST(ServiceProgram, FailsOutsideTheManager) {
    std::string command = std::string("env -u VDM_SCM_SERVICE ") + VDM_BIN_DIR + "/VDMService";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1063 & 0xFF);
}

}  // namespace
