// While the DM link stands: the heartbeat thread, the device-event thread, the SDK's detection
// callback, and the Ping, Arrival and Removal exchanges.

#include "DeviceEvents.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "DMClient.h"
#include "DMMessages.h"
#include "Guid.h"
#include "SdkCalls.h"
#include "ServiceEntry.h"
#include "ServiceLog.h"
#include "VDMConnector.h"

using namespace dmclient;
using boost::system::error_code;

namespace {

constexpr const char* kHeartBeatFn = "CVDMConnector::HeartBeatThreadFunc";
constexpr const char* kSendHeartBeatFn = "CVDMConnector::SendHeartBeat";
constexpr const char* kEventThreadFn = "CVDMConnector::DeviceEventCallbackThreadFunc";
constexpr const char* kDetectionFn = "CVDMConnector::DeviceDetectionCallBack";
constexpr const char* kArrivalFn = "CVDMConnector::SendDeviceArrivalEvent";
constexpr const char* kRemovalFn = "CVDMConnector::SendDeviceRemovalEvent";
const std::string kPingEvent = "PING:PING";

// An Arrival whose bring-up gave way to an SDK call stuck past its bound: made again once no call
// is stuck, unless the scanner is reported detached first. Device-event thread only.
std::optional<std::vector<std::string>> g_deferredArrival;

// End-to-end tests run the service with a shorter pause before a Removal, set in its environment
// in milliseconds; only a shorter one is taken, so a stray value never delays the DM's news.
std::chrono::milliseconds RemovalDelay() {
    static const std::chrono::milliseconds delay = [] {
        const char* text = std::getenv("VDM_TEST_REMOVAL_DELAY_MS");
        if (text == nullptr || *text == '\0') return kRemovalDelay;
        char* end = nullptr;
        const long ms = std::strtol(text, &end, 10);
        if (*end != '\0' || ms < 0 || ms >= kRemovalDelay.count()) return kRemovalDelay;
        return std::chrono::milliseconds(ms);
    }();
    return delay;
}

void Push(CVDMConnector& c, const std::string& text) {
    std::lock_guard lock(c.deviceEventQueueLock);
    c.deviceEventQueue.push_back(text);
}

// A Ping still waiting in the queue already does what a second one would: keeping one at most
// bounds the queue when the DM asks for a period of 0 or less.
void PushPingUnlessQueued(CVDMConnector& c) {
    std::lock_guard lock(c.deviceEventQueueLock);
    for (const std::string& e : c.deviceEventQueue)
        if (e == kPingEvent) return;
    c.deviceEventQueue.push_back(kPingEvent);
}

std::optional<std::string> TakeFront(CVDMConnector& c) {
    std::lock_guard lock(c.deviceEventQueueLock);
    if (c.deviceEventQueue.empty()) return std::nullopt;
    std::string text = std::move(c.deviceEventQueue.front());
    c.deviceEventQueue.pop_front();
    return text;
}

void ReleaseSocketLocked(CVDMConnector& c) {
    std::lock_guard lock(c.dmSocketLock);
    if (!c.pDMSocket) return;
    error_code ignored;
    c.pDMSocket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    c.pDMSocket->close(ignored);
    c.pDMSocket.reset();
}

// One event request on the DM socket (held by the caller) and its reply, logged for `function`
// with lines of at most `capacity` bytes: -4 when the write fails, -5 when the read does, else 0.
// `what` names the request in the operator's text of a failure (linkFailure).
int ExchangeEvent(CVDMConnector& c, const char* function, const char* what, size_t capacity,
                  const std::string& request, std::string& reply) {
    error_code ec = WriteAll(*c.pDMSocket, request, c.stopRequested);
    if (ec) {
        Error(Format(capacity, "%s - Line# [%d] - Write failed. Error Code : [%d].", function,
                     __LINE__, ec.value()));
        c.linkFailure = std::string(what) + " not sent: " + ec.message();
        return -4;
    }
    ec = ReceiveReply(*c.pDMSocket, reply, c.stopRequested);
    if (ec) {
        Error(Format(capacity, "%s - Line# [%d] - Response read failed. Error Code : [%d].",
                     function, __LINE__, ec.value()));
        c.linkFailure = std::string("no reply to ") + what + ": " + ec.message();
        return -5;
    }
    Debug(Format(capacity, "%s - Line# [%d] - ResponseData : [%s].", function, __LINE__,
                 reply.c_str()));
    return 0;
}

}  // namespace

