// The connector's construction, start-up and shutdown, and its logging switches.

#include "VDMConnector.h"

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdlib>
#include <filesystem>

#include "KeyFile.h"
#include "ScannerIds.h"
#include "ServiceEntry.h"
#include "ServiceLog.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kInitFn = "CVDMConnector::Init";
constexpr const char* kUninitFn = "CVDMConnector::Uninit";
constexpr const char* kEnableLogsFn = "CVDMConnector::EnableLogs";
constexpr const char* kDisableLogFn = "CVDMConnector::DisableLog";
constexpr const char* kReadConfigFn = "CVDMConnector::ReadConfigParams";

constexpr const char* kInitBanner =
    "*~*~*~*~*~*~*~*~*~*~*~*~*~*~* TORVAN KALDRO VDM initialized. *~*~*~*~*~*~*~*~*~*~*~*~*~*~*";
constexpr const char* kUninitBanner =
    "*~*~*~*~*~*~*~*~*~*~*~*~*~*~* TORVAN KALDRO VDM uninitialized. *~*~*~*~*~*~*~*~*~*~*~*~*~*~*";

// The install directory, or null when the variable is unset. An empty value counts as unset: it
// would otherwise name the working directory.
const char* InstallDirectory() {
    const char* dir = std::getenv(kInstallPathVariable);
    return (dir != nullptr && dir[0] != '\0') ? dir : nullptr;
}

void Debug(const std::string& line) {
    ServiceLogger().Debug(line);
}
void Error(const std::string& line) {
    ServiceLogger().Error(line);
}

void JoinIfAny(std::unique_ptr<std::thread>& thread) {
    if (thread && thread->joinable()) thread->join();
}

// The file log is off by default: why the service idles goes where a systemd user looks, too.
void ReportIdle(const std::string& reason) {
    ReportServiceCondition("Idle: " + reason + ".",
                           "VDMConnector initialization failed: " + reason +
                               ". The service stays idle: no DM connection, no capture port.");
}

// The settings reader's complaint for an operator, in one line: the file, the line where the
// reading stopped, and why. Call only inside a catch block.
std::string SettingsProblem(const fs::path& file) {
    namespace pt = boost::property_tree;
    try {
        throw;
    } catch (const pt::xml_parser_error& e) {
        const std::string name = e.filename().empty() ? file.string() : e.filename();
        if (e.line() == 0) return name + ": " + e.message();
        return name + ", line " + std::to_string(e.line()) + ": " + e.message();
    } catch (const pt::ptree_bad_path&) {
        return file.string() + ": no top-level " + kSettingsRootElement + " element";
    } catch (...) {
        return file.string() + ": " + CurrentExceptionSummary();
    }
}

// ReadConfigParams, with the reader's complaint in `failure` when it fails.
int ReadSettings(CVDMConnector& self, const char* dir, std::string& failure) {
    const fs::path file = fs::path(dir) / kSettingsFileName;
    try {
        ReadServiceSettingsFile(file, self.settings);
        return 0;
    } catch (...) {
        LogServiceException(kReadConfigFn, __LINE__);
        failure = SettingsProblem(file);
        return -2;
    }
}

}  // namespace

std::shared_mutex CVDMConnector::instanceLock;
std::atomic<CVDMConnector*> CVDMConnector::instance{nullptr};

CVDMConnector::CVDMConnector() {
    std::unique_lock<std::shared_mutex> guard(instanceLock);
    instance.store(this);
}

CVDMConnector::~CVDMConnector() {
    // Uninit has normally ended every thread; if it never ran, nothing may outlive us either.
    StopAndJoinThreads();
    // Wait for callbacks still running on foreign threads; later ones find no connector.
    std::unique_lock<std::shared_mutex> guard(instanceLock);
    if (instance.load() == this) instance.store(nullptr);
}

CVDMConnector* CVDMConnector::GetInstance() {
    return instance.load();
}

CVDMConnector::InstanceRef CVDMConnector::AcquireInstance() {
    InstanceRef ref;
    ref.hold = std::shared_lock<std::shared_mutex>(instanceLock);
    ref.connector = instance.load();
    if (ref.connector == nullptr) ref.hold.unlock();
    return ref;
}

void CVDMConnector::EnableLogs() {
    const char* dir = InstallDirectory();
    if (dir == nullptr) return;
    std::error_code ec;
    if (fs::exists(fs::path(dir) / kEnableLogFileName, ec)) {
        FileLogger& log = ServiceLogger();
        log.SetLevel(5);
        fs::create_directories(dir, ec);
        log.SetDirectory(dir);
        Debug(ServiceLine(kEnableLogsFn, __LINE__,
                          "Log file opened successfully on given directory path."));
    }
    Debug(ServiceBareLine(kEnableLogsFn, __LINE__, kInitBanner));
}

void CVDMConnector::DisableLog() {
    Debug(ServiceLine(kDisableLogFn, __LINE__, "File logging will be disabled now."));
    ServiceLogger().SetLevel(0);
    FileLogger::DestroyInstance(LoggerModule::Service);
}

int CVDMConnector::ReadConfigParams() {
    CVDMConnector* self = GetInstance();
    const char* dir = InstallDirectory();
    if (self == nullptr || dir == nullptr) return 0;
    std::string failure;
    return ReadSettings(*self, dir, failure);
}

