#pragma once
// What the service's tests share: free loopback ports, the service's logs, the simulator's control
// socket, the capture event's form, and a blocking client with time limits that splits the XML
// stream into messages. What every test tree shares (waits, temporary files, programs) is in
// vdm_test_support, included here for them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vdmtest/Programs.h"
#include "vdmtest/TempFiles.h"
#include "vdmtest/Wait.h"

namespace vdmtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port that was free a moment ago. It is drawn at random below the kernel's ephemeral range
// (32768 up), where no outgoing connection of a parallel test can take it between this check and
// the service's own bind, and it must bind on every address, as the service binds it.
inline uint16_t FreePort() {
    thread_local std::mt19937 rng{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(pick(rng)));
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (bound) return ntohs(address.sin_port);
    }
    throw std::runtime_error("no free port");
}

// Three free ports, no two the same: the XML, video and sample ports of one service.
struct Ports {
    uint16_t xml = 0, video = 0, sample = 0;
};
inline Ports DistinctPorts() {
    Ports p;
    p.xml = FreePort();
    do p.video = FreePort();
    while (p.video == p.xml);
    do p.sample = FreePort();
    while (p.sample == p.xml || p.sample == p.video);
    return p;
}

inline double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Every *.log file in `dir`, one after the other.
inline std::string LogsIn(const fs::path& dir) {
    return ReadAllIn(dir, ".log");
}

// One command on the simulator's control socket, its one-line answer.
inline std::string SimCommand(const fs::path& socketPath, const std::string& command) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "no control socket";
    }
    const std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return "write failed";
    }
    std::string answer;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
    ::close(fd);
    return answer;
}

inline long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// 36 upper-case hex digits and dashes in the 8-4-4-4-12 form.
inline bool IsRequestIdForm(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Exactly <DeviceEventRequest requestId="{id}"><CaptureComplete sampleURI="127.0.0.1:{port}"/>
// </DeviceEventRequest> with a well-formed id.
inline bool IsCaptureCompleteEvent(std::string_view text, uint16_t samplePort) {
    const std::string head = "<DeviceEventRequest requestId=\"";
    const std::string tail =
        "\"><CaptureComplete sampleURI=\"127.0.0.1:" + std::to_string(samplePort) +
        "\"/></DeviceEventRequest>";
    return text.size() == head.size() + 36 + tail.size() && text.starts_with(head) &&
           text.ends_with(tail) && IsRequestIdForm(text.substr(head.size(), 36));
}

class Client {
public:
    // Connects to 127.0.0.1:port; receiveBuffer > 0 shrinks the socket's receive buffer first.
    explicit Client(uint16_t port, int receiveBuffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // The whole text in one write (the server reads one message per receive).
    bool Send(std::string_view bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads what arrives within `window` (or until the peer closes); false once the peer closed.
    bool ReadFor(std::chrono::milliseconds window) {
        const auto until = std::chrono::steady_clock::now() + window;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            if (!ReadOnce(left)) return false;
        }
    }

    // The next complete XML message (reply or event) within `timeout`, or "" when none came.
    std::string NextMessage(std::chrono::milliseconds timeout = 5s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (true) {
            std::string message;
            if (TakeMessage(message)) return message;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadOnce(left)) return TakeMessage(message) ? message : "";
        }
    }

    // The next `count` messages, fewer if they do not come within `timeout`, and then whatever
    // else arrives within `quiet` (so a test can tell "exactly count").
    std::vector<std::string> Messages(std::size_t count, std::chrono::milliseconds quiet = 200ms,
                                      std::chrono::milliseconds timeout = 5s) {
        std::vector<std::string> messages;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (messages.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            std::string message = NextMessage(left);
            if (message.empty()) break;
            messages.push_back(std::move(message));
        }
        for (auto& extra : MessagesWithin(quiet)) messages.push_back(std::move(extra));
        return messages;
    }

    // True once `expected` arrives (other messages before it are skipped).
    bool WaitForMessage(const std::string& expected, std::chrono::milliseconds timeout = 5s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const std::string message = NextMessage(left);
            if (message.empty()) return false;
            if (message == expected) return true;
        }
    }

    // Every complete message that arrives within `window`.
    std::vector<std::string> MessagesWithin(std::chrono::milliseconds window) {
        ReadFor(window);
        std::vector<std::string> messages;
        std::string message;
        while (TakeMessage(message)) messages.push_back(message);
        return messages;
    }

    // Reads and discards up to `bytes` within `timeout`; how many arrived.
    std::size_t Discard(std::size_t bytes, std::chrono::milliseconds timeout) {
        std::size_t received = 0;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (received < bytes && std::chrono::steady_clock::now() < until) {
            ReadFor(20ms);
            received += buffer.size();
            buffer.clear();
        }
        return received;
    }

    // Reads and discards until the peer closes the connection; false if it stays open.
    bool DrainUntilClosed(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return true;
        }
        return false;
    }

    // True when the peer has already closed (without waiting).
    bool PeerClosedNow() {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    int fd = -1;
    bool connected = false;
    std::string buffer;  // received, not yet taken

private:
    bool ReadOnce(std::chrono::milliseconds timeout) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    bool TakeMessage(std::string& message) {
        std::size_t end = std::string::npos;
        for (const std::string_view tail : {"</DeviceCommandResponse>", "</DeviceEventRequest>"}) {
            const std::size_t at = buffer.find(tail);
            if (at != std::string::npos) end = std::min(end, at + tail.size());
        }
        if (end == std::string::npos) return false;
        message = buffer.substr(0, end);
        buffer.erase(0, end);
        return true;
    }
};

}  // namespace vdmtest
