// Control side: registration, launch, controls and queries. Queries read the status file and
// never go through the service process, whose dispatcher may be busy in a handler.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ScmInternal.h"
#include "Systemd.h"

namespace scm {
namespace {

namespace fs = std::filesystem;
using detail::Paths;
using detail::StatusRecord;

// Validates the name before deriving any path from it. On an invalid name, paths is left as it was
// and ERROR_INVALID_PARAMETER is returned, so callers must check the result before using paths.
uint32_t CheckedPaths(const std::string& name, Paths& paths) {
    if (!detail::ValidServiceName(name)) return ERROR_INVALID_PARAMETER;
    paths = detail::PathsFor(name);
    return NO_ERROR;
}

// Holds an exclusive flock on the per-service lock file for the object's lifetime, which
// serializes create, delete and start of the same service across processes.
class FileLock {
public:
    explicit FileLock(const std::string& path) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // The wait is retried only when a signal interrupts it. The descriptor is O_CLOEXEC,
            // so a service that is exec'd does not keep a copy of the lock.
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        if (fd >= 0) ::close(fd);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd = -1;
};

// This record stands for a service with no status file: own-process type and STOPPED, with every
// other field as StatusRecord constructs it.
StatusRecord StoppedRecord() {
    StatusRecord r;
    r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    r.status.dwCurrentState = SERVICE_STOPPED;
    return r;
}

// The status as the manager sees it: a process that is gone reads as STOPPED.
StatusRecord CurrentRecord(const Paths& paths) {
    StatusRecord r;
    if (!detail::ReadStatusFile(paths.status, r)) return StoppedRecord();
    // A record that still claims a live state is checked against its pid and start time. If that
    // process is gone, the state becomes STOPPED and the accepted controls, checkpoint and wait
    // hint are cleared, while the exit code and pid stay as recorded.
    if (r.status.dwCurrentState != SERVICE_STOPPED && !detail::ProcessAlive(r.pid, r.startTime)) {
        r.status.dwCurrentState = SERVICE_STOPPED;
        r.status.dwControlsAccepted = 0;
        r.status.dwCheckPoint = 0;
        r.status.dwWaitHint = 0;
    }
    return r;
}

void WriteStopped(const Paths& paths, uint32_t exitCode) {
    StatusRecord r = StoppedRecord();
    r.status.dwWin32ExitCode = exitCode;
    // The temp name is keyed by this process's pid, so writers in different processes use
    // different temporary files.
    std::string temp = detail::StatusTempPath(paths, static_cast<int>(::getpid()));
    detail::WriteStatusFile(paths.status.c_str(), temp.c_str(), r);
}

}  // namespace

// Builds the whole config text in memory and validates it before writing anything, so a rejected
// setting leaves no file behind.
uint32_t CreateService(const std::string& name, const ServiceConfig& config) {
    // Under systemd the unit file is the registration; it is installed with the software.
    if (systemd::Selected()) return ERROR_NOT_SUPPORTED;
    Paths paths;
    if (uint32_t error = CheckedPaths(name, paths)) return error;
    if (config.binPath.empty() || config.binPath.find('\n') != std::string::npos) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!detail::EnsureRoot(paths)) return ERROR_ACCESS_DENIED;
    std::error_code ec;
    FileLock lock(paths.lock);
    // The existence check happens under the lock, so two concurrent creates of the same name
    // cannot both pass it.
    if (fs::exists(paths.config, ec)) return ERROR_SERVICE_EXISTS;

