#pragma once
// The layer's second manager: systemd, for a service installed as a unit. The control side runs
// systemctl (found on PATH) and maps the unit's states onto the layer's; the service side reports
// through sd_notify. Which manager is used is decided the same way every time: VDM_SCM_ROOT set
// (and not empty) selects the private layer, as the tests and the demo do; otherwise systemd.

#include <cstdint>
#include <string>

#include "Scm.h"

namespace scm::systemd {

// True when the control side talks to systemd (VDM_SCM_ROOT unset or empty).
bool Selected();

// The unit of a service: its name in lower case with '_' as '-', then ".service", so that
// "Torvan_KALDRO_VDM" (in any case) names torvan-kaldro-vdm.service.
std::string UnitName(const std::string& serviceName);

// The properties of `systemctl show -p LoadState,ActiveState,SubState,Result,ExecMainStatus,
// MainPID UNIT` that the mapping reads.
struct UnitShow {
    std::string loadState;
    std::string activeState;
    std::string subState;
    std::string result;
    uint32_t execMainStatus = 0;
    int mainPid = 0;
};
UnitShow ParseShow(const std::string& text);

// The unit's state as the layer's status: 0, or 1060 for a unit systemd does not know, or 1722
// when the output holds no state at all.
//   active, reloading -> RUNNING (4), accepting STOP; activating -> START_PENDING (2);
//   deactivating -> STOP_PENDING (3); inactive, failed, anything else -> STOPPED (1).
// A failed unit carries 1066 (service-specific error) with its main process's exit status.
uint32_t StatusFromShow(const UnitShow& show, SERVICE_STATUS& status);

uint32_t QueryServiceStatus(const std::string& name, SERVICE_STATUS* status, int* pid);
uint32_t StartService(const std::string& name);
uint32_t ControlService(const std::string& name, uint32_t control, SERVICE_STATUS* status);

// Service side: true when the process was started by systemd as a notify service.
bool UnderSystemd();
// The sd_notify message for a status report: READY=1 with RUNNING, STOPPING=1 with STOP_PENDING,
// a STATUS= text for every report, and EXIT_STATUS= with STOPPED.
std::string NotifyText(const SERVICE_STATUS& status);
// Sends it; false when it could not be sent.
bool Notify(const SERVICE_STATUS& status);
// STATUS=<text> alone, with every line break in `text` as a blank (a break would end the
// assignment), and its sending.
std::string StatusTextMessage(const std::string& text);
bool NotifyStatusText(const std::string& text);
// The text shown from the moment a STOP is taken until the service reports STOP_PENDING.
inline constexpr const char* kStopTakenText = "Stopping.";

}  // namespace scm::systemd
