#pragma once
// The capture server: three listening ports on one event loop run by the VDM server thread. Every
// message read on a port is handed to every connection of that port; each connection routes it by
// content (XML command, XML event, sample request) and queues its own reply.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

struct RequestOutcome;

// Largest message read at once.
inline constexpr std::size_t MaxMessageLength = 614700;
inline constexpr std::size_t MaxRecentMessages = 100;

// Limits that keep one client from exhausting the service.
inline constexpr std::size_t kMaxSessionsPerPort = 256;
// A connection whose unwritten replies would exceed this is not reading: it is disconnected.
inline constexpr std::size_t kMaxQueuedBytesPerSession = 4u << 20;
// Across all connections: past this, the connections holding the most unwritten bytes (those
// whose clients do not read) are disconnected until the new reply fits.
inline constexpr std::size_t kMaxQueuedBytesTotal = 64u << 20;
// Pause before accepting again after a failed accept (e.g. out of descriptors).
inline constexpr int kAcceptRetryMs = 100;

// The unit that is read, broadcast, queued and written. A copy owns a block of exactly `length`
// bytes; a zero-length message owns no block.
struct MessageBuffer {
    MessageBuffer() = default;
    // An empty message over a zero-filled block of blockSize bytes (a read block).
    explicit MessageBuffer(std::size_t blockSize);
    MessageBuffer(const void* bytes, std::size_t count);
    explicit MessageBuffer(std::string_view text) : MessageBuffer(text.data(), text.size()) {}
    MessageBuffer(const MessageBuffer& other);
    MessageBuffer& operator=(const MessageBuffer& other);
    MessageBuffer(MessageBuffer&&) noexcept = default;
    MessageBuffer& operator=(MessageBuffer&&) noexcept = default;

    // The bytes up to the first zero byte, never more than `length`.
    std::string_view Text() const;

    std::unique_ptr<uint8_t[]> data;
    uint64_t length = 0;
    std::size_t blockSize = 0;
    // Set on the reply to a ForceCapture: once it is written, the completion event follows.
    bool answersForceCapture = false;
    std::string forceCaptureRequestId;
    // The place of a reply whose command still runs on the command thread: the events behind it
    // are written after it is filled.
    bool awaitsCommand = false;
};

class CParticipant {
public:
    virtual ~CParticipant() = default;
    virtual void deliver(const MessageBuffer& message) = 0;
};

using ParticipantPtr = std::shared_ptr<CParticipant>;

class BroadcastGroup {
public:
    void join(const ParticipantPtr& participant);
    void leave(const ParticipantPtr& participant);
    // Hands the message to every participant, synchronously. Delivered messages are not retained:
    // nothing would read them back.
    void deliver(const MessageBuffer& message);
    std::size_t size() const { return participants.size(); }

private:
    std::set<ParticipantPtr> participants;
};

class CSession;

// Runs, in arrival order and one at a time, the commands that call the SDK, off the loop thread: a
// call that takes its whole bound, or is refused behind a stuck one, holds up no port. A job posts
// its outcome back to the loop.
class CommandThread {
public:
    CommandThread() = default;
    // Ends after the job under way; jobs not begun are dropped (the loop has stopped).
    ~CommandThread() = default;
    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;

    void Post(std::function<void()> job);

private:
    void Loop(std::stop_token stop);

    std::mutex lock;
    std::condition_variable_any changed;
    std::deque<std::function<void()>> jobs;
    std::jthread worker;  // last: it stops and joins before the members it uses go away
};

// What the three ports share on the loop thread.
class ServerLoopState {
public:
    explicit ServerLoopState(boost::asio::io_context& ioContext);

    boost::asio::io_context& ioContext;
    // One read block for every connection: handlers run one at a time on the loop thread and a
    // message is fully handled before the next read.
    MessageBuffer readBlock;
    std::size_t queuedBytes = 0;
    // Connections joined to a port's group, on all three ports; read from other threads.
    std::atomic<std::size_t> sessions{0};
    // Bytes read from clients and handled to the end, on all three ports; read from other threads.
    std::atomic<std::size_t> bytesHandled{0};

