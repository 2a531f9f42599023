// The connector's start-up and shutdown in-process, over the fake SDK, and the service entry
// under the service-control layer's dispatcher.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DmPeer.h"
#include "FakeSdk.h"
#include "Scm.h"
#include "ServiceEntry.h"
#include "ServiceLog.h"
#include "ServiceTestSupport.h"
#include "VDMConnector.h"
#include "vdmtest/NotifySocket.h"
#include "vdmtest/Threads.h"

namespace {

namespace fs = std::filesystem;
using vdmtest::FreePort;
using vdmtest::ReadAll;

// A temporary install directory with its marker files and a settings file on free ports.
class InstallDir {
public:
    void Touch(const char* name) { std::ofstream(path / name).put('x'); }
    void WriteSettings() { vdmtest::WriteSettings(path, {}); }
    std::vector<fs::path> LogFiles() const {
        std::vector<fs::path> logs;
        for (const auto& e : fs::directory_iterator(path)) {
            if (e.path().extension() == ".log") logs.push_back(e.path());
        }
        return logs;
    }
    std::string Log() const {
        auto logs = LogFiles();
        return logs.size() == 1 ? ReadAll(logs[0]) : std::string();
    }
    vdmtest::TempDir temp{"vdminst"};
    fs::path path = temp.Path();
};

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakesdk::Reset();
        FileLogger::DestroyInstance(LoggerModule::Service);
        ::setenv(kInstallPathVariable, install.path.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv(kInstallPathVariable);
        FileLogger::DestroyInstance(LoggerModule::Service);
    }
    static void ExpectNoThreadObjects(const CVDMConnector& c) {
        EXPECT_EQ(c.pDMConnectThread, nullptr);
        EXPECT_EQ(c.pHeartBeatThread, nullptr);
        EXPECT_EQ(c.pDeviceEventThread, nullptr);
        EXPECT_EQ(c.pVDMServerThread, nullptr);
        EXPECT_EQ(c.pDMSocket, nullptr);
    }
    InstallDir install;
};

