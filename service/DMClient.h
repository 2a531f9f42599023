#pragma once
// Internals of the DM client: bounded, stop-aware socket I/O on the DM socket, the time values of
// the DM threads, and the log helpers of the DM code.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace dmclient {

// Test seams: how long a connect and a reply may take before they count as failed.
inline std::atomic<int> connectTimeoutMs{10000};
inline std::atomic<int> replyTimeoutMs{30000};
// Pauses of the DM threads: the reconnect pause, the tick of the heartbeat and device-event
// threads, and the wait before a Removal is sent.
inline constexpr std::chrono::milliseconds kReconnectPause{1000};
inline constexpr std::chrono::milliseconds kTick{100};
inline constexpr std::chrono::milliseconds kRemovalDelay{1000};

// Connects socket (opened here for the endpoint's family if needed) to endpoint. The wait is cut
// into short slices so that a set stop flag ends it; it also ends after connectTimeoutMs.
boost::system::error_code Connect(boost::asio::ip::tcp::socket& socket,
                                  const boost::asio::ip::tcp::endpoint& endpoint,
                                  const std::atomic<bool>& stop);

// Writes all of data; fails when the DM stops reading for replyTimeoutMs or stop is set.
boost::system::error_code WriteAll(boost::asio::ip::tcp::socket& socket, std::string_view data,
                                   const std::atomic<bool>& stop);

// Receives one reply: bytes until one complete top-level element is in, or 1024 bytes, or the
// bytes cannot be XML. An error, the DM closing its end, stop, or no complete reply within
// replyTimeoutMs is a failure; bytes that did arrive are still left in reply.
boost::system::error_code ReceiveReply(boost::asio::ip::tcp::socket& socket, std::string& reply,
                                       const std::atomic<bool>& stop);

// Sleeps for d, waking early when stop is set.
void SleepUnlessStopped(std::chrono::milliseconds d, const std::atomic<bool>& stop);

// A monotonic time in microseconds, and the value that stands for "no Ping queued yet".
int64_t NowMicros();
inline constexpr int64_t kNotADateTime = INT64_MIN;
// Whether a Ping is due: none queued yet, or at least heartBeat whole seconds since the last.
bool PingDue(int64_t lastMicros, int64_t nowMicros, int16_t heartBeat);

// printf into a buffer of capacity bytes, cut to fit.
std::string Format(size_t capacity, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Debug(const std::string& line);
void Error(const std::string& line);
// Logs the exception in flight by the connector's convention: "<function> - Line# [<line>] -
// [<text>]." with Boost's diagnostic text, the standard exception's text or "Exception occurred".
// The line is cut to capacity bytes, as the caller's other lines are.
void LogCurrentException(const char* function, int line, size_t capacity = 512);

}  // namespace dmclient
