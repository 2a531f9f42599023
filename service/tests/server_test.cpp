// The capture server in-process with the fake SDK, over real loopback sockets with several clients
// per port: broadcast routing, the capture-event wait, ForceCapture events, limits against hostile
// clients, and the stop.

#include "Server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "CaptureControl.h"
#include "FakeSdk.h"
#include "Guid.h"
#include "ServiceTestSupport.h"
#include "VDMConnector.h"

namespace {

using fakesdk::Fn;
using vdmtest::Client;
using namespace std::chrono_literals;

const std::string kSubscribe =
    R"(<DeviceCommandRequest requestId="7"><Subscribe><Event type="CaptureComplete"/></Subscribe></DeviceCommandRequest>)";
const std::string kSubscribeReply =
    R"(<DeviceCommandResponse requestId="7"><Return value="Success" failureReason="Success"><State detected="false"/></Return></DeviceCommandResponse>)";

std::string StartRequest(const std::string& id) {
    return R"(<DeviceCommandRequest requestId=")" + id +
           R"("><StartCapture biometricPosition="BothIris" allowManualCapture="false" videoFormatId="1" sampleFormatId="1"/></DeviceCommandRequest>)";
}

std::string Command(const std::string& id, const std::string& command) {
    return R"(<DeviceCommandRequest requestId=")" + id + "\"><" + command +
           "/></DeviceCommandRequest>";
}

bool IsCaptureComplete(const std::string& message, uint16_t samplePort) {
    return vdmtest::IsCaptureCompleteEvent(message, samplePort);
}

long CountCaptureCompletes(const std::vector<std::string>& messages, uint16_t samplePort) {
    return std::count_if(messages.begin(), messages.end(),
                         [samplePort](const auto& m) { return IsCaptureComplete(m, samplePort); });
}

// CPU time the whole process has used so far.
std::chrono::microseconds ProcessCpuTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

int OpenDescriptors() {
    int count = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    while (::readdir(fds) != nullptr) ++count;
    ::closedir(fds);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakesdk::Reset();
        ResetCaptureTexts();
        const vdmtest::Ports ports = vdmtest::SetFreePorts(connector);
        xmlPort = ports.xml;
        videoPort = ports.video;
        samplePort = ports.sample;
    }

    void StartServer() {
        serverThread =
            std::jthread([this] { serverResult = CVDMConnector::VDMServerThreadFunc(); });
        ASSERT_TRUE(vdmtest::WaitUntil([] { return IsVDMServerRunning(); }, 5s, 5ms));
    }

    void TearDown() override {
        if (serverThread.joinable()) {
            const auto before = std::chrono::steady_clock::now();
            CVDMConnector::StopVDMServer();
            serverThread.join();
            EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
            EXPECT_EQ(serverResult, 1);
        }
        SetGuidSource({});
        CVDMConnector::ReleaseCaptureRecords();
        ResetCaptureTexts();
    }

    // Every client opened so far has been joined to its port's group.
    static void WaitForSessions(std::size_t count) {
        ASSERT_TRUE(
            vdmtest::WaitUntil([count] { return VDMServerSessionCount() == count; }, 5s, 2ms))
            << VDMServerSessionCount() << " sessions, not " << count;
    }
    // The server has read and handled `count` bytes more than it had at `before`.
    static void WaitForHandled(std::size_t before, std::size_t count) {
        ASSERT_TRUE(
            vdmtest::WaitUntil([&] { return VDMServerBytesHandled() >= before + count; }, 5s, 2ms));
    }

    // The completion callback as the SDK's completion thread would run it.
    static void CompleteOnSdkThread(int code) {
        std::vector<uint8_t> left = fakesdk::MakeBmp(10);
        std::vector<uint8_t> right = fakesdk::MakeBmp(20);
        ImagePara images{left.data(), static_cast<int32_t>(left.size()), right.data(),
                         static_cast<int32_t>(right.size())};
        const int32_t eyes[8] = {80, 1, 2, 3, 81, 4, 5, 6};
        std::jthread sdkThread([&] {
            CVDMConnector::CaptureCompleteCallBack(code, eyes, code == 0 ? &images : nullptr);
        });
    }

    CVDMConnector connector;
    uint16_t xmlPort = 0;
    uint16_t videoPort = 0;
    uint16_t samplePort = 0;
    std::jthread serverThread;
    int serverResult = -1;
};

