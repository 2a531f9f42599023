/*
 * Tests the service layer three ways: the dispatcher run on a test thread inside this process, the
 * dispatcher and sc with systemd as the manager, and the sc program end to end against a real
 * service binary. TempRoot gives each test a private root, so status and history files land in a
 * fresh folder. InProcessService keeps its state in statics, which Reset clears in every test that
 * uses it. Results are checked through exit codes, sc's printed output, QueryState and the history
 * file. Waits poll with WaitFor rather than sleeping a fixed time.
 */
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Systemd.h"
#include "vdmtest/NotifySocket.h"
#include "vdmtest/Programs.h"
#include "vdmtest/TempFiles.h"
#include "vdmtest/Wait.h"

namespace {

namespace fs = std::filesystem;

// A private manager root, named by VDM_SCM_ROOT for as long as this lives.
struct TempRoot {
    // Members are built in declaration order, so the folder exists before path reads it, and path
    // is set before setting puts it into the environment.
    vdmtest::TempDir dir{"scm"};
    std::string path = dir.Path().string();
    vdmtest::ScopedEnv setting{"VDM_SCM_ROOT", path};
};

// Polls pred every 5 ms for up to 10 seconds, so it passes as soon as the condition holds and
// still leaves room for a slow machine.
template <typename Pred>
bool WaitFor(Pred pred) {
    return vdmtest::WaitUntil(pred, std::chrono::seconds(10), std::chrono::milliseconds(5));
}

// Builds a status with the own-process type and zero exit codes and wait hint, in SERVICE_STATUS
// field order, for comparing against reports and history.
SERVICE_STATUS Status(uint32_t state, uint32_t controls, uint32_t checkPoint) {
    return SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, state, controls, 0, 0, checkPoint, 0};
}

// ---- In-process: the dispatcher driven from the test thread ------------------------------------

struct InProcessService {
    // Shared by the test thread, the dispatcher's thread and Main. lock guards controls,
    // handlerThreads and stop, and Main waits on stop through changed.
    static inline SERVICE_STATUS_HANDLE handle = nullptr;
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline bool stop = false;
    static inline bool acceptStop = true;
    static inline int handlerDelayMs = 0;
    static inline std::vector<uint32_t> controls;
    static inline std::vector<std::thread::id> handlerThreads;
    static inline uint32_t failStartCode = 0;         // not 0: report STOPPED with it at once
    static inline const char* runningText = nullptr;  // status text set right after RUNNING
    static inline bool textInHandler = false;         // the STOP handler sets a text, too late

    // The statics outlive each test, so every test that runs the dispatcher calls this before
    // starting it.
    static void Reset() {
        handle = nullptr;
        stop = false;
        acceptStop = true;
        handlerDelayMs = 0;
        controls.clear();
        handlerThreads.clear();
        failStartCode = 0;
        runningText = nullptr;
        textInHandler = false;
    }
    // ASSERT inside a void helper returns only from Report, so a refused report fails the test but
    // the caller goes on.
    static void Report(uint32_t state, uint32_t controlsAccepted, uint32_t checkPoint) {
        SERVICE_STATUS s = Status(state, controlsAccepted, checkPoint);
        ASSERT_TRUE(SetServiceStatus(handle, &s));
    }
    // Records every control with the thread it ran on, for the one-at-a-time and dispatcher-thread
    // checks; only STOP does more. The handler's STOP_PENDING carries checkpoint 4 and Main's
    // STOPPED carries checkpoint 3, so each history entry shows which side sent it.
    static void Handler(uint32_t control) {
        {
            std::lock_guard<std::mutex> guard(lock);
            controls.push_back(control);
            handlerThreads.push_back(std::this_thread::get_id());
        }
        if (control != SERVICE_CONTROL_STOP) return;
        if (textInHandler) {
            EXPECT_TRUE(SetServiceStatusText(handle, "late"));
        }
        // A handler slow over its stop, as a real service's may be: not a synchronisation.
        std::this_thread::sleep_for(std::chrono::milliseconds(handlerDelayMs));
        Report(SERVICE_STOP_PENDING, 0, 4);
        Finish();
    }
    // Sets stop under the lock before notifying, so Main's wait cannot miss the change. Tests call
    // this directly when STOP is refused and the handler never runs.
    static void Finish() {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
        changed.notify_all();
    }
    // With failStartCode set, reports STOPPED with that exit code at once and returns without ever
    // reporting RUNNING. Otherwise it reports RUNNING, accepting STOP unless acceptStop is false,
    // then blocks until Finish and reports STOPPED.
    static void Main(uint32_t, char**) {
        handle = RegisterServiceCtrlHandler("inproc", Handler);
        ASSERT_NE(handle, nullptr);
        if (failStartCode != 0) {
            SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, failStartCode, 0, 1, 0};
            ASSERT_TRUE(SetServiceStatus(handle, &s));
            return;
        }
        Report(SERVICE_RUNNING, acceptStop ? SERVICE_ACCEPT_STOP : 0, 0);
        if (runningText != nullptr) {
            EXPECT_TRUE(SetServiceStatusText(handle, runningText));
        }
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [] { return stop; });
        guard.unlock();
        Report(SERVICE_STOPPED, 0, 3);
    }
};