// Without an Arrival the DM never hears of the scanner and every capture fails; the file log is
// off by default, so the reason also goes where a systemd user looks.
void CVDMConnector::ReportBringUpFailure(CVDMConnector& c, int code) {
    std::string reason =
        "SDK code " + std::to_string(code) + ", " + Quorvel_Enroll_GetErrorDescription(code);
    if (code == QUORVEL_ERR_ENCRYPTION_KEY) {
        // The SDK says only that the key could not be set; the key file says why.
        const std::string problem = KeyFileProblem();
        if (!problem.empty()) {
            reason += " Key file " + problem;
            c.operatorStatus.KeyFileProblem(problem);
        }
    }
    c.operatorStatus.ScannerFailed(code, reason);
}

DeviceEventKind ClassifyDeviceEvent(const std::string& text, std::vector<std::string>& fields) {
    fields.clear();
    boost::split(fields, text, boost::is_any_of(":"));
    if (fields.size() < 2) return DeviceEventKind::None;
    const std::string& event = fields[1];
    if (event == "PING") return DeviceEventKind::Ping;
    if (event == "ATTACHED") return DeviceEventKind::Attached;
    if (event == "DETACHED") return DeviceEventKind::Detached;
    return DeviceEventKind::None;
}

void CVDMConnector::HeartBeatThreadFunc(CVDMConnector* connector) {
    CVDMConnector& c = *connector;
    try {
        while (!c.stopRequested && c.isDMConnected) {
            const int64_t now = NowMicros();
            if (PingDue(c.lastHeartBeatTime.load(), now, c.dmResponse.heartBeat)) {
                PushPingUnlessQueued(c);
                c.lastHeartBeatTime = now;
            }
            SleepUnlessStopped(kTick, c.stopRequested);
            if (!c.isDMConnected) {
                Error(Format(512,
                             "%s - Line# [%d] - DM got disconnected. So, stopping Heart Beat "
                             "thread.",
                             kHeartBeatFn, __LINE__));
                return;
            }
        }
    } catch (...) {
        LogCurrentException(kHeartBeatFn, __LINE__);
    }
}

int CVDMConnector::HandleDeviceEvent(const std::string& text) {
    CVDMConnector* c = GetInstance();
    std::vector<std::string> fields;
    switch (ClassifyDeviceEvent(text, fields)) {
        case DeviceEventKind::Ping:
            return SendHeartBeat();
        case DeviceEventKind::Attached:
            return SendDeviceArrivalEvent(fields);
        case DeviceEventKind::Detached:
            g_deferredArrival.reset();
            // The pause belongs to the protocol; a stop cuts it short and skips the Removal.
            if (c != nullptr) {
                // The SDK tears a detached scanner down: its bring-up no longer stands.
                c->lastBringUp.reset();
                c->operatorStatus.ScannerDetached();
                SleepUnlessStopped(RemovalDelay(), c->stopRequested);
                if (c->stopRequested) return 0;
            }
            return SendDeviceRemovalEvent();
        case DeviceEventKind::None:
            break;
    }
    return 0;
}

void CVDMConnector::DeviceEventCallbackThreadFunc(CVDMConnector* connector) {
    CVDMConnector& c = *connector;
    g_deferredArrival.reset();
    try {
        while (c.isDMConnected && !c.stopRequested) {
            std::optional<std::string> text;
            if (GetInstance() != nullptr) text = TakeFront(c);
            int rc = 0;
            if (text) {
                rc = HandleDeviceEvent(*text);
            } else if (g_deferredArrival && !SdkCallOverrunning(SdkCallBound())) {
                const std::vector<std::string> fields = std::move(*g_deferredArrival);
                g_deferredArrival.reset();
                rc = SendDeviceArrivalEvent(fields);
            }
            if (rc == -4 || rc == -5) {
                c.isDMConnected = false;
                Error(Format(512, "%s - Line# [%d] - DM got disconnected. :(", kEventThreadFn,
                             __LINE__));
                if (!c.stopRequested) c.operatorStatus.DmLost(c.linkFailure);
            }
            SleepUnlessStopped(kTick, c.stopRequested);
        }
        ClearDeviceEvents();
    } catch (...) {
        LogCurrentException(kEventThreadFn, __LINE__);
        // Without this thread nothing would ever notice a lost DM again: rebuild the link.
        c.isDMConnected = false;
        if (!c.stopRequested) c.operatorStatus.DmLost(CurrentExceptionSummary());
    }
    if (!c.isDMConnected) ReleaseSocketLocked(c);
}

