#pragma once
// The service's one state object. Static members and the SDK callbacks, which carry no context,
// reach the single instance through the connector pointer that the constructor registers.
//
// The members are declared in one fixed order because they are destroyed in reverse: the DM socket,
// made on ioContext, goes before it (Uninit has already cleared the thread objects and capture
// records by then). A new member goes at the end of the list, never in the middle. Each source file
// of the service (DMClient.cpp, DeviceEvents.cpp, CaptureControl.cpp, Server.cpp, ...) declares
// its methods in its own marked section below.

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "OperatorStatus.h"
#include "Quorvel_Enroll_Core.h"
#include "SdkCalls.h"
#include "Settings.h"

// Capture command records (CommandProtocol.h).
struct StartCaptureParams;
struct CommandResult;

// One DM reply. Moving leaves the source empty.
struct DMResponse {
    std::string requestId;
    std::string returnValue;
    std::string failureReason;
    std::string apiVersion;
    std::string vendor;
    std::string dmName;
    std::string dmVersion;
    int16_t heartBeat = 0;

    DMResponse() = default;
    DMResponse(const DMResponse&) = default;
    DMResponse& operator=(const DMResponse&) = default;
    DMResponse(DMResponse&& other) noexcept { *this = std::move(other); }
    DMResponse& operator=(DMResponse&& other) noexcept {
        if (this != &other) {
            requestId = std::move(other.requestId);
            returnValue = std::move(other.returnValue);
            failureReason = std::move(other.failureReason);
            apiVersion = std::move(other.apiVersion);
            vendor = std::move(other.vendor);
            dmName = std::move(other.dmName);
            dmVersion = std::move(other.dmVersion);
            heartBeat = other.heartBeat;
            other.Clear();
        }
        return *this;
    }
    void Clear() {
        requestId.clear();
        returnValue.clear();
        failureReason.clear();
        apiVersion.clear();
        vendor.clear();
        dmName.clear();
        dmVersion.clear();
        heartBeat = 0;
    }
};

// The service's own copy of an SDK image record (8-bit BMP files). A length of 0 means no image.
struct CaptureImageRecord {
    std::vector<uint8_t> LeftImageBuffer;
    int32_t LeftImageBufferLen = 0;
    std::vector<uint8_t> RightImageBuffer;
    int32_t RightImageBufferLen = 0;
};

// Quality, x, y, radius of the left eye, then of the right eye.
using CaptureEyeInfo = std::array<int32_t, 8>;

// Texts of the Arrival message.
struct DeviceDescription {
    std::string vdmName;
    std::string deviceURI;
    std::string modality;
    std::string deviceMake;
    std::string deviceModel;
    std::string hardwareRev;
    std::string firmwareRev;
    std::string serialNumber;
};

struct CapabilitiesTexts {
    std::string detection;
    std::string video;
    std::string autoCapture;
    std::string disableAutoCapture;
    std::string userFeedback;
    std::string graphicalFeedback;
};

struct VideoFormatTexts {
    std::string videoFormatId;
    std::string modality;
};

struct FrameTypeTexts {
    std::string biometricPosition;
    std::string size;
    std::string pixelFormat;
    std::string pixelResolution;
};

struct SampleFormatTexts {
    std::string formatId;
    std::string sampleFormatId;
    std::string views;
    std::string size;
    std::string pixelResolution;
};

// Service name, stop event name, install-path variable and marker files.
inline constexpr const char* kServiceName = "Torvan_KALDRO_VDM";
inline constexpr const char* kStopEventName = "TorvanVDMSvc";
inline constexpr const char* kInstallPathVariable = "TORVAN_KALDRO_VDM_INST_PATH";
inline constexpr const char* kEnableLogFileName = "enablelog.txt";
inline constexpr const char* kEngineFileName = "ORNengine.dll";

class CVDMConnector {
public:
    CVDMConnector();
    ~CVDMConnector();
    CVDMConnector(const CVDMConnector&) = delete;
    CVDMConnector& operator=(const CVDMConnector&) = delete;

    // ---- Lifecycle ----------------------------------------------------------------------------
    // 0, -2 (settings unreadable) or -12 (engine file missing). When Uninit ran before it (a STOP
    // that overtook the worker), Init starts nothing and returns 0: the service is going down.
    static int Init();
    // 0 or -7 (the SDK failed to uninitialise). Waits for a running Init, then ends every thread
    // of the connector. Safe to call more than once.
    static int Uninit();
    static void EnableLogs();
    static void DisableLog();

