#include "Server.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "CaptureControl.h"
#include "CommandProtocol.h"
#include "SampleCodec.h"
#include "ServiceLog.h"
#include "VDMConnector.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool Contains(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}

// A request that may run one of the commands that call the SDK (a text without these names cannot
// hold their elements); the others are answered on the loop thread at once.
bool CallsTheSdk(std::string_view text) {
    return Contains(text, "StartCapture") || Contains(text, "StopCapture") ||
           Contains(text, "ForceCapture");
}

// The sample channel's half of the read path: every message that is neither an XML command nor an
// XML event is a BER request; an empty reply becomes a zero-byte write.
MessageBuffer SampleChannelReply(const MessageBuffer& message) {
    const std::vector<uint8_t> reply =
        DecodeRequestMessage(message.data.get(), static_cast<std::size_t>(message.length));
    return MessageBuffer(reply.data(), reply.size());
}

// The running loop, for the stop and the capture-event wake-up from other threads.
std::mutex loopLock;
asio::io_context* runningLoop = nullptr;
ServerLoopState* runningState = nullptr;

// Registers the loop unless the service is already stopping; false means do not run.
bool RegisterLoop(asio::io_context& ioContext, ServerLoopState& state) {
    std::lock_guard lock(loopLock);
    CVDMConnector* connector = CVDMConnector::GetInstance();
    if (connector != nullptr && connector->stopRequested.load()) return false;
    runningLoop = &ioContext;
    runningState = &state;
    return true;
}

void UnregisterLoop(asio::io_context& ioContext) {
    std::lock_guard lock(loopLock);
    if (runningLoop == &ioContext) {
        runningLoop = nullptr;
        runningState = nullptr;
    }
}

struct LoopRegistration {
    asio::io_context& ioContext;
    ~LoopRegistration() { UnregisterLoop(ioContext); }
};

}  // namespace

// ---- MessageBuffer --------------------------------------------------------------------------

MessageBuffer::MessageBuffer(std::size_t size)
    : data(size ? std::make_unique<uint8_t[]>(size) : nullptr), blockSize(size) {}

MessageBuffer::MessageBuffer(const void* bytes, std::size_t count)
    : data(count ? std::make_unique<uint8_t[]>(count) : nullptr), length(count), blockSize(count) {
    if (count) std::memcpy(data.get(), bytes, count);
}

MessageBuffer::MessageBuffer(const MessageBuffer& other)
    : MessageBuffer(other.data.get(), static_cast<std::size_t>(other.length)) {
    answersForceCapture = other.answersForceCapture;
    forceCaptureRequestId = other.forceCaptureRequestId;
}

MessageBuffer& MessageBuffer::operator=(const MessageBuffer& other) {
    if (this != &other) *this = MessageBuffer(other);
    return *this;
}

std::string_view MessageBuffer::Text() const {
    if (!data) return {};
    const auto* bytes = reinterpret_cast<const char*>(data.get());
    return {bytes, strnlen(bytes, static_cast<std::size_t>(length))};
}

// ---- BroadcastGroup -------------------------------------------------------------------------

void BroadcastGroup::join(const ParticipantPtr& participant) {
    participants.insert(participant);
}

void BroadcastGroup::leave(const ParticipantPtr& participant) {
    participants.erase(participant);
}

void BroadcastGroup::deliver(const MessageBuffer& message) {
    // A participant may leave while the message goes round (a slow reader is disconnected).
    const std::vector<ParticipantPtr> members(participants.begin(), participants.end());
    for (const auto& participant : members) participant->deliver(message);
}

// ---- CommandThread ---------------------------------------------------------------------------

void CommandThread::Post(std::function<void()> job) {
    std::lock_guard guard(lock);
    if (!worker.joinable()) worker = std::jthread([this](std::stop_token stop) { Loop(stop); });
    jobs.push_back(std::move(job));
    changed.notify_all();
}

void CommandThread::Loop(std::stop_token stop) {
    std::unique_lock guard(lock);
    for (;;) {
        changed.wait(guard, stop, [this] { return !jobs.empty(); });
        if (stop.stop_requested()) return;
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        guard.unlock();
        try {
            job();
        } catch (...) {
            LogServiceException("CommandThread::Loop", __LINE__);
        }
        job = nullptr;  // its captures go here, not under the lock
        guard.lock();
    }
}

