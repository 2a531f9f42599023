/*
 * Finds the per-user manager root and each service's files in it, and reads and writes the status
 * and history files that the dispatcher and the control side share. PathsFor turns a name into
 * every path, and EnsureRoot has to succeed before anything is created under those paths. Status
 * is written as key=value lines into a temporary file, and a rename then puts that file in place.
 * The helpers that do this use only write and fixed buffers, so a forked child may call them, and
 * ParseStatus reads the result back. History gets one line of seven numbers per report, and
 * ProcessAlive checks the recorded pid against /proc.
 */
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ScmInternal.h"

namespace scm {

// A non-empty VDM_SCM_ROOT wins. Otherwise the root is TMPDIR, or /tmp when TMPDIR is unset or
// empty, plus the real uid: uid 1000 with no TMPDIR gives /tmp/vdm_scm-1000.
std::string Root() {
    const char* root = std::getenv("VDM_SCM_ROOT");
    if (root != nullptr && root[0] != '\0') return root;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
    return base + "/vdm_scm-" + std::to_string(getuid());
}

// Only a whole decimal number from 1 to 86,400,000 (one day) is taken; "10s", "0" or an empty
// value fall back to 30000 ms.
int TimeoutMilliseconds() {
    const char* text = std::getenv("VDM_SCM_TIMEOUT_MS");
    if (text != nullptr) {
        char* end = nullptr;
        long value = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && value > 0 && value <= 24L * 3600 * 1000) {
            return static_cast<int>(value);
        }
    }
    return 30000;
}

// Any value outside the seven states prints as UNKNOWN instead of failing.
const char* StateName(uint32_t state) {
    switch (state) {
        case SERVICE_STOPPED:
            return "STOPPED";
        case SERVICE_START_PENDING:
            return "START_PENDING";
        case SERVICE_STOP_PENDING:
            return "STOP_PENDING";
        case SERVICE_RUNNING:
            return "RUNNING";
        case SERVICE_CONTINUE_PENDING:
            return "CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING:
            return "PAUSE_PENDING";
        case SERVICE_PAUSED:
            return "PAUSED";
        default:
            return "UNKNOWN";
    }
}

const char* ErrorText(uint32_t error) {
    switch (error) {
        case NO_ERROR:
            return "The operation completed successfully.";
        case ERROR_ACCESS_DENIED:
            return "Access is denied.";
        case ERROR_INVALID_PARAMETER:
            return "The parameter is incorrect.";
        case ERROR_INVALID_SERVICE_CONTROL:
            return "The requested control is not valid for this service.";
        case ERROR_SERVICE_REQUEST_TIMEOUT:
            return "The service did not respond to the start or control request in a timely "
                   "fashion.";
        case ERROR_SERVICE_ALREADY_RUNNING:
            return "An instance of the service is already running.";
        case ERROR_SERVICE_DOES_NOT_EXIST:
            return "The specified service does not exist as an installed service.";
        case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
            return "The service cannot accept control messages at this time.";
        case ERROR_SERVICE_NOT_ACTIVE:
            return "The service has not been started.";
        case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
            return "The service process could not connect to the service controller.";
        case ERROR_SERVICE_EXISTS:
            return "The specified service already exists.";
        case ERROR_NOT_SUPPORTED:
            return "The request is not supported.";
        case ERROR_SERVICE_SPECIFIC_ERROR:
            return "The service has returned a service-specific error code.";
        case ERROR_SERVICE_MANAGER_UNAVAILABLE:
            return "The service manager could not be reached.";
        default:
            return "The operation failed.";
    }
}

// Reads the lines AppendHistory writes, seven numbers each in SERVICE_STATUS order. An invalid
// name or a missing file gives an empty list, and a line that does not yield seven numbers is
// skipped without ending the read.
std::vector<SERVICE_STATUS> ReadStatusHistory(const std::string& name) {
    std::vector<SERVICE_STATUS> history;
    if (!detail::ValidServiceName(name)) return history;
    std::ifstream in(detail::PathsFor(name).history);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        SERVICE_STATUS s;
        if (fields >> s.dwServiceType >> s.dwCurrentState >> s.dwControlsAccepted >>
            s.dwWin32ExitCode >> s.dwServiceSpecificExitCode >> s.dwCheckPoint >> s.dwWaitHint) {
            history.push_back(s);
        }
    }
    return history;
}

}  // namespace scm

