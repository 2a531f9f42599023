#pragma once
// A stand-in for the device manager (DM): a TCP server that accepts the VDM's connection, reads
// its requests (each ends with "</DeviceManagerEventRequest>"), answers Connect with a
// ConnectResponse and every other request with a plain DeviceManagerEventResponse. It can be told
// to stay silent, to close the connection after a number of requests, or to answer garbage.
// The dm_peer program is this peer behind a command line; tests run it in their own process too
// (through vdm_test_support).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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

// Connect, Ping, Arrival or Removal: the request's element; "?" when none of them.
std::string KindOf(const std::string& text);

// The requestId attribute of a request, or empty.
std::string RequestIdOf(const std::string& text);

class Peer {
public:
    using Observer = std::function<void(const Message&)>;

    explicit Peer(Options options, Observer observer = {});
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer();

    // Binds and listens; throws std::runtime_error when it cannot.
    void Start();
    void Stop();

    uint16_t Port() const { return boundPort; }

    // Runtime switches for tests.
    void SetSilent(bool on) { silentNow = on; }
    void SetGarbage(bool on) { garbageNow = on; }
    // Closes the current connection at once (the listener stays).
    void DropConnection() { dropNow = true; }

    std::vector<Message> Messages() const;
    std::vector<Message> MessagesOfKind(const std::string& kind) const;
    int Connections() const { return connections.load(); }

    // Waits until pred(messages) holds or the timeout passes; returns whether it held.
    bool WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                 std::chrono::milliseconds timeout) const;
    bool WaitForCount(const std::string& kind, size_t n, std::chrono::milliseconds timeout) const;

    static std::string ConnectReply(const Options& o, const std::string& requestId);
    static std::string EventReply(const Options& o, const std::string& requestId);

private:
    void Run();
    void Serve(int fd, int connection);
    // Records and answers one request; false when the connection is to be closed.
    bool Handle(int fd, int connection, const std::string& text);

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