TEST_F(ServerTest, EveryMessageReachesEveryConnectionOfItsPort) {
    StartServer();
    Client a(xmlPort), b(xmlPort), other(videoPort);
    ASSERT_TRUE(a.connected && b.connected && other.connected);
    WaitForSessions(3);  // all joined before the first message

    const std::string event =
        R"(<DeviceEventRequest requestId="e1"><CaptureComplete sampleURI="x"/></DeviceEventRequest>)";
    struct Case {
        const char* name;
        std::string sent;
        std::string expected;  // what each client of the port receives ("" for nothing)
    };
    const Case cases[] = {
        {"command is run by both connections", kSubscribe, kSubscribeReply},
        {"event is echoed unchanged", event, event},
        {"event response is dropped",
         R"(<DeviceEventResponse requestId="1"><Return value="Success"/></DeviceEventResponse>)",
         ""},
        {"plain words get a zero-byte write", "hello there", ""},
    };
    for (const Case& c : cases) {
        const std::size_t before = VDMServerBytesHandled();
        ASSERT_TRUE(a.Send(c.sent));
        if (c.expected.empty()) {
            // Nothing visible: the next reply is the first thing either client receives. It is
            // sent once the first text has been handled, or one read could take in both.
            WaitForHandled(before, c.sent.size());
            ASSERT_TRUE(a.Send(kSubscribe));
            EXPECT_EQ(a.NextMessage(), kSubscribeReply) << c.name;
            EXPECT_EQ(b.NextMessage(), kSubscribeReply) << c.name;
        } else {
            EXPECT_EQ(a.NextMessage(), c.expected) << c.name;
            EXPECT_EQ(b.NextMessage(), c.expected) << c.name;
        }
        EXPECT_TRUE(a.buffer.empty() && b.buffer.empty()) << c.name;
    }
    EXPECT_EQ(fakesdk::CallCount(Fn::StartCapture), 0);
    EXPECT_TRUE(other.MessagesWithin(100ms).empty());
    EXPECT_TRUE(other.buffer.empty());
}

TEST_F(ServerTest, StartCaptureBeforeTheScannerIsUpFailsOnEveryConnection) {
    StartServer();
    fakesdk::SetResult(Fn::StartCapture, QUORVEL_ERR_NOT_INITIALISED);
    Client a(xmlPort), b(xmlPort);
    WaitForSessions(2);
    ASSERT_TRUE(a.Send(StartRequest("s1")));
    const std::string reply =
        "<DeviceCommandResponse requestId=\"s1\"><Return value=\"Failed\" failureReason=\"Unable "
        "to "
        "perform request\"/><Video videoURI=\"127.0.0.1:" +
        std::to_string(videoPort) + "\"/></DeviceCommandResponse>";
    EXPECT_EQ(a.NextMessage(), reply);
    EXPECT_EQ(b.NextMessage(), reply);
    EXPECT_EQ(fakesdk::CallCount(Fn::StartCapture), 2);
}

TEST_F(ServerTest, CompletionIsBroadcastOnceOnThePortThatWaits) {
    StartServer();
    Client a(xmlPort), b(xmlPort), sample(samplePort);
    WaitForSessions(3);
    ASSERT_TRUE(a.Send(StartRequest("s1")));
    EXPECT_NE(a.NextMessage().find("requestId=\"s1\""), std::string::npos);
    EXPECT_NE(b.NextMessage().find("requestId=\"s1\""), std::string::npos);

    CompleteOnSdkThread(0);
    for (Client* client : {&a, &b}) {
        const std::vector<std::string> messages = client->Messages(1);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(IsCaptureComplete(messages[0], samplePort)) << messages[0];
    }
    EXPECT_TRUE(sample.MessagesWithin(50ms).empty());
    // The final images are there for the sample channel.
    std::lock_guard lock(connector.captureLock);
    EXPECT_EQ(connector.pFinalImagePara->RightImageBufferLen, fakesdk::kBmpLength);
}