// ---- ServerLoopState ------------------------------------------------------------------------

ServerLoopState::ServerLoopState(asio::io_context& context)
    : ioContext(context), readBlock(MaxMessageLength) {}

void ServerLoopState::AddCaptureWaiter(const std::shared_ptr<CSession>& session) {
    captureWaiters.push_back(session);
}

void ServerLoopState::RemoveCaptureWaiter(const CSession* session) {
    captureWaiters.remove_if([session](const auto& waiter) { return waiter.get() == session; });
}

CSession* ServerLoopState::LargestWriteQueue() const {
    CSession* largest = nullptr;
    for (CSession* session : connections) {
        if (largest == nullptr || session->QueuedBytes() > largest->QueuedBytes()) {
            largest = session;
        }
    }
    return largest;
}

void ServerLoopState::DeliverPendingCaptureEvent() {
    const std::vector<std::shared_ptr<CSession>> waiters(captureWaiters.begin(),
                                                         captureWaiters.end());
    for (const auto& session : waiters) {
        try {
            session->HandleEventRequest();
        } catch (...) {
            LogServiceException("CSession::HandleEventRequest", __LINE__);
            session->Close();
        }
    }
}

// ---- CSession -------------------------------------------------------------------------------

CSession::CSession(asio::io_context& ioContext, BroadcastGroup& portGroup, ServerLoopState& loop)
    : socket(ioContext), group(portGroup), state(loop), strand(asio::make_strand(ioContext)) {}

// The group may already be gone at shutdown: only the members themselves are released here.
CSession::~CSession() = default;

void CSession::Start() {
    group.join(shared_from_this());
    joined = true;
    ++state.sessions;
    state.AddConnection(this);
    socket.non_blocking(true);
    StartRead();
}

void CSession::StartRead() {
    socket.async_wait(tcp::socket::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& error) {
                          self->OnReadable(error);
                      });
}

// One receive of at most MaxMessageLength bytes into the shared read block, once data is there.
void CSession::OnReadable(const boost::system::error_code& error) {
    if (error) {
        HandleRead(error, 0);
        return;
    }
    boost::system::error_code readError;
    const std::size_t count =
        socket.read_some(asio::buffer(state.readBlock.data.get(), MaxMessageLength), readError);
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
        StartRead();
        return;
    }
    HandleRead(readError, count);
}

void CSession::HandleRead(const boost::system::error_code& error, std::size_t bytesTransferred) {
    if (error) {
        Leave();
        return;
    }
    try {
        MessageBuffer& message = state.readBlock;
        message.length = bytesTransferred;
        if (!Contains(message.Text(), "DeviceEventResponse")) group.deliver(message);
        message.length = 0;
    } catch (...) {
        state.readBlock.length = 0;
        LogServiceException("CSession::HandleRead", __LINE__);
        Close();
    }
    state.bytesHandled += bytesTransferred;
    if (!left) StartRead();
}

void CSession::deliver(const MessageBuffer& message) {
    if (closed) return;
    try {
        const std::string_view text = message.Text();
        MessageBuffer reply;
        // Events keep their place behind the replies of commands still running (a CaptureComplete
        // follows the reply to the command that led to it); other replies pass those.
        bool event = false;
        if (Contains(text, "DeviceCommandRequest")) {
            if (CallsTheSdk(text)) {
                RunCommand(std::string(text));
                return;
            }
            RequestOutcome outcome;
            const std::string answer = ParseRequest(std::string(text), &outcome);
            reply = MessageBuffer(answer);
            ApplyCommandHook(text, outcome.requestId, outcome.ranForceCapture, reply);
        } else if (Contains(text, "DeviceEventRequest")) {
            reply = MessageBuffer(text);
            event = true;
        } else {
            reply = SampleChannelReply(message);
        }
        Queue(std::move(reply), !event);
    } catch (...) {
        LogServiceException("CSession::deliver", __LINE__);
        Close();
    }
}