namespace scm::detail {

// Config and lock live in the services folder, and the runtime files live in the root. Without an
// exact .conf match, the registered spelling is taken from the folder: "Svc" with svc.conf present
// gives svc.status. If nothing matches, or the folder cannot be read, the name stays as given.
// statusTemp is not set here.
Paths PathsFor(const std::string& serviceName) {
    Paths p;
    p.root = Root();
    p.servicesDir = p.root + "/services";
    // Service names compare without regard to case, as the platform's own manager does: a name
    // in another case stands for the registered one, whose spelling names every file.
    std::string name = serviceName;
    std::error_code ec;
    if (!std::filesystem::exists(p.servicesDir + "/" + name + ".conf", ec)) {
        for (const auto& entry : std::filesystem::directory_iterator(p.servicesDir, ec)) {
            const std::string file = entry.path().filename().string();
            // The length test makes strncasecmp compare the whole stem, so "svc" cannot match
            // svc2.conf.
            if (file.size() != name.size() + 5 || !file.ends_with(".conf")) continue;
            if (strncasecmp(file.c_str(), name.c_str(), name.size()) == 0) {
                name = file.substr(0, name.size());
                break;
            }
        }
    }
    p.config = p.servicesDir + "/" + name + ".conf";
    p.lock = p.servicesDir + "/" + name + ".lock";
    p.status = p.root + "/" + name + ".status";
    p.history = p.root + "/" + name + ".history";
    p.control = p.root + "/" + name + ".ctl";
    p.output = p.root + "/" + name + ".out";
    return p;
}

// Parents are made first, with errors ignored; then the root, then the services folder inside it,
// each with mode 0700. An existing folder passes only when lstat, which does not follow links,
// shows a directory owned by the effective uid.
bool EnsureRoot(const Paths& paths) {
    std::error_code ec;
    std::filesystem::path root(paths.root);
    if (root.has_parent_path()) std::filesystem::create_directories(root.parent_path(), ec);
    for (const std::string& dir : {paths.root, paths.servicesDir}) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
        struct stat info {};
        if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid()) {
            return false;
        }
    }
    return true;
}

// A status of /tmp/vdm_scm-1000/svc.status and pid 42 give /tmp/vdm_scm-1000/svc.status.tmp.42.
std::string StatusTempPath(const Paths& paths, int pid) {
    return paths.status + ".tmp." + std::to_string(pid);
}

// Rejects empty names, names over 200 bytes, "." and "..", and any slash or byte below 0x20, NUL
// included.
bool ValidServiceName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
}

// A path shorter than sun_path is copied with its terminator, which the returned length counts. A
// longer path becomes a Linux abstract name: a leading NUL, then "vdm_scm/" and 16 hex digits, 24
// bytes in all. The length is then the sun_path offset plus 25, with no terminator counted. The
// same path always gives the same name.
socklen_t ControlAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    }
    // Too long for a path: an abstract name made of a hash of the full path.
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : path) hash = (hash ^ c) * 1099511628211ULL;
    char name[64];
    int length =
        std::snprintf(name, sizeof name, "vdm_scm/%016llx", static_cast<unsigned long long>(hash));
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, name, static_cast<size_t>(length));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

namespace {

// Async-signal-safe decimal formatting.
size_t AppendText(char* buf, size_t size, size_t at, const char* text) {
    while (*text != '\0' && at + 1 < size) buf[at++] = *text++;
    return at;
}

// Digits come out lowest first and are copied back reversed: 305 is gathered as 5, 0, 3. The
// do-while writes "0" for zero, and 24 slots hold the 20 digits of the largest uint64_t. As in
// AppendText, output stops one byte before size.
size_t AppendNumber(char* buf, size_t size, size_t at, uint64_t value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && at + 1 < size) buf[at++] = digits[--n];
    return at;
}

size_t AppendField(char* buf, size_t size, size_t at, const char* key, uint64_t value) {
    at = AppendText(buf, size, at, key);
    at = AppendText(buf, size, at, "=");
    at = AppendNumber(buf, size, at, value);
    return AppendText(buf, size, at, "\n");
}

// Loops over partial writes and retries after EINTR; any other error returns false.
bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Writes nine lines in a fixed order, though ParseStatus takes them in any order. A negative pid
// is written as 0. Each append stops at size - 1, so the terminator fits whenever size is above
// zero.
size_t FormatStatus(const StatusRecord& r, char* buf, size_t size) {
    size_t at = 0;
    at = AppendField(buf, size, at, "type", r.status.dwServiceType);
    at = AppendField(buf, size, at, "state", r.status.dwCurrentState);
    at = AppendField(buf, size, at, "controls", r.status.dwControlsAccepted);
    at = AppendField(buf, size, at, "exit", r.status.dwWin32ExitCode);
    at = AppendField(buf, size, at, "specific", r.status.dwServiceSpecificExitCode);
    at = AppendField(buf, size, at, "checkpoint", r.status.dwCheckPoint);
    at = AppendField(buf, size, at, "waithint", r.status.dwWaitHint);
    at = AppendField(buf, size, at, "pid", static_cast<uint64_t>(r.pid < 0 ? 0 : r.pid));
    at = AppendField(buf, size, at, "start", r.startTime);
    buf[at] = '\0';
    return at;
}

