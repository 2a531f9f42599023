// The DM client's connection side: the DM connect thread, one cycle of connect attempts, the
// Connect exchange, and the bounded socket I/O that every DM exchange uses.

#include "DMClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "DMMessages.h"
#include "Guid.h"
#include "ServiceLog.h"
#include "VDMConnector.h"

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::system::error_code;

namespace dmclient {

namespace {

constexpr int kSliceMs = 100;

using SteadyClock = std::chrono::steady_clock;

// Waits for events on the socket in short slices; false with ec set when the stop flag or the
// deadline ends the wait.
bool WaitFor(int fd, short events, const std::atomic<bool>& stop, SteadyClock::time_point deadline,
             error_code& ec) {
    for (;;) {
        if (stop) {
            ec = asio::error::operation_aborted;
            return false;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            ec = asio::error::timed_out;
            return false;
        }
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kSliceMs)));
        if (r > 0) return true;  // ready, or an error the next call will report
        if (r < 0 && errno != EINTR) {
            ec = error_code(errno, boost::system::system_category());
            return false;
        }
    }
}

SteadyClock::time_point DeadlineIn(const std::atomic<int>& ms) {
    return SteadyClock::now() + std::chrono::milliseconds(ms.load());
}

}  // namespace

error_code Connect(tcp::socket& socket, const tcp::endpoint& endpoint,
                   const std::atomic<bool>& stop) {
    error_code ec;
    if (!socket.is_open()) {
        socket.open(endpoint.protocol(), ec);
        if (ec) return ec;
    }
    // Asio's own connect waits without limit; connect the native socket and poll it instead.
    socket.non_blocking(true, ec);
    if (ec) return ec;
    const int fd = socket.native_handle();
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return {};
    if (errno != EINPROGRESS && errno != EINTR)
        return error_code(errno, boost::system::system_category());
    if (!WaitFor(fd, POLLOUT, stop, DeadlineIn(connectTimeoutMs), ec)) return ec;
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
        return error_code(errno, boost::system::system_category());
    if (soError != 0) return error_code(soError, boost::system::system_category());
    return {};
}

error_code WriteAll(tcp::socket& socket, std::string_view data, const std::atomic<bool>& stop) {
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return ec;
    const auto deadline = DeadlineIn(replyTimeoutMs);
    size_t sent = 0;
    while (sent < data.size()) {
        size_t n = socket.write_some(asio::buffer(data.data() + sent, data.size() - sent), ec);
        sent += n;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // The DM is not reading: wait for room, but not for ever.
            if (!WaitFor(socket.native_handle(), POLLOUT, stop, deadline, ec)) return ec;
            ec.clear();
        } else if (ec) {
            return ec;
        }
    }
    return {};
}

error_code ReceiveReply(tcp::socket& socket, std::string& reply, const std::atomic<bool>& stop) {
    reply.clear();
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return ec;
    const auto deadline = DeadlineIn(replyTimeoutMs);
    char buffer[kDmReplyLimit];
    while (reply.size() < kDmReplyLimit) {
        if (!WaitFor(socket.native_handle(), POLLIN, stop, deadline, ec)) return ec;
        size_t n = socket.receive(asio::buffer(buffer, kDmReplyLimit - reply.size()), 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) {
            // The DM closed its end after part of a reply: that part is what it said.
            return reply.empty() ? ec : error_code();
        }
        reply.append(buffer, n);
        // The DM never frames its replies: read until one element is complete.
        if (ScanReply(reply) != ReplyState::Incomplete) break;
    }
    return {};
}

void SleepUnlessStopped(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
    const auto until = SteadyClock::now() + d;
    while (!stop) {
        auto left = until - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) return;
        std::this_thread::sleep_for(
            std::min<SteadyClock::duration>(left, std::chrono::milliseconds(20)));
    }
}

int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               SteadyClock::now().time_since_epoch())
        .count();
}

bool PingDue(int64_t lastMicros, int64_t nowMicros, int16_t heartBeat) {
    if (lastMicros == kNotADateTime) return true;
    // Whole seconds, truncated toward zero, compared as signed numbers.
    return (nowMicros - lastMicros) / 1000000 >= static_cast<int64_t>(heartBeat);
}

std::string Format(size_t capacity, const char* format, ...) {
    std::vector<char> buffer(capacity, '\0');
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer.data(), capacity, format, args);
    va_end(args);
    return std::string(buffer.data());
}

void Debug(const std::string& line) {
    ServiceLogger().Debug(line);
}
void Error(const std::string& line) {
    ServiceLogger().Error(line);
}

void LogCurrentException(const char* function, int line, size_t capacity) {
    Error(Format(capacity, "%s - Line# [%d] - [%s].", function, line,
                 CurrentExceptionText().c_str()));
}

}  // namespace dmclient

using namespace dmclient;

