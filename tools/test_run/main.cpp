// vdm_test_run: how CTest starts every test program. The program gets a private temporary
// directory ($TMPDIR), which is also its working directory, removed when it ends whatever it left
// there. Processes it started and left behind (a service that outlives its starter is adopted
// here) are ended first, so that none of them writes into the directory while it is removed.
// With --own-network the program also runs in a network namespace of its own with only loopback,
// so the ports it binds (the DM's fixed 4401..4410 among them) are its own and no parallel test
// can take them.
//   vdm_test_run [--own-network] program [args...]

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

bool WriteFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A user namespace (so no privilege is needed) owning a new network namespace, this user mapped
// to its root, and the namespace's loopback brought up.
bool EnterOwnNetwork(std::string& failure) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        failure = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        failure = std::string("user mapping: ") + std::strerror(errno);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (!up) failure = std::string("loopback up: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return up;
}

// The live processes whose parent is this one, with their names (zombies are left to waitpid).
std::vector<std::pair<pid_t, std::string>> Children() {
    std::vector<std::pair<pid_t, std::string>> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        // Plain reads: a process that ends between the listing and the read fails the read
        // (ESRCH), which a stream would turn into an exception.
        const int fd = ::open((std::string("/proc/") + entry->d_name + "/stat").c_str(), O_RDONLY);
        if (fd < 0) continue;
        char buffer[1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (got <= 0) continue;
        const std::string stat(buffer, static_cast<std::size_t>(got));
        // pid (name) state ppid ...: the name may hold spaces and parentheses.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid())
            children.emplace_back(pid, stat.substr(open + 1, close - open - 1));
    }
    ::closedir(proc);
    return children;
}

// Ends and reaps every process left behind; a leftover is the test's fault, so it is named.
void EndLeftovers() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<pid_t> named;
    for (;;) {
        bool any = false;
        for (const auto& [pid, name] : Children()) {
            const bool told = std::find(named.begin(), named.end(), pid) != named.end();
            if (::kill(pid, SIGKILL) == 0 && !told) {
                named.push_back(pid);
                std::fprintf(stderr, "vdm_test_run: ended leftover process %d (%s)\n", pid,
                             name.c_str());
            }
            any = true;
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) any = true;
        if (!any || std::chrono::steady_clock::now() > until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Run(int argc, char** argv) {
    int first = 1;
    const bool ownNetwork = argc > 1 && std::strcmp(argv[1], "--own-network") == 0;
    if (ownNetwork) ++first;
    if (first >= argc) {
        std::fprintf(stderr, "usage: vdm_test_run [--own-network] program [args...]\n");
        return 2;
    }

    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/vdmtest.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "vdm_test_run: no temporary directory in %s: %s\n", pattern.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const std::string dir = pattern;

    int status = 0;
    std::string failure;
    if (ownNetwork && !EnterOwnNetwork(failure)) {
        // A test that needs its own ports fails without them; it is never run on shared ones.
        std::fprintf(stderr, "vdm_test_run: no network namespace of its own (%s)\n",
                     failure.c_str());
        status = 1;
    } else {
        ::setenv("TMPDIR", dir.c_str(), 1);
        // Orphans of the test (a service started through sc) are adopted here, not by init.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // The program is named from where CTest stands, not from the directory it is started in.
        const std::string program = std::filesystem::absolute(argv[first]).string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Started inside it too: what a test writes by a relative name (the SDK's and the
            // communication library's logs, whose directory is the working one until a test names
            // another) goes with the directory instead of piling up in the build tree.
            if (::chdir(dir.c_str()) != 0) {
                std::fprintf(stderr, "vdm_test_run: cannot enter %s: %s\n", dir.c_str(),
                             std::strerror(errno));
                ::_exit(127);
            }
            ::execv(program.c_str(), argv + first);
            std::fprintf(stderr, "vdm_test_run: cannot run %s: %s\n", argv[first],
                         std::strerror(errno));
            ::_exit(127);
        }
        // Adopted orphans are reaped as they end, or a service that has exited would linger as a
        // zombie and still read as alive to the test that watches it.
        int wait = 0;
        while (pid > 0) {
            int any = 0;
            const pid_t ended = ::waitpid(-1, &any, 0);
            if (ended == pid) {
                wait = any;
                break;
            }
            if (ended < 0 && errno != EINTR) break;
        }
        status = pid < 0             ? 1
                 : WIFEXITED(wait)   ? WEXITSTATUS(wait)
                 : WIFSIGNALED(wait) ? 128 + WTERMSIG(wait)
                                     : 1;
        EndLeftovers();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec)
        std::fprintf(stderr, "vdm_test_run: %s not removed: %s\n", dir.c_str(),
                     ec.message().c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Said, rather than an abort that CTest could take for the test's own crash.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vdm_test_run: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vdm_test_run: unknown exception\n");
    }
    return 1;
}
