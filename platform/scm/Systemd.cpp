/*
 * Controls systemd units on behalf of the service-control layer and reports a service's state back
 * to systemd. Systemctl runs it as a child process with no shell and collects stdout and stderr
 * under the layer's time limit. Show and ParseShow turn `systemctl show` output into a UnitShow,
 * and StatusFromShow maps that onto SERVICE_STATUS. StartService and ControlService query the
 * status first, then run systemctl, and sort a failure into access denied or time-out by its
 * stderr. The service side builds sd_notify messages from status reports.
 */
#include "Systemd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "ScmInternal.h"

namespace scm::systemd {
namespace {

// Everything one systemctl run printed, read until both pipes reach end of file or the deadline
// passes.
struct CommandRun {
    int exitCode = -1;  // -1: could not be run, or did not end in time
    std::string out;
    std::string err;
};

// Runs systemctl with `args` (no shell), collecting what it prints, within the layer's time
// limit; a run that overruns is killed.
CommandRun Systemctl(const std::vector<std::string>& args) {
    CommandRun run;
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the pipe ends out of the exec'd program; the copies that dup2 makes on 1 and
    // 2 do not carry the flag, so only those survive exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    // argv is built before fork, so the child only calls dup2, open, execvp and _exit.
    std::vector<std::string> text{"systemctl"};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // With stdin on /dev/null, any read by systemctl gets end of file at once.
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    // The deadline is fixed once, so each poll waits only for what is left, e.g. 30000 ms by
    // default.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMilliseconds());
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    bool late = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            late = true;
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // ready == 0 is a poll time-out; the next pass finds no time left and marks the run late.
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Closed streams carry fd -1 and are skipped. POLLHUP also sets revents, so end of
            // file gets read here.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // End of file, or a read error other than EINTR, closes that stream and counts it as
            // done.
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    // Only a late child is killed. waitpid reaps it either way, retrying on EINTR.
    if (late) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A run that was late, or that ended by a signal, keeps exitCode -1.
    if (!late && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

// Recognises a refusal only by these phrases in stderr; callers treat any other failure as a
// time-out.
bool Denied(const CommandRun& run) {
    return run.err.find("Access denied") != std::string::npos ||
           run.err.find("authentication required") != std::string::npos ||
           run.err.find("Authentication is required") != std::string::npos;
}

// The unit's state; 0, 1060 or 1722 (systemd could not be asked).
uint32_t Show(const std::string& name, UnitShow& show) {
    // The name is checked before it reaches systemctl, and "--" stops a unit name from being read
    // as an option.
    if (!detail::ValidServiceName(name)) return ERROR_INVALID_PARAMETER;
    const CommandRun run =
        Systemctl({"show", "--no-pager",
                   "--property=LoadState,ActiveState,SubState,Result,ExecMainStatus,MainPID", "--",
                   UnitName(name)});
    // Any nonzero exit, a late run, or a failure to run at all gives 1722.
    if (run.exitCode != 0) return ERROR_SERVICE_MANAGER_UNAVAILABLE;
    show = ParseShow(run.out);
    return NO_ERROR;
}

}  // namespace

bool Selected() {
    const char* root = std::getenv("VDM_SCM_ROOT");
    return root == nullptr || root[0] == '\0';
}

// ASCII only: "My_Svc" becomes "my-svc.service"; other bytes pass through unchanged.
std::string UnitName(const std::string& serviceName) {
    std::string unit = serviceName;
    for (char& c : unit) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
    }
    return unit + ".service";
}

// Splits each line at its first '=', so a value may itself hold '='. Unknown keys and lines
// without '=' are ignored, and a number that does not parse reads as 0.
UnitShow ParseShow(const std::string& text) {
    UnitShow show;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "LoadState") {
            show.loadState = value;
        } else if (key == "ActiveState") {
            show.activeState = value;
        } else if (key == "SubState") {
            show.subState = value;
        } else if (key == "Result") {
            show.result = value;
        } else if (key == "ExecMainStatus") {
            show.execMainStatus = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "MainPID") {
            show.mainPid = std::atoi(value.c_str());
        }
    }
    return show;
}