namespace {

constexpr const char* kConnectThreadFn = "CVDMConnector::DMConnectThreadFunc";
constexpr const char* kConnectFn = "CVDMConnector::ConnectDM";
constexpr const char* kParseFn = "CVDMConnector::ParseRequestResponse";

void ReleaseSocket(CVDMConnector& c) {
    if (!c.pDMSocket) return;
    error_code ignored;
    c.pDMSocket->shutdown(tcp::socket::shutdown_both, ignored);
    c.pDMSocket->close(ignored);
    c.pDMSocket.reset();
}

// An IPv6 literal, else an IPv4 literal; no name is looked up. Throws for anything else.
asio::ip::address DmAddress(const std::string& text) {
    error_code ec;
    auto v6 = asio::ip::make_address_v6(text, ec);
    if (!ec) return v6;
    return asio::ip::make_address_v4(text);
}

// The address and the ports one cycle tries, as an operator reads them.
std::string DmWhere(const std::string& address, const std::vector<uint16_t>& ports) {
    if (ports.size() == 1) return address + ", port " + std::to_string(ports.front());
    return address + ", ports " + std::to_string(ports.front()) + " to " +
           std::to_string(ports.back());
}

// ParseRequestResponse, with the reason in `problem` when the reply cannot be read. The log line
// puts the reason first and stays one bounded line (Boost's diagnostic text is several lines that
// begin with the throw location and would be cut before the reason).
bool ReadReply(const std::string& reply, DMResponse* out, std::string* problem) {
    if (out == nullptr) return false;
    try {
        ReadDMResponse(reply, *out);
        return true;
    } catch (...) {
        std::string text;
        try {
            text = DMReplyProblem(reply);
        } catch (...) {
            text = "Exception occurred";
        }
        Error(Format(512, "%s - Line# [%d] - [%s].", kParseFn, __LINE__, text.c_str()));
        if (problem != nullptr) *problem = text;
        return false;
    }
}

}  // namespace

void CVDMConnector::DMConnectThreadFunc(CVDMConnector* connector) {
    CVDMConnector& c = *connector;
    while (!c.stopRequested) {
        try {
            if (!c.isDMConnected) {
                StopHeartBeatThread();
                c.pHeartBeatThread.reset();
                StopDeviceEventThread();
                c.pDeviceEventThread.reset();
                Error(Format(512, "%s - Line# [%d] - [%s].", kConnectThreadFn, __LINE__,
                             "DM wasn't connected. So, trying to connect."));
                if (ConnectDM() == 0)
                    Debug(Format(512, "%s - Line# [%d] - [%s].", kConnectThreadFn, __LINE__,
                                 "DM connected"));
            }
        } catch (...) {
            // One failed cycle must not end DM connectivity for the life of the service.
            LogCurrentException(kConnectThreadFn, __LINE__);
        }
        SleepUnlessStopped(kReconnectPause, c.stopRequested);
    }
}

