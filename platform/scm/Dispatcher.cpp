// Service side: the dispatcher runs the service's main function on its own thread and handles
// controls on the calling thread, one at a time, each delivered synchronously to the handler.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "ScmInternal.h"
#include "Systemd.h"

struct ServiceStatusHandle {
    int unused = 0;
};

namespace {

thread_local uint32_t t_lastError = 0;

// Written by the signal handler: the write end of the dispatcher's wake pipe, or -1.
std::atomic<int> g_wakeFd{-1};
std::atomic<bool> g_stopSignalled{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void OnStopSignal(int) {
    int saved = errno;
    g_stopSignalled.store(true);
    int fd = g_wakeFd.load();
    if (fd >= 0) {
        char c = 'T';
        [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
    }
    errno = saved;
}

struct Dispatcher {
    bool systemd = false;  // started by systemd: reports go to sd_notify, controls come as signals
    std::string name;
    scm::detail::Paths paths;
    std::string statusTemp;
    int pid = 0;
    uint64_t startTime = 0;
    int wake[2] = {-1, -1};
    int listenFd = -1;

    std::mutex lock;  // guards the fields below and serialises status writes
    ServiceStatusHandle handle;
    LPHANDLER_FUNCTION handler = nullptr;
    bool registered = false;
    bool stoppedReported = false;
    bool stopTaken = false;  // a STOP went to the handler: status texts no longer apply
    SERVICE_STATUS current{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    std::atomic<bool> mainDone{false};

    void Wake() {
        char c = 'W';
        [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
    }
};

std::mutex g_dispatcherLock;  // guards g_dispatcher itself
Dispatcher* g_dispatcher = nullptr;

bool ReadFull(int fd, void* data, size_t length, int timeoutMs) {
    auto* p = static_cast<char*>(data);
    while (length > 0) {
        pollfd pfd{fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = ::recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Only the service's own user (or root) may control it; the control socket may be an abstract
// one, which file permissions do not protect.
bool PeerMayControl(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.uid == ::geteuid() || peer.uid == 0;
}

void HandleConnection(Dispatcher& d, int fd) {
    uint32_t control = 0;
    if (!ReadFull(fd, &control, sizeof control, 2000)) return;

    scm::detail::ControlReply reply{};
    LPHANDLER_FUNCTION handler = nullptr;
    const bool allowed = PeerMayControl(fd);
    {
        std::lock_guard<std::mutex> guard(d.lock);
        if (!allowed) {
            reply.error = ERROR_ACCESS_DENIED;
        } else if (d.current.dwCurrentState == SERVICE_STOPPED) {
            reply.error = ERROR_SERVICE_NOT_ACTIVE;
        } else if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE) {
            reply.error = ERROR_INVALID_SERVICE_CONTROL;
        } else if (!d.registered) {
            reply.error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        } else if (control == SERVICE_CONTROL_STOP &&
                   (d.current.dwControlsAccepted & SERVICE_ACCEPT_STOP) == 0) {
            reply.error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        } else {
            handler = d.handler;
            if (control == SERVICE_CONTROL_STOP) d.stopTaken = true;
        }
    }
    // The handler runs here, on the dispatcher's thread, and the caller waits for it.
    if (handler != nullptr) handler(control);
    {
        std::lock_guard<std::mutex> guard(d.lock);
        reply.status = d.current;
    }
    const char* p = reinterpret_cast<const char*>(&reply);
    size_t left = sizeof reply;
    while (left > 0) {
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// A STOP that came as a signal: delivered like a control, refused silently when not accepted.
// Under systemd the status text says at once that the service is stopping: the handler may take
// seconds before it reports STOP_PENDING.
void HandleStopSignal(Dispatcher& d) {
    LPHANDLER_FUNCTION handler = nullptr;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        if (d.registered && d.current.dwCurrentState != SERVICE_STOPPED &&
            (d.current.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0) {
            handler = d.handler;
            d.stopTaken = true;
            if (d.systemd) scm::systemd::NotifyStatusText(scm::systemd::kStopTakenText);
        }
    }
    if (handler != nullptr) handler(SERVICE_CONTROL_STOP);
}

bool ShouldLeave(Dispatcher& d) {
    if (!d.mainDone.load()) return false;
    std::lock_guard<std::mutex> guard(d.lock);
    // A main function that returned without registering leaves nothing to control.
    return d.stoppedReported || !d.registered;
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

uint32_t GetLastError() {
    return t_lastError;
}
void SetLastError(uint32_t error) {
    t_lastError = error;
}

bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
    // Started by the private layer (which names the service), or by systemd as a notify service;
    // started by hand, by neither, the dispatcher fails at once.
    const char* serviceName = std::getenv("VDM_SCM_SERVICE");
    const bool privateLayer = serviceName != nullptr && serviceName[0] != '\0';
    const bool underSystemd = !privateLayer && scm::systemd::UnderSystemd();
    if ((!privateLayer && !underSystemd) ||
        (privateLayer && !scm::detail::ValidServiceName(serviceName))) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    if (table == nullptr || table[0].lpServiceProc == nullptr ||
        table[0].lpServiceName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }

    Dispatcher d;
    d.systemd = underSystemd;
    d.name = underSystemd ? table[0].lpServiceName : serviceName;
    d.paths = scm::detail::PathsFor(d.name);
    d.pid = static_cast<int>(::getpid());
    d.statusTemp = scm::detail::StatusTempPath(d.paths, d.pid);
    d.startTime = scm::detail::ProcessStartTime(d.pid);
    {
        std::lock_guard<std::mutex> guard(g_dispatcherLock);
        if (g_dispatcher != nullptr) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return false;
        }
        g_dispatcher = &d;
    }
    auto unregister = [&] {
        std::lock_guard<std::mutex> guard(g_dispatcherLock);
        g_dispatcher = nullptr;
    };
    // A start that fails before the service's main runs: nothing of it stays behind.
    auto failToStart = [&] {
        CloseFd(d.listenFd);
        CloseFd(d.wake[0]);
        CloseFd(d.wake[1]);
        unregister();
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    };

    // The starter's pipe: read once, and kept from any process the service starts later.
    int startedFd = -1;
    if (const char* text = std::getenv("VDM_SCM_STARTED_FD")) {
        startedFd = std::atoi(text);
        ::unsetenv("VDM_SCM_STARTED_FD");
        if (startedFd > 2) ::fcntl(startedFd, F_SETFD, FD_CLOEXEC);
    }

    // Under systemd there is no control socket (systemd sends SIGTERM) and no status file.
    sockaddr_un address{};
    socklen_t addressLength = scm::detail::ControlAddress(d.paths.control, address);
    if (::pipe2(d.wake, O_CLOEXEC | O_NONBLOCK) != 0) return failToStart();
    if (!d.systemd) {
        if (!scm::detail::EnsureRoot(d.paths) ||
            (d.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) {
            return failToStart();
        }
        if (address.sun_path[0] != '\0') ::unlink(d.paths.control.c_str());
        if (::bind(d.listenFd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0 ||
            ::listen(d.listenFd, 16) != 0) {
            return failToStart();
        }
    }

    struct sigaction stopAction {};
    stopAction.sa_handler = OnStopSignal;
    sigemptyset(&stopAction.sa_mask);
    stopAction.sa_flags = SA_RESTART;
    struct sigaction oldTerm {
    }, oldInt{};
    g_stopSignalled.store(false);
    g_wakeFd.store(d.wake[1]);
    ::sigaction(SIGTERM, &stopAction, &oldTerm);
    ::sigaction(SIGINT, &stopAction, &oldInt);

    std::thread serviceMain;
    try {
        serviceMain = std::thread([&d, proc = table[0].lpServiceProc] {
            std::string arg0 = d.name;
            char* argv[] = {arg0.data(), nullptr};
            proc(1, argv);
            d.mainDone.store(true);
            d.Wake();
        });
    } catch (const std::system_error&) {
        g_wakeFd.store(-1);
        ::sigaction(SIGTERM, &oldTerm, nullptr);
        ::sigaction(SIGINT, &oldInt, nullptr);
        return failToStart();
    }
    if (startedFd >= 0) {
        char c = 'S';
        [[maybe_unused]] ssize_t n = ::write(startedFd, &c, 1);
        ::close(startedFd);
    }

    while (!ShouldLeave(d)) {
        pollfd fds[2] = {{d.listenFd, POLLIN, 0}, {d.wake[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) continue;
        if (fds[1].revents != 0) {
            char drain[64];
            while (::read(d.wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (g_stopSignalled.exchange(false)) HandleStopSignal(d);
        if ((fds[0].revents & POLLIN) != 0) {
            int fd = ::accept4(d.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                HandleConnection(d, fd);
                ::close(fd);
            }
        }
    }
    serviceMain.join();

    g_wakeFd.store(-1);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGINT, &oldInt, nullptr);
    if (d.listenFd >= 0 && address.sun_path[0] != '\0') ::unlink(d.paths.control.c_str());
    CloseFd(d.listenFd);
    CloseFd(d.wake[0]);
    CloseFd(d.wake[1]);
    unregister();
    return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, LPHANDLER_FUNCTION handler) {
    if (name == nullptr || handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> outer(g_dispatcherLock);
    if (g_dispatcher == nullptr) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_dispatcher->lock);
    g_dispatcher->handler = handler;
    g_dispatcher->registered = true;
    return &g_dispatcher->handle;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    if (status == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> outer(g_dispatcherLock);
    Dispatcher* d = g_dispatcher;
    if (d == nullptr || handle != &d->handle) {
        SetLastError(6);  // invalid handle
        return false;
    }
    std::lock_guard<std::mutex> guard(d->lock);
    d->current = *status;
    bool ok = true;
    if (d->systemd) {
        ok = scm::systemd::Notify(*status);
    } else {
        // History first: whoever reads the new state from the status file finds its report there.
        scm::detail::StatusRecord record{*status, d->pid, d->startTime};
        ok = scm::detail::AppendHistory(d->paths.history, *status);
        ok = scm::detail::WriteStatusFile(d->paths.status.c_str(), d->statusTemp.c_str(), record) &&
             ok;
    }
    if (status->dwCurrentState == SERVICE_STOPPED) {
        d->stoppedReported = true;
        d->Wake();
    }
    if (!ok) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

bool SetServiceStatusText(SERVICE_STATUS_HANDLE handle, const char* text) {
    if (text == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> outer(g_dispatcherLock);
    Dispatcher* d = g_dispatcher;
    if (d == nullptr || handle != &d->handle) {
        SetLastError(6);  // invalid handle
        return false;
    }
    std::lock_guard<std::mutex> guard(d->lock);
    // Ordered with the STOP's own text under the lock: a late text never hides that it stops.
    if (!d->systemd || d->stopTaken || d->current.dwCurrentState != SERVICE_RUNNING) return true;
    scm::systemd::NotifyStatusText(text);
    return true;
}
