// Starting, stopping and restarting a real service of the service-control layer from the
// dialog, through sc.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Resource.h"
#include "Scm.h"
#include "ToolTestSupport.h"
#include "vdmtest/Wait.h"

namespace {

using namespace tunmarktest;

// The service every test registers under its own service-control root. TearDown also kills
// "denied", which only the refused-stop test registers.
constexpr const char* kService = "tunsvc";

// Each test starts with kService registered and stopped, and the working directory's settings file
// names it, so any dialog's OnInitDialog finds it.
class ServiceControlTest : public ToolTest {
protected:
    void SetUp() override {
        // This must run first: the base creates the scm directory that Register needs and changes
        // into the work directory, where UseServiceName writes the settings file.
        ToolTest::SetUp();
        Register(kService, {}, false);
        UseServiceName(kService);
    }
    void TearDown() override {
        // Never leave a service process behind.
        for (const char* name : {kService, "denied"}) {
            // Pid gives 0 when the query fails, so only real process ids are killed. SIGKILL also
            // ends a service whose stops are refused or whose stop handler is slow.
            int pid = Pid(name);
            if (pid > 0) ::kill(pid, SIGKILL);
        }
        ToolTest::TearDown();
    }

    // Registers the test service binary built into VDM_BIN_DIR. `environment` goes into the
    // service's configuration, as the slow-stop test does with SCM_TEST_HANDLER_MS. `deny` sets
    // denyControl, which the refused-restart test relies on.
    void Register(const std::string& name,
                  std::vector<std::pair<std::string, std::string>> environment, bool deny) {
        scm::ServiceConfig config;
        config.binPath = std::string(VDM_BIN_DIR) + "/scm_test_service";
        config.environment = std::move(environment);
        config.denyControl = deny;
        ASSERT_EQ(scm::CreateService(name, config), 0u);
    }
    void UseServiceName(const std::string& name) {
        // Rewrites the whole file with only the service name varying. DMSocketPort is empty, so
        // these dialogs open with the default-port box checked.
        WriteFile(ConfigPath(), SettingsText({{"VDMServiceName", name},
                                              {"VDMIPAddress", "127.0.0.1"},
                                              {"DMIPAddress", "127.0.0.1"},
                                              {"DMSocketPort", ""},
                                              {"XmlSocketServerPort", "1501"},
                                              {"VideoSocketServerPort", "1502"},
                                              {"SampleSocketServerPort", "1503"},
                                              {"ImageContrast", "135"},
                                              {"ImageQuality", "60"},
                                              {"SensorTimeOut", "0"}}));
    }
    static int Pid(const std::string& name) {
        // Stays 0 if the query succeeds without reporting a process, so callers cannot tell that
        // case from a failed query.
        int pid = 0;
        SERVICE_STATUS status;
        if (scm::QueryServiceStatus(name, &status, &pid) != 0) return 0;
        return pid;
    }
    // Started behind the dialog's back, as by another program.
    static void StartRunning(const std::string& name) {
        // Starts through the service-control layer directly, then polls up to ten seconds. The
        // second assertion fails the test if that wait ran out before RUNNING.
        ASSERT_EQ(scm::StartService(name), 0u);
        vdmtest::WaitUntil([&] { return scm::ServiceControl::QueryState(name) == SERVICE_RUNNING; },
                           std::chrono::seconds(10));
        ASSERT_EQ(scm::ServiceControl::QueryState(name), static_cast<int>(SERVICE_RUNNING));
    }
    static void ExpectButtons(CTunmarkDlg& dlg, bool start, bool stop) {
        EXPECT_EQ(Button(dlg, IDC_START)->isEnabled(), start);
        EXPECT_EQ(Button(dlg, IDC_STOP)->isEnabled(), stop);
    }
};

// Each dialog reads the state once, in OnInitDialog. Stopped enables only Start, running enables
// only Stop, and an unregistered name gives state 0, an empty status and both buttons enabled.
TEST_F(ServiceControlTest, DialogStartShowsTheServiceState) {
    {
        CTunmarkDlg dlg;
        dlg.OnInitDialog();
        EXPECT_EQ(dlg.QueryServiceState(), static_cast<int>(SERVICE_STOPPED));
        EXPECT_EQ(Status(dlg), "Service is stopped.");
        ExpectButtons(dlg, true, false);
    }
    StartRunning(kService);
    {
        CTunmarkDlg dlg;
        dlg.OnInitDialog();
        EXPECT_EQ(Status(dlg), "Service is running.");
        ExpectButtons(dlg, false, true);
    }
    // The file now names a service that was never registered, while kService keeps running until
    // TearDown kills it.
    UseServiceName("not_registered");
    {
        CTunmarkDlg dlg;
        dlg.OnInitDialog();
        EXPECT_EQ(dlg.QueryServiceState(), 0);
        EXPECT_EQ(Status(dlg), "");
        ExpectButtons(dlg, true, true);
    }
}

TEST_F(ServiceControlTest, StartAndStopButtonsControlTheService) {
    CTunmarkDlg dlg;
    dlg.OnInitDialog();
    // The handlers update the status line and buttons before click() returns. The state query
    // afterwards confirms that sc actually reached the service.
    Button(dlg, IDC_START)->click();
    EXPECT_EQ(Status(dlg), "Service Started.");
    ExpectButtons(dlg, false, true);
    EXPECT_EQ(scm::ServiceControl::QueryState(kService), static_cast<int>(SERVICE_RUNNING));

    Button(dlg, IDC_STOP)->click();
    EXPECT_EQ(Status(dlg), "Service Stopped.");
    ExpectButtons(dlg, true, false);
    EXPECT_EQ(scm::ServiceControl::QueryState(kService), static_cast<int>(SERVICE_STOPPED));
}

TEST_F(ServiceControlTest, RepeatedStartOrStopReportsTheStateReached) {
    CTunmarkDlg dlg;
    dlg.OnInitDialog();
    // sc fails on a stopped service, which is still what was asked for.
    EXPECT_TRUE(dlg.StopVdmService());
    EXPECT_EQ(Status(dlg), "Service Stopped.");
    ExpectButtons(dlg, true, false);

    StartRunning(kService);
    // The pid is taken before the dialog's start, so an unchanged pid afterwards shows that
    // starting a running service launched no new process.
    int pid = Pid(kService);
    EXPECT_TRUE(dlg.StartVdmService());
    EXPECT_EQ(Status(dlg), "Service Started.");
    ExpectButtons(dlg, false, true);
    EXPECT_EQ(Pid(kService), pid);
}

TEST_F(ServiceControlTest, StopWaitsWhileTheServiceShutsDown) {
    // The service stays running while its stop handler works; the stop waits for sc to end.
    ASSERT_EQ(scm::DeleteService(kService), 0u);
    // The 600 ms stop handler keeps the service RUNNING for a while. Because StopVdmService blocks
    // until sc ends, the query right after it must already read STOPPED with no polling.
    Register(kService, {{"SCM_TEST_HANDLER_MS", "600"}}, false);
    StartRunning(kService);
    CTunmarkDlg dlg;
    dlg.OnInitDialog();
    EXPECT_TRUE(dlg.StopVdmService());
    EXPECT_EQ(Status(dlg), "Service Stopped.");
    EXPECT_EQ(scm::ServiceControl::QueryState(kService), static_cast<int>(SERVICE_STOPPED));
}

TEST_F(ServiceControlTest, RestartRunsANewServiceProcess) {
    StartRunning(kService);
    int pid = Pid(kService);
    CTunmarkDlg dlg;
    dlg.OnInitDialog();
    Button(dlg, IDC_RESTART)->click();
    EXPECT_EQ(Status(dlg), "Service Started.");
    ExpectButtons(dlg, false, true);
    EXPECT_EQ(scm::ServiceControl::QueryState(kService), static_cast<int>(SERVICE_RUNNING));
    // A different pid shows that restart ended the old process and started a new one, rather than
    // leaving the running one alone.
    EXPECT_NE(Pid(kService), pid);
}

TEST_F(ServiceControlTest, RestartWhoseStopIsRefusedDoesNotStart) {
    // denyControl makes the service refuse stops, so the restart's stop step fails.
    Register("denied", {}, true);
    UseServiceName("denied");
    StartRunning("denied");
    int pid = Pid("denied");
    CTunmarkDlg dlg;
    dlg.OnInitDialog();
    ExpectButtons(dlg, false, true);
    dlg.OnBnClickedRestart();
    // A start would have ended in "Service Started.".
    EXPECT_EQ(Status(dlg), "Service Stop Failed.");
    ExpectButtons(dlg, false, true);
    // The same pid and the unchanged running buttons show that restart never went on to a start
    // after the failed stop.
    EXPECT_EQ(Pid("denied"), pid);
}

// Each case records the buttons as OnInitDialog left them, and checks that a failed start or stop
// changes neither.
TEST_F(ServiceControlTest, FailuresLeaveTheButtonsAlone) {
    struct Case {
        const char* serviceName;
        const char* scProgram;  // null: the default
    };
    // A service name that is not registered, and an sc that cannot be run.
    for (const Case& c : {Case{"not_registered", nullptr}, Case{kService, "/nonexistent/sc"}}) {
        SCOPED_TRACE(c.serviceName);
        UseServiceName(c.serviceName);
        CTunmarkDlg dlg;
        dlg.OnInitDialog();
        if (c.scProgram != nullptr) dlg.SetScProgram(c.scProgram);
        bool start = Button(dlg, IDC_START)->isEnabled();
        bool stop = Button(dlg, IDC_STOP)->isEnabled();
        EXPECT_FALSE(dlg.StartVdmService());
        EXPECT_EQ(Status(dlg), "Service Start Failed.");
        ExpectButtons(dlg, start, stop);
        // Cleared so that the stop's status cannot be mistaken for the start's leftover "Service
        // Start Failed.".
        dlg.statusLine->clear();
        if (c.scProgram != nullptr) {
            EXPECT_FALSE(dlg.StopVdmService());
            EXPECT_EQ(Status(dlg), "Service Stop Failed.");
            ExpectButtons(dlg, start, stop);
        }
    }
    // Neither case may have started kService: the unregistered name points elsewhere, and the
    // missing sc program could not run.
    EXPECT_EQ(scm::ServiceControl::QueryState(kService), static_cast<int>(SERVICE_STOPPED));
}

// Service names compare without regard to case: a settings file naming the service in another
// case controls it.
TEST_F(ServiceControlTest, NameInAnotherCaseControlsTheService) {
    // The settings file names the service in upper case, while kService is registered in lower
    // case.
    UseServiceName("TUNSVC");
    CTunmarkDlg dlg;
    dlg.OnInitDialog();
    EXPECT_TRUE(dlg.StartVdmService());
    EXPECT_EQ(Status(dlg), "Service Started.");
    EXPECT_EQ(scm::ServiceControl::QueryState(kService), static_cast<int>(SERVICE_RUNNING));
    EXPECT_TRUE(dlg.StopVdmService());
    EXPECT_EQ(Status(dlg), "Service Stopped.");
    EXPECT_EQ(scm::ServiceControl::QueryState(kService), static_cast<int>(SERVICE_STOPPED));
}

TEST_F(ServiceControlTest, UnknownServiceStopFails) {
    UseServiceName("not_registered");
    CTunmarkDlg dlg;
    dlg.OnInitDialog();
    EXPECT_FALSE(dlg.StopVdmService());
    EXPECT_EQ(Status(dlg), "Service Stop Failed.");
    // Both buttons stay enabled, as they are for a service whose state could not be read.
    ExpectButtons(dlg, true, true);
}

TEST_F(ServiceControlTest, SaveRestartsTheRunningService) {
    StartRunning(kService);
    int pid = Pid(kService);
    CTunmarkDlg dlg;
    dlg.OnInitDialog();
    // setText bypasses key handling; 20 is within the 0 to 50 timeout range, so the save is
    // accepted.
    Edit(dlg, IDC_SENSOR_TIMEOUT)->setText("20");
    dlg.OnBnClickedSaveSettings();
    EXPECT_NE(ReadAll(ConfigPath()).find("<SensorTimeOut>20</SensorTimeOut>"), std::string::npos);
    EXPECT_EQ(Status(dlg), "Service Started.");
    EXPECT_EQ(scm::ServiceControl::QueryState(kService), static_cast<int>(SERVICE_RUNNING));
    // A new pid shows that the save's restart really ran a new process, not just the file write.
    EXPECT_NE(Pid(kService), pid);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Configuration settings saved and service restarted.");
}

}  // namespace