void CSession::RunCommand(std::string text) {
    if (closed) return;
    MessageBuffer place;
    place.awaitsCommand = true;
    writeQueue.push_back(std::move(place));
    // The job holds no owner of the connection: it must never be the last one, off the loop.
    state.commands.Post([session = weak_from_this(), text = std::move(text),
                         &ioContext = state.ioContext]() mutable {
        RequestOutcome outcome;
        std::string answer = ParseRequest(text, &outcome);
        asio::post(ioContext, [session, text = std::move(text), answer = std::move(answer),
                               outcome = std::move(outcome)] {
            if (const auto self = session.lock()) self->CommandDone(text, answer, outcome);
        });
    });
}

void CSession::CommandDone(std::string_view text, const std::string& answer,
                           const RequestOutcome& outcome) {
    // A client gone meanwhile is neither answered nor made to wait for a capture event.
    if (closed || left) return;
    try {
        MessageBuffer reply(answer);
        ApplyCommandHook(text, outcome.requestId, outcome.ranForceCapture, reply);
        if (closed) return;
        // Commands finish in the order they were posted: the first kept place is this one's.
        auto place = std::find_if(writeQueue.begin(), writeQueue.end(),
                                  [](const MessageBuffer& m) { return m.awaitsCommand; });
        if (place == writeQueue.end()) return;
        const auto size = static_cast<std::size_t>(reply.length);
        const bool first = place == writeQueue.begin();
        if (!Admit(size, !first)) return;
        // Closing other connections leaves this one's queue, and so `place`, as it was.
        *place = std::move(reply);
        queuedBytes += size;
        state.queuedBytes += size;
        if (first && !writing) StartWrite();
    } catch (...) {
        LogServiceException("CSession::deliver", __LINE__);
        Close();
    }
}

void CSession::ApplyCommandHook(std::string_view text, const std::string& requestId,
                                bool ranForceCapture, MessageBuffer& reply) {
    if (Contains(text, "StartCapture")) {
        if (!capturePending) {
            capturePending = true;
            state.AddCaptureWaiter(shared_from_this());
            // The first look at the pending event; later ones come with NotifyCaptureEvent.
            asio::post(strand, [self = shared_from_this()] {
                try {
                    self->HandleEventRequest();
                } catch (...) {
                    LogServiceException("CSession::HandleEventRequest", __LINE__);
                    self->Close();
                }
            });
        }
    } else if (Contains(text, "StopCapture")) {
        capturePending = false;
        state.RemoveCaptureWaiter(this);
    } else if (Contains(text, "ForceCapture")) {
        ServiceLogger().Debug(ServiceLine("CSession::deliver", __LINE__, "Force capture."));
        forceCapturePending = true;
        forceCaptureRequestId = requestId;
        if (ranForceCapture) {
            reply.answersForceCapture = true;
            reply.forceCaptureRequestId = requestId;
        }
    }
}

void CSession::HandleEventRequest() {
    if (!capturePending) return;
    CVDMConnector* connector = CVDMConnector::GetInstance();
    if (connector == nullptr) return;
    std::string event;
    {
        std::lock_guard lock(connector->captureLock);
        event = g_CaptureEventRequest;
        if (!event.empty()) g_CaptureEventRequest.clear();
    }
    // Nothing yet: NotifyCaptureEvent wakes this connection when the SDK reports.
    if (event.empty()) return;
    capturePending = false;
    state.RemoveCaptureWaiter(this);
    if (event == kCaptureTimeOutEvent) {
        ServiceLogger().Debug(
            ServiceLine("CSession::HandleEventRequest", __LINE__, "Capture timeout occurred."));
        return;
    }
    group.deliver(MessageBuffer(event));
}

void CSession::Queue(MessageBuffer reply, bool passCommands) {
    if (closed) return;
    // A reply that passes the commands still running goes before the first kept place; the
    // front, when a write of it is under way, is never a kept place.
    auto at = writeQueue.end();
    if (passCommands) {
        at = std::find_if(writeQueue.begin(), writeQueue.end(),
                          [](const MessageBuffer& m) { return m.awaitsCommand; });
    }
    const bool first = at == writeQueue.begin();
    const auto size = static_cast<std::size_t>(reply.length);
    if (!Admit(size, !first)) return;
    // Closing other connections leaves this one's queue, and so `at`, as it was.
    writeQueue.insert(at, std::move(reply));
    queuedBytes += size;
    state.queuedBytes += size;
    // The front is not being written when this became it (in handle_write the written one is
    // still the front).
    if (first) StartWrite();
}

