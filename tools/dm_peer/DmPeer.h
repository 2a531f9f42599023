#pragma once
// A stand-in for the device manager (DM): a TCP server that accepts the VDM's connection, reads
// its requests (each ends with "</DeviceManagerEventRequest>"), answers Connect with a
// ConnectResponse and every other request with a plain DeviceManagerEventResponse. It can be told
// to stay silent, to close the connection after a number of requests, or to answer garbage.
// Header-only so that the tool and the service's tests share it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dmpeer {

using Clock = std::chrono::steady_clock;

struct Message {
    Clock::time_point received;
    std::chrono::system_clock::time_point wallTime;
    std::string kind;  // Connect, Ping, Arrival, Removal, or "?" when none of them
    std::string text;
    int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
};

struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    // The heartBeat attribute as written; empty leaves the attribute out.
    std::string heartBeat = "30";
    bool connectResponse = true;  // false: the Connect reply has no ConnectResponse
    std::string returnValue = "Success";
    // Requests numbered from 1 over the peer's life; 0 disables the behaviour.
    int silentAfter = -1;      // -1 never; N >= 0: requests after the N-th are not answered
    int closeAfter = 0;        // the N-th request closes the connection instead of being answered
    bool garbage = false;      // every answer is a text that is not XML
    int splitMs = -1;          // >= 0: every answer is sent in two pieces this many ms apart
    std::string connectReply;  // when set, sent as it is in place of the Connect reply
};

inline std::string KindOf(const std::string& text) {
    for (const char* kind : {"Connect", "Ping", "Arrival", "Removal"}) {
        if (text.find(std::string("<") + kind + " ") != std::string::npos ||
            text.find(std::string("<") + kind + "/") != std::string::npos ||
            text.find(std::string("<") + kind + ">") != std::string::npos)
            return kind;
    }
    return "?";
}

// The requestId attribute of a request, or empty.
inline std::string RequestIdOf(const std::string& text) {
    const std::string key = "requestId=\"";
    auto at = text.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    auto end = text.find('"', at);
    return end == std::string::npos ? std::string() : text.substr(at, end - at);
}

class Peer {
public:
    using Observer = std::function<void(const Message&)>;

    explicit Peer(Options options, Observer observer = {})
        : opts(std::move(options)), observer(std::move(observer)) {}
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { Stop(); }

    // Binds and listens; throws std::runtime_error when it cannot.
    void Start() {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd < 0) throw std::runtime_error("socket: " + std::string(strerror(errno)));
        int one = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(opts.port);
        if (::inet_pton(AF_INET, opts.address.c_str(), &sa.sin_addr) != 1)
            throw std::runtime_error("not an IPv4 address: " + opts.address);
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(listenFd, 8) != 0) {
            std::string why = strerror(errno);
            ::close(listenFd);
            listenFd = -1;
            throw std::runtime_error("bind/listen on " + opts.address + ":" +
                                     std::to_string(opts.port) + ": " + why);
        }
        socklen_t len = sizeof sa;
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
        boundPort = ntohs(sa.sin_port);
        worker = std::thread([this] { Run(); });
    }

    void Stop() {
        stopping = true;
        if (worker.joinable()) worker.join();
        if (listenFd >= 0) ::close(listenFd);
        listenFd = -1;
    }

    uint16_t Port() const { return boundPort; }

    // Runtime switches for tests.
    void SetSilent(bool on) { silentNow = on; }
    void SetGarbage(bool on) { garbageNow = on; }
    // Closes the current connection at once (the listener stays).
    void DropConnection() { dropNow = true; }

    std::vector<Message> Messages() const {
        std::lock_guard lk(lock);
        return messages;
    }
    std::vector<Message> MessagesOfKind(const std::string& kind) const {
        std::vector<Message> out;
        for (auto& m : Messages())
            if (m.kind == kind) out.push_back(m);
        return out;
    }
    int Connections() const { return connections.load(); }

    // Waits until pred(messages) holds or the timeout passes; returns whether it held.
    bool WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                 std::chrono::milliseconds timeout) const {
        std::unique_lock lk(lock);
        return changed.wait_for(lk, timeout, [&] { return pred(messages); });
    }
    bool WaitForCount(const std::string& kind, size_t n, std::chrono::milliseconds timeout) const {
        return WaitFor(
            [&](const std::vector<Message>& ms) {
                size_t c = 0;
                for (auto& m : ms) c += (m.kind == kind);
                return c >= n;
            },
            timeout);
    }

    static std::string ConnectReply(const Options& o, const std::string& requestId) {
        std::string r = "<DeviceManagerEventResponse requestId=\"" + requestId +
                        "\"><Return value=\"" + o.returnValue + "\" failureReason=\"\"/>";
        if (o.connectResponse) {
            r += "<ConnectResponse apiVersion=\"1.0\" vendor=\"Test Vendor\" dmName=\"Test DM\" "
                 "dmVersion=\"1.0\"";
            if (!o.heartBeat.empty()) r += " heartBeat=\"" + o.heartBeat + "\"";
            r += "/>";
        }
        return r + "</DeviceManagerEventResponse>";
    }
    static std::string EventReply(const Options& o, const std::string& requestId) {
        return "<DeviceManagerEventResponse requestId=\"" + requestId + "\"><Return value=\"" +
               o.returnValue + "\" failureReason=\"\"/></DeviceManagerEventResponse>";
    }