class DispatcherTest : public ::testing::Test {
protected:
    // Runs after root is built, so VDM_SCM_ROOT already names the private folder when
    // CreateService registers the service. VDM_SCM_SERVICE set to the service's name is what lets
    // the dispatcher start, as FailsOutsideTheManager shows by leaving it out.
    void SetUp() override {
        InProcessService::Reset();
        ::setenv("VDM_SCM_SERVICE", "inproc", 1);
        scm::ServiceConfig config;
        config.binPath = "/bin/true";
        ASSERT_EQ(scm::CreateService("inproc", config), 0u);
    }
    void TearDown() override { ::unsetenv("VDM_SCM_SERVICE"); }

    // StartServiceCtrlDispatcher blocks until the service's main returns, so it runs on its own
    // thread. The method then waits until QueryState reads 4 (RUNNING), so the controls sent next
    // find the service started. dispatcherThread is read only after join, which orders the read
    // after the write.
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

// INTERROGATE reports RUNNING with STOP accepted. The history then holds exactly RUNNING, the
// handler's STOP_PENDING and Main's STOPPED, and both controls reached the handler on the
// dispatcher's thread. A STOP sent after the end is refused as not active.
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

// With no controls accepted, STOP is refused before it reaches the handler and an unknown control
// code is rejected, so no control is recorded. Finish then ends Main directly.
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

// The 300 ms delay keeps the first STOP's handler busy while the second STOP is sent. The wait
// makes sure the first STOP reached the handler first, so exactly one control is recorded.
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
    // The second STOP waits for the first handler and then finds STOP no longer accepted, or the
    // service already gone (its dispatcher may leave before taking the second connection, and a
    // STOP that finds the service stopped has what it asked for).
    results[1] = scm::ControlService("inproc", SERVICE_CONTROL_STOP, nullptr);
    first.join();
    dispatcher.join();
    EXPECT_EQ(results[0], 0u);
    EXPECT_TRUE(results[1] == ERROR_SERVICE_CANNOT_ACCEPT_CTRL ||
                results[1] == ERROR_SERVICE_NOT_ACTIVE || results[1] == NO_ERROR)
        << results[1];
    EXPECT_EQ(InProcessService::controls.size(), 1u);
}

