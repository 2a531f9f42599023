#include "Scm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../service/testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;

class TempRoot {
public:
    TempRoot() {
        path = vdmtest::MakeTempDir("scm").string();
        ::setenv("VDM_SCM_ROOT", path.c_str(), 1);
    }
    ~TempRoot() {
        ::unsetenv("VDM_SCM_ROOT");
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

template <typename Pred>
bool WaitFor(Pred pred) {
    return vdmtest::WaitUntil(pred, std::chrono::seconds(10), std::chrono::milliseconds(5));
}

SERVICE_STATUS Status(uint32_t state, uint32_t controls, uint32_t checkPoint) {
    return SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, state, controls, 0, 0, checkPoint, 0};
}

// ---- In-process: the dispatcher driven from the test thread ------------------------------------

struct InProcessService {
    static inline SERVICE_STATUS_HANDLE handle = nullptr;
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline bool stop = false;
    static inline bool acceptStop = true;
    static inline int handlerDelayMs = 0;
    static inline std::vector<uint32_t> controls;
    static inline std::vector<std::thread::id> handlerThreads;

    static void Reset() {
        handle = nullptr;
        stop = false;
        acceptStop = true;
        handlerDelayMs = 0;
        controls.clear();
        handlerThreads.clear();
    }
    static void Report(uint32_t state, uint32_t controlsAccepted, uint32_t checkPoint) {
        SERVICE_STATUS s = Status(state, controlsAccepted, checkPoint);
        ASSERT_TRUE(SetServiceStatus(handle, &s));
    }
    static void Handler(uint32_t control) {
        {
            std::lock_guard<std::mutex> guard(lock);
            controls.push_back(control);
            handlerThreads.push_back(std::this_thread::get_id());
        }
        if (control != SERVICE_CONTROL_STOP) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(handlerDelayMs));
        Report(SERVICE_STOP_PENDING, 0, 4);
        Finish();
    }
    static void Finish() {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
        changed.notify_all();
    }
    static void Main(uint32_t, char**) {
        handle = RegisterServiceCtrlHandler("inproc", Handler);
        ASSERT_NE(handle, nullptr);
        Report(SERVICE_RUNNING, acceptStop ? SERVICE_ACCEPT_STOP : 0, 0);
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [] { return stop; });
        guard.unlock();
        Report(SERVICE_STOPPED, 0, 3);
    }
};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        InProcessService::Reset();
        ::setenv("VDM_SCM_SERVICE", "inproc", 1);
        scm::ServiceConfig config;
        config.binPath = "/bin/true";
        ASSERT_EQ(scm::CreateService("inproc", config), 0u);
    }
    void TearDown() override { ::unsetenv("VDM_SCM_SERVICE"); }

    void StartDispatcher() {
        dispatcher = std::thread([this] {
            SERVICE_TABLE_ENTRY table[] = {{"inproc", InProcessService::Main}, {nullptr, nullptr}};
            dispatched = StartServiceCtrlDispatcher(table);
            dispatcherThread = std::this_thread::get_id();
        });
        ASSERT_TRUE(WaitFor([] { return scm::ServiceControl::QueryState("inproc") == 4; }));
    }

    TempRoot root;
    std::thread dispatcher;
    std::atomic<bool> dispatched{false};
    std::thread::id dispatcherThread;
};

TEST_F(DispatcherTest, StatusSequenceOfRunInterrogateStop) {
    StartDispatcher();
    SERVICE_STATUS status;
    EXPECT_EQ(scm::ControlService("inproc", SERVICE_CONTROL_INTERROGATE, &status), 0u);
    EXPECT_EQ(status, Status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0));
    // The caller gets the status as it stands once the handler has returned: STOP_PENDING, or
    // already STOPPED when the service's main thread was quicker.
    EXPECT_EQ(scm::ControlService("inproc", SERVICE_CONTROL_STOP, &status), 0u);
    EXPECT_TRUE(status == Status(SERVICE_STOP_PENDING, 0, 4) ||
                status == Status(SERVICE_STOPPED, 0, 3));
    dispatcher.join();
    EXPECT_TRUE(dispatched);

    std::vector<SERVICE_STATUS> expected{Status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0),
                                         Status(SERVICE_STOP_PENDING, 0, 4),
                                         Status(SERVICE_STOPPED, 0, 3)};
    EXPECT_EQ(scm::ReadStatusHistory("inproc"), expected);
    EXPECT_EQ(scm::ServiceControl::QueryState("inproc"), 1);
    EXPECT_EQ(InProcessService::controls,
              (std::vector<uint32_t>{SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}));
    for (auto id : InProcessService::handlerThreads) EXPECT_EQ(id, dispatcherThread);
    EXPECT_EQ(scm::ControlService("inproc", SERVICE_CONTROL_STOP, &status),
              ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(DispatcherTest, StopRefusedWhenNotAccepted) {
    InProcessService::acceptStop = false;
    StartDispatcher();
    SERVICE_STATUS status;
    EXPECT_EQ(scm::ControlService("inproc", SERVICE_CONTROL_STOP, &status),
              ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_EQ(scm::ControlService("inproc", 2 /* pause */, &status), ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_TRUE(InProcessService::controls.empty());
    InProcessService::Finish();
    dispatcher.join();
    EXPECT_EQ(scm::ServiceControl::QueryState("inproc"), 1);
}

TEST_F(DispatcherTest, ControlsAreHandledOneAtATime) {
    InProcessService::handlerDelayMs = 300;
    StartDispatcher();
    uint32_t results[2] = {};
    std::thread first(
        [&] { results[0] = scm::ControlService("inproc", SERVICE_CONTROL_STOP, nullptr); });
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> guard(InProcessService::lock);
        return !InProcessService::controls.empty();
    }));
    // The second STOP waits for the first handler and then finds STOP no longer accepted.
    results[1] = scm::ControlService("inproc", SERVICE_CONTROL_STOP, nullptr);
    first.join();
    dispatcher.join();
    EXPECT_EQ(results[0], 0u);
    EXPECT_TRUE(results[1] == ERROR_SERVICE_CANNOT_ACCEPT_CTRL ||
                results[1] == ERROR_SERVICE_NOT_ACTIVE)
        << results[1];
    EXPECT_EQ(InProcessService::controls.size(), 1u);
}