// Readers of path see either the old text or the new one whole, because only the rename replaces
// path. A failed write, close or rename removes the temporary file and returns false.
bool WriteStatusFile(const char* path, const char* tempPath, const StatusRecord& record) {
    char buf[512];
    size_t length = FormatStatus(record, buf, sizeof buf);
    int fd = ::open(tempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, buf, length);
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tempPath, path) != 0) {
        ::unlink(tempPath);
        return false;
    }
    return true;
}

// Returns 0 for a pid of 0 or less, an unreadable stat file, a zombie or dead process, or a line
// with no start-time digits. A real start time of 0 is returned as 1, so 0 always means gone.
// Reads at most 1023 bytes in one read.
uint64_t ProcessStartTime(int pid) {
    if (pid <= 0) return 0;
    char path[64];
    size_t at = AppendText(path, sizeof path, 0, "/proc/");
    at = AppendNumber(path, sizeof path, at, static_cast<uint64_t>(pid));
    at = AppendText(path, sizeof path, at, "/stat");
    path[at] = '\0';
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // The name in parentheses may hold blanks; fields are counted after its closing one.
    char* p = nullptr;
    // Searching from the end keeps a ')' inside the process name from being taken for the closing
    // one.
    for (ssize_t i = n - 1; i >= 0; --i) {
        if (buf[i] == ')') {
            p = buf + i + 1;
            break;
        }
    }
    if (p == nullptr) return 0;
    // Field 3 is the state; a zombie or dead process counts as gone.
    while (*p == ' ') ++p;
    if (*p == 'Z' || *p == 'X' || *p == 'x') return 0;
    // Field 22 is the start time: 19 fields after the state.
    int field = 3;
    while (*p != '\0' && field < 22) {
        if (*p == ' ') {
            ++field;
            while (*p == ' ') ++p;
        } else {
            ++p;
        }
    }
    uint64_t value = 0;
    bool any = false;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        any = true;
        ++p;
    }
    return any ? (value == 0 ? 1 : value) : 0;
}

// A startTime of 0 means none was recorded, and then any live process with the pid counts.
// Otherwise a different start time means the pid was reused, and the service reads as gone.
bool ProcessAlive(int pid, uint64_t startTime) {
    if (pid <= 0) return false;
    uint64_t now = ProcessStartTime(pid);
    if (now == 0) return false;
    return startTime == 0 || now == startTime;
}

// Works on a local record and copies it out only on success, so record is untouched otherwise.
// Lines without '=' and unknown keys are skipped. A value strtoull cannot read to its end, a
// trailing carriage return included, rejects the whole text, as does an overflow or a missing
// state line. Example: state=4 and pid=77 give state 4 and pid 77.
bool ParseStatus(const std::string& text, StatusRecord& record) {
    StatusRecord r;
    std::istringstream in(text);
    std::string line;
    int seen = 0;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        const char* digits = line.c_str() + eq + 1;
        char* end = nullptr;
        errno = 0;
        unsigned long long value = std::strtoull(digits, &end, 10);
        if (end == digits || *end != '\0' || errno != 0) return false;
        auto u32 = static_cast<uint32_t>(value);
        if (key == "type")
            r.status.dwServiceType = u32;
        else if (key == "state")
            r.status.dwCurrentState = u32, ++seen;
        else if (key == "controls")
            r.status.dwControlsAccepted = u32;
        else if (key == "exit")
            r.status.dwWin32ExitCode = u32;
        else if (key == "specific")
            r.status.dwServiceSpecificExitCode = u32;
        else if (key == "checkpoint")
            r.status.dwCheckPoint = u32;
        else if (key == "waithint")
            r.status.dwWaitHint = u32;
        else if (key == "pid")
            r.pid = static_cast<int>(value);
        else if (key == "start")
            r.startTime = value;
    }
    if (seen == 0) return false;
    record = r;
    return true;
}

// A file that cannot be opened gives false; otherwise the whole text, read in binary mode, goes to
// ParseStatus.
bool ReadStatusFile(const std::string& path, StatusRecord& record) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    return ParseStatus(text.str(), record);
}

// O_APPEND places each line at the file's current end, and each line goes out through one
// WriteAll. The seven numbers follow SERVICE_STATUS order, as ReadStatusHistory expects.
bool AppendHistory(const std::string& path, const SERVICE_STATUS& s) {
    char line[160];
    int length = std::snprintf(line, sizeof line, "%u %u %u %u %u %u %u\n", s.dwServiceType,
                               s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                               s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, line, static_cast<size_t>(length));
    return (::close(fd) == 0) && ok;
}

}  // namespace scm::detail
