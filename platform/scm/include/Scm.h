#pragma once
// Service-control layer: the service side (dispatcher, control handler, status reports) with the
// names and shapes a service written for the Windows service control manager expects, and the
// control side used by the `sc` program and the configuration tool.
//
// Service names compare without regard to (ASCII) case: "torvan_kaldro_vdm" names the service
// registered as "Torvan_KALDRO_VDM" (whose spelling names its files), and a second registration
// differing only in case fails with 1073. All state lives under the directory named by
// VDM_SCM_ROOT:
//   services/<name>.conf   registration: binPath=, env=K=V (repeatable), workdir=, deny_control=1
//   <name>.status          the last reported status (rewritten atomically) with the pid
//   <name>.history         one line per status report of the service
//   <name>.ctl             the dispatcher's control socket (UNIX stream socket)
//   <name>.out             the service process's stdout and stderr
// A service process is one started by StartService: it finds its name in VDM_SCM_SERVICE.
// Controls are handled on the dispatcher's thread, one at a time; the caller of a control waits
// until the handler has returned. SIGTERM and SIGINT sent to a service process arrive as STOP.
// The second manager is systemd (Systemd.h): a process started by it (NOTIFY_SOCKET set, no
// VDM_SCM_SERVICE) reports through sd_notify, and the control side goes through systemctl
// whenever VDM_SCM_ROOT is unset.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// ---- Service side -----------------------------------------------------------------------------

inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;

inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;

inline constexpr uint32_t NO_ERROR = 0;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr uint32_t ERROR_SERVICE_MANAGER_UNAVAILABLE = 1722;

struct SERVICE_STATUS {
    uint32_t dwServiceType = 0;
    uint32_t dwCurrentState = 0;
    uint32_t dwControlsAccepted = 0;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;

    bool operator==(const SERVICE_STATUS&) const = default;
};

using LPSERVICE_MAIN_FUNCTION = void (*)(uint32_t argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(uint32_t control);

struct SERVICE_TABLE_ENTRY {
    const char* lpServiceName;
    LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

struct ServiceStatusHandle;
using SERVICE_STATUS_HANDLE = ServiceStatusHandle*;

// Runs the service of the table's first entry: starts its main function on a new thread, then
// handles controls on the calling thread until the service has reported STOPPED and its main
// function has returned. False with last error 1063 when the process was not started as a service.
bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);
// Null with a last error when no dispatcher runs or the name is not the dispatched service's.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, LPHANDLER_FUNCTION handler);
// Publishes the status (status file and history). False with a last error for a bad handle.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);
// Linux addition: a one-line text on what a RUNNING service is doing (systemd's STATUS=, which
// `systemctl status` shows), e.g. why it idles. Line breaks become blanks. Dropped once a STOP
// has been taken or the service no longer reports RUNNING; the private layer keeps no text. False
// with a last error for a bad handle.
bool SetServiceStatusText(SERVICE_STATUS_HANDLE handle, const char* text);

// The calling thread's last error, set by the functions above (and by the service's own code).
uint32_t GetLastError();
void SetLastError(uint32_t error);

// ---- Control side -----------------------------------------------------------------------------

namespace scm {

// The root directory: VDM_SCM_ROOT, else a per-user directory under the temp directory.
std::string Root();

struct ServiceConfig {
    std::string binPath;                 // absolute path of the executable
    std::vector<std::string> arguments;  // argv[1..]
    std::vector<std::pair<std::string, std::string>> environment;  // the service's whole env
    std::string workingDirectory;                                  // empty: the root
    bool denyControl = false;                                      // controls fail with 5
};

// Each returns 0 or a system error code (1056, 1060, 1061, 1062, 1053, 1073, 5, ...).
uint32_t CreateService(const std::string& name, const ServiceConfig& config);
uint32_t DeleteService(const std::string& name);
uint32_t ReadServiceConfig(const std::string& name, ServiceConfig& config);
// Launches the service process and returns once its dispatcher has started the service's main
// function (it does not wait for RUNNING). A start time-out or an early exit gives 1053.
uint32_t StartService(const std::string& name);
// Sends a control and waits until the service's handler has returned; `status` receives the
// status as it stands then.
uint32_t ControlService(const std::string& name, uint32_t control, SERVICE_STATUS* status);
// The current status; a service whose process is gone reads as STOPPED. pid may be null.
uint32_t QueryServiceStatus(const std::string& name, SERVICE_STATUS* status, int* pid);

// The state 1..7 of a registered service, or 0 when it cannot be queried.
class ServiceControl {
public:
    static int QueryState(const std::string& name);
};

// The reports of the service so far, oldest first (the history file).
std::vector<SERVICE_STATUS> ReadStatusHistory(const std::string& name);

// Texts for sc's output.
const char* StateName(uint32_t state);
const char* ErrorText(uint32_t error);

// Time limit of a start or a control in milliseconds: VDM_SCM_TIMEOUT_MS, else 30000.
int TimeoutMilliseconds();

}  // namespace scm