TEST(Dispatcher, FailsOutsideTheManager) {
    ::unsetenv("VDM_SCM_SERVICE");
    SERVICE_TABLE_ENTRY table[] = {{"x", InProcessService::Main}, {nullptr, nullptr}};
    SetLastError(0);
    EXPECT_FALSE(StartServiceCtrlDispatcher(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(RegisterServiceCtrlHandler("x", InProcessService::Handler), nullptr);
}

// ---- End to end through the sc program ----------------------------------------------------------

using vdmtest::Sc;
using vdmtest::ScRun;

class ScTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VDM_SCM_TIMEOUT_MS", "10000", 1);
        Create("svc", {});
    }
    void TearDown() override {
        // Never leave a service process behind.
        for (const char* name : {"svc", "fixed", "denied"}) {
            int pid = 0;
            SERVICE_STATUS s;
            if (scm::QueryServiceStatus(name, &s, &pid) == 0 && pid > 0) ::kill(pid, SIGKILL);
        }
        ::unsetenv("VDM_SCM_TIMEOUT_MS");
    }
    void Create(const std::string& name, const std::vector<std::string>& env) {
        std::vector<std::string> args{"create", name,
                                      "binPath=", std::string(VDM_BIN_DIR) + "/scm_test_service"};
        for (const auto& e : env) {
            args.push_back("env=");
            args.push_back(e);
        }
        ScRun r = Sc(args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    int Pid(const std::string& name) {
        int pid = 0;
        SERVICE_STATUS s;
        scm::QueryServiceStatus(name, &s, &pid);
        return pid;
    }

    TempRoot root;
};

TEST_F(ScTest, CreateStartQueryStop) {
    ScRun start = Sc({"start", "svc"});
    ASSERT_EQ(start.exitCode, 0) << start.output;
    ASSERT_TRUE(WaitFor([] { return scm::ServiceControl::QueryState("svc") == 4; }));

    ScRun query = Sc({"query", "svc"});
    EXPECT_EQ(query.exitCode, 0);
    EXPECT_NE(query.output.find("SERVICE_NAME: svc\n"), std::string::npos) << query.output;
    EXPECT_NE(query.output.find("STATE              : 4  RUNNING"), std::string::npos)
        << query.output;

    ScRun again = Sc({"start", "svc"});
    EXPECT_EQ(again.exitCode, 1056 & 0xFF);
    EXPECT_NE(again.output.find("FAILED 1056"), std::string::npos) << again.output;

    ScRun stop = Sc({"stop", "svc"});
    EXPECT_EQ(stop.exitCode, 0) << stop.output;
    EXPECT_TRUE(stop.output.find("STATE              : 3  STOP_PENDING") != std::string::npos ||
                stop.output.find("STATE              : 1  STOPPED") != std::string::npos)
        << stop.output;
    ASSERT_TRUE(WaitFor([] { return scm::ServiceControl::QueryState("svc") == 1; }));
    EXPECT_NE(Sc({"query", "svc"}).output.find("STATE              : 1  STOPPED"),
              std::string::npos);

    ScRun stopped = Sc({"stop", "svc"});
    EXPECT_EQ(stopped.exitCode, 1062 & 0xFF);
    EXPECT_NE(stopped.output.find("FAILED 1062"), std::string::npos);

    // Stopped services start again. The stop waits for RUNNING: until the service reports it,
    // a stop is refused with 1061, and a loaded machine may take that long.
    EXPECT_EQ(Sc({"start", "svc"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([] { return scm::ServiceControl::QueryState("svc") == 4; }));
    EXPECT_EQ(Sc({"stop", "svc"}).exitCode, 0);
}

TEST_F(ScTest, StopWaitsForTheHandler) {
    ASSERT_EQ(Sc({"delete", "svc"}).exitCode, 0);
    Create("svc", {"SCM_TEST_HANDLER_MS=400"});
    ASSERT_EQ(Sc({"start", "svc"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([] { return scm::ServiceControl::QueryState("svc") == 4; }));
    ScRun stop = Sc({"stop", "svc"});
    ASSERT_EQ(stop.exitCode, 0);
    // The handler reports STOP_PENDING at its end, so it is there when sc returns.
    auto history = scm::ReadStatusHistory("svc");
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[1], Status(SERVICE_STOP_PENDING, 0, 4));
}

TEST_F(ScTest, KilledServiceReadsStoppedAndSignalsStopCleanly) {
    ASSERT_EQ(Sc({"start", "svc"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([] { return scm::ServiceControl::QueryState("svc") == 4; }));
    ::kill(Pid("svc"), SIGKILL);
    EXPECT_TRUE(WaitFor([] { return scm::ServiceControl::QueryState("svc") == 1; }));
    EXPECT_EQ(Sc({"stop", "svc"}).exitCode, 1062 & 0xFF);

    // SIGTERM and SIGINT from outside arrive as a STOP control.
    for (int sig : {SIGTERM, SIGINT}) {
        std::filesystem::remove(root.path + "/svc.history");
        ASSERT_EQ(Sc({"start", "svc"}).exitCode, 0);
        ASSERT_TRUE(WaitFor([] { return scm::ServiceControl::QueryState("svc") == 4; }));
        ::kill(Pid("svc"), sig);
        ASSERT_TRUE(WaitFor([] { return scm::ServiceControl::QueryState("svc") == 1; }));
        std::vector<SERVICE_STATUS> expected{Status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0),
                                             Status(SERVICE_STOP_PENDING, 0, 4),
                                             Status(SERVICE_STOPPED, 0, 3)};
        EXPECT_TRUE(WaitFor([&] { return scm::ReadStatusHistory("svc") == expected; }))
            << "signal " << sig;
    }
}

TEST_F(ScTest, Failures) {
    struct Case {
        std::vector<std::string> args;
        uint32_t error;
    };
    Create("fixed", {"SCM_TEST_NOT_STOPPABLE=1"});
    ASSERT_EQ(Sc({"start", "fixed"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([] { return scm::ServiceControl::QueryState("fixed") == 4; }));
    ASSERT_EQ(Sc({"create", "plain", "binPath=", "/bin/true"}).exitCode, 0);
    ASSERT_EQ(Sc({"create", "denied", "binPath=", std::string(VDM_BIN_DIR) + "/scm_test_service",
                  "deny_control=", "1"})
                  .exitCode,
              0);
    ASSERT_EQ(Sc({"start", "denied"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([] { return scm::ServiceControl::QueryState("denied") == 4; }));

    std::vector<Case> cases{
        {{"query", "nosuch"}, ERROR_SERVICE_DOES_NOT_EXIST},
        {{"start", "nosuch"}, ERROR_SERVICE_DOES_NOT_EXIST},
        {{"stop", "nosuch"}, ERROR_SERVICE_DOES_NOT_EXIST},
        {{"delete", "nosuch"}, ERROR_SERVICE_DOES_NOT_EXIST},
        {{"stop", "svc"}, ERROR_SERVICE_NOT_ACTIVE},
        {{"stop", "fixed"}, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
        {{"stop", "denied"}, ERROR_ACCESS_DENIED},
        {{"create", "svc", "binPath=", "/bin/true"}, ERROR_SERVICE_EXISTS},
        // A program that never connects to the manager.
        {{"start", "plain"}, ERROR_SERVICE_REQUEST_TIMEOUT},
    };
    for (const auto& c : cases) {
        ScRun r = Sc(c.args);
        EXPECT_EQ(r.exitCode, static_cast<int>(c.error & 0xFF)) << c.args[0] << " " << c.args[1];
        EXPECT_NE(r.output.find("FAILED " + std::to_string(c.error)), std::string::npos)
            << r.output;
    }
    // A value with a line end cannot smuggle another setting into the registration.
    scm::ServiceConfig forged;
    forged.binPath = "/bin/true";
    forged.environment = {{"A", "1\ndeny_control=1"}};
    EXPECT_EQ(scm::CreateService("forged", forged), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(scm::ServiceControl::QueryState("forged"), 0);

    EXPECT_EQ(scm::ServiceControl::QueryState("plain"), 1);
    EXPECT_EQ(scm::ServiceControl::QueryState("nosuch"), 0);
    EXPECT_EQ(scm::ServiceControl::QueryState("fixed"), 4);
    EXPECT_EQ(scm::ServiceControl::QueryState("denied"), 4);
    ::kill(Pid("fixed"), SIGKILL);
    ::kill(Pid("denied"), SIGKILL);
}

}  // namespace