// Without VDM_SCM_SERVICE both entry points refuse: the dispatcher fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, and no handle is registered.
TEST(Dispatcher, FailsOutsideTheManager) {
    ::unsetenv("VDM_SCM_SERVICE");
    SERVICE_TABLE_ENTRY table[] = {{"x", InProcessService::Main}, {nullptr, nullptr}};
    SetLastError(0);
    EXPECT_FALSE(StartServiceCtrlDispatcher(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(RegisterServiceCtrlHandler("x", InProcessService::Handler), nullptr);
}

// ---- Under systemd ------------------------------------------------------------------------------

// Started by systemd (NOTIFY_SOCKET set, not by the private layer): every report becomes one
// sd_notify message, SIGTERM arrives as STOP and the status text says so at once, a text the
// service sets while RUNNING is sent on one line, one set after the STOP was taken is dropped,
// and nothing is written under the layer's root.
TEST(DispatcherUnderSystemd, ReportsGoToTheNotifySocket) {
    struct Case {
        const char* name;
        uint32_t failStartCode;
        const char* runningText;
        std::vector<std::string> expected;
    };
    // Every case sets textInHandler, so the "late" text from STOP's handler appears in no expected
    // list. The two-line running text arrives with its line end turned into a blank, and the
    // failing start sends only its STOPPED message.
    const Case cases[] = {
        {"normal run",
         0,
         nullptr,
         {"READY=1\nSTATUS=Running.", "STATUS=Stopping.", "STOPPING=1\nSTATUS=Stopping.",
          "STATUS=Stopped, exit code 0.\nEXIT_STATUS=0"}},
        {"text while running",
         0,
         "Idle: two\nlines",
         {"READY=1\nSTATUS=Running.", "STATUS=Idle: two lines", "STATUS=Stopping.",
          "STOPPING=1\nSTATUS=Stopping.", "STATUS=Stopped, exit code 0.\nEXIT_STATUS=0"}},
        {"failing start", 8, nullptr, {"STATUS=Stopped, exit code 8.\nEXIT_STATUS=8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root per case lets is_empty at the end show this run wrote nothing there.
        // VDM_SCM_SERVICE is cleared so the run counts as started by systemd, not by the private
        // layer.
        TempRoot root;
        vdmtest::NotifyListener notify;
        ASSERT_TRUE(notify.bound);
        ::unsetenv("VDM_SCM_SERVICE");
        InProcessService::Reset();
        InProcessService::failStartCode = c.failStartCode;
        InProcessService::runningText = c.runningText;
        InProcessService::textInHandler = true;
        std::atomic<bool> dispatched{false};
        std::thread dispatcher([&] {
            SERVICE_TABLE_ENTRY table[] = {{"inproc", InProcessService::Main}, {nullptr, nullptr}};
            dispatched = StartServiceCtrlDispatcher(table);
        });
        std::vector<std::string> got;
        // Waiting for the first message, and for the text message when there is one, means both
        // were sent before SIGTERM, which keeps the order fixed.
        got.push_back(notify.Next());
        if (c.runningText != nullptr) got.push_back(notify.Next());
        // The handler is installed before the service's main runs, so the signal is a STOP.
        if (c.failStartCode == 0) ::kill(::getpid(), SIGTERM);
        dispatcher.join();
        // The remaining messages are gathered over a 200 ms window.
        for (auto& m : notify.Within(std::chrono::milliseconds(200))) got.push_back(m);
        EXPECT_TRUE(dispatched);
        EXPECT_EQ(got, c.expected);
        EXPECT_TRUE(fs::is_empty(root.path));
    }
}

// Under the private layer a status text is accepted and leaves the reports alone; a bad handle
// is refused.
TEST_F(DispatcherTest, StatusTextOutsideSystemdLeavesTheReportsAlone) {
    // A null handle is refused, and the running text adds no entry: the history holds the same
    // three statuses as a run with no text.
    InProcessService::runningText = "Idle: no settings.";
    StartDispatcher();
    EXPECT_FALSE(SetServiceStatusText(nullptr, "x"));
    EXPECT_EQ(scm::ControlService("inproc", SERVICE_CONTROL_STOP, nullptr), 0u);
    dispatcher.join();
    EXPECT_EQ(scm::ReadStatusHistory("inproc"),
              (std::vector<SERVICE_STATUS>{Status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0),
                                           Status(SERVICE_STOP_PENDING, 0, 4),
                                           Status(SERVICE_STOPPED, 0, 3)}));
}

// The mapping of systemd's unit states onto the layer's, from recorded `systemctl show` output.
TEST(SystemdControl, UnitStatesMapOntoServiceStates) {
    // Each case pairs recorded show output with the expected error, pid and status. MainPID is
    // checked even when StatusFromShow fails, but the status is compared only on success. An empty
    // text reads as an unreachable manager, and a not-found unit reads as a missing service. A
    // failed unit with ExecMainStatus=3 reads as STOPPED with the service-specific error and 3.
    struct Case {
        const char* show;
        uint32_t error;
        uint32_t state;
        uint32_t controls;
        uint32_t exitCode;
        uint32_t specific;
        int pid;
    };
    const Case cases[] = {
        {"Type=notify\nRestart=on-failure\nMainPID=4242\nExecMainStatus=0\nResult=success\n"
         "LoadState=loaded\nActiveState=active\nSubState=running\n",
         0, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 4242},
        {"MainPID=4242\nExecMainStatus=0\nResult=success\nLoadState=loaded\n"
         "ActiveState=reloading\nSubState=reload\n",
         0, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 4242},
        // Started, READY=1 not yet sent.
        {"MainPID=4243\nExecMainStatus=0\nResult=success\nLoadState=loaded\n"
         "ActiveState=activating\nSubState=start\n",
         0, SERVICE_START_PENDING, 0, 0, 0, 4243},
        // Crashed, waiting for its restart.
        {"MainPID=0\nExecMainStatus=6\nResult=signal\nLoadState=loaded\n"
         "ActiveState=activating\nSubState=auto-restart\n",
         0, SERVICE_START_PENDING, 0, 0, 0, 0},
        {"MainPID=4242\nExecMainStatus=0\nResult=success\nLoadState=loaded\n"
         "ActiveState=deactivating\nSubState=stop-sigterm\n",
         0, SERVICE_STOP_PENDING, 0, 0, 0, 4242},
        {"MainPID=0\nExecMainStatus=0\nResult=success\nLoadState=loaded\n"
         "ActiveState=inactive\nSubState=dead\n",
         0, SERVICE_STOPPED, 0, 0, 0, 0},
        {"MainPID=0\nExecMainStatus=3\nResult=exit-code\nLoadState=loaded\n"
         "ActiveState=failed\nSubState=failed\n",
         0, SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 3, 0},
        {"MainPID=0\nExecMainStatus=0\nResult=success\nLoadState=not-found\n"
         "ActiveState=inactive\nSubState=dead\n",
         ERROR_SERVICE_DOES_NOT_EXIST, 0, 0, 0, 0, 0},
        {"", ERROR_SERVICE_MANAGER_UNAVAILABLE, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.show);
        const scm::systemd::UnitShow show = scm::systemd::ParseShow(c.show);
        SERVICE_STATUS status{};
        ASSERT_EQ(scm::systemd::StatusFromShow(show, status), c.error);
        EXPECT_EQ(show.mainPid, c.pid);
        if (c.error != 0) continue;
        EXPECT_EQ(status, (SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, c.state, c.controls,
                                          c.exitCode, c.specific, 0, 0}));
    }
    // A mixed-case name with underscores and its lower-case spelling map to the same unit: lower
    // case, dashes for underscores, and the .service suffix.
    EXPECT_EQ(scm::systemd::UnitName("Torvan_KALDRO_VDM"), "torvan-kaldro-vdm.service");
    EXPECT_EQ(scm::systemd::UnitName("torvan_kaldro_vdm"), "torvan-kaldro-vdm.service");
}

// sc without VDM_SCM_ROOT drives systemd through systemctl; here a stand-in systemctl on PATH
// answers from recorded states and logs what it was asked.
class ScUnderSystemd : public ::testing::Test {
protected:
    // Writes a fake systemctl that logs each call's arguments to calls and answers show from the
    // show file. For start or stop it prints <verb>.err if present and exits with <verb>.rc, or 0
    // when that file is missing. On success it copies <verb>.show over show, so a later show sees
    // the new state. owner_all makes the script executable, and putting dir first on PATH makes it
    // the one found.
    void SetUp() override {
        std::ofstream(dir + "/systemctl") << R"(#!/bin/sh
echo "$*" >> "$STUB_DIR/calls"
case "$1" in
  show) cat "$STUB_DIR/show" ;;
  start|stop)
    rc=$(cat "$STUB_DIR/$1.rc" 2>/dev/null || echo 0)
    [ -f "$STUB_DIR/$1.err" ] && cat "$STUB_DIR/$1.err" >&2
    [ "$rc" = 0 ] && [ -f "$STUB_DIR/$1.show" ] && cp "$STUB_DIR/$1.show" "$STUB_DIR/show"
    exit "$rc" ;;
esac
exit 0
)";
        fs::permissions(dir + "/systemctl", fs::perms::owner_all);
        const char* oldPath = std::getenv("PATH");
        path.emplace("PATH", dir + ":" + (oldPath ? oldPath : ""));
    }
    // Show output with MainPID 77 and the given active and load states; the other fields stay
    // fixed.
    static std::string Show(const char* active, const char* load = "loaded") {
        return std::string("MainPID=77\nExecMainStatus=0\nResult=success\nLoadState=") + load +
               "\nActiveState=" + active + "\nSubState=x\n";
    }
    void Put(const std::string& name, const std::string& text) {
        std::ofstream(dir + "/" + name) << text;
    }
    std::string Calls() { return vdmtest::ReadAll(dir + "/calls"); }

    // temp comes first so dir is set before stubDir reads it. path is optional so SetUp can fill
    // it once it knows the old PATH, and the test can change it later.
    vdmtest::TempDir temp{"scsystemd"};
    std::string dir = temp.Path().string();
    vdmtest::ScopedEnv stubDir{"STUB_DIR", dir};
    // Keeps VDM_SCM_ROOT unset for the fixture's life, so sc goes to systemctl.
    vdmtest::ScopedEnv noRoot{"VDM_SCM_ROOT"};
    std::optional<vdmtest::ScopedEnv> path;
};

