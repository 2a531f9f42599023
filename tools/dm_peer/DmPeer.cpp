/*
 * A scripted TCP peer for tests: it listens on an IPv4 address, and one worker thread serves one
 * accepted connection at a time. Incoming bytes are split at each closing
 * DeviceManagerEventRequest tag, and each message is recorded under `lock` and signalled on
 * `changed`. Replies follow the options: a Return value with an optional ConnectResponse, garbage,
 * silence, closing after a given message, or a reply sent in two halves. Start must run before
 * anything is served; Stop sets `stopping` and joins the worker. Because every wait polls in 100
 * ms steps, a stop takes effect within about that long.
 */
#include "DmPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace dmpeer {

namespace {

// The framing delimiter: a message ends right after this closing tag.
constexpr const char* kEnd = "</DeviceManagerEventRequest>";

// Waits up to 100 ms for fd to be readable; false on timeout.
bool Readable(int fd) {
    // The 100 ms poll lets the accept and read loops recheck `stopping` and `dropNow`.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
}

bool SendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return rather than SIGPIPE.
        // Partial sends continue from `off`.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string KindOf(const std::string& text) {
    for (const char* kind : {"Connect", "Ping", "Arrival", "Removal"}) {
        // A match needs a space, "/" or ">" after the name, so "<Pinger" is not taken as Ping.
        // Kinds are tried in list order, and the first match wins.
        if (text.find(std::string("<") + kind + " ") != std::string::npos ||
            text.find(std::string("<") + kind + "/") != std::string::npos ||
            text.find(std::string("<") + kind + ">") != std::string::npos)
            return kind;
    }
    return "?";
}

// Returns the first requestId attribute in the text, or "" when it is missing or its closing quote
// is absent.
std::string RequestIdOf(const std::string& text) {
    const std::string key = "requestId=\"";
    auto at = text.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    auto end = text.find('"', at);
    return end == std::string::npos ? std::string() : text.substr(at, end - at);
}

Peer::Peer(Options options, Observer observer)
    : opts(std::move(options)), observer(std::move(observer)) {}

Peer::~Peer() {
    Stop();
}

void Peer::Start() {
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
        // errno is saved before close, which may change it.
        std::string why = strerror(errno);
        ::close(listenFd);
        listenFd = -1;
        throw std::runtime_error("bind/listen on " + opts.address + ":" +
                                 std::to_string(opts.port) + ": " + why);
    }
    socklen_t len = sizeof sa;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    // With port 0 the system chooses the port, and getsockname reads back the one actually bound.
    boundPort = ntohs(sa.sin_port);
    worker = std::thread([this] { Run(); });
}

// Safe to call twice, which happens when Stop runs before the destructor. The worker leaves its
// loops within one poll interval after `stopping` is set.
void Peer::Stop() {
    stopping = true;
    if (worker.joinable()) worker.join();
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
}

std::vector<Message> Peer::Messages() const {
    std::lock_guard lk(lock);
    return messages;
}

std::vector<Message> Peer::MessagesOfKind(const std::string& kind) const {
    std::vector<Message> out;
    // Filters a copy taken under the lock, so no lock is held while comparing.
    for (auto& m : Messages())
        if (m.kind == kind) out.push_back(m);
    return out;
}

bool Peer::WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                   std::chrono::milliseconds timeout) const {
    std::unique_lock lk(lock);
    // The predicate runs under the lock, on each notify and once at the start. The result is false
    // if it never holds within `timeout`.
    return changed.wait_for(lk, timeout, [&] { return pred(messages); });
}

bool Peer::WaitForCount(const std::string& kind, size_t n,
                        std::chrono::milliseconds timeout) const {
    return WaitFor(
        [&](const std::vector<Message>& ms) {
            size_t c = 0;
            // Adds 1 for each message of the kind.
            for (auto& m : ms) c += (m.kind == kind);
            return c >= n;
        },
        timeout);
}

std::string Peer::ConnectReply(const Options& o, const std::string& requestId) {
    std::string r = "<DeviceManagerEventResponse requestId=\"" + requestId + "\"><Return value=\"" +
                    o.returnValue + "\" failureReason=\"\"/>";
    if (o.connectResponse) {
        r += "<ConnectResponse apiVersion=\"1.0\" vendor=\"Test Vendor\" dmName=\"Test DM\" "
             "dmVersion=\"1.0\"";
        // The heartBeat attribute is written only when the option is set. The requestId is echoed
        // from the request.
        if (!o.heartBeat.empty()) r += " heartBeat=\"" + o.heartBeat + "\"";
        r += "/>";
    }
    return r + "</DeviceManagerEventResponse>";
}

std::string Peer::EventReply(const Options& o, const std::string& requestId) {
    return "<DeviceManagerEventResponse requestId=\"" + requestId + "\"><Return value=\"" +
           o.returnValue + "\" failureReason=\"\"/></DeviceManagerEventResponse>";
}

void Peer::Run() {
    while (!stopping) {
        if (!Readable(listenFd)) continue;
        // Connections are served one after another; a failed accept is just retried.
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int id = ++connections;
        Serve(fd, id);
        ::close(fd);
    }
}

void Peer::Serve(int fd, int connection) {
    std::string pending;
    // `dropNow` is cleared for each new connection, so a drop asked for earlier does not end this
    // one.
    dropNow = false;
    char buf[4096];
    while (!stopping && !dropNow) {
        if (!Readable(fd)) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;  // the VDM closed or reset its end
        pending.append(buf, static_cast<size_t>(n));
        size_t end;
        // One read may carry several messages, and each is handled in turn. An unfinished tail
        // stays in `pending` for the next read.
        while ((end = pending.find(kEnd)) != std::string::npos) {
            std::string text = pending.substr(0, end + strlen(kEnd));
            pending.erase(0, end + strlen(kEnd));
            // Anything before the request's start (stray bytes) stays with the request.
            if (!Handle(fd, connection, text)) return;
        }
    }
}

bool Peer::Handle(int fd, int connection, const std::string& text) {
    Message m{Clock::now(), std::chrono::system_clock::now(), KindOf(text), text, connection};
    int number;
    {
        std::lock_guard lk(lock);
        messages.push_back(m);
        // `number` counts messages over all connections, starting at 1.
        number = static_cast<int>(messages.size());
    }
    changed.notify_all();
    if (observer) observer(m);

    // The message numbered `closeAfter` is recorded but not answered. Returning false makes Serve
    // return, and Run then closes the socket.
    if (opts.closeAfter > 0 && number == opts.closeAfter) return false;
    // With silentAfter 2, messages 1 and 2 are answered and every later one is only recorded.
    if (silentNow || (opts.silentAfter >= 0 && number > opts.silentAfter)) return true;

    std::string reply;
    if (garbageNow || opts.garbage)
        reply = "this is no XML at all";
    else if (m.kind == "Connect")
        reply =
            opts.connectReply.empty() ? ConnectReply(opts, RequestIdOf(text)) : opts.connectReply;
    else
        reply = EventReply(opts, RequestIdOf(text));
    // A 100-byte reply goes out as 50 bytes, a pause of splitMs, then the other 50. Only the
    // second send's result is returned.
    if (opts.splitMs >= 0 && reply.size() > 1) {
        size_t half = reply.size() / 2;
        SendAll(fd, reply.substr(0, half));
        std::this_thread::sleep_for(std::chrono::milliseconds(opts.splitMs));
        return SendAll(fd, reply.substr(half));
    }
    return SendAll(fd, reply);
}

}  // namespace dmpeer
