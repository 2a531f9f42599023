#include "ServiceEntry.h"

#include <system_error>
#include <thread>

#include "ServiceLog.h"
#include "VDMConnector.h"

namespace {

constexpr const char* kWorkerFn = "VDMWorkerTheadFunc";
constexpr uint32_t kNotEnoughMemory = 8;

std::mutex g_statusLock;  // guards the status record and orders the reports
SERVICE_STATUS_HANDLE g_StatusHandle = nullptr;
SERVICE_STATUS g_ServiceStatus{SERVICE_WIN32_OWN_PROCESS, 0, 0, 0, 0, 0, 0};
// Static storage: the handler may still be leaving Set() when ServiceMain closes the event.
ManualResetEvent g_StopEvent;

void ReportStatusLocked(uint32_t state, uint32_t controls, uint32_t exitCode, uint32_t checkPoint) {
    g_ServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_ServiceStatus.dwCurrentState = state;
    g_ServiceStatus.dwControlsAccepted = controls;
    g_ServiceStatus.dwWin32ExitCode = exitCode;
    g_ServiceStatus.dwServiceSpecificExitCode = 0;
    g_ServiceStatus.dwCheckPoint = checkPoint;
    g_ServiceStatus.dwWaitHint = 0;
    SetServiceStatus(g_StatusHandle, &g_ServiceStatus);
}

void ReportStatus(uint32_t state, uint32_t controls, uint32_t exitCode, uint32_t checkPoint) {
    std::lock_guard<std::mutex> guard(g_statusLock);
    ReportStatusLocked(state, controls, exitCode, checkPoint);
}

}  // namespace

SERVICE_STATUS CurrentServiceStatus() {
    std::lock_guard<std::mutex> guard(g_statusLock);
    return g_ServiceStatus;
}

int VDMServiceProgram(int, char**) {
    CVDMConnector connector{};
    SERVICE_TABLE_ENTRY table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
    int result = StartServiceCtrlDispatcher(table) ? 0 : static_cast<int>(GetLastError());
    return result;
}

void ServiceMain(uint32_t, char**) {
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandler(kServiceName, ServiceCtrlHandler);
    if (handle == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(g_statusLock);
        g_StatusHandle = handle;
        g_ServiceStatus = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, 0, 0, 0, 0, 0, 0};
    }
    g_StopEvent.Create(kStopEventName);
    ReportStatus(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0);

    std::thread worker;
    try {
        worker = std::thread(VDMWorkerTheadFunc, nullptr);
    } catch (const std::system_error& e) {
        SetLastError(static_cast<uint32_t>(e.code().value()));
        g_StopEvent.Close();
        ReportStatus(SERVICE_STOPPED, 0, GetLastError(), 1);
        return;
    } catch (...) {
        SetLastError(kNotEnoughMemory);
        g_StopEvent.Close();
        ReportStatus(SERVICE_STOPPED, 0, GetLastError(), 1);
        return;
    }
    worker.join();
    g_StopEvent.Close();
    ReportStatus(SERVICE_STOPPED, 0, 0, 3);
}

void ServiceCtrlHandler(uint32_t control) {
    if (control != SERVICE_CONTROL_STOP) return;
    CVDMConnector::Uninit();
    std::lock_guard<std::mutex> guard(g_statusLock);
    if (g_ServiceStatus.dwCurrentState == SERVICE_RUNNING) {
        ReportStatusLocked(SERVICE_STOP_PENDING, 0, 0, 4);
        g_StopEvent.Set();
    }
}

uint32_t VDMWorkerTheadFunc(void*) {
    if (CVDMConnector::Init() == 0) {
        ServiceLogger().Debug(
            ServiceLine(kWorkerFn, __LINE__, "VDMConnector initialization succeeded!"));
    } else {
        ServiceLogger().Error(
            ServiceLine(kWorkerFn, __LINE__, "VDMConnector initialization failed."));
    }
    // Each wait lasts at most a second and ends early once the stop event is set.
    while (!g_StopEvent.Wait(std::chrono::milliseconds(0))) {
        g_StopEvent.Wait(std::chrono::milliseconds(1000));
    }
    return 0;
}
