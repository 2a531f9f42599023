#pragma once
// The real VDMService in a test: a private directory with the install folder and the service
// manager's root, the settings file, the service registered under the manager, and dm_peer as
// the DM.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Scm.h"
#include "Settings.h"
#include "TestSupport.h"
#include "VDMConnector.h"

extern char** environ;

namespace vdmtest {

// $TMPDIR/<prefix>XXXXXX with install/ (holding the engine file) and scm/, the manager's root for
// as long as it lives. Removed at the end unless `keep` is set.
class ServiceDir {
public:
    explicit ServiceDir(const std::string& prefix) {
        root = MakeTempDir(prefix);
        install = root / "install";
        scmRoot = root / "scm";
        fs::create_directories(install);
        fs::create_directories(scmRoot);
        Touch(kEngineFileName);
        ::setenv("VDM_SCM_ROOT", scmRoot.c_str(), 1);
    }
    ~ServiceDir() {
        ::unsetenv("VDM_SCM_ROOT");
        std::error_code ec;
        if (!keep) fs::remove_all(root, ec);
    }
    ServiceDir(const ServiceDir&) = delete;
    ServiceDir& operator=(const ServiceDir&) = delete;

    void Touch(const char* name) const { std::ofstream(install / name) << "x"; }
    // What the service printed (under a sanitizer, its reports land here).
    std::string ServiceOutput() const {
        return ReadAll(scmRoot / (std::string(kServiceName) + ".out"));
    }

    fs::path root, install, scmRoot;
    bool keep = false;
};

// The dm_peer program on a free port, as the DM; what it receives is printed to dir/dm_peer.out.
// `port` stays 0 when the program has not told its port within 5 s. Ended when this goes.
class PeerProcess {
public:
    PeerProcess(const fs::path& dir, std::vector<std::string> args) {
        out = dir / "dm_peer.out";
        const fs::path portFile = dir / "dm_peer.port";
        args.insert(args.begin(), {(fs::path(VDM_BIN_DIR) / "dm_peer").string(), "--port", "0",
                                   "--port-file", portFile.string()});
        pid = StartProgram(std::move(args), out);
        if (WaitUntil([&] { return !ReadAll(portFile).empty(); }, 5s)) {
            port = static_cast<uint16_t>(std::atoi(ReadAll(portFile).c_str()));
        }
    }
    ~PeerProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    std::string Output() const { return ReadAll(out); }
    // How many messages of `kind` it has printed so far.
    size_t Count(const std::string& kind) const {
        const std::string text = Output();
        size_t n = 0;
        for (size_t at = text.find(" " + kind); at != std::string::npos;
             at = text.find(" " + kind, at + 1)) {
            ++n;
        }
        return n;
    }
    // How many messages of `kind` it has printed after its n-th message of `mark` (0 while there
    // are fewer than n of those). The service may announce the scanner twice as it starts (the
    // SDK's report at registration can overlap its detection thread's first), so a test waits for
    // the Arrival that follows a Removal rather than for a count of Arrivals.
    size_t CountAfter(const std::string& kind, const std::string& mark, size_t n) const {
        const std::string text = Output();
        size_t at = 0;
        for (size_t seen = 0; seen < n; ++seen) {
            at = text.find(" " + mark, seen == 0 ? 0 : at + 1);
            if (at == std::string::npos) return 0;
        }
        size_t count = 0;
        for (at = text.find(" " + kind, at); at != std::string::npos;
             at = text.find(" " + kind, at + 1)) {
            ++count;
        }
        return count;
    }

    pid_t pid = -1;
    uint16_t port = 0;
    fs::path out;
};

// The settings file's elements; a port left unset is written as some free port.
struct SettingsFile {
    std::string dmAddress = {};  // no DMIPAddress element when empty
    std::optional<uint16_t> dmPort = {}, xmlPort = {}, videoPort = {}, samplePort = {};
    std::vector<std::pair<std::string, std::string>> extra = {};  // further elements, in order
};

inline void WriteSettings(const fs::path& installDir, const SettingsFile& s) {
    const auto port = [](std::optional<uint16_t> p) { return p ? *p : FreePort(); };
    std::ofstream out(installDir / kSettingsFileName, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ConfiguratorSettings>\r\n";
    if (!s.dmAddress.empty()) out << "    <DMIPAddress>" << s.dmAddress << "</DMIPAddress>\r\n";
    out << "    <DMSocketPort>" << port(s.dmPort) << "</DMSocketPort>\r\n"
        << "    <XmlSocketServerPort>" << port(s.xmlPort) << "</XmlSocketServerPort>\r\n"
        << "    <VideoSocketServerPort>" << port(s.videoPort) << "</VideoSocketServerPort>\r\n"
        << "    <SampleSocketServerPort>" << port(s.samplePort) << "</SampleSocketServerPort>\r\n";
    for (const auto& [name, value] : s.extra) {
        out << "    <" << name << ">" << value << "</" << name << ">\r\n";
    }
    out << "</ConfiguratorSettings>\r\n";
}

// The built VDMService registered to run in `installDir`, with this process's environment
// except `drop`, plus the install path and `extra`.
inline scm::ServiceConfig ServiceConfigFor(
    const fs::path& installDir, const std::vector<std::pair<std::string, std::string>>& extra = {},
    const std::vector<std::string>& drop = {}) {
    scm::ServiceConfig config;
    config.binPath = (fs::path(VDM_BIN_DIR) / "VDMService").string();
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = kv.substr(0, eq);
        const auto named = [&name](const auto& n) { return n == name; };
        const auto added = [&name](const auto& v) { return v.first == name; };
        if (name == kInstallPathVariable || std::any_of(drop.begin(), drop.end(), named) ||
            std::any_of(extra.begin(), extra.end(), added)) {
            continue;
        }
        config.environment.emplace_back(name, kv.substr(eq + 1));
    }
    config.environment.emplace_back(kInstallPathVariable, installDir.string());
    for (const auto& v : extra) config.environment.push_back(v);
    config.workingDirectory = installDir.string();
    return config;
}

// Three distinct free ports, set as the connector's XML, video and sample ports.
inline Ports SetFreePorts(CVDMConnector& connector) {
    const Ports ports = DistinctPorts();
    connector.settings.XmlSocketServerPort = ports.xml;
    connector.settings.VideoSocketServerPort = ports.video;
    connector.settings.SampleSocketServerPort = ports.sample;
    return ports;
}

inline bool ServiceStateIs(int state) {
    return scm::ServiceControl::QueryState(kServiceName) == state;
}

inline bool WaitForServiceState(int state, std::chrono::milliseconds timeout) {
    return WaitUntil([state] { return ServiceStateIs(state); }, timeout);
}

inline bool HasSanitizerReport(const std::string& output) {
    for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error"}) {
        if (output.find(report) != std::string::npos) return true;
    }
    return false;
}

}  // namespace vdmtest