TEST_F(ServerTest, TimeoutSendsNoEventAndTheNextCaptureWaitsForItsOwn) {
    StartServer();
    Client a(xmlPort);
    ASSERT_TRUE(a.Send(StartRequest("s1")));
    ASSERT_FALSE(a.NextMessage().empty());
    CompleteOnSdkThread(QUORVEL_ERR_CAPTURE_TIMEOUT);
    EXPECT_TRUE(a.MessagesWithin(300ms).empty());

    ASSERT_TRUE(a.Send(StartRequest("s2")));
    ASSERT_FALSE(a.NextMessage().empty());
    EXPECT_TRUE(a.MessagesWithin(200ms).empty());  // nothing left over from the first capture
    CompleteOnSdkThread(0);
    EXPECT_EQ(CountCaptureCompletes(a.Messages(1), samplePort), 1);
}

TEST_F(ServerTest, StopCaptureCallsOffTheWait) {
    StartServer();
    Client a(xmlPort);
    ASSERT_TRUE(a.Send(StartRequest("s1")));
    ASSERT_FALSE(a.NextMessage().empty());
    ASSERT_TRUE(a.Send(Command("s2", "StopCapture")));
    ASSERT_FALSE(a.NextMessage().empty());
    CompleteOnSdkThread(0);
    EXPECT_TRUE(a.MessagesWithin(300ms).empty());
}

TEST_F(ServerTest, ForceCaptureOnTwoConnectionsSendsTwoEventsToEach) {
    StartServer();
    Client a(xmlPort), b(xmlPort);
    WaitForSessions(2);
    ASSERT_TRUE(a.Send(Command("f&1", "ForceCapture")));  // an id the writer escapes
    for (Client* client : {&a, &b}) {
        const std::vector<std::string> messages = client->Messages(3);
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(
            messages[0],
            R"(<DeviceCommandResponse requestId="f&amp;1"><Return value="Success" failureReason="Success"/></DeviceCommandResponse>)");
        EXPECT_EQ(CountCaptureCompletes(messages, samplePort), 2);
    }
    EXPECT_EQ(fakesdk::CallCount(Fn::StopCapture), 2);
    EXPECT_EQ(g_ForceCaptureRequestId, "");
}

TEST_F(ServerTest, NonXmlStartCaptureTextStillStartsTheWait) {
    StartServer();
    Client a(xmlPort);
    const std::string text = "DeviceCommandRequest StartCapture";
    const std::size_t before = VDMServerBytesHandled();
    ASSERT_TRUE(a.Send(text));
    WaitForHandled(before, text.size());
    CVDMConnector::CaptureCompleteCallBack(0, nullptr, nullptr);
    const std::vector<std::string> messages = a.Messages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(IsCaptureComplete(messages[0], samplePort));
    EXPECT_EQ(fakesdk::CallCount(Fn::StartCapture), 0);
}

// A connection whose client has gone no longer takes the event from one that still waits.
TEST_F(ServerTest, AWaitEndsWhenItsClientLeaves) {
    StartServer();
    {
        Client gone(xmlPort);
        ASSERT_TRUE(gone.Send(StartRequest("s1")));
        ASSERT_FALSE(gone.NextMessage().empty());
    }
    Client waiting(videoPort);
    const std::string text = "DeviceCommandRequest StartCapture";
    const std::size_t before = VDMServerBytesHandled();
    ASSERT_TRUE(waiting.Send(text));
    WaitForHandled(before, text.size());
    CompleteOnSdkThread(0);
    EXPECT_EQ(CountCaptureCompletes(waiting.Messages(1), samplePort), 1);
}