    // binPath is stored as an absolute path, resolved against this process's current directory.
    std::string text = "binPath=" + fs::absolute(config.binPath, ec).string() + "\n";
    for (const auto& arg : config.arguments) text += "arg=" + arg + "\n";
    for (const auto& [key, value] : config.environment) {
        // Keys are split at their first '=' when read back, so a key holding '=' would come back
        // as a different key.
        if (key.empty() || key.find('=') != std::string::npos) return ERROR_INVALID_PARAMETER;
        text += "env=" + key + "=" + value + "\n";
    }
    if (!config.workingDirectory.empty()) text += "workdir=" + config.workingDirectory + "\n";
    if (config.denyControl) text += "deny_control=1\n";
    // One setting per line: a value holding a line end could forge another setting.
    size_t lines = 0;
    for (char c : text) {
        if (c == '\0' || c == '\r') return ERROR_INVALID_PARAMETER;
        lines += (c == '\n') ? 1 : 0;
    }
    // Example: two arguments, one environment entry, no working directory and no deny flag give
    // expected = 1+2+1 = 4. An argument "a\nbinPath=/x" would make 5 lines and be rejected.
    size_t expected = 1 + config.arguments.size() + config.environment.size() +
                      (config.workingDirectory.empty() ? 0 : 1) + (config.denyControl ? 1 : 0);
    if (lines != expected) return ERROR_INVALID_PARAMETER;
    std::ofstream out(paths.config, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Any stream failure during the write or the close is reported as ERROR_ACCESS_DENIED.
    return out ? NO_ERROR : ERROR_ACCESS_DENIED;
}

uint32_t ReadServiceConfig(const std::string& name, ServiceConfig& config) {
    if (systemd::Selected()) return ERROR_NOT_SUPPORTED;
    Paths paths;
    if (uint32_t error = CheckedPaths(name, paths)) return error;
    std::ifstream in(paths.config, std::ios::binary);
    if (!in) return ERROR_SERVICE_DOES_NOT_EXIST;
    ServiceConfig c;
    std::string line;
    while (std::getline(in, line)) {
        // Each line splits at its first '=', so values may themselves contain '='. Lines without
        // '=' and unknown keys are skipped, and a repeated binPath or workdir keeps the last one.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (key == "binPath") {
            c.binPath = value;
        } else if (key == "arg") {
            c.arguments.push_back(value);
        } else if (key == "env") {
            auto inner = value.find('=');
            // An env value splits again at its first '=', and an entry with an empty name is
            // dropped.
            if (inner != std::string::npos && inner > 0) {
                c.environment.emplace_back(value.substr(0, inner), value.substr(inner + 1));
            }
        } else if (key == "workdir") {
            c.workingDirectory = value;
        } else if (key == "deny_control") {
            c.denyControl = (value == "1");
        }
    }
    // A file without binPath counts as no service. The caller's config is replaced only on
    // success.
    if (c.binPath.empty()) return ERROR_SERVICE_DOES_NOT_EXIST;
    config = std::move(c);
    return NO_ERROR;
}

uint32_t DeleteService(const std::string& name) {
    if (systemd::Selected()) return ERROR_NOT_SUPPORTED;
    Paths paths;
    if (uint32_t error = CheckedPaths(name, paths)) return error;
    std::error_code ec;
    if (!fs::exists(paths.config, ec)) return ERROR_SERVICE_DOES_NOT_EXIST;
    FileLock lock(paths.lock);
    // Only the config file is removed here; the status and output files are not touched.
    fs::remove(paths.config, ec);
    return ec ? ERROR_ACCESS_DENIED : NO_ERROR;
}

uint32_t QueryServiceStatus(const std::string& name, SERVICE_STATUS* status, int* pid) {
    if (systemd::Selected()) return systemd::QueryServiceStatus(name, status, pid);
    Paths paths;
    if (uint32_t error = CheckedPaths(name, paths)) return error;
    std::error_code ec;
    if (!fs::exists(paths.config, ec)) return ERROR_SERVICE_DOES_NOT_EXIST;
    StatusRecord r = CurrentRecord(paths);
    if (status != nullptr) *status = r.status;
    // A stopped service reports pid 0 even when the record still holds the pid of the process that
    // last ran.
    if (pid != nullptr) *pid = r.status.dwCurrentState == SERVICE_STOPPED ? 0 : r.pid;
    return NO_ERROR;
}