TEST_F(ScUnderSystemd, ControlsAndExitCodes) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string show;
        int verbRc;         // systemctl start/stop's exit status
        const char* err;    // what it printed on failure
        std::string after;  // the state after a successful start/stop
        uint32_t error;
        const char* printed;
    };
    // Only start and stop use verbRc, err and after. A state that rules the verb out gives its
    // error without calling systemctl start or stop: start on an active unit, or stop on an
    // inactive, failed or deactivating one. create and delete are not supported under systemd.
    const Case cases[] = {
        {"query", {"query", "Torvan_KALDRO_VDM"}, Show("active"), 0, "", "", 0, "4  RUNNING"},
        {"query unknown",
         {"query", "x"},
         Show("inactive", "not-found"),
         0,
         "",
         "",
         ERROR_SERVICE_DOES_NOT_EXIST,
         ""},
        {"start running",
         {"start", "Torvan_KALDRO_VDM"},
         Show("active"),
         0,
         "",
         "",
         ERROR_SERVICE_ALREADY_RUNNING,
         ""},
        {"start",
         {"start", "torvan_kaldro_vdm"},
         Show("inactive"),
         0,
         "",
         Show("active"),
         0,
         "4  RUNNING"},
        {"start fails",
         {"start", "Torvan_KALDRO_VDM"},
         Show("failed"),
         1,
         "Job for torvan-kaldro-vdm.service failed.",
         "",
         ERROR_SERVICE_REQUEST_TIMEOUT,
         ""},
        {"start denied",
         {"start", "Torvan_KALDRO_VDM"},
         Show("inactive"),
         1,
         "Failed to start torvan-kaldro-vdm.service: Access denied",
         "",
         ERROR_ACCESS_DENIED,
         ""},
        {"stop stopped",
         {"stop", "Torvan_KALDRO_VDM"},
         Show("inactive"),
         0,
         "",
         "",
         ERROR_SERVICE_NOT_ACTIVE,
         ""},
        {"stop failed unit",
         {"stop", "Torvan_KALDRO_VDM"},
         Show("failed"),
         0,
         "",
         "",
         ERROR_SERVICE_NOT_ACTIVE,
         ""},
        {"stop stopping",
         {"stop", "Torvan_KALDRO_VDM"},
         Show("deactivating"),
         0,
         "",
         "",
         ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
         ""},
        {"stop",
         {"stop", "Torvan_KALDRO_VDM"},
         Show("active"),
         0,
         "",
         Show("inactive"),
         0,
         "1  STOPPED"},
        {"stop unknown",
         {"stop", "x"},
         Show("inactive", "not-found"),
         0,
         "",
         "",
         ERROR_SERVICE_DOES_NOT_EXIST,
         ""},
        {"create",
         {"create", "y", "binPath=", "/bin/true"},
         Show("inactive"),
         0,
         "",
         "",
         ERROR_NOT_SUPPORTED,
         ""},
        {"delete",
         {"delete", "Torvan_KALDRO_VDM"},
         Show("inactive"),
         0,
         "",
         "",
         ERROR_NOT_SUPPORTED,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears every stub file from the previous case so a leftover rc, error text or next state
        // cannot leak into this one.
        for (const char* f :
             {"calls", "start.rc", "stop.rc", "start.err", "stop.err", "start.show", "stop.show"}) {
            fs::remove(dir + "/" + f);
        }
        Put("show", c.show);
        const std::string verb = c.args[0];
        Put(verb + ".rc", std::to_string(c.verbRc));
        if (c.err[0] != '\0') Put(verb + ".err", c.err);
        if (!c.after.empty()) Put(verb + ".show", c.after);
        const vdmtest::ScRun run = vdmtest::Sc(c.args);
        // The exit code is the error's low byte, so an error of 1056 exits as 32, and the full
        // code follows FAILED in the output. On success the expected state line is printed
        // instead.
        EXPECT_EQ(run.exitCode, c.error == 0 ? 0 : static_cast<int>(c.error & 0xFF)) << run.output;
        if (c.error != 0) {
            EXPECT_NE(run.output.find("FAILED " + std::to_string(c.error)), std::string::npos)
                << run.output;
        } else {
            EXPECT_NE(run.output.find(c.printed), std::string::npos) << run.output;
        }
        // Only a start or stop that the unit's state allows reaches systemctl start or stop;
        // its own failure then gives 1053 or 5.
        const bool changes = (verb == "start" || verb == "stop") &&
                             (c.error == 0 || c.error == ERROR_SERVICE_REQUEST_TIMEOUT ||
                              c.error == ERROR_ACCESS_DENIED);
        EXPECT_EQ(Calls().find(verb + " --no-ask-password -- torvan-kaldro-vdm.service") !=
                      std::string::npos,
                  changes)
            << Calls();
    }
    // The dialog's state query goes the same way; without systemctl it reads 0.
    Put("show", Show("active"));
    EXPECT_EQ(scm::ServiceControl::QueryState("Torvan_KALDRO_VDM"), 4);
    // With PATH holding only the stub folder and the stub removed, no systemctl can be found, and
    // QueryState reads 0.
    path->Set(dir);
    fs::remove(dir + "/systemctl");
    EXPECT_EQ(scm::ServiceControl::QueryState("Torvan_KALDRO_VDM"), 0);
}

