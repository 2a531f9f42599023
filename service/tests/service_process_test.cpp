// The real VDMService under sc, each test with its own manager root and install directory.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Scm.h"
#include "ServiceTestSupport.h"
#include "VDMConnector.h"

namespace {

using namespace vdmtest;

// The service's waits here allow for a sanitizer build's slow start.
template <typename Pred>
bool WaitFor(Pred pred) {
    return WaitUntil(pred, std::chrono::seconds(15), std::chrono::milliseconds(10));
}

class ServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Writes a one-byte file named kEnableLogFileName into the install directory before the
        // service exists; every test later reads the service's log through LogsIn(install).
        std::ofstream(install / kEnableLogFileName).put('x');
        WriteSettings(install, {});
        // The part after env= is built as kInstallPathVariable, then "=", then the path. Grouping
        // the right side first makes a std::string before the variable name is added to it. The
        // service is registered from the VDMService binary beside the tests.
        ScRun create =
            Sc({"create", kServiceName, "binPath=", (ProgramDir() / "VDMService").string(),
                "env=", kInstallPathVariable + ("=" + install.string())});
        ASSERT_EQ(create.exitCode, 0) << create.output;
    }
    // Kills the service by pid if it is still up, then fails the test if the service's own output
    // file holds any sanitizer report.
    void TearDown() override {
        int pid = 0;
        SERVICE_STATUS s;
        // The pid > 0 check matters: kill with pid 0 would signal this whole process group, test
        // runner included. A failed query or a stopped service skips the kill.
        if (scm::QueryServiceStatus(kServiceName, &s, &pid) == 0 && pid > 0) ::kill(pid, SIGKILL);
        // The service's own output: under a sanitizer, its reports land here.
        fs::path outFile = fs::path(root) / kServiceName;
        // operator+= on a path appends with no separator, so the file is "<root>/<service
        // name>.out".
        outFile += ".out";
        const std::string out = ReadAll(outFile);
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    }
    static int State() { return scm::ServiceControl::QueryState(kServiceName); }
    // A clean stop must report exactly these three statuses in this order: RUNNING with only STOP
    // accepted, then STOP_PENDING, then STOPPED. The vector is compared whole, so an extra,
    // missing or reordered report fails the test.
    std::vector<SERVICE_STATUS> ExpectedHistory() const {
        return {{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0},
                {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 0, 0, 0, 4, 0},
                {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 3, 0}};
    }
    TempDir rootDir{"scm"}, installDir{"vdminst"};
    // Members initialise in declaration order, so root and install can read rootDir and
    // installDir, which come first.
    std::string root = rootDir.Path().string();
    fs::path install = installDir.Path();
    // Both variables stay set for each test's lifetime and are restored when the fixture is
    // destroyed. The service output that TearDown reads is found under this same root.
    ScopedEnv rootSetting{"VDM_SCM_ROOT", root};
    ScopedEnv timeoutSetting{"VDM_SCM_TIMEOUT_MS", "20000"};
};

TEST_F(ServiceProcessTest, StartsRunsAndStopsUnderSc) {
    // With this file present, initialisation logs success; the idle test below leaves it out and
    // gets the engine-missing failure instead.
    std::ofstream(install / kEngineFileName).put('x');
    ScRun start = Sc({"start", kServiceName});
    ASSERT_EQ(start.exitCode, 0) << start.output;
    ASSERT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
    ASSERT_TRUE(WaitFor([&] {
        return LogsIn(install).find("VDMConnector initialization succeeded!") != std::string::npos;
    }));
    ScRun query = Sc({"query", kServiceName});
    EXPECT_NE(query.output.find("STATE              : 4  RUNNING"), std::string::npos)
        << query.output;
    // A process exit status keeps only 8 bits, so sc's error arrives truncated: 1056 & 0xFF is 32.
    EXPECT_EQ(Sc({"start", kServiceName}).exitCode, 1056 & 0xFF);

    ScRun stop = Sc({"stop", kServiceName});
    EXPECT_EQ(stop.exitCode, 0) << stop.output;
    ASSERT_TRUE(WaitFor([] { return State() == SERVICE_STOPPED; }));
    EXPECT_NE(Sc({"query", kServiceName}).output.find("STATE              : 1  STOPPED"),
              std::string::npos);
    // 1062 & 0xFF is 38, the truncated code for stopping a service that is not running.
    EXPECT_EQ(Sc({"stop", kServiceName}).exitCode, 1062 & 0xFF);
    EXPECT_EQ(scm::ReadStatusHistory(kServiceName), ExpectedHistory());

    const std::string log = LogsIn(install);
    EXPECT_NE(log.find("TORVAN KALDRO VDM initialized."), std::string::npos) << log;
    EXPECT_NE(log.find("VDMConnector initialization succeeded!"), std::string::npos) << log;
    EXPECT_NE(log.find("TORVAN KALDRO VDM uninitialized."), std::string::npos) << log;
}

TEST_F(ServiceProcessTest, WithoutTheEngineFileRunsIdleAndStops) {
    ASSERT_EQ(Sc({"start", kServiceName}).exitCode, 0);
    ASSERT_TRUE(WaitFor([] { return State() == SERVICE_RUNNING; }));
    ASSERT_TRUE(WaitFor([&] {
        return LogsIn(install).find("VDMConnector initialization failed.") != std::string::npos;
    }));
    // Checked again after the failure is logged, to show that a failed connector initialisation
    // leaves the service running.
    EXPECT_EQ(State(), SERVICE_RUNNING);
    EXPECT_NE(LogsIn(install).find("[ORN Engine DLL is missing.]."), std::string::npos);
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
    // Polled rather than checked once, so the test does not rely on the last history entry being
    // on disk when the state first reads STOPPED.
    EXPECT_TRUE(WaitFor([&] { return scm::ReadStatusHistory(kServiceName) == ExpectedHistory(); }));
}

TEST(ServiceProgram, FailsOutsideTheManager) {
    const ScopedEnv outside("VDM_SCM_SERVICE");
    // Runs the binary directly, not through sc; its exit status is 1063 & 0xFF, which is 39.
    EXPECT_EQ(RunProgram({(ProgramDir() / "VDMService").string()}), 1063 & 0xFF);
}

}  // namespace