    // ---- Settings -------------------------------------------------------------------------------
    // 0 (read, or no install directory set) or -2 (file unreadable); writes only `settings`.
    static int ReadConfigParams();

    // ---- Hooks that Init and Uninit call --------------------------------------------------------
    // Each is defined with the area its comment begins with: DM client in DMClient.cpp and
    // DeviceEvents.cpp, socket server in Server.cpp, capture control in CaptureControl.cpp.
    // DM client: body of the DM connect thread; returns once stopRequested is set.
    static void DMConnectThreadFunc(CVDMConnector* connector);
    // DM client: join the heartbeat / device-event thread if its object exists (object kept).
    static void StopHeartBeatThread();
    static void StopDeviceEventThread();
    // DM client: unblocks every thread waiting on the DM (connect, send or receive), e.g. by
    // shutting the socket down, without taking dmSocketLock (a thread blocked in an exchange holds
    // it). stopRequested is already set when Uninit calls it, so a connect that begins afterwards
    // must see the flag or give up within a bound. The socket object stays until Uninit destroys
    // it. Safe from any thread; never blocks on the DM.
    static void ShutdownDMSocket();
    // Socket server: body of the server thread; 1 after a stop, 0 after an error.
    static int VDMServerThreadFunc();
    // Socket server: ends the server's event loop, or keeps it from running at all when the loop
    // has not started yet. Thread-safe and idempotent; returns at once.
    static void StopVDMServer();
    // Capture control: free the four capture records.
    static void ReleaseCaptureRecords();

    // The registered instance, or null. Callbacks on foreign threads (the SDK's) use
    // AcquireInstance instead, so that the connector cannot go away under them.
    static CVDMConnector* GetInstance();

    // Holds the connector alive while a callback from a foreign thread uses it: the destructor
    // waits for every holder, and once it has begun, AcquireInstance yields an empty holder.
    //     auto connector = CVDMConnector::AcquireInstance();
    //     if (!connector) return;
    // Keep the hold short and never wait on the destructing thread while holding it.
    class InstanceRef {
    public:
        InstanceRef() = default;
        explicit operator bool() const { return connector != nullptr; }
        CVDMConnector* operator->() const { return connector; }
        CVDMConnector& operator*() const { return *connector; }

    private:
        friend class CVDMConnector;
        std::shared_lock<std::shared_mutex> hold;
        CVDMConnector* connector = nullptr;
    };
    static InstanceRef AcquireInstance();

    // ---- DM client ----------------------------------------------------------------------------
    // One cycle of connect attempts: 0 connected with both DM threads running, -1 no connection
    // or a failed Connect exchange, -2 an exception, else the SDK's registration code.
    static int ConnectDM();
    static void BuildConnectRequest(std::string& out);
    // False for a null record or a reply that cannot be read (logged).
    static bool ParseRequestResponse(const std::string& reply, DMResponse* out);
    static void HeartBeatThreadFunc(CVDMConnector* connector);
    static void DeviceEventCallbackThreadFunc(CVDMConnector* connector);
    // One queued event text turned into its DM exchange; 0, -4, -5 or -6.
    static int HandleDeviceEvent(const std::string& text);
    static int SendHeartBeat();
    static void BuildPingRequest(std::string& out);
    static void PushDeviceEvent(const std::string& text);
    static void ClearDeviceEvents();
    static void DeviceDetectionCallBack(const char* deviceName, int connected, int reserved);
    static int SendDeviceArrivalEvent(const std::vector<std::string>& fields);
    static int SendDeviceRemovalEvent();
    static void BuildArrivalRequest(std::string& out, const DeviceInfo& info);
    static void BuildRemovalRequest(std::string& out);
    // The SDK expects one caller at a time; every service thread that calls an SDK export that
    // works on the device (all but StopCapture and GetErrorDescription) holds this lock.
    static std::mutex& SdkCallLock();

    // ---- Capture control ----------------------------------------------------------------------
    // Run on the server's command thread. Results: StartCapture the SDK's result, or
    // kSdkCallOverran when the SDK did not answer within SdkCallBound() or the call was refused
    // behind one still stuck there; StopCapture and ForceCapture 0 or 2 (2 also for those);
    // SetSuccessResponse 0. The outcome texts go into `result`.
    static int StartCapture(const StartCaptureParams& params, CommandResult& result);
    static int StopCapture(CommandResult& result);
    static int ForceCapture(CommandResult& result);
    static int SetSuccessResponse(CommandResult& result);
    // <DeviceEventRequest requestId="{new id}"><CaptureComplete sampleURI="127.0.0.1:{sample
    // port}"/></DeviceEventRequest>
    static std::string BuildCaptureCompleteRequest();
    // Handed to the SDK; they run on its threads and never let an exception out.
    static void CaptureCompleteCallBack(int code, const int32_t eyeInfo[8],
                                        const ImagePara* images);
    static void CapturePreviewCallBack(int code, const int32_t eyeInfo[8], const ImagePara* images);
    static constexpr int kSdkCallOverran = -1;