TEST_F(LifecycleTest, InitOutcomes) {
    struct Case {
        const char* name;
        bool variableSet, engine, enableLog, settings, malformed;
        int result;
        bool threadsStarted;
        std::vector<const char*> logged;  // empty with no log file expected
    };
    const Case cases[] = {
        {"variable unset", false, true, true, true, false, 0, true, {}},
        {"engine missing, logging off", true, false, false, true, false, -12, false, {}},
        {"engine missing, logging on",
         true,
         false,
         true,
         true,
         false,
         -12,
         false,
         {"[ERROR]: CVDMConnector::Init - Line# [", "] - [ORN Engine DLL is missing.]."}},
        {"settings missing, logging off", true, true, false, false, false, -2, false, {}},
        {"malformed settings",
         true,
         true,
         true,
         true,
         true,
         -2,
         false,
         {"[ERROR]: CVDMConnector::ReadConfigParams - Line# [", "] - ReadConfigParams failed."}},
        {"started, logging off", true, true, false, true, false, 0, true, {}},
        {"started, logging on",
         true,
         true,
         true,
         true,
         false,
         0,
         true,
         {"[DEBUG]: CVDMConnector::EnableLogs - Line# [",
          "] - Log file opened successfully on given directory path.",
          "] - [*~*~*~*~*~*~*~*~*~*~*~*~*~*~* TORVAN KALDRO VDM initialized. "
          "*~*~*~*~*~*~*~*~*~*~*~*~*~*~*].",
          "[DEBUG]: CVDMConnector::Init - Line# [", "] - TORVAN_KALDRO_VDM_INST_PATH : [",
          "] - ReadConfigParams succeeded.", "] - DMConnectThreadFunc created successfully.",
          "] - VDMServerThreadFunc created successfully."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallDir dir;
        if (c.engine) dir.Touch(kEngineFileName);
        if (c.enableLog) dir.Touch(kEnableLogFileName);
        if (c.settings) dir.WriteSettings();
        if (c.malformed) std::ofstream(dir.path / kSettingsFileName) << "<ConfiguratorSettings>";
        // With the variable unset nothing is written anywhere, not even in the working directory.
        const fs::path cwd = fs::current_path();
        fs::current_path(dir.path);
        if (c.variableSet) {
            ::setenv(kInstallPathVariable, dir.path.c_str(), 1);
        } else {
            ::unsetenv(kInstallPathVariable);
        }
        {
            CVDMConnector connector{};
            EXPECT_EQ(CVDMConnector::Init(), c.result);
            EXPECT_EQ(connector.pDMConnectThread != nullptr, c.threadsStarted);
            EXPECT_EQ(connector.pVDMServerThread != nullptr, c.threadsStarted);
            EXPECT_EQ(CVDMConnector::Uninit(), 0);
            ExpectNoThreadObjects(connector);
        }
        fs::current_path(cwd);
        std::string log = dir.Log();
        if (c.logged.empty()) {
            EXPECT_TRUE(dir.LogFiles().empty());
            continue;
        }
        ASSERT_EQ(dir.LogFiles().size(), 1u);
        // TorvanVDM_YYYY-MM-DD.log
        const std::string name = dir.LogFiles()[0].filename().string();
        ASSERT_EQ(name.size(), 24u) << name;
        EXPECT_EQ(name.substr(0, 10), "TorvanVDM_");
        EXPECT_EQ(name.substr(20), ".log");
        for (size_t i : {10u, 11u, 12u, 13u, 15u, 16u, 18u, 19u})
            EXPECT_TRUE(std::isdigit(name[i]));
        EXPECT_TRUE(name[14] == '-' && name[17] == '-') << name;
        size_t at = 0;
        for (const char* text : c.logged) {
            size_t found = log.find(text, at);
            EXPECT_NE(found, std::string::npos) << text << "\n" << log;
            if (found != std::string::npos) at = found;
        }
        // Stop: the uninit banner, then logging off; lines end in LF.
        EXPECT_NE(log.find("[DEBUG]: CVDMConnector::Uninit - Line# ["), std::string::npos);
        EXPECT_NE(log.find("] - [*~*~*~*~*~*~*~*~*~*~*~*~*~*~* TORVAN KALDRO VDM uninitialized. "
                           "*~*~*~*~*~*~*~*~*~*~*~*~*~*~*]."),
                  std::string::npos);
        EXPECT_NE(log.find("[DEBUG]: CVDMConnector::DisableLog - Line# ["), std::string::npos);
        EXPECT_EQ(log.find('\r'), std::string::npos);
        EXPECT_EQ(ServiceLogger().GetLevel(), 0);
    }
}

TEST_F(LifecycleTest, UninitReportsSdkFailureAfterEveryThreadHasEnded) {
    install.Touch(kEngineFileName);
    install.Touch(kEnableLogFileName);
    install.WriteSettings();
    CVDMConnector connector{};
    ASSERT_EQ(CVDMConnector::Init(), 0);
    fakesdk::SetResult(fakesdk::Fn::UninitDevice, -2013);
    // The device is torn down only when no thread of the connector can call the SDK any more.
    bool threadsGone = false;
    fakesdk::SetHook(fakesdk::Fn::UninitDevice, [&] {
        threadsGone = connector.pDMConnectThread == nullptr &&
                      connector.pVDMServerThread == nullptr &&
                      connector.pDeviceEventThread == nullptr;
    });
    EXPECT_EQ(CVDMConnector::Uninit(), -7);
    EXPECT_TRUE(threadsGone);
    EXPECT_EQ(fakesdk::CallCount(fakesdk::Fn::UninitDevice), 1);
    ExpectNoThreadObjects(connector);
    EXPECT_TRUE(connector.stopRequested);
    EXPECT_NE(install.Log().find("] - Quorvel_Enroll_UninitDevice Failed."), std::string::npos);
}

TEST_F(LifecycleTest, StopBeforeInitStartsNothing) {
    install.Touch(kEngineFileName);
    install.Touch(kEnableLogFileName);
    install.WriteSettings();
    CVDMConnector connector{};
    EXPECT_EQ(CVDMConnector::Uninit(), 0);
    EXPECT_EQ(CVDMConnector::Init(), 0);
    ExpectNoThreadObjects(connector);
    EXPECT_TRUE(connector.stopRequested);
    // The late Init did not switch logging back on.
    EXPECT_TRUE(install.LogFiles().empty());
    EXPECT_EQ(ServiceLogger().GetLevel(), 0);
}

TEST_F(LifecycleTest, StopDuringInitWaitsAndEndsWhatInitStarted) {
    install.Touch(kEngineFileName);
    install.Touch(kEnableLogFileName);
    // A FIFO in place of the settings file holds Init inside ReadConfigParams.
    const fs::path fifo = install.path / kSettingsFileName;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    CVDMConnector connector{};
    int initResult = 99;
    int uninitResult = 99;
    vdmtest::Threads threads;
    // On a failure: an empty settings file ends the Init that reads it.
    threads.AtStop([&] {
        const int end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (end >= 0) ::close(end);
    });
    threads.Start([&] { initResult = CVDMConnector::Init(); });
    // A writer can open the FIFO without blocking only once Init holds its reading end.
    int writer = -1;
    ASSERT_TRUE(vdmtest::WaitUntil(
        [&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
        vdmtest::kEventDeadline, std::chrono::milliseconds(2)));
    threads.Start([&] { uninitResult = CVDMConnector::Uninit(); });
    // Not a synchronisation: a waiting Uninit shows nothing to wait for, so this pause only lets
    // it reach its wait for Init; one that came later would stop after Init, and pass as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ostringstream settings;
    settings << "<ConfiguratorSettings><XmlSocketServerPort>" << FreePort()
             << "</XmlSocketServerPort><VideoSocketServerPort>" << FreePort()
             << "</VideoSocketServerPort><SampleSocketServerPort>" << FreePort()
             << "</SampleSocketServerPort><DMSocketPort>" << FreePort()
             << "</DMSocketPort></ConfiguratorSettings>";
    const std::string text = settings.str();
    ::fcntl(writer, F_SETFL, 0);
    EXPECT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(writer);
    threads.Join();
    EXPECT_EQ(initResult, 0);
    EXPECT_EQ(uninitResult, 0);
    ExpectNoThreadObjects(connector);
    const std::string log = install.Log();
    size_t started = log.find("VDMServerThreadFunc created successfully.");
    size_t stopped = log.find("Uninit Called.");
    EXPECT_NE(started, std::string::npos);
    EXPECT_NE(stopped, std::string::npos);
    EXPECT_LT(started, stopped);
}

// ---- The service entry under the dispatcher (in-process) --------------------------------------

// Under systemd, what follows a STOP: the text at once, then STOP_PENDING and STOPPED.
const std::vector<std::string> kStopMessages{"STATUS=Stopping.", "STOPPING=1\nSTATUS=Stopping.",
                                             "STATUS=Stopped, exit code 0.\nEXIT_STATUS=0"};

class ServiceEntryTest : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        ::setenv("VDM_SCM_SERVICE", kServiceName, 1);
        scm::ServiceConfig config;
        config.binPath = "/bin/true";
        ASSERT_EQ(scm::CreateService(kServiceName, config), 0u);
    }
    void TearDown() override {
        ::unsetenv("VDM_SCM_SERVICE");
        LifecycleTest::TearDown();
    }
    static bool WaitForState(int state) {
        return vdmtest::WaitUntil([state] { return vdmtest::ServiceStateIs(state); },
                                  vdmtest::kEventDeadline, std::chrono::milliseconds(5));
    }
    vdmtest::TempDir scmDir{"scm"};
    std::string root = scmDir.Path().string();
    vdmtest::ScopedEnv scmRoot{"VDM_SCM_ROOT", root};
};

TEST_F(ServiceEntryTest, StatusSequenceFromStartToStop) {
    struct Case {
        const char* name;
        bool engine;
    };
    // A failed Init leaves the service RUNNING and idle, and STOP still ends it.
    for (const Case& c : {Case{"started", true}, Case{"idle", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove(fs::path(root) / (std::string(kServiceName) + ".history"));
        if (c.engine) {
            install.Touch(kEngineFileName);
        } else {
            fs::remove(install.path / kEngineFileName);
        }
        install.Touch(kEnableLogFileName);
        install.WriteSettings();
        int result = -1;
        vdmtest::Threads program;
        program.AtStop([] {
            SERVICE_STATUS stopped;
            scm::ControlService(kServiceName, SERVICE_CONTROL_STOP, &stopped);
        });
        program.Start([&] { result = VDMServiceProgram(0, nullptr); });
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
        // Let the worker finish Init (a STOP before it would leave Init nothing to do).
        const char* initEnd = c.engine ? "VDMConnector initialization succeeded!"
                                       : "VDMConnector initialization failed.";
        vdmtest::WaitUntil([&] { return install.Log().find(initEnd) != std::string::npos; },
                           vdmtest::kEventDeadline, std::chrono::milliseconds(5));
        SERVICE_STATUS status;
        EXPECT_EQ(scm::ControlService(kServiceName, SERVICE_CONTROL_INTERROGATE, &status), 0u);
        EXPECT_EQ(scm::ControlService(kServiceName, SERVICE_CONTROL_STOP, &status), 0u);
        // STOP_PENDING, or STOPPED when the worker was quicker than the reply.
        EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING ||
                    status.dwCurrentState == SERVICE_STOPPED);
        program.Join();
        EXPECT_EQ(result, 0);
        std::vector<SERVICE_STATUS> expected{
            {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0},
            {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 0, 0, 0, 4, 0},
            {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 3, 0}};
        EXPECT_EQ(scm::ReadStatusHistory(kServiceName), expected);
        const std::string log = install.Log();
        EXPECT_NE(log.find(c.engine ? "[DEBUG]: VDMWorkerTheadFunc - Line# ["
                                    : "[ERROR]: VDMWorkerTheadFunc - Line# ["),
                  std::string::npos);
        EXPECT_NE(log.find(c.engine ? "] - VDMConnector initialization succeeded!"
                                    : "] - VDMConnector initialization failed."),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("TORVAN KALDRO VDM uninitialized."), std::string::npos);
        for (const auto& f : install.LogFiles()) fs::remove(f);
    }
}

TEST_F(ServiceEntryTest, OutsideTheManagerTheProgramEndsWith1063) {
    ::unsetenv("VDM_SCM_SERVICE");
    EXPECT_EQ(VDMServiceProgram(0, nullptr), 1063);
    EXPECT_TRUE(scm::ReadStatusHistory(kServiceName).empty());
}

// Started by systemd: READY=1 with RUNNING, STOPPING=1 at STOP_PENDING and the exit code with
// STOPPED, in that order also for a STOP (SIGTERM) that lands right after READY, before Init has
// had its turn; nothing is written under the private layer's root.
TEST_F(ServiceEntryTest, UnderSystemdAnEarlyStopStillReportsInOrder) {
    ::unsetenv("VDM_SCM_SERVICE");
    install.Touch(kEngineFileName);
    install.Touch(kEnableLogFileName);
    install.WriteSettings();
    vdmtest::NotifyListener notify;
    ASSERT_TRUE(notify.bound);
    int result = -1;
    std::thread program([&] { result = VDMServiceProgram(0, nullptr); });
    const std::string ready = notify.Next();
    EXPECT_EQ(ready, "READY=1\nSTATUS=Running.");
    // Only with the dispatcher's handler in place is SIGTERM a STOP.
    if (ready == "READY=1\nSTATUS=Running.") ::kill(::getpid(), SIGTERM);
    program.join();
    EXPECT_EQ(result, 0);
    std::vector<std::string> after = notify.Within(std::chrono::milliseconds(300));
    // No DM listens where the settings point: a connect cycle that ended before the STOP came
    // may have said so first.
    if (!after.empty() && after.front().rfind("STATUS=Running; no DM answering at ", 0) == 0)
        after.erase(after.begin());
    EXPECT_EQ(after, kStopMessages);
    EXPECT_TRUE(scm::ReadStatusHistory(kServiceName).empty());
}

// What the process writes on standard error (which systemd puts in the journal) while it lives.
class StderrCapture {
public:
    StderrCapture() : file(vdmtest::MakeTempDir("vdmstderr") / "stderr") {
        std::fflush(stderr);
        saved = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        std::error_code ec;
        fs::remove_all(file.parent_path(), ec);
    }
    std::string Text() const { return ReadAll(file); }

private:
    fs::path file;
    int saved = -1;
};

size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// An idle service says why, with logging off: the status text beside RUNNING and one line on
// standard error; the states are those of any run, and no log file is written.
TEST_F(ServiceEntryTest, UnderSystemdAnIdleServiceSaysWhy) {
    ::unsetenv("VDM_SCM_SERVICE");
    const std::string engine = (install.path / kEngineFileName).string();
    const std::string settings = (install.path / kSettingsFileName).string();
    struct Case {
        const char* name;
        bool engine, settings;
        std::string reason;  // what the status text and the error line both carry
    };
    const Case cases[] = {
        {"engine marker missing", false, true, "ORN Engine DLL is missing (" + engine + ")"},
        {"settings missing", true, false,
         "ReadConfigParams failed (" + settings + ": cannot open file: No such file or directory)"},
        // Root reads any file whatever its mode; a directory in its place it cannot read either.
        {"directory in place of the settings", true, false,
         "ReadConfigParams failed (" + settings + ": cannot open file: Is a directory)"},
        // The closing tag of line 3 ends in '/' where its '>' belongs.
        {"settings not well-formed", true, false,
         "ReadConfigParams failed (" + settings + ", line 3: expected >)"},
        {"settings without their element", true, false,
         "ReadConfigParams failed (" + settings + ": no top-level ConfiguratorSettings element)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(install.path / kEngineFileName);
        fs::remove_all(install.path / kSettingsFileName);
        if (c.engine) install.Touch(kEngineFileName);
        if (c.settings) install.WriteSettings();
        const std::string name = c.name;
        if (name == "directory in place of the settings") fs::create_directory(settings);
        if (name == "settings not well-formed") {
            std::ofstream(settings, std::ios::binary)
                << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ConfiguratorSettings>\r\n"
                   "    <DMSocketPort>4401</DMSocketPort/\r\n</ConfiguratorSettings>\r\n";
        }
        if (name == "settings without their element") {
            std::ofstream(settings, std::ios::binary) << "<Settings>\r\n</Settings>\r\n";
        }
        vdmtest::NotifyListener notify;
        ASSERT_TRUE(notify.bound);
        std::string journal;
        {
            StderrCapture capture;
            int result = -1;
            std::thread program([&] { result = VDMServiceProgram(0, nullptr); });
            EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=Running.");
            EXPECT_EQ(notify.Next(), "STATUS=Idle: " + c.reason + ".");
            ::kill(::getpid(), SIGTERM);
            program.join();
            EXPECT_EQ(result, 0);
            journal = capture.Text();
        }
        EXPECT_EQ(notify.Within(std::chrono::milliseconds(300)), kStopMessages);
        EXPECT_EQ(journal, "VDMConnector initialization failed: " + c.reason +
                               ". The service stays idle: no DM connection, no capture port.\n");
        EXPECT_TRUE(install.LogFiles().empty());
    }
}

// A scanner that cannot be brought up keeps the Arrival away: told once on standard error and in
// the status text however often the SDK reports the scanner, and its recovery too.
TEST_F(ServiceEntryTest, UnderSystemdAFailedBringUpIsToldOnceAndItsRecoveryToo) {
    ::unsetenv("VDM_SCM_SERVICE");
    dmpeer::Options options;
    options.heartBeat = "30";
    dmpeer::Peer peer(options);
    peer.Start();
    install.Touch(kEngineFileName);
    vdmtest::WriteSettings(install.path, {.dmAddress = "127.0.0.1", .dmPort = peer.Port()});
    fakesdk::SetReportOnRegister(true);
    fakesdk::SetResult(fakesdk::Fn::InitDevice_VDM, -3007);
    vdmtest::NotifyListener notify;
    ASSERT_TRUE(notify.bound);
    std::vector<std::string> messages;
    std::string journal;
    {
        StderrCapture capture;
        vdmtest::Threads program;
        program.AtStop([] { ::kill(::getpid(), SIGTERM); });
        program.Start([&] { VDMServiceProgram(0, nullptr); });
        messages.push_back(notify.Next());
        messages.push_back(notify.Next());
        // The same failure on the next report; then a report that succeeds, whose Arrival shows
        // that the device-event thread has handled both before it.
        ASSERT_TRUE(
            vdmtest::WaitUntil([] { return fakesdk::CallCount(fakesdk::Fn::InitDevice_VDM) == 1; },
                               vdmtest::kEventDeadline, std::chrono::milliseconds(5)));
        ASSERT_TRUE(fakesdk::FireDetection("KALDRO", 1));
        ASSERT_TRUE(
            vdmtest::WaitUntil([] { return fakesdk::CallCount(fakesdk::Fn::InitDevice_VDM) == 2; },
                               vdmtest::kEventDeadline, std::chrono::milliseconds(5)));
        fakesdk::SetResult(fakesdk::Fn::InitDevice_VDM, 0);
        ASSERT_TRUE(fakesdk::FireDetection("KALDRO", 1));
        EXPECT_TRUE(peer.WaitForCount("Arrival", 1, vdmtest::kEventDeadline));
        messages.push_back(notify.Next());
        ::kill(::getpid(), SIGTERM);
        program.Join();
        journal = capture.Text();
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "READY=1\nSTATUS=Running.",
                  "STATUS=Running; the scanner could not be brought up (SDK code -3007, Fake "
                  "error description.).",
                  "STATUS=Running."}));
    EXPECT_EQ(journal,
              "Scanner bring-up failed (SDK code -3007, Fake error description.): the DM gets no "
              "Arrival and captures fail until a bring-up succeeds.\n"
              "Scanner brought up after the earlier failure.\n");
    EXPECT_EQ(Count(journal, "bring-up failed"), 1u);
}

// Lines that begin with `head` and end with `tail` (the middle is the system's own wording).
::testing::AssertionResult Framed(const std::string& text, const std::string& head,
                                  const std::string& tail) {
    if (text.size() >= head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
        text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "\"" << text << "\" is not \"" << head << "...\"" << tail << "\"";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Under systemd, what a running service lacks is told as it changes: no DM answering where the
// settings point, the DM there but no scanner, the scanner up ("Running."), the link lost and
// back; each once in the status text and once in the journal, and nothing in the file log's place.
TEST_F(ServiceEntryTest, UnderSystemdTheDmLinkAndTheScannerAreTold) {
    ::unsetenv("VDM_SCM_SERVICE");
    const uint16_t port = FreePort();
    const std::string where = "127.0.0.1, port " + std::to_string(port);
    install.Touch(kEngineFileName);
    vdmtest::WriteSettings(install.path, {.dmAddress = "127.0.0.1", .dmPort = port});
    vdmtest::NotifyListener notify;
    ASSERT_TRUE(notify.bound);
    std::vector<std::string> messages;
    std::string journal;
    {
        StderrCapture capture;
        std::thread program([&] { VDMServiceProgram(0, nullptr); });
        messages.push_back(notify.Next());
        // Nothing listens on the port yet: the first cycle fails, and so do those after it.
        messages.push_back(notify.Next());
        dmpeer::Options options;
        options.port = port;
        options.heartBeat = "1";
        dmpeer::Peer peer(options);
        peer.Start();
        // The DM, and no scanner: the registration reports none.
        messages.push_back(notify.Next());
        ASSERT_TRUE(fakesdk::FireDetection("KALDRO", 1));
        EXPECT_TRUE(peer.WaitForCount("Arrival", 1, std::chrono::seconds(10)));
        messages.push_back(notify.Next());
        // The DM drops the link; the service finds out at its next Ping and connects again, now
        // with the scanner reported at the registration.
        fakesdk::SetReportOnRegister(true);
        peer.DropConnection();
        messages.push_back(notify.Next());
        messages.push_back(notify.Next());
        EXPECT_TRUE(peer.WaitForCount("Arrival", 2, std::chrono::seconds(10)));
        // Nothing else: the Arrival's bring-up succeeded quietly.
        const auto more = notify.Within(std::chrono::milliseconds(300));
        EXPECT_TRUE(more.empty()) << more.front();
        ::kill(::getpid(), SIGTERM);
        program.join();
        journal = capture.Text();
    }
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0], "READY=1\nSTATUS=Running.");
    EXPECT_EQ(messages[1],
              "STATUS=Running; no DM answering at " + where + " (Connection refused).");
    EXPECT_EQ(messages[2], "STATUS=Running; no scanner attached (DM connected at " + where + ").");
    EXPECT_EQ(messages[3], "STATUS=Running.");
    EXPECT_TRUE(
        Framed(messages[4], "STATUS=Running; DM link lost (", "), reconnecting to " + where + "."));
    EXPECT_EQ(messages[5], "STATUS=Running.");
    const std::vector<std::string> lines = Lines(journal);
    ASSERT_EQ(lines.size(), 5u) << journal;
    EXPECT_EQ(lines[0],
              "No DM answering at " + where + " (Connection refused); trying again every second.");
    EXPECT_EQ(lines[1],
              "DM connected at " + where +
                  "; no scanner attached: the DM gets its Arrival once one is plugged in.");
    EXPECT_EQ(lines[2], "Scanner attached and brought up.");
    EXPECT_TRUE(Framed(lines[3], "DM link lost (", "); reconnecting to " + where + "."));
    EXPECT_EQ(lines[4], "DM connected at " + where + ".");
    EXPECT_TRUE(install.LogFiles().empty());
}

// A key file the SDK cannot read is told at the start, with its path and the system's reason,
// before any scanner needs it; a bring-up that then fails on the key names it again.
TEST_F(ServiceEntryTest, UnderSystemdAnUnreadableKeyFileIsToldAtTheStart) {
    ::unsetenv("VDM_SCM_SERVICE");
    install.Touch(kEngineFileName);
    const std::string regular = (install.path / "regular").string();
    std::ofstream(regular) << "x";
    const std::string directory = (install.path / "keys.d").string();
    fs::create_directory(directory);
    struct Case {
        const char* name;
        std::string path, reason;
    };
    // Tests run as root, which reads a file of any mode: a directory in the file's place and a
    // path through a regular file fail for root too.
    const Case cases[] = {
        {"missing", (install.path / "none.txt").string(), "No such file or directory"},
        {"a directory", directory, "Is a directory"},
        {"under a regular file", regular + "/vdm_keys.txt", "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vdmtest::ScopedEnv keyFile("VDM_KEY_FILE", c.path);
        const std::string problem = c.path + ": " + c.reason;
        dmpeer::Peer peer(dmpeer::Options{});
        peer.Start();
        vdmtest::WriteSettings(install.path, {.dmAddress = "127.0.0.1", .dmPort = peer.Port()});
        fakesdk::Reset();
        fakesdk::SetReportOnRegister(true);
        fakesdk::SetResult(fakesdk::Fn::InitDevice_VDM, QUORVEL_ERR_ENCRYPTION_KEY);
        vdmtest::NotifyListener notify;
        ASSERT_TRUE(notify.bound);
        std::vector<std::string> messages;
        std::string journal;
        {
            StderrCapture capture;
            std::thread program([&] { VDMServiceProgram(0, nullptr); });
            for (int i = 0; i < 3; ++i) messages.push_back(notify.Next());
            ::kill(::getpid(), SIGTERM);
            program.join();
            journal = capture.Text();
        }
        const std::string failure = "SDK code -2036, Fake error description. Key file " + problem;
        EXPECT_EQ(
            messages,
            (std::vector<std::string>{
                "READY=1\nSTATUS=Running.", "STATUS=Running; key file unusable (" + problem + ").",
                "STATUS=Running; the scanner could not be brought up (" + failure + ")."}));
        EXPECT_EQ(journal, "Key file unusable (" + problem +
                               "): no scanner can be brought up until it is mended.\n"
                               "Scanner bring-up failed (" +
                               failure +
                               "): the DM gets no Arrival and captures fail until a bring-up "
                               "succeeds.\n");
    }
}

}  // namespace