bool CSession::Admit(std::size_t size, bool behindOthers) {
    // A reply with nothing before it goes out at once: only a backlog counts against a client.
    if (!behindOthers) return true;
    const auto closeForBacklog = [](CSession& session) {
        ServiceLogger().Error(
            ServiceLine("CSession::deliver", __LINE__,
                        StringPrintf("Client is not reading, connection closed. Queued : [%zu].",
                                     session.queuedBytes)));
        session.Close();
    };
    if (queuedBytes + size > kMaxQueuedBytesPerSession) {
        closeForBacklog(*this);
        return false;
    }
    // The bytes are held by the connections whose clients do not read, whichever connection is
    // being written to now: those holding the most go first.
    while (state.queuedBytes + size > kMaxQueuedBytesTotal) {
        CSession* largest = state.LargestWriteQueue();
        // The rest is held by connections already leaving; their failing writes free it.
        if (largest == nullptr || largest->queuedBytes == 0) break;
        closeForBacklog(*largest);
        if (largest == this) return false;
    }
    return true;
}

void CSession::StartWrite() {
    writing = true;
    const MessageBuffer& front = writeQueue.front();
    asio::async_write(socket,
                      asio::buffer(front.data.get(), static_cast<std::size_t>(front.length)),
                      [self = shared_from_this()](const boost::system::error_code& error,
                                                  std::size_t bytesTransferred) {
                          self->handle_write(error, bytesTransferred);
                      });
}

void CSession::handle_write(const boost::system::error_code& error, std::size_t bytesTransferred) {
    writing = false;
    if (error || closed) {
        DropQueue();
        Leave();
        return;
    }
    try {
        MessageBuffer& front = writeQueue.front();
        // The CaptureComplete of a ForceCapture follows the reply that answered it.
        if (forceCapturePending && front.answersForceCapture &&
            front.forceCaptureRequestId == forceCaptureRequestId) {
            ServiceLogger().Debug(ServiceLine("CSession::handle_write", __LINE__,
                                              "Force Capture::SendCaptureComplete Event."));
            const std::string event = CVDMConnector::BuildCaptureCompleteRequest();
            forceCapturePending = false;
            // The command thread writes it while it runs a ForceCapture: cleared there too.
            state.commands.Post([id = front.forceCaptureRequestId] {
                if (g_ForceCaptureRequestId == id) g_ForceCaptureRequestId.clear();
            });
            group.deliver(MessageBuffer(event));
        }
        ServiceLogger().Debug(ServiceLine("CSession::handle_write", __LINE__,
                                          StringPrintf("DataSize : [%zu].", bytesTransferred)));
        if (closed) return;  // the event went to a connection that is no longer reading
        const auto size = static_cast<std::size_t>(writeQueue.front().length);
        writeQueue.pop_front();
        queuedBytes -= size;
        state.queuedBytes -= size;
        if (!writeQueue.empty() && !writeQueue.front().awaitsCommand) StartWrite();
    } catch (...) {
        LogServiceException("CSession::handle_write", __LINE__);
        Close();
    }
}

void CSession::Leave() {
    if (left) return;
    left = true;
    capturePending = false;
    state.RemoveCaptureWaiter(this);
    state.RemoveConnection(this);
    group.leave(shared_from_this());
    if (joined) --state.sessions;
}

// Frees the unwritten replies; one being written stays until its write completes. A closed
// connection's bytes were uncounted when it closed.
void CSession::DropQueue() {
    while (writeQueue.size() > (writing ? 1u : 0u)) {
        const auto size = static_cast<std::size_t>(writeQueue.back().length);
        writeQueue.pop_back();
        if (closed) continue;
        queuedBytes -= size;
        state.queuedBytes -= size;
    }
}

