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
#include "vdmtest/PeerProcess.h"
#include "vdmtest/SettingsFile.h"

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
        scmRootSetting.emplace("VDM_SCM_ROOT", scmRoot.string());
    }
    ~ServiceDir() {
        scmRootSetting.reset();
        std::error_code ec;
        if (!keep) fs::remove_all(root, ec);
    }
    ServiceDir(const ServiceDir&) = delete;
    ServiceDir& operator=(const ServiceDir&) = delete;

    void Touch(const char* name) const { std::ofstream(install / name) << "x"; }
    // What the service printed (under a sanitizer, its reports land here).
    std::string ServiceOutput() const {
        fs::path out = scmRoot / kServiceName;
        out += ".out";
        return ReadAll(out);
    }

    fs::path root, install, scmRoot;
    bool keep = false;

private:
    std::optional<ScopedEnv> scmRootSetting;
};

// The settings file's elements; a port left unset is written as some free port.
struct SettingsFile {
    std::string dmAddress = {};  // no DMIPAddress element when empty
    std::optional<uint16_t> dmPort = {}, xmlPort = {}, videoPort = {}, samplePort = {};
    std::vector<std::pair<std::string, std::string>> extra = {};  // further elements, in order
};

inline void WriteSettings(const fs::path& installDir, const SettingsFile& s) {
    const auto port = [](std::optional<uint16_t> p) { return std::to_string(p ? *p : FreePort()); };
    SettingsElements elements;
    if (!s.dmAddress.empty()) elements.emplace_back("DMIPAddress", s.dmAddress);
    elements.emplace_back("DMSocketPort", port(s.dmPort));
    elements.emplace_back("XmlSocketServerPort", port(s.xmlPort));
    elements.emplace_back("VideoSocketServerPort", port(s.videoPort));
    elements.emplace_back("SampleSocketServerPort", port(s.samplePort));
    elements.insert(elements.end(), s.extra.begin(), s.extra.end());
    WriteFile(installDir / kSettingsFileName, SettingsText(elements));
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