TEST_F(ServerTest, AThrowingHandlerClosesOnlyItsConnection) {
    StartServer();
    Client a(xmlPort), b(videoPort);
    SetGuidSource([](Guid&) -> bool { throw std::runtime_error("no identifier"); });
    ASSERT_TRUE(a.Send(Command("f1", "ForceCapture")));
    EXPECT_NE(a.NextMessage().find("requestId=\"f1\""), std::string::npos);
    EXPECT_TRUE(a.DrainUntilClosed(2s));
    SetGuidSource({});
    ASSERT_TRUE(b.Send(kSubscribe));
    EXPECT_EQ(b.NextMessage(), kSubscribeReply);
}

TEST_F(ServerTest, AFullSizeReadIsOneMessageAndTheConnectionGoesOn) {
    StartServer();
    Client a(xmlPort);
    const std::size_t before = VDMServerBytesHandled();
    ASSERT_TRUE(a.Send(std::string(MaxMessageLength, 'x')));
    WaitForHandled(before, MaxMessageLength);
    ASSERT_TRUE(a.Send(kSubscribe));
    EXPECT_EQ(a.NextMessage(), kSubscribeReply);
}

TEST_F(ServerTest, AnOccupiedPortLeavesAllPortsUnserved) {
    Client probe(samplePort);  // nothing listens yet
    ASSERT_FALSE(probe.connected);
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(samplePort);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    EXPECT_EQ(CVDMConnector::VDMServerThreadFunc(), 0);
    Client xml(xmlPort);
    EXPECT_FALSE(xml.connected);
    ::close(blocker);
}

TEST_F(ServerTest, StopBeforeTheLoopRunsKeepsItFromRunning) {
    connector.stopRequested = true;
    CVDMConnector::StopVDMServer();
    EXPECT_EQ(CVDMConnector::VDMServerThreadFunc(), 1);
    connector.stopRequested = false;
}