    // ---- Socket server ------------------------------------------------------------------------

    // ---- Sample channel -----------------------------------------------------------------------
    // The iris record (IsoRecord.h) of the final (useFinal 1) or preview (0) images, built under
    // captureLock into recordBuffer (at least 614473 bytes). 0 built; 2 no capture records or a
    // position other than 0/1/2; -3 no buffer; -10 a selected eye without a full image; else the
    // converter's code. *recordLength is the record's length, 0 on every failure.
    static int GetBiometricTemplate(int useFinal, unsigned char* recordBuffer, int* recordLength);

    // ---- Members, in their fixed order (destroyed in reverse; see the top of this file) -------
    std::mutex captureLock;
    std::atomic<bool> isDMConnected{false};
    std::unique_ptr<std::thread> pDeviceEventThread;
    Quorvel_Enroll_DetectionCallback detectionCallBack = nullptr;
    int32_t capturePosition = 0;
    std::deque<std::string> deviceEventQueue;
    std::mutex deviceEventQueueLock;
    ConfiguratorSettings settings;
    DMResponse dmResponse;
    boost::asio::io_context ioContext;  // never run: all DM I/O is synchronous
    std::unique_ptr<std::thread> pDMConnectThread;
    std::unique_ptr<std::thread> pHeartBeatThread;
    std::mutex dmSocketLock;
    std::unique_ptr<boost::asio::ip::tcp::socket> pDMSocket;
    std::atomic<bool> stopRequested{false};
    // Monotonic microseconds of the last queued Ping; INT64_MIN stands for not-a-date-time.
    std::atomic<int64_t> lastHeartBeatTime{INT64_MIN};
    std::unique_ptr<std::thread> pVDMServerThread;
    std::unique_ptr<CaptureImageRecord> pFinalImagePara;
    std::unique_ptr<CaptureEyeInfo> pFinalEyeInfo;
    std::unique_ptr<CaptureImageRecord> pPreviewImagePara;
    std::unique_ptr<CaptureEyeInfo> pPreviewEyeInfo;
    Quorvel_Enroll_PreviewCallback previewCallBack = nullptr;
    Quorvel_Enroll_CaptureCompleteCallback captureCompleteCallBack = nullptr;
    DeviceDescription deviceDescription;
    CapabilitiesTexts capabilities;
    VideoFormatTexts videoFormat;
    FrameTypeTexts frameType;
    std::array<SampleFormatTexts, 5> sampleFormatTexts;
    // Why the last connect cycle failed (DM connect thread only) and why the last exchange on a
    // standing link failed (device-event thread only): the operator's status text says it.
    std::string connectFailure;
    std::string linkFailure;

private:
    // Init and Uninit never overlap; once Uninit has begun, Init starts nothing (a STOP that
    // lands before the worker reaches Init must still stop everything Init would start).
    std::mutex lifecycleLock;
    bool initRan = false;      // Init has run since the last Uninit
    bool stopLatched = false;  // Uninit ran with no Init before it; the next Init starts nothing

    // The DeviceInfo of the last successful bring-up, until the scanner is reported detached.
    // An attach report that arrives during a capture (a DM reconnection) cannot bring the device
    // up again (-2023); its Arrival is built from this record. Device-event thread only.
    std::optional<DeviceInfo> lastBringUp;
    // What the service tells a systemd user beside the file log (OperatorStatus.h).
    OperatorStatus operatorStatus;
    // StartCapture and StopCapture run here, so that their caller waits with a bound.
    SdkCallRunner sdkCallRunner;

    // Joins and releases every thread object left; used by Uninit and, as a last resort, by the
    // destructor so that no thread outlives the connector.
    void StopAndJoinThreads();
    // A failed bring-up on standard error and in the status text, once per failure code; a key
    // the SDK could not set comes with the key file's own reason.
    static void ReportBringUpFailure(CVDMConnector& c, int code);
    // The key file the capture SDK reads, checked for the record key: empty when it serves, else
    // its path and what is wrong with it.
    static std::string KeyFileProblem();

    static std::shared_mutex instanceLock;  // held shared by callbacks, exclusive by the destructor
    static std::atomic<CVDMConnector*> instance;
};