uint32_t StatusFromShow(const UnitShow& show, SERVICE_STATUS& status) {
    // not-found is checked before the empty test, so an unknown unit gives 1060 rather than 1722.
    if (show.loadState == "not-found") return ERROR_SERVICE_DOES_NOT_EXIST;
    if (show.activeState.empty()) return ERROR_SERVICE_MANAGER_UNAVAILABLE;
    // Defaults to STOPPED with no accepted controls, so inactive and any unlisted state stay
    // stopped with exit code 0.
    status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    const std::string& a = show.activeState;
    if (a == "active" || a == "reloading") {
        status.dwCurrentState = SERVICE_RUNNING;
        status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    } else if (a == "activating") {
        status.dwCurrentState = SERVICE_START_PENDING;
    } else if (a == "deactivating") {
        status.dwCurrentState = SERVICE_STOP_PENDING;
    } else if (a == "failed") {
        // ExecMainStatus=3 gives dwWin32ExitCode 1066 and dwServiceSpecificExitCode 3, while the
        // state stays STOPPED.
        status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = show.execMainStatus;
    }
    return NO_ERROR;
}

uint32_t QueryServiceStatus(const std::string& name, SERVICE_STATUS* status, int* pid) {
    UnitShow show;
    if (uint32_t error = Show(name, show)) return error;
    SERVICE_STATUS s;
    if (uint32_t error = StatusFromShow(show, s)) return error;
    if (status != nullptr) *status = s;
    // A stopped unit reports pid 0 whatever MainPID says.
    if (pid != nullptr) *pid = s.dwCurrentState == SERVICE_STOPPED ? 0 : show.mainPid;
    return NO_ERROR;
}

uint32_t StartService(const std::string& name) {
    SERVICE_STATUS status;
    if (uint32_t error = QueryServiceStatus(name, &status, nullptr)) return error;
    // Only a STOPPED unit, failed ones included, is started; an activating unit gives 1056.
    if (status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    // A notify service: systemctl returns once the service has reported READY=1 or failed.
    const CommandRun run = Systemctl({"start", "--no-ask-password", "--", UnitName(name)});
    if (run.exitCode == 0) return NO_ERROR;
    return Denied(run) ? ERROR_ACCESS_DENIED : ERROR_SERVICE_REQUEST_TIMEOUT;
}

uint32_t ControlService(const std::string& name, uint32_t control, SERVICE_STATUS* status) {
    SERVICE_STATUS current;
    if (uint32_t error = QueryServiceStatus(name, &current, nullptr)) return error;
    // The status is filled before the checks, so the caller sees it even when 1062, 1052 or 1061
    // is returned.
    if (status != nullptr) *status = current;
    if (current.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
    if (control != SERVICE_CONTROL_STOP) return ERROR_INVALID_SERVICE_CONTROL;
    if (current.dwCurrentState == SERVICE_STOP_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    // Returns once the unit has stopped (or its own stop time-out has passed).
    const CommandRun run = Systemctl({"stop", "--no-ask-password", "--", UnitName(name)});
    if (run.exitCode != 0) {
        return Denied(run) ? ERROR_ACCESS_DENIED : ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    // The status is queried again after the stop, so the caller receives the state the unit is in
    // once stopped.
    if (uint32_t error = QueryServiceStatus(name, &current, nullptr)) return error;
    if (status != nullptr) *status = current;
    return NO_ERROR;
}

bool UnderSystemd() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && socket[0] != '\0';
}

std::string NotifyText(const SERVICE_STATUS& status) {
    switch (status.dwCurrentState) {
        case SERVICE_RUNNING:
            return "READY=1\nSTATUS=Running.";
        case SERVICE_STOP_PENDING:
            return "STOPPING=1\nSTATUS=Stopping.";
        case SERVICE_STOPPED:
            // Only dwWin32ExitCode is sent: a failed status with 1066 gives "STATUS=Stopped, exit
            // code 1066.\nEXIT_STATUS=1066".
            return "STATUS=Stopped, exit code " + std::to_string(status.dwWin32ExitCode) +
                   ".\nEXIT_STATUS=" + std::to_string(status.dwWin32ExitCode);
        default:
            return std::string("STATUS=") + StateName(status.dwCurrentState) + ".";
    }
}

bool Notify(const SERVICE_STATUS& status) {
    // sd_notify returns 0 when NOTIFY_SOCKET is unset, so this is false outside systemd as well as
    // on error.
    return ::sd_notify(0, NotifyText(status).c_str()) > 0;
}

std::string StatusTextMessage(const std::string& text) {
    std::string message = "STATUS=" + text;
    for (char& c : message) {
        // "a\nb" becomes "STATUS=a b", so the text stays a single assignment.
        if (c == '\n' || c == '\r') c = ' ';
    }
    return message;
}

bool NotifyStatusText(const std::string& text) {
    return ::sd_notify(0, StatusTextMessage(text).c_str()) > 0;
}

}  // namespace scm::systemd