// The capture_client program: its reply, then the CaptureComplete of its capture.
TEST_F(ServerTest, CaptureClientPrintsTheReplyAndWaitsForTheEvent) {
    const std::string program = std::string(VDM_BIN_DIR) + "/capture_client";
    StartServer();
    Client other(xmlPort);  // another client's commands must not confuse it
    // A reply proves the server has taken the connection in, so it hears the client's request too.
    ASSERT_TRUE(other.Send(kSubscribe));
    ASSERT_EQ(other.NextMessage(), kSubscribeReply);
    std::string output;
    int status = -1;
    std::jthread run([&] {
        const std::string command = program + " --port " + std::to_string(xmlPort) +
                                    " --position LeftIris --request-id mine --timeout 60";
        FILE* pipe = ::popen(command.c_str(), "r");
        char chunk[4096];
        while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
        status = ::pclose(pipe);
    });
    // The client's request runs once on each of the port's two connections.
    ASSERT_TRUE(vdmtest::WaitUntil([] { return fakesdk::CallCount(Fn::StartCapture) >= 2; }, 30s));
    // Each client of the port receives every reply: wait for the one to our own request.
    auto replyTo = [&other](const std::string& id) {
        for (std::string m = other.NextMessage(); !m.empty(); m = other.NextMessage()) {
            if (m.find("requestId=\"" + id + "\"") != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(other.Send(Command("theirs", "StopCapture")));
    ASSERT_TRUE(replyTo("theirs"));
    ASSERT_TRUE(other.Send(StartRequest("theirs2")));
    ASSERT_TRUE(replyTo("theirs2"));
    // That start runs on the client's connection as well; the capture may end only after it, as a
    // start drops any event left from an earlier capture.
    ASSERT_TRUE(vdmtest::WaitUntil([] { return fakesdk::CallCount(Fn::StartCapture) >= 4; }, 30s));
    CompleteOnSdkThread(0);
    run.join();
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("<DeviceCommandResponse requestId=\"mine\"><Return value=\"Success\""),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("sampleURI: 127.0.0.1:" + std::to_string(samplePort)), std::string::npos)
        << output;
    EXPECT_EQ(fakesdk::LastStartCapture()->eyes, 0);  // the other client's BothIris came last
}

TEST_F(ServerTest, AWaitingConnectionCostsNoCpu) {
    StartServer();
    Client a(xmlPort);
    ASSERT_TRUE(a.Send(StartRequest("s1")));
    ASSERT_FALSE(a.NextMessage().empty());
    // A window of idle time whose CPU cost is measured, not a wait for an event.
    const auto before = ProcessCpuTime();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(ProcessCpuTime() - before, 100ms);
    CompleteOnSdkThread(0);
    EXPECT_EQ(CountCaptureCompletes(a.Messages(1), samplePort), 1);
}

// Out of descriptors, every accept fails at once: the server pauses instead of spinning, and
// accepts the waiting client once descriptors are free again.
TEST_F(ServerTest, FailedAcceptsAreRetriedAfterAPause) {
    StartServer();
    {
        // One connection served and gone first: the undefined-behaviour sanitizer then knows the
        // server's types, and does not need descriptors (a pipe) to check them while none are
        // free.
        Client first(xmlPort);
        ASSERT_TRUE(first.Send(kSubscribe));
        ASSERT_EQ(first.NextMessage(), kSubscribeReply);
    }
    WaitForSessions(0);
    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    rlimit tight = original;
    tight.rlim_cur =
        static_cast<rlim_t>(OpenDescriptors() + 1);  // room for the client's socket only
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    Client waiting(xmlPort);
    // A window of failing accepts whose CPU cost is measured, not a wait for an event.
    const auto before = ProcessCpuTime();
    std::this_thread::sleep_for(500ms);
    const auto spent = ProcessCpuTime() - before;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    ASSERT_TRUE(waiting.connected);
    EXPECT_LT(spent, 100ms);
    // The next retry takes the client in.
    WaitForSessions(1);
    ASSERT_TRUE(waiting.Send(kSubscribe));
    EXPECT_EQ(waiting.NextMessage(), kSubscribeReply);
}

// ---- Hostile clients ---------------------------------------------------------------------------

TEST_F(ServerTest, HugeAndDeeplyNestedTextsLeaveTheServerServing) {
    StartServer();
    Client good(xmlPort), hostile(xmlPort);
    WaitForSessions(2);
    const std::size_t before = VDMServerBytesHandled();
    std::string bomb = "<DeviceCommandRequest requestId=\"b\">";
    while (bomb.size() < (1u << 20)) bomb += "<a>";
    ASSERT_TRUE(hostile.Send(bomb));
    std::string deep = "<DeviceCommandRequest requestId=\"d\"><StartCapture/>";
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    ASSERT_TRUE(hostile.Send(deep));
    WaitForHandled(before, bomb.size() + deep.size());
    ASSERT_TRUE(good.Send(kSubscribe));
    EXPECT_TRUE(good.WaitForMessage(kSubscribeReply));
    EXPECT_EQ(fakesdk::CallCount(Fn::StartCapture), 0);
}

TEST_F(ServerTest, AThousandConnectionsAreCappedAndServiceGoesOn) {
    StartServer();
    Client good(xmlPort);
    WaitForSessions(1);
    const long before = vdmtest::ResidentBytes();
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 1000; ++i) flood.push_back(std::make_unique<Client>(xmlPort));
    const long expected = 1000 - static_cast<long>(kMaxSessionsPerPort - 1);
    long refused = 0;
    vdmtest::WaitUntil(
        [&] {
            refused = std::count_if(flood.begin(), flood.end(),
                                    [](const auto& c) { return c->PeerClosedNow(); });
            return refused >= expected;
        },
        5s);
    EXPECT_EQ(refused, expected);
    EXPECT_EQ(VDMServerSessionCount(), kMaxSessionsPerPort);

    ASSERT_TRUE(good.Send(kSubscribe));
    EXPECT_EQ(good.NextMessage(), kSubscribeReply);
    EXPECT_LT(vdmtest::ResidentBytes() - before, 64L << 20);

    // Once the flood has gone, newcomers are served again.
    flood.clear();
    WaitForSessions(1);
    Client late(xmlPort);
    WaitForSessions(2);
    ASSERT_TRUE(late.Send(kSubscribe));
    EXPECT_EQ(late.NextMessage(), kSubscribeReply);
}

TEST_F(ServerTest, AClientThatNeverReadsIsDisconnected) {
    StartServer();
    Client sender(xmlPort);
    Client stalled(xmlPort, 4096);
    WaitForSessions(2);
    const long before = vdmtest::ResidentBytes();
    // Every piece the server reads of this text is an event, echoed to the whole port.
    std::string broadcast;
    while (broadcast.size() < 600000) broadcast += "DeviceEventRequest ";
    // Well past what the kernel buffers and the connection's queue limit can hold.
    for (int round = 0; round < 40; ++round) {
        ASSERT_TRUE(sender.Send(broadcast));
        // The sender reads its echo, as a well-behaved client does.
        ASSERT_EQ(sender.Discard(broadcast.size(), 5s), broadcast.size());
    }
    EXPECT_TRUE(stalled.DrainUntilClosed(10s));
    EXPECT_LT(vdmtest::ResidentBytes() - before, 64L << 20);
    ASSERT_TRUE(sender.Send(kSubscribe));
    EXPECT_EQ(sender.NextMessage(), kSubscribeReply);
}

}  // namespace