void CSession::Close() {
    if (closed) return;
    closed = true;
    Leave();
    DropQueue();
    // The reply being written is freed when its write ends, which closing the socket hastens;
    // it no longer counts against the limit, so one closing is enough to make room.
    state.queuedBytes -= queuedBytes;
    queuedBytes = 0;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// ---- CServer --------------------------------------------------------------------------------

CServer::CServer(asio::io_context& context, const tcp::endpoint& endpoint, ServerLoopState& loop)
    : ioContext(context), acceptor(context), state(loop), retryTimer(context) {
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (error) throw boost::system::system_error(error, "open");
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (error) throw boost::system::system_error(error, "set_option");
    acceptor.bind(endpoint, error);
    if (error) throw boost::system::system_error(error, "bind");
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw boost::system::system_error(error, "listen");
    port = acceptor.local_endpoint().port();
    DoAccept();
}

void CServer::DoAccept() {
    auto session = std::make_shared<CSession>(ioContext, group, state);
    acceptor.async_accept(session->socket, [this, session](const boost::system::error_code& error) {
        HandleAccept(session, error);
    });
}

void CServer::HandleAccept(const std::shared_ptr<CSession>& session,
                           const boost::system::error_code& error) {
    if (!acceptor.is_open()) return;
    if (error) {
        if (error == asio::error::connection_aborted) {
            DoAccept();
            return;
        }
        // Out of descriptors or memory: every accept would fail at once, so wait a little.
        ServiceLogger().Error(
            ServiceLine("CServer::HandleAccept", __LINE__,
                        StringPrintf("Accept failed : [%d], retrying.", error.value())));
        retryTimer.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
        retryTimer.async_wait([this](const boost::system::error_code& timerError) {
            if (!timerError && acceptor.is_open()) DoAccept();
        });
        return;
    }
    try {
        if (group.size() >= kMaxSessionsPerPort) {
            ServiceLogger().Error(ServiceLine(
                "CServer::HandleAccept", __LINE__,
                StringPrintf("Too many connections on Port : [%d], connection refused.", port)));
            boost::system::error_code ignored;
            session->socket.close(ignored);
        } else {
            session->Start();
        }
    } catch (...) {
        LogServiceException("CServer::HandleAccept", __LINE__);
        session->Close();
    }
    DoAccept();
}

void CServer::HandleStopSignal() {
    ioContext.stop();
    retryTimer.cancel();
    boost::system::error_code error;
    acceptor.close(error);
    if (error) throw boost::system::system_error(error, "close");
}

// ---- Start and stop -------------------------------------------------------------------------

int StartVDMServer() {
    try {
        CVDMConnector* connector = CVDMConnector::GetInstance();
        if (connector == nullptr) throw std::runtime_error("No connector instance.");
        const uint16_t ports[] = {connector->settings.XmlSocketServerPort,
                                  connector->settings.VideoSocketServerPort,
                                  connector->settings.SampleSocketServerPort};

        // Declared first so that it outlives everything that refers to it.
        asio::io_context ioContext;
        ServerLoopState state(ioContext);
        std::vector<std::shared_ptr<CServer>> servers;
        for (const uint16_t port : ports) {
            ServiceLogger().Debug(ServiceLine("StartVDMServer", __LINE__,
                                              StringPrintf("Listening on Port : [%d].", port)));
            servers.push_back(std::make_shared<CServer>(
                ioContext, tcp::endpoint(asio::ip::address_v4::any(), port), state));
        }

        if (!RegisterLoop(ioContext, state)) return 1;
        LoopRegistration registration{ioContext};
        ioContext.run();
        for (const auto& server : servers) server->HandleStopSignal();
        return 1;
    } catch (...) {
        LogServiceException("StartVDMServer", __LINE__);
    }
    return 0;
}

int CVDMConnector::VDMServerThreadFunc() {
    try {
        return StartVDMServer();
    } catch (...) {
        LogServiceException("CVDMConnector::VDMServerThreadFunc", __LINE__);
    }
    return 0;
}

void CVDMConnector::StopVDMServer() {
    std::lock_guard lock(loopLock);
    if (runningLoop != nullptr) runningLoop->stop();
}

void NotifyCaptureEvent() {
    std::lock_guard lock(loopLock);
    if (runningLoop == nullptr) return;
    ServerLoopState* state = runningState;
    asio::post(*runningLoop, [state] { state->DeliverPendingCaptureEvent(); });
}

bool IsVDMServerRunning() {
    std::lock_guard lock(loopLock);
    return runningLoop != nullptr;
}

std::size_t VDMServerSessionCount() {
    std::lock_guard lock(loopLock);
    return runningState == nullptr ? 0 : runningState->sessions.load();
}

std::size_t VDMServerBytesHandled() {
    std::lock_guard lock(loopLock);
    return runningState == nullptr ? 0 : runningState->bytesHandled.load();
}
