/*
 * Runs the program as a service. VDMServiceProgram keeps a connector alive while the dispatcher
 * runs ServiceMain. ServiceMain registers the control handler, reports RUNNING and joins a worker
 * thread that initialises the connector and polls the stop event. A STOP control arms a watchdog,
 * uninitialises the connector, reports STOP_PENDING and sets the event, so the worker returns and
 * ServiceMain reports STOPPED. Every status write and read takes g_statusLock; a stop that
 * outlasts StopBound() ends the process through the watchdog.
 */
#include "ServiceEntry.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "SdkCalls.h"
#include "ServiceLog.h"
#include "VDMConnector.h"

namespace {

constexpr const char* kWorkerFn = "VDMWorkerTheadFunc";
constexpr const char* kHandlerFn = "ServiceCtrlHandler";
// Exit code reported when starting the worker throws something other than std::system_error.
constexpr uint32_t kNotEnoughMemory = 8;

std::mutex g_statusLock;  // guards the status record and orders the reports
SERVICE_STATUS_HANDLE g_StatusHandle = nullptr;
SERVICE_STATUS g_ServiceStatus{SERVICE_WIN32_OWN_PROCESS, 0, 0, 0, 0, 0, 0};
// Static storage: the handler may still be leaving Set() when ServiceMain closes the event.
ManualResetEvent g_StopEvent;

// Caller must hold g_statusLock. Every field is overwritten, so the wait hint is always 0 and the
// service-specific code is never used.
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

// The stop overran its bound: say what holds it, report the service stopped, end the process.
void EndStuckStop() {
    std::string calls;
    // Joins the names with ", "; with no calls under way the brackets in the message stay empty.
    for (const std::string& name : SdkCallsUnderWay()) calls += (calls.empty() ? "" : ", ") + name;
    const std::string text = ServiceLine(
        kHandlerFn, __LINE__,
        StringPrintf("STOP not finished after [%lld] ms; still inside the SDK: [%s]. Ending the "
                     "process.",
                     static_cast<long long>(StopBound().count()), calls.c_str()));
    ServiceLogger().Error(text);
    // The journal (or the manager's output file) keeps it even when logging is off.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    // std::_Exit skips atexit handlers and static destructors, so nothing waits on the stuck SDK
    // threads. That includes g_StopWatchdog, whose own thread is running this function.
    ReportStatus(SERVICE_STOPPED, 0, ERROR_SERVICE_REQUEST_TIMEOUT, 3);
    std::_Exit(1);
}

StopWatchdog g_StopWatchdog(EndStuckStop);

// Atomic so SetStopBound and the control handler's read of the bound need no lock.
std::atomic<std::int64_t> g_stopBoundMs{kStopBound.count()};

}  // namespace

std::chrono::milliseconds StopBound() {
    return std::chrono::milliseconds(g_stopBoundMs.load());
}

void SetStopBound(std::chrono::milliseconds bound) {
    g_stopBoundMs = bound.count();
}

void StopWatchdog::Arm(std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> guard(lock);
    // A joinable thread means an earlier Arm has not been disarmed, so the first bound stays in
    // force.
    if (thread.joinable()) return;
    thread = std::jthread([this, bound](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> wait(m);
        // The predicate is always false, so wait_for returns false both on timeout and on a stop
        // request; only the stop_requested test tells them apart. Nothing notifies the local cv,
        // so only the stop token can end the wait early.
        if (!cv.wait_for(wait, stop, bound, [] { return false; }) && !stop.stop_requested()) {
            expiry();
        }
    });
}

void StopWatchdog::Disarm() {
    std::jthread ending;
    {
        std::lock_guard<std::mutex> guard(lock);
        // After the move, a later Arm can start a new count. When `ending` is destroyed, the
        // jthread requests a stop and joins outside the lock.
        ending = std::move(thread);
    }
    // Joined outside the lock; the jthread asks the count to stop as it goes.
}

SERVICE_STATUS CurrentServiceStatus() {
    std::lock_guard<std::mutex> guard(g_statusLock);
    return g_ServiceStatus;
}

void ReportServiceCondition(const std::string& statusText, const std::string& journalLine) {
    // The journal line is written even before a status handle exists.
    if (!journalLine.empty()) {
        std::fprintf(stderr, "%s\n", journalLine.c_str());
        std::fflush(stderr);
    }
    if (statusText.empty()) return;
    std::lock_guard<std::mutex> guard(g_statusLock);
    // The handle is null until ServiceMain registers, and then the text is dropped.
    if (g_StatusHandle != nullptr) SetServiceStatusText(g_StatusHandle, statusText.c_str());
}

int VDMServiceProgram(int, char**) {
    int result = 0;
    {
        CVDMConnector connector{};
        SERVICE_TABLE_ENTRY table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
        // The connector outlives the dispatcher and is destroyed before Disarm runs.
        result = StartServiceCtrlDispatcher(table) ? 0 : static_cast<int>(GetLastError());
    }
    // The connector is gone with every thread it owned: the stop has finished.
    g_StopWatchdog.Disarm();
    return result;
}

void ServiceMain(uint32_t, char**) {
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandler(kServiceName, ServiceCtrlHandler);
    // On a failed registration nothing can be reported, so it just returns.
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
    // Returns only once the worker has seen the stop event.
    worker.join();
    g_StopEvent.Close();
    ReportStatus(SERVICE_STOPPED, 0, 0, 3);
}

void ServiceCtrlHandler(uint32_t control) {
    if (control != SERVICE_CONTROL_STOP) return;
    // Arming before Uninit bounds the time a hang inside Uninit can hold the stop.
    g_StopWatchdog.Arm(StopBound());
    CVDMConnector::Uninit();
    std::lock_guard<std::mutex> guard(g_statusLock);
    // Only a STOP that finds RUNNING reports STOP_PENDING and sets the event. A repeated STOP
    // still calls Uninit again, but Arm changes nothing.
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