// ---- End to end through the sc program ----------------------------------------------------------

using vdmtest::Sc;
using vdmtest::ScRun;

class ScTest : public ::testing::Test {
protected:
    // Each test starts with svc registered to the test service binary under the fresh root.
    void SetUp() override { Create("svc", {}); }
    void TearDown() override {
        // Never leave a service process behind.
        for (const char* name : {"svc", "fixed", "denied"}) {
            int pid = 0;
            SERVICE_STATUS s;
            if (scm::QueryServiceStatus(name, &s, &pid) == 0 && pid > 0) ::kill(pid, SIGKILL);
        }
    }
    // Each environment setting is passed as its own env= argument followed by its value, after the
    // binPath.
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
    // The pid from the status query, 0 unless the query sets one.
    int Pid(const std::string& name) {
        int pid = 0;
        SERVICE_STATUS s;
        scm::QueryServiceStatus(name, &s, &pid);
        return pid;
    }

    TempRoot root;
    // Sets the manager's wait to 10000 ms through the variable TimeoutMilliseconds reads, inside
    // its range of 1 ms to one day.
    vdmtest::ScopedEnv timeout{"VDM_SCM_TIMEOUT_MS", "10000"};
};

// Takes one service through start, a refused second start (1056, exit 32), stop, a refused second
// stop (1062, exit 38) and a restart. Stop's output may show STOP_PENDING or STOPPED, depending on
// whether the service finished before sc printed.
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