void CVDMConnector::StopHeartBeatThread() {
    CVDMConnector* c = GetInstance();
    if (c != nullptr && c->pHeartBeatThread && c->pHeartBeatThread->joinable())
        c->pHeartBeatThread->join();
}

void CVDMConnector::StopDeviceEventThread() {
    CVDMConnector* c = GetInstance();
    if (c != nullptr && c->pDeviceEventThread && c->pDeviceEventThread->joinable())
        c->pDeviceEventThread->join();
}

int CVDMConnector::SendHeartBeat() {
    CVDMConnector* connector = GetInstance();
    if (connector == nullptr) return 0;
    CVDMConnector& c = *connector;
    try {
        std::lock_guard lock(c.dmSocketLock);
        if (!c.pDMSocket) return 0;
        std::string request;
        BuildPingRequest(request);
        error_code ec = WriteAll(*c.pDMSocket, request, c.stopRequested);
        if (ec) {
            Error(Format(512,
                         "%s - Line# [%d] - Failed to send HeartBeat on DM ClientSocket, error "
                         "code: [%d].",
                         kSendHeartBeatFn, __LINE__, ec.value()));
            c.lastHeartBeatTime = kNotADateTime;
            c.linkFailure = "Ping not sent: " + ec.message();
            return -4;
        }
        std::string reply;
        ec = ReceiveReply(*c.pDMSocket, reply, c.stopRequested);
        if (ec) {
            Error(Format(512, "%s - Line# [%d] - Response read failed. Error Code : [%d].",
                         kSendHeartBeatFn, __LINE__, ec.value()));
            c.linkFailure = "no reply to Ping: " + ec.message();
            return -5;
        }
        DMResponse ignored;
        ParseRequestResponse(reply, &ignored);
        return 0;
    } catch (...) {
        LogCurrentException(kSendHeartBeatFn, __LINE__);
        c.linkFailure = CurrentExceptionSummary();
        return -4;
    }
}

void CVDMConnector::BuildPingRequest(std::string& out) {
    out = BuildPingRequestText(CreateRequestId());
}

void CVDMConnector::PushDeviceEvent(const std::string& text) {
    if (CVDMConnector* c = GetInstance()) Push(*c, text);
}

void CVDMConnector::ClearDeviceEvents() {
    if (CVDMConnector* c = GetInstance()) {
        std::lock_guard lock(c->deviceEventQueueLock);
        c->deviceEventQueue.clear();
    }
}

void CVDMConnector::DeviceDetectionCallBack(const char* deviceName, int connected, int reserved) {
    (void)reserved;
    if (connected != 0 && connected != 1) return;
    if (deviceName == nullptr) return;
    try {
        const std::string name = deviceName;
        const std::string text = name + (connected == 1 ? ":ATTACHED" : ":DETACHED");
        Debug(Format(512, "%s - Line# [%d] - Device - [%s], Event - [%s].", kDetectionFn, __LINE__,
                     name.c_str(), text.c_str()));
        // Runs on the SDK's threads: hold the connector while touching it.
        if (auto ref = AcquireInstance()) Push(*ref, text);
    } catch (...) {
        // Never let an exception into the SDK's thread.
        LogCurrentException(kDetectionFn, __LINE__);
    }
}