int CVDMConnector::ConnectDM() {
    CVDMConnector* connector = GetInstance();
    if (connector == nullptr) return -1;
    CVDMConnector& c = *connector;
    int result = -1;
    std::string where = c.settings.DMIPAddress;
    c.connectFailure = "no attempt made";
    // A cycle that ends without a link tells the operator where it looked and why it failed.
    auto notAnswering = [&] {
        if (!c.stopRequested) c.operatorStatus.DmNotAnswering(where, c.connectFailure);
    };
    try {
        ConfiguratorSettings& s = c.settings;
        if (s.DMIPAddress == "localhost") s.DMIPAddress = "127.0.0.1";
        std::vector<uint16_t> ports;
        if (s.DMSocketPort != 0) {
            ports.push_back(s.DMSocketPort);
        } else {
            for (uint16_t p = 4401; p <= 4410; ++p) ports.push_back(p);
        }
        where = DmWhere(s.DMIPAddress, ports);

        for (uint16_t port : ports) {
            if (c.stopRequested) break;
            if (!c.pDMSocket) c.pDMSocket = std::make_unique<tcp::socket>(c.ioContext);
            Debug(Format(512,
                         "%s - Line# [%d] - Attempting to connect DM on IPAddress : [%s], Port : "
                         "[%d].",
                         kConnectFn, __LINE__, s.DMIPAddress.c_str(), port));
            const tcp::endpoint endpoint(DmAddress(s.DMIPAddress), port);
            error_code ec = dmclient::Connect(*c.pDMSocket, endpoint, c.stopRequested);
            if (ec) {
                Error(Format(512,
                             "%s - Line# [%d] - DM Socket connect failed on IP Address : [%s] "
                             "and Port [%u], Error code: [%d].",
                             kConnectFn, __LINE__, s.DMIPAddress.c_str(),
                             static_cast<unsigned>(port), ec.value()));
                c.isDMConnected = false;
                ReleaseSocket(c);
                c.connectFailure = ec.message();
                result = -1;
                continue;
            }
            c.isDMConnected = true;
            Debug(Format(512,
                         "%s - Line# [%d] - DM Socket connect succeeded on IP Address : [%s] and "
                         "Port [%d].",
                         kConnectFn, __LINE__, s.DMIPAddress.c_str(), port));

            std::string request;
            BuildConnectRequest(request);
            std::string reply;
            bool ok = false;
            {
                std::lock_guard lock(c.dmSocketLock);
                ec = WriteAll(*c.pDMSocket, request, c.stopRequested);
                if (ec) {
                    Error(Format(512,
                                 "%s - Line# [%d] - Socket write failed, error code: [%d], error "
                                 "message: [%s].",
                                 kConnectFn, __LINE__, ec.value(), ec.message().c_str()));
                    c.connectFailure = "Connect request not sent on port " + std::to_string(port) +
                                       ": " + ec.message();
                } else {
                    Debug(Format(512, "%s - Line# [%d] - Connect request sent successfully.",
                                 kConnectFn, __LINE__));
                    ec = ReceiveReply(*c.pDMSocket, reply, c.stopRequested);
                    if (ec) {
                        Error(Format(512,
                                     "%s - Line# [%d] - DM socket read failed, Error code: [%d], "
                                     "Error message: [%s].",
                                     kConnectFn, __LINE__, ec.value(), ec.message().c_str()));
                        c.connectFailure = "no reply to Connect on port " + std::to_string(port) +
                                           ": " + ec.message();
                    } else {
                        Debug(Format(512, "%s - Line# [%d] - DM response received.", kConnectFn,
                                     __LINE__));
                        ok = true;
                    }
                }
            }
            if (ok) {
                c.dmResponse = DMResponse();
                std::string problem;
                if (!ReadReply(reply, &c.dmResponse, &problem)) {
                    c.connectFailure =
                        "Connect reply on port " + std::to_string(port) + " unreadable: " + problem;
                    Error(Format(512, "%s - Line# [%d] - ParseRequestResponse failed.", kConnectFn,
                                 __LINE__));
                    ok = false;
                }
            }
            if (ok) {
                {
                    std::lock_guard lock(c.deviceEventQueueLock);
                    c.deviceEventQueue.clear();
                }
                c.lastHeartBeatTime = kNotADateTime;
                c.pHeartBeatThread = std::make_unique<std::thread>(HeartBeatThreadFunc, &c);
                c.detectionCallBack = DeviceDetectionCallBack;
                int rc;
                {
                    std::lock_guard sdk(SdkCallLock());
                    SdkCallScope scope("Quorvel_Enroll_RegisterDetectionCallback");
                    rc = Quorvel_Enroll_RegisterDetectionCallback(c.detectionCallBack);
                }
                if (rc == 0) {
                    // A scanner present is reported inside the registration: its attach report
                    // is queued by now.
                    bool scannerReported = false;
                    {
                        std::lock_guard lock(c.deviceEventQueueLock);
                        for (const std::string& e : c.deviceEventQueue)
                            if (e.size() >= 9 && e.compare(e.size() - 9, 9, ":ATTACHED") == 0)
                                scannerReported = true;
                    }
                    // Told before the device-event thread can tell the bring-up's outcome.
                    c.operatorStatus.DmConnected(s.DMIPAddress + ", port " + std::to_string(port),
                                                 scannerReported);
                    c.pDeviceEventThread =
                        std::make_unique<std::thread>(DeviceEventCallbackThreadFunc, &c);
                    return 0;
                }
                c.connectFailure =
                    "registration for scanner reports failed with SDK code " + std::to_string(rc);
                result = rc;
            } else {
                result = -1;
            }
            // The attempt failed as a whole; the next cycle starts over on a fresh socket.
            c.isDMConnected = false;
            ReleaseSocket(c);
            notAnswering();
            return result;
        }
        notAnswering();
        return result;
    } catch (...) {
        LogCurrentException(kConnectFn, __LINE__);
        c.connectFailure = CurrentExceptionSummary();
        c.isDMConnected = false;
        ReleaseSocket(c);
        notAnswering();
        return -2;
    }
}

void CVDMConnector::BuildConnectRequest(std::string& out) {
    out = BuildConnectRequestText(CreateRequestId());
}

bool CVDMConnector::ParseRequestResponse(const std::string& reply, DMResponse* out) {
    return ReadReply(reply, out, nullptr);
}

void CVDMConnector::ShutdownDMSocket() {
    // Every wait on the DM polls stopRequested in short slices, so nothing needs to be torn down
    // from here; touching the socket from this thread would race with its user.
}

std::mutex& CVDMConnector::SdkCallLock() {
    static std::mutex lock;
    return lock;
}