    void AddCaptureWaiter(const std::shared_ptr<CSession>& session);
    void RemoveCaptureWaiter(const CSession* session);
    // Offers the pending capture event to the waiting connections, oldest first.
    void DeliverPendingCaptureEvent();

    // Joined connections of all three ports, for the write limit across them.
    void AddConnection(CSession* session) { connections.insert(session); }
    void RemoveConnection(CSession* session) { connections.erase(session); }
    // The open connection holding the most unwritten bytes, or null.
    CSession* LargestWriteQueue() const;

private:
    std::list<std::shared_ptr<CSession>> captureWaiters;
    std::set<CSession*> connections;

public:
    // Last: its jobs post to ioContext, so it ends before anything they use.
    CommandThread commands;
};

class CSession : public CParticipant, public std::enable_shared_from_this<CSession> {
public:
    CSession(boost::asio::io_context& ioContext, BroadcastGroup& group, ServerLoopState& state);
    ~CSession() override;

    void Start();
    void deliver(const MessageBuffer& message) override;
    // The capture-event wait: takes the pending capture event, if any, and broadcasts it.
    void HandleEventRequest();
    // Ends the connection at once (limits, errors in a handler, server stop).
    void Close();
    std::size_t QueuedBytes() const { return queuedBytes; }

    boost::asio::ip::tcp::socket socket;

private:
    void StartRead();
    void OnReadable(const boost::system::error_code& error);
    void HandleRead(const boost::system::error_code& error, std::size_t bytesTransferred);
    void handle_write(const boost::system::error_code& error, std::size_t bytesTransferred);
    // passCommands: the reply goes before the replies of commands still running (all but
    // events).
    void Queue(MessageBuffer reply, bool passCommands);
    // A command that calls the SDK: run on the command thread, its reply's place kept in the queue.
    void RunCommand(std::string text);
    void CommandDone(std::string_view text, const std::string& answer,
                     const RequestOutcome& outcome);
    // Makes room for `size` more unwritten bytes; false when this connection was closed for it.
    bool Admit(std::size_t size, bool behindOthers);
    void StartWrite();
    void ApplyCommandHook(std::string_view text, const std::string& requestId, bool ranForceCapture,
                          MessageBuffer& reply);
    void Leave();
    void DropQueue();

    BroadcastGroup& group;
    ServerLoopState& state;
    std::deque<MessageBuffer> writeQueue;
    bool capturePending = false;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    bool forceCapturePending = false;
    std::string forceCaptureRequestId;
    std::size_t queuedBytes = 0;
    bool writing = false;  // an async_write of the front message is under way
    bool joined = false;
    bool left = false;
    bool closed = false;
};

class CServer {
public:
    CServer(boost::asio::io_context& ioContext, const boost::asio::ip::tcp::endpoint& endpoint,
            ServerLoopState& state);

    void DoAccept();
    void HandleAccept(const std::shared_ptr<CSession>& session,
                      const boost::system::error_code& error);
    // Closes the port and stops the loop.
    void HandleStopSignal();
    uint16_t Port() const { return port; }

private:
    boost::asio::io_context& ioContext;
    boost::asio::ip::tcp::acceptor acceptor;
    BroadcastGroup group;
    ServerLoopState& state;
    boost::asio::steady_timer retryTimer;
    uint16_t port = 0;
};

// Runs the server on the calling thread: 1 after a stop, 0 when an exception prevented the start
// or ended the loop. Ports come from the connector's settings.
int StartVDMServer();

// Wakes the connections waiting for a capture event; thread-safe, a no-op when no loop runs.
void NotifyCaptureEvent();

// True while a server loop is registered (listening on its three ports).
bool IsVDMServerRunning();

// Connections the running loop has joined to its ports' groups (0 when no loop runs), so that a
// caller can tell that every client it opened is being served.
std::size_t VDMServerSessionCount();

// Bytes the running loop has read from its clients and handled to the end (0 when no loop runs):
// a message that gets no reply has been dealt with once this has grown by its length.
std::size_t VDMServerBytesHandled();