int CVDMConnector::SendDeviceArrivalEvent(const std::vector<std::string>& fields) {
    CVDMConnector* connector = GetInstance();
    if (connector == nullptr || fields.empty()) return 0;
    CVDMConnector& c = *connector;
    try {
        DeviceInfo info;
        std::memset(&info, 0, sizeof info);
        const std::string& name = fields[0];
        int connected = 0;
        int connectedAfterInit = 0;
        int rc;
        {
            // A call stuck in the SDK past its bound (a capture's start or stop) would hold this
            // thread, and every DM event behind it, for as long as it stays there: the bring-up
            // fails at once instead, and is made again once no call is stuck.
            std::unique_lock sdk(SdkCallLock(), std::defer_lock);
            std::string stillRunning;
            if (!LockDeviceUnlessStuck(sdk, SdkCallBound(), c.stopRequested, stillRunning)) {
                if (!stillRunning.empty()) {
                    Error(Format(1024,
                                 "%s - Line# [%d] - Quorvel_Enroll_InitDevice_VDM not called: an "
                                 "earlier SDK call is still running [%s].",
                                 kArrivalFn, __LINE__, stillRunning.c_str()));
                    g_deferredArrival = fields;
                }
                return -6;
            }
            {
                SdkCallScope scope("Quorvel_Enroll_IsDeviceConnected");
                rc = Quorvel_Enroll_IsDeviceConnected(0, name.c_str(),
                                                      static_cast<int>(name.size()), &connected);
            }
            if (rc == 0) {
                SdkCallScope scope("Quorvel_Enroll_InitDevice_VDM");
                rc = Quorvel_Enroll_InitDevice_VDM(-1, name.c_str(), static_cast<int>(name.size()),
                                                   &info, &connectedAfterInit);
            }
        }
        if (rc == 0) {
            g_deferredArrival.reset();
            c.lastBringUp = info;
        } else if (rc == QUORVEL_ERR_CAPTURE_ALREADY_STARTED && c.lastBringUp) {
            // A new DM link during a capture: the device is up, only the DM has not heard of it.
            info = *c.lastBringUp;
            rc = 0;
            Debug(Format(1024,
                         "%s - Line# [%d] - Capture in progress: Arrival from the running "
                         "bring-up.",
                         kArrivalFn, __LINE__));
        }
        if (rc != 0) {
            Error(Format(1024, "%s - Line# [%d] - SDK ReturnValue is : [%d].", kArrivalFn, __LINE__,
                         rc));
            ReportBringUpFailure(c, rc);
            return -6;
        }
        c.operatorStatus.ScannerUp();

        std::lock_guard lock(c.dmSocketLock);
        if (!c.pDMSocket) return 0;
        Debug(Format(1024, "%s - Line# [%d] - Device Init Success.", kArrivalFn, __LINE__));
        std::string request;
        BuildArrivalRequest(request, info);
        Debug(Format(1024, "%s - Line# [%d] - ArrivalEventRequest : [%s].", kArrivalFn, __LINE__,
                     request.c_str()));
        std::string reply;
        if (const int r = ExchangeEvent(c, kArrivalFn, "Arrival", 1024, request, reply); r != 0)
            return r;
        DMResponse ignored;
        ParseRequestResponse(reply, &ignored);
        return 0;
    } catch (...) {
        LogCurrentException(kArrivalFn, __LINE__, 1024);
        c.linkFailure = CurrentExceptionSummary();
        return -4;
    }
}

int CVDMConnector::SendDeviceRemovalEvent() {
    CVDMConnector* connector = GetInstance();
    if (connector == nullptr) return 0;
    CVDMConnector& c = *connector;
    try {
        std::lock_guard lock(c.dmSocketLock);
        if (!c.pDMSocket) return 0;
        std::string request;
        BuildRemovalRequest(request);
        Debug(Format(512, "%s - Line# [%d] - RemovalEventRequest : [%s].", kRemovalFn, __LINE__,
                     request.c_str()));
        std::string reply;
        if (const int r = ExchangeEvent(c, kRemovalFn, "Removal", 512, request, reply); r != 0)
            return r;
        DMResponse response;
        if (ParseRequestResponse(reply, &response))
            Debug(Format(512, "%s - Line# [%d] - ReturnValue : [%s], FailureReason : [%s].",
                         kRemovalFn, __LINE__, response.returnValue.c_str(),
                         response.failureReason.c_str()));
        return 0;
    } catch (...) {
        LogCurrentException(kRemovalFn, __LINE__);
        c.linkFailure = CurrentExceptionSummary();
        return -4;
    }
}

void CVDMConnector::BuildArrivalRequest(std::string& out, const DeviceInfo& info) {
    CVDMConnector* c = GetInstance();
    if (c == nullptr) return;
    out = BuildArrivalRequestText(
        CreateRequestId(), DeviceUri(c->settings.VDMIPAddress, c->settings.XmlSocketServerPort),
        info,
        ArrivalTexts{c->deviceDescription, c->capabilities, c->videoFormat, c->frameType,
                     c->sampleFormatTexts});
}

void CVDMConnector::BuildRemovalRequest(std::string& out) {
    CVDMConnector* c = GetInstance();
    if (c == nullptr) return;
    out = BuildRemovalRequestText(
        CreateRequestId(), DeviceUri(c->settings.VDMIPAddress, c->settings.XmlSocketServerPort));
}