// Recreates svc with a 400 ms handler. The handler reports STOP_PENDING before returning and the
// stop waits for it, so the second history entry already holds checkpoint 4 when sc returns, with
// no polling.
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

// A service killed with SIGKILL reads as STOPPED, and a later stop is refused with 1062. SIGTERM
// and SIGINT must then each take the same STOP path as sc stop, leaving RUNNING, STOP_PENDING and
// STOPPED.
TEST_F(ScTest, KilledServiceReadsStoppedAndSignalsStopCleanly) {
    ASSERT_EQ(Sc({"start", "svc"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([] { return scm::ServiceControl::QueryState("svc") == 4; }));
    ::kill(Pid("svc"), SIGKILL);
    EXPECT_TRUE(WaitFor([] { return scm::ServiceControl::QueryState("svc") == 1; }));
    EXPECT_EQ(Sc({"stop", "svc"}).exitCode, 1062 & 0xFF);

    // SIGTERM and SIGINT from outside arrive as a STOP control.
    for (int sig : {SIGTERM, SIGINT}) {
        // Removing the history first makes the expected three entries cover this round only.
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

// Sets up one running service that does not accept STOP (fixed), one that denies control (denied)
// and one whose program never connects (plain). It then checks each refused command's exit code
// and printed error.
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
        // Names compare without regard to case.
        {{"create", "SVC", "binPath=", "/bin/true"}, ERROR_SERVICE_EXISTS},
        {{"stop", "Svc"}, ERROR_SERVICE_NOT_ACTIVE},
        {{"stop", "FIXED"}, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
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

    // After its failed start, plain reads STOPPED (1) and an unknown name reads 0. The running
    // services read 4 under any spelling, and sc query also accepts an upper-case name.
    EXPECT_EQ(scm::ServiceControl::QueryState("plain"), 1);
    EXPECT_EQ(scm::ServiceControl::QueryState("nosuch"), 0);
    EXPECT_EQ(scm::ServiceControl::QueryState("fixed"), 4);
    EXPECT_EQ(scm::ServiceControl::QueryState("Fixed"), 4);
    EXPECT_EQ(Sc({"query", "PLAIN"}).exitCode, 0);
    EXPECT_EQ(scm::ServiceControl::QueryState("denied"), 4);
    ::kill(Pid("fixed"), SIGKILL);
    ::kill(Pid("denied"), SIGKILL);
}

}  // namespace