// The limit across all connections: 40 clients that never read beside one that reads what it is
// sent and sends two requests at a time (so its own queue is often busy when a reply comes). The
// bytes are held by the 40: they are closed, the reader is never, and it goes on being answered.
TEST_F(ServerTest, TheTotalWriteLimitClosesTheClientsThatDoNotRead) {
    StartServer();
    Client reader(samplePort);
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 40; ++i) stalled.push_back(std::make_unique<Client>(samplePort, 4096));
    WaitForSessions(41);
    // Every piece the server reads of this text is an event, echoed to the whole port: 41 copies
    // of 1.2 MB a round, past the 64 MiB total within three rounds and the 4 MiB each within four.
    std::string broadcast;
    while (broadcast.size() < 600000) broadcast += "DeviceEventRequest ";
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(reader.Send(broadcast));
        ASSERT_TRUE(reader.Send(broadcast));
        ASSERT_EQ(reader.Discard(2 * broadcast.size(), 60s), 2 * broadcast.size());
    }
    for (auto& client : stalled) EXPECT_TRUE(client->DrainUntilClosed(60s));
    ASSERT_TRUE(reader.Send(kSubscribe));
    EXPECT_EQ(reader.NextMessage(), kSubscribeReply);
}

// A stop held in the SDK: the connection that owes its answer answers a later Subscribe at once,
// and the answer to the stop comes once the SDK returns.
TEST_F(ServerTest, AReplyPassesACommandStillInTheSdk) {
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    fakesdk::SetHook(Fn::StopCapture, [&] {
        std::unique_lock lock(gate);
        opened.wait(lock, [&] { return open; });
    });
    StartServer();
    Client a(xmlPort);
    WaitForSessions(1);
    const std::size_t before = VDMServerBytesHandled();
    const std::string stop = Command("s1", "StopCapture");
    ASSERT_TRUE(a.Send(stop));
    WaitForHandled(before, stop.size());
    ASSERT_TRUE(vdmtest::WaitUntil([] { return fakesdk::CallCount(Fn::StopCapture) == 1; }, 5s));
    ASSERT_TRUE(a.Send(kSubscribe));
    EXPECT_EQ(a.NextMessage(), kSubscribeReply);  // the stop is still held: it cannot have come
    {
        std::lock_guard lock(gate);
        open = true;
    }
    opened.notify_all();
    EXPECT_EQ(
        a.NextMessage(),
        R"(<DeviceCommandResponse requestId="s1"><Return value="Success" failureReason="Success"/></DeviceCommandResponse>)");
}