private:
    static constexpr const char* kEnd = "</DeviceManagerEventRequest>";

    // Waits up to 100 ms for fd to be readable; false on timeout.
    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 100) > 0;
    }

    void Run() {
        while (!stopping) {
            if (!Readable(listenFd)) continue;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int id = ++connections;
            Serve(fd, id);
            ::close(fd);
        }
    }

    void Serve(int fd, int connection) {
        std::string pending;
        dropNow = false;
        char buf[4096];
        while (!stopping && !dropNow) {
            if (!Readable(fd)) continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;  // the VDM closed or reset its end
            pending.append(buf, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find(kEnd)) != std::string::npos) {
                std::string text = pending.substr(0, end + strlen(kEnd));
                pending.erase(0, end + strlen(kEnd));
                // Anything before the request's start (stray bytes) stays with the request.
                if (!Handle(fd, connection, text)) return;
            }
        }
    }

    // Records and answers one request; false when the connection is to be closed.
    bool Handle(int fd, int connection, const std::string& text) {
        Message m{Clock::now(), std::chrono::system_clock::now(), KindOf(text), text, connection};
        int number;
        {
            std::lock_guard lk(lock);
            messages.push_back(m);
            number = static_cast<int>(messages.size());
        }
        changed.notify_all();
        if (observer) observer(m);

        if (opts.closeAfter > 0 && number == opts.closeAfter) return false;
        if (silentNow || (opts.silentAfter >= 0 && number > opts.silentAfter)) return true;

        std::string reply;
        if (garbageNow || opts.garbage)
            reply = "this is no XML at all";
        else if (m.kind == "Connect")
            reply = opts.connectReply.empty() ? ConnectReply(opts, RequestIdOf(text))
                                              : opts.connectReply;
        else
            reply = EventReply(opts, RequestIdOf(text));
        if (opts.splitMs >= 0 && reply.size() > 1) {
            size_t half = reply.size() / 2;
            SendAll(fd, reply.substr(0, half));
            std::this_thread::sleep_for(std::chrono::milliseconds(opts.splitMs));
            return SendAll(fd, reply.substr(half));
        }
        return SendAll(fd, reply);
    }

    static bool SendAll(int fd, const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    Options opts;
    Observer observer;
    int listenFd = -1;
    uint16_t boundPort = 0;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<bool> silentNow{false};
    std::atomic<bool> garbageNow{false};
    std::atomic<bool> dropNow{false};
    std::atomic<int> connections{0};
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<Message> messages;
};

}  // namespace dmpeer