int CVDMConnector::Init() {
    CVDMConnector* self = GetInstance();
    if (self == nullptr) return -1;
    // Held for the whole start-up: a STOP that arrives meanwhile waits for it in Uninit.
    std::lock_guard<std::mutex> lifecycle(self->lifecycleLock);
    if (self->stopLatched) {
        // A STOP overtook the worker: start nothing, the service is going down.
        self->stopLatched = false;
        return 0;
    }
    self->initRan = true;
    try {
        if (const char* dir = InstallDirectory()) {
            EnableLogs();
            std::error_code ec;
            if (!fs::exists(fs::path(dir) / kEngineFileName, ec)) {
                Error(ServiceBareLine(kInitFn, __LINE__, "ORN Engine DLL is missing."));
                ReportIdle("ORN Engine DLL is missing (" +
                           (fs::path(dir) / kEngineFileName).string() + ")");
                return -12;
            }
            Debug(ServiceLine(kInitFn, __LINE__,
                              StringPrintf("TORVAN_KALDRO_VDM_INST_PATH : [%s].", dir)));
        }

        self->stopRequested.store(false);
        self->isDMConnected.store(false);
        self->sdkCallRunner.Resume();
        {
            std::lock_guard<std::mutex> guard(self->captureLock);
            self->pFinalImagePara.reset();
            self->pFinalEyeInfo.reset();
            self->pPreviewImagePara.reset();
            self->pPreviewEyeInfo.reset();
        }

        int result = 0;
        std::string failure;
        if (const char* dir = InstallDirectory()) result = ReadSettings(*self, dir, failure);
        if (result != 0) {
            Error(ServiceLine(kInitFn, __LINE__, "ReadConfigParams failed."));
            ReportIdle("ReadConfigParams failed (" + failure + ")");
            return result;
        }
        Debug(ServiceLine(kInitFn, __LINE__, "ReadConfigParams succeeded."));

        // The SDK reads the record key only when it brings a scanner up: a key file that cannot
        // serve is told now, not first when a scanner is plugged in (and never without one).
        self->operatorStatus.Begin();
        if (const std::string problem = KeyFileProblem(); !problem.empty()) {
            Error(ServiceBareLine(kInitFn, __LINE__, "Key file unusable: " + problem));
            self->operatorStatus.KeyFileProblem(problem);
        }

        if (!self->pDMConnectThread) {
            self->pDMConnectThread = std::make_unique<std::thread>(DMConnectThreadFunc, self);
            Debug(ServiceLine(kInitFn, __LINE__, "DMConnectThreadFunc created successfully."));
            if (!self->pVDMServerThread) {
                self->pVDMServerThread =
                    std::make_unique<std::thread>([] { VDMServerThreadFunc(); });
                Debug(ServiceLine(kInitFn, __LINE__, "VDMServerThreadFunc created successfully."));
            }
        }
        return 0;
    } catch (...) {
        // A thread that could not be started: the service idles; Uninit ends what did start.
        LogServiceException(kInitFn, __LINE__);
        ReportIdle(CurrentExceptionSummary());
        return -1;
    }
}

int CVDMConnector::Uninit() {
    CVDMConnector* self = GetInstance();
    if (self == nullptr) return 0;
    std::lock_guard<std::mutex> lifecycle(self->lifecycleLock);
    if (!self->initRan) self->stopLatched = true;
    self->initRan = false;

    self->stopRequested.store(true);
    // "Stopping." stays the text from here on.
    self->operatorStatus.End();
    // A server thread waiting for a stuck SDK call gives up now rather than at its bound.
    self->sdkCallRunner.Cancel();
    int result = 0;
    try {
        Debug(ServiceLine(kUninitFn, __LINE__, "Uninit Called."));
        // Every thread that may call the SDK ends before the device is torn down: the SDK takes
        // one caller at a time.
        self->StopAndJoinThreads();
        int sdk = 0;
        {
            std::lock_guard<std::mutex> sdkCall(SdkCallLock());
            SdkCallScope scope("Quorvel_Enroll_UninitDevice");
            sdk = Quorvel_Enroll_UninitDevice();
        }
        if (sdk != 0) {
            Debug(ServiceLine(kUninitFn, __LINE__, "Quorvel_Enroll_UninitDevice Failed."));
            result = -7;
        }
        ReleaseCaptureRecords();
        self->lastBringUp.reset();
        Debug(ServiceBareLine(kUninitFn, __LINE__, kUninitBanner));
    } catch (...) {
        LogServiceException(kUninitFn, __LINE__);
    }
    DisableLog();
    return result;
}

std::string CVDMConnector::KeyFileProblem() {
    // The path the SDK's own code resolves: beside the SDK library unless VDM_KEY_FILE is set.
    const std::string path =
        vdm::keys::KeyFilePathOf(reinterpret_cast<const void*>(&Quorvel_Enroll_InitDevice_VDM));
    std::string problem;
    try {
        if (vdm::keys::ReadKeyFrom(path, scanner::kRecordKeyName, scanner::kRecordKeyLength,
                                   &problem)) {
            return {};
        }
    } catch (const std::exception& e) {
        problem = path + ": " + e.what();
    }
    return problem;
}

void CVDMConnector::StopAndJoinThreads() {
    stopRequested.store(true);
    ShutdownDMSocket();
    // The DM connect thread first: a connect cycle under way may still start the other two.
    JoinIfAny(pDMConnectThread);
    StopHeartBeatThread();
    StopDeviceEventThread();
    JoinIfAny(pHeartBeatThread);
    JoinIfAny(pDeviceEventThread);
    if (pVDMServerThread) {
        StopVDMServer();
        JoinIfAny(pVDMServerThread);
    }
    {
        std::lock_guard<std::mutex> guard(dmSocketLock);
        pDMSocket.reset();
    }
    pHeartBeatThread.reset();
    pVDMServerThread.reset();
    pDeviceEventThread.reset();
    pDMConnectThread.reset();
}