int ServiceControl::QueryState(const std::string& name) {
    SERVICE_STATUS status;
    if (QueryServiceStatus(name, &status, nullptr) != NO_ERROR) return 0;
    // A failed query and any state value above SERVICE_PAUSED are both returned as 0.
    return status.dwCurrentState <= SERVICE_PAUSED ? static_cast<int>(status.dwCurrentState) : 0;
}

uint32_t StartService(const std::string& name) {
    if (systemd::Selected()) return systemd::StartService(name);
    ServiceConfig config;
    if (uint32_t error = ReadServiceConfig(name, config)) return error;
    Paths paths = detail::PathsFor(name);
    // The lock is held until return, including the wait for the started byte, so a second start of
    // the same service blocks until the first has succeeded or failed.
    FileLock lock(paths.lock);
    if (CurrentRecord(paths).status.dwCurrentState != SERVICE_STOPPED) {
        return ERROR_SERVICE_ALREADY_RUNNING;
    }

    int started[2];
    // The pipe carries the readiness signal: its write end is handed to the service, and the read
    // end stays here.
    if (::pipe2(started, O_CLOEXEC) != 0) return ERROR_SERVICE_REQUEST_TIMEOUT;

    // Everything the child needs is prepared here: between fork and exec only async-signal-safe
    // calls are allowed.
    std::vector<std::string> envText;
    bool havePath = false;
    for (const auto& [key, value] : config.environment) {
        // These three names are set below by the manager. Config entries with them are dropped so
        // they cannot override those values.
        if (key == "VDM_SCM_ROOT" || key == "VDM_SCM_SERVICE" || key == "VDM_SCM_STARTED_FD") {
            continue;
        }
        havePath = havePath || key == "PATH";
        envText.push_back(key + "=" + value);
    }
    if (!havePath) envText.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    envText.push_back("VDM_SCM_ROOT=" + paths.root);
    envText.push_back("VDM_SCM_SERVICE=" + name);
    // The service learns the descriptor number of the pipe's write end, which keeps the same
    // number across execve.
    envText.push_back("VDM_SCM_STARTED_FD=" + std::to_string(started[1]));
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{config.binPath};
    argText.insert(argText.end(), config.arguments.begin(), config.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string workdir = config.workingDirectory.empty() ? paths.root : config.workingDirectory;
    // A fixed temp name is used because the child must not build strings after fork.
    std::string childTemp = paths.status + ".tmp.child";
    StatusRecord pending;
    pending.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    pending.status.dwCurrentState = SERVICE_START_PENDING;

    pid_t middle = ::fork();
    if (middle < 0) {
        ::close(started[0]);
        ::close(started[1]);
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    if (middle == 0) {
        // A new session, then a grandchild that init adopts: the service outlives its starter.
        ::setsid();
        pid_t service = ::fork();
        // The middle process exits at once, with 1 if the second fork failed. The parent reaps it
        // below, and only the grandchild goes on.
        if (service != 0) ::_exit(service < 0 ? 1 : 0);
        // The grandchild records itself as START_PENDING with its own pid before execve, so that
        // pid is what the failure path below finds and kills.
        pending.pid = static_cast<int>(::getpid());
        pending.startTime = detail::ProcessStartTime(pending.pid);
        detail::WriteStatusFile(paths.status.c_str(), childTemp.c_str(), pending);
        ::close(started[0]);
        ::fcntl(started[1], F_SETFD, 0);
        // stdin becomes /dev/null, and stdout and stderr append to the service's output file. If
        // either open fails, the inherited descriptor stays in place.
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(paths.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        // The mask and dispositions are reset because execve keeps a blocked signal mask and
        // ignored signals inherited from the starter.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP}) ::signal(sig, SIG_DFL);
        // Exit code 126 marks a failed chdir and 127 a failed execve. Either way the write end
        // closes without an 'S', so the parent sees end of file and reports failure.
        if (::chdir(workdir.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(started[1]);
    int middleStatus = 0;
    // Reaps the middle process so it does not linger as a zombie.
    while (::waitpid(middle, &middleStatus, 0) < 0 && errno == EINTR) {
    }

    // Wait for the dispatcher's "started" byte; end of file means the process ended first.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMilliseconds());
    // Only a single 'S' byte gives success. End of file, a read error, any other byte, or reaching
    // the deadline all leave the timeout result.
    uint32_t result = ERROR_SERVICE_REQUEST_TIMEOUT;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd pfd{started[0], POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left));
        // An interrupted poll retries with the time left recomputed from the fixed deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char c = 0;
        ssize_t n = ::read(started[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1 && c == 'S') result = NO_ERROR;
        break;
    }
    ::close(started[0]);
    if (result != NO_ERROR) {
        StatusRecord r;
        // On any failure, the recorded process is killed if it is still alive. The status is then
        // overwritten as STOPPED with ERROR_SERVICE_REQUEST_TIMEOUT as the exit code, whatever the
        // cause.
        if (detail::ReadStatusFile(paths.status, r) && detail::ProcessAlive(r.pid, r.startTime)) {
            ::kill(r.pid, SIGKILL);
        }
        WriteStopped(paths, ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    return result;
}

// Controls go to the service over its control socket. They require a readable config with
// deny_control unset and a state that does not read as STOPPED.
uint32_t ControlService(const std::string& name, uint32_t control, SERVICE_STATUS* status) {
    if (systemd::Selected()) return systemd::ControlService(name, control, status);
    ServiceConfig config;
    if (uint32_t error = ReadServiceConfig(name, config)) return error;
    if (config.denyControl) return ERROR_ACCESS_DENIED;
    Paths paths = detail::PathsFor(name);
    StatusRecord current = CurrentRecord(paths);
    // status is filled with the current record even when the call then fails, so callers see the
    // state behind ERROR_SERVICE_NOT_ACTIVE.
    if (status != nullptr) *status = current.status;
    if (current.status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    sockaddr_un address{};
    socklen_t length = detail::ControlAddress(paths.control, address);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        // Not yet listening (just launched) or already gone.
        return CurrentRecord(paths).status.dwCurrentState == SERVICE_STOPPED
                   ? ERROR_SERVICE_NOT_ACTIVE
                   : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    // The control code is sent as its raw 4-byte value. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE.
    if (::send(fd, &control, sizeof control, MSG_NOSIGNAL) != sizeof control) {
        ::close(fd);
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    // The reply is read as raw bytes straight into the struct, possibly over several recv calls,
    // all bounded by one deadline.
    detail::ControlReply reply{};
    char* p = reinterpret_cast<char*>(&reply);
    size_t left = sizeof reply;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMilliseconds());
    uint32_t result = NO_ERROR;
    while (left > 0) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (wait <= 0) {
            result = ERROR_SERVICE_REQUEST_TIMEOUT;
            break;
        }
        pollfd pfd{fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(wait));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            result = ERROR_SERVICE_REQUEST_TIMEOUT;
            break;
        }
        ssize_t n = ::recv(fd, p, left, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The dispatcher closed without a reply: the service ended meanwhile. A STOP that
            // ended the process (a stop that overran its bound does) has done what was asked.
            const StatusRecord after = CurrentRecord(paths);
            if (control == SERVICE_CONTROL_STOP && after.status.dwCurrentState == SERVICE_STOPPED) {
                if (status != nullptr) *status = after.status;
                ::close(fd);
                return NO_ERROR;
            }
            result = ERROR_SERVICE_NOT_ACTIVE;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    if (result != NO_ERROR) return result;
    if (status != nullptr) *status = reply.status;
    // A complete reply passes the dispatcher's status and error through unchanged.
    return reply.error;
}

}  // namespace scm
