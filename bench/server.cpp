// One XML command's round trip through the capture server (read, broadcast to the port's one
// connection, parse, run, write the reply) on loopback, against a bare TCP echo of the request on
// an event loop of the same shape. The client is the same blocking socket in both cases; the
// ratio of the two times is printed at the end.

#include "Server.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "FakeSdk.h"
#include "RatioReporter.h"
#include "VDMConnector.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const std::string kSubscribe =
    R"(<DeviceCommandRequest requestId="7"><Subscribe><Event type="CaptureComplete"/></Subscribe></DeviceCommandRequest>)";
const std::string kStart =
    R"(<DeviceCommandRequest requestId="1"><StartCapture biometricPosition="BothIris" allowManualCapture="false" videoFormatId="1" sampleFormatId="1"/></DeviceCommandRequest>)";

uint16_t FreePort() {
    asio::io_context context;
    tcp::acceptor probe(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

class BlockingClient {
public:
    // TCP_NODELAY turns off Nagle's delay, so each small request leaves at once instead of waiting
    // on the previous reply's acknowledgement. A failed connect is only recorded in `ok`; callers
    // here do not check it, so a dead connection shows up later as a failed round trip.
    explicit BlockingClient(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~BlockingClient() { ::close(fd); }

    // Sends the request and reads until `replyLength` bytes are back.
    bool RoundTrip(const std::string& request, std::size_t replyLength) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            return false;
        }
        std::size_t got = 0;
        // Only byte counts are compared, not content. A 300-byte reply arriving as 200 then 100
        // takes two recv calls. If more bytes come than expected, `got` passes `replyLength` and
        // the check below returns false.
        while (got < replyLength) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return got == replyLength;
    }

    int fd = -1;
    bool ok = false;
    std::array<char, 65536> buffer{};
};

// The capture server on three free ports, with the fake SDK behind it.
struct CaptureServer {
    CaptureServer() {
        fakesdk::Reset();
        connector.settings.XmlSocketServerPort = FreePort();
        connector.settings.VideoSocketServerPort = FreePort();
        connector.settings.SampleSocketServerPort = FreePort();
        thread = std::jthread([] { CVDMConnector::VDMServerThreadFunc(); });
        while (!IsVDMServerRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~CaptureServer() {
        CVDMConnector::StopVDMServer();
        thread.join();
        CVDMConnector::ReleaseCaptureRecords();
    }
    // The settings are filled in before the server thread starts, so the thread sees the three
    // chosen ports.
    CVDMConnector connector;
    std::jthread thread;
};

// A bare echo: one loop thread, one async read at a time, the bytes written back as they came.
class EchoServer {
public:
    // `context` is declared before `acceptor`, and members are built in declaration order, so the
    // acceptor's constructor gets a live context. The accept is armed before the loop thread
    // starts, so `run()` has work and does not return at once.
    EchoServer() : acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        Accept();
        thread = std::jthread([this] { context.run(); });
    }
    ~EchoServer() {
        // `stop` makes `run()` return, which lets `join` finish even though accepts are always
        // re-armed.
        context.stop();
        thread.join();
    }
    uint16_t Port() const { return acceptor.local_endpoint().port(); }

private:
    struct Connection : std::enable_shared_from_this<Connection> {
        explicit Connection(tcp::socket s) : socket(std::move(s)) {}
        void Read() {
            socket.async_read_some(
                asio::buffer(data),
                [self = shared_from_this()](boost::system::error_code error, std::size_t n) {
                    if (error) return;
                    asio::async_write(self->socket, asio::buffer(self->data, n),
                                      [self](boost::system::error_code writeError, std::size_t) {
                                          if (!writeError) self->Read();
                                      });
                });
        }
        tcp::socket socket;
        std::array<char, 65536> data{};
    };

    void Accept() {
        acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (!error) std::make_shared<Connection>(std::move(socket))->Read();
            // Re-armed even after an error, so one failed accept does not end accepting.
            Accept();
        });
    }

    asio::io_context context;
    tcp::acceptor acceptor;
    std::jthread thread;
};

// Sends the request once on a fresh connection and reads until the closing response tag. If the
// peer closes or errors first, it returns what came so far.
std::string ReplyOf(uint16_t port, const std::string& request) {
    BlockingClient client(port);
    ::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    while (reply.find("</DeviceCommandResponse>") == std::string::npos) {
        const ssize_t n = ::recv(client.fd, client.buffer.data(), client.buffer.size(), 0);
        if (n <= 0) break;
        reply.append(client.buffer.data(), static_cast<std::size_t>(n));
    }
    return reply;
}

void CommandRoundTrip(benchmark::State& state, const std::string& request) {
    CaptureServer server;
    const uint16_t port = server.connector.settings.XmlSocketServerPort;
    // The reply length is learned before timing, on its own connection. Every timed round trip
    // must then return exactly that many bytes.
    const std::size_t replyLength = ReplyOf(port, request).size();
    BlockingClient client(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto _ : state) {
        // One iteration is one request and its full reply on the same kept-open connection, so
        // connection setup is outside the timing.
        if (!client.RoundTrip(request, replyLength)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
}

void BM_SubscribeRoundTrip(benchmark::State& state) {
    CommandRoundTrip(state, kSubscribe);
}
BENCHMARK(BM_SubscribeRoundTrip)->UseRealTime();

void BM_StartCaptureRoundTrip(benchmark::State& state) {
    CommandRoundTrip(state, kStart);
}
BENCHMARK(BM_StartCaptureRoundTrip)->UseRealTime();

// Baseline: the Subscribe request's bytes echoed by a bare loop.
void BM_EchoBaseline(benchmark::State& state) {
    EchoServer echo;
    BlockingClient client(echo.Port());
    for (auto _ : state) {
        // The echo returns exactly the request's bytes, so the expected reply length is the
        // request's size.
        if (!client.RoundTrip(kSubscribe, kSubscribe.size())) {
            state.SkipWithError("echo failed");
            break;
        }
    }
}
BENCHMARK(BM_EchoBaseline)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names carry "/real_time" because every benchmark here is registered with UseRealTime.
    const auto echo = reporter.times.find("BM_EchoBaseline/real_time");
    for (const char* name :
         {"BM_SubscribeRoundTrip/real_time", "BM_StartCaptureRoundTrip/real_time"}) {
        const auto command = reporter.times.find(name);
        // A ratio is printed only when both timings were reported and the baseline is positive.
        // For example, 30 µs against a 10 µs echo prints 3.00.
        if (echo != reporter.times.end() && command != reporter.times.end() && echo->second > 0) {
            std::printf("%s / BM_EchoBaseline: %.2f\n", name, command->second / echo->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
