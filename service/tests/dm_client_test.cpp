// The DM link of the connector against a stand-in DM on a loopback port, with the fake SDK:
// the Connect exchange and its failures, the heartbeat, Arrival and Removal, reconnection, and
// a stop that never waits on the DM.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "DMClient.h"
#include "DMMessages.h"
#include "DmPeer.h"
#include "FakeSdk.h"
#include "ServiceLog.h"
#include "TestSupport.h"
#include "VDMConnector.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dmpeer::Message;
using Clock = std::chrono::steady_clock;
using vdmtest::Seconds;

// One connector talking to one stand-in DM; logging on into a private directory.
class DmLink : public ::testing::Test {
protected:
    void SetUp() override {
        fakesdk::Reset();
        fakesdk::SetReportOnRegister(true);
        logDir = vdmtest::MakeTempDir("dmclient").string();
        LogOn();
        dmclient::replyTimeoutMs = 30000;
    }
    void TearDown() override {
        Stop();
        peer.reset();
        FileLogger::DestroyInstance(LoggerModule::Service);
        std::error_code ec;
        fs::remove_all(logDir, ec);
        dmclient::replyTimeoutMs = 30000;
        dmclient::connectTimeoutMs = 10000;
    }

    // Uninit switches logging off; every connector of a test logs into logDir.
    void LogOn() {
        ServiceLogger().SetLevel(5);
        ServiceLogger().SetDirectory(logDir.c_str());
    }
    void StartPeer(dmpeer::Options options) {
        peer = std::make_unique<dmpeer::Peer>(std::move(options));
        peer->Start();
    }
    // A fresh connector aimed at the peer.
    CVDMConnector& MakeConnector() {
        connector = std::make_unique<CVDMConnector>();
        connector->settings.DMIPAddress = "127.0.0.1";
        connector->settings.DMSocketPort = peer ? peer->Port() : 1;
        return *connector;
    }
    void StartConnectThread() {
        connector->pDMConnectThread =
            std::make_unique<std::thread>(CVDMConnector::DMConnectThreadFunc, connector.get());
    }
    // Uninit, timed.
    double Stop() {
        if (!connector) return 0;
        auto t0 = Clock::now();
        CVDMConnector::Uninit();
        double took = Seconds(Clock::now() - t0);
        connector.reset();
        LogOn();
        return took;
    }
    std::string Log() {
        std::string all;
        for (auto& f : fs::directory_iterator(logDir)) {
            std::ifstream in(f.path());
            std::stringstream s;
            s << in.rdbuf();
            all += s.str();
        }
        return all;
    }
    // When each log line holding `piece` was written, in seconds, from the stamp it starts with
    // ("DD-MM-YYYY HH:MM:SS.mmm"); in order.
    static std::vector<double> StampsOf(const std::string& text, const std::string& piece) {
        std::vector<double> stamps;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(piece) == std::string::npos) continue;
            std::tm tm{};
            int millis = 0;
            if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_mday, &tm.tm_mon,
                            &tm.tm_year, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis) != 7) {
                continue;
            }
            tm.tm_mon -= 1;
            tm.tm_year -= 1900;
            stamps.push_back(static_cast<double>(timegm(&tm)) + millis / 1000.0);
        }
        std::sort(stamps.begin(), stamps.end());
        return stamps;
    }
    static size_t Count(const std::string& text, const std::string& piece) {
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
            ++n;
        return n;
    }

    std::string logDir;
    std::unique_ptr<dmpeer::Peer> peer;
    std::unique_ptr<CVDMConnector> connector;
};

TEST_F(DmLink, ConnectsPingsAtTheHeartbeatAndAnnouncesTheScanner) {
    dmpeer::Options o;
    o.heartBeat = "1";
    StartPeer(o);
    CVDMConnector& c = MakeConnector();
    StartConnectThread();

    ASSERT_TRUE(peer->WaitForCount("Ping", 1, vdmtest::kEventDeadline));
    ASSERT_TRUE(peer->WaitForCount("Arrival", 1, vdmtest::kEventDeadline));
    const auto messages = peer->Messages();
    ASSERT_EQ(messages[0].kind, "Connect");
    EXPECT_TRUE(std::regex_match(dmpeer::RequestIdOf(messages[0].text),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                            "[0-9A-F]{12}")));
    EXPECT_EQ(messages[0].text, BuildConnectRequestText(dmpeer::RequestIdOf(messages[0].text)));
    EXPECT_TRUE(c.isDMConnected);
    EXPECT_EQ(c.dmResponse.heartBeat, 1);
    EXPECT_EQ(c.dmResponse.dmName, "Test DM");

    // The Arrival carries what the SDK reported, byte for byte.
    const Message arrival = peer->MessagesOfKind("Arrival")[0];
    DeviceDescription dd;
    CapabilitiesTexts caps;
    VideoFormatTexts video;
    FrameTypeTexts frame;
    std::array<SampleFormatTexts, 5> samples;
    EXPECT_EQ(arrival.text, BuildArrivalRequestText(dmpeer::RequestIdOf(arrival.text),
                                                    "127.0.0.1:1501", fakesdk::DefaultDeviceInfo(),
                                                    ArrivalTexts{dd, caps, video, frame, samples}));
    EXPECT_EQ(fakesdk::CallCount(fakesdk::Fn::InitDevice_VDM), 1);
    EXPECT_EQ(c.deviceDescription.deviceURI, "127.0.0.1:1501");

    // Unplug: a Removal about a second after the event is taken; replug: a fresh Arrival.
    auto unplugged = Clock::now();
    ASSERT_TRUE(fakesdk::FireDetection("KALDRO", 0));
    ASSERT_TRUE(peer->WaitForCount("Removal", 1, vdmtest::kEventDeadline));
    double delay = Seconds(peer->MessagesOfKind("Removal")[0].received - unplugged);
    EXPECT_GT(delay, 0.95);
    EXPECT_LT(delay, 2.0);
    EXPECT_EQ(peer->MessagesOfKind("Removal")[0].text,
              BuildRemovalRequestText(dmpeer::RequestIdOf(peer->MessagesOfKind("Removal")[0].text),
                                      "127.0.0.1:1501"));

    auto plugged = Clock::now();
    ASSERT_TRUE(fakesdk::FireDetection("KALDRO", 1));
    ASSERT_TRUE(peer->WaitForCount("Arrival", 2, vdmtest::kEventDeadline));
    EXPECT_LT(Seconds(peer->MessagesOfKind("Arrival")[1].received - plugged), 1.0);
    EXPECT_EQ(fakesdk::CallCount(fakesdk::Fn::InitDevice_VDM), 2);

    // First Ping at once, the next ones a second apart (they went on through the Removal's pause).
    // The cadence is read from the mean gap over three pings: one ping held up on a loaded machine
    // lengthens one gap and shortens the next (the mean stays), while pings sent back to back or
    // every other second move it.
    ASSERT_TRUE(peer->WaitForCount("Ping", 3, vdmtest::kEventDeadline));
    auto pings = peer->MessagesOfKind("Ping");
    // Telling a ping at once from one a second later needs the heartbeat thread to run within
    // 0.8 s of being due: a machine that holds it back longer fails here, and says how loaded
    // it was.
    const std::string slow =
        "; a machine that holds a thread back for most of a second gives "
        "this too (load average now: " +
        vdmtest::ReadAll("/proc/loadavg") + ")";
    EXPECT_LT(Seconds(pings[0].received - messages[0].received), 0.8) << "first Ping late" << slow;
    const double meanGap =
        Seconds(pings[2].received - pings[0].received) / 2;  // the first three pings
    EXPECT_GT(meanGap, 0.9) << Seconds(pings[1].received - pings[0].received) << slow;
    EXPECT_LT(meanGap, 1.6) << Seconds(pings[1].received - pings[0].received) << slow;

    // A report that is neither attach nor detach queues and logs nothing.
    ASSERT_TRUE(fakesdk::FireDetection("KALDRO", 2));
    {
        std::lock_guard lock(c.deviceEventQueueLock);
        for (const std::string& e : c.deviceEventQueue) EXPECT_EQ(e, "PING:PING");
    }
    EXPECT_EQ(Count(Log(), "Device - [KALDRO], Event - [KALDRO:"), 3u);
    EXPECT_EQ(peer->Connections(), 1);
    EXPECT_LT(Stop(), 2.0);
}

TEST_F(DmLink, HeartbeatOfZeroSendsPingsBackToBackWithoutGrowingTheQueue) {
    dmpeer::Options o;
    o.heartBeat = "0";
    StartPeer(o);
    CVDMConnector& c = MakeConnector();
    fakesdk::SetReportOnRegister(false);
    StartConnectThread();
    ASSERT_TRUE(peer->WaitForCount("Ping", 1, vdmtest::kEventDeadline));
    auto t0 = Clock::now();
    size_t largest = 0;
    while (Clock::now() - t0 < 1s) {
        {
            std::lock_guard lock(c.deviceEventQueueLock);
            largest = std::max(largest, c.deviceEventQueue.size());
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(peer->MessagesOfKind("Ping").size(), 5u);
    EXPECT_LE(largest, 1u);
}

TEST_F(DmLink, ConnectOutcomes) {
    struct Case {
        const char* name;
        void (*options)(dmpeer::Options&);
        int result;
        int heartBeat;
    };
    const Case cases[] = {
        {"reply is not XML", [](dmpeer::Options& o) { o.garbage = true; }, -1, 0},
        {"DM closes without a reply", [](dmpeer::Options& o) { o.closeAfter = 1; }, -1, 0},
        {"reply longer than 1024 bytes is cut",
         [](dmpeer::Options& o) { o.returnValue = std::string(1100, 'x'); }, -1, 0},
        {"heartBeat with letters", [](dmpeer::Options& o) { o.heartBeat = "abc"; }, -1, 0},
        {"heartBeat out of range", [](dmpeer::Options& o) { o.heartBeat = "32768"; }, -1, 0},
        {"heartBeat with a plus sign", [](dmpeer::Options& o) { o.heartBeat = "+30"; }, 0, 30},
        {"negative heartBeat", [](dmpeer::Options& o) { o.heartBeat = "-5"; }, 0, -5},
        {"no ConnectResponse", [](dmpeer::Options& o) { o.connectResponse = false; }, 0, 0},
        {"Return says Failed", [](dmpeer::Options& o) { o.returnValue = "Failed"; }, 0, 30},
        {"reply split across two segments", [](dmpeer::Options& o) { o.splitMs = 50; }, 0, 30},
        {"reply of exactly 1024 bytes",
         [](dmpeer::Options& o) {
             std::string head =
                 "<DeviceManagerEventResponse requestId=\"\"><ConnectResponse "
                 "heartBeat=\"7\" dmName=\"";
             std::string tail = "\"/></DeviceManagerEventResponse>";
             o.connectReply = head + std::string(1024 - head.size() - tail.size(), 'n') + tail;
         },
         0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dmpeer::Options o;
        c.options(o);
        StartPeer(o);
        CVDMConnector& conn = MakeConnector();
        EXPECT_EQ(CVDMConnector::ConnectDM(), c.result);
        EXPECT_EQ(conn.isDMConnected.load(), c.result == 0);
        EXPECT_EQ(conn.pDMSocket != nullptr, c.result == 0);
        EXPECT_EQ(conn.dmResponse.heartBeat, c.heartBeat);
        EXPECT_EQ(conn.pDeviceEventThread != nullptr, c.result == 0);
        EXPECT_EQ(peer->MessagesOfKind("Connect").size(), 1u);
        Stop();
        peer.reset();
    }
    EXPECT_EQ(Count(Log(), "ParseRequestResponse failed."), 4u);
}

// A reply the reader refuses is logged on one line that begins with why: the heartBeat refused
// with the reader's own words, the attribute and its value; the XML reader's complaint with its
// line. Then the reply's length and first bytes, escaped, so the line stays short and single.
TEST_F(DmLink, AnUnreadableReplyIsLoggedOnOneLineReasonFirst) {
    const std::string head =
        "<DeviceManagerEventResponse requestId=\"A\"><ConnectResponse heartBeat=\"";
    const std::string tail = "\"/></DeviceManagerEventResponse>";
    struct Case {
        const char* name;
        std::string reply;
        std::string logged;  // the bracketed text of the line
    };
    const std::string refused = head + "1e3" + tail;
    const std::string longValue = head + std::string(50, '9') + tail;
    const std::string withBreak = "not\r\nxml";
    const Case cases[] = {
        {"heartBeat with an exponent", refused,
         "bad lexical cast: source type value could not be interpreted as target "
         "(heartBeat=\"1e3\"); reply of " +
             std::to_string(refused.size()) + " bytes: \"" + refused.substr(0, 64) + "...\""},
        // The value is cut at 40 characters, the reply at 64.
        {"heartBeat far too long", longValue,
         "bad lexical cast: source type value could not be interpreted as target (heartBeat=\"" +
             std::string(40, '9') + "...\"); reply of " + std::to_string(longValue.size()) +
             " bytes: \"" + longValue.substr(0, 64) + "...\""},
        {"not XML, with a line break", withBreak,
         "not well-formed XML (line 1: expected <); reply of 8 bytes: \"not\\x0D\\x0Axml\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dmpeer::Options o;
        o.connectReply = c.reply;
        StartPeer(o);
        MakeConnector();
        EXPECT_EQ(CVDMConnector::ConnectDM(), -1);
        Stop();
        peer.reset();
        std::vector<std::string> lines;
        std::istringstream in(Log());
        for (std::string line; std::getline(in, line);)
            if (line.find("CVDMConnector::ParseRequestResponse - Line# [") != std::string::npos)
                lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u);
        const std::string& line = lines[0];
        const size_t open = line.find("] - [");
        ASSERT_NE(open, std::string::npos) << line;
        EXPECT_EQ(line.substr(open + 5), c.logged + "].");
        for (auto& f : fs::directory_iterator(logDir)) fs::remove(f.path());
    }
}

TEST_F(DmLink, AddressForms) {
    StartPeer({});
    {
        CVDMConnector& c = MakeConnector();
        c.settings.DMIPAddress = "localhost";
        EXPECT_EQ(CVDMConnector::ConnectDM(), 0);
        EXPECT_EQ(c.settings.DMIPAddress, "127.0.0.1");
        Stop();
    }
    for (const char* address : {"LOCALHOST", "dm.example", "127.0.0.256"}) {
        CVDMConnector& c = MakeConnector();
        c.settings.DMIPAddress = address;
        EXPECT_EQ(CVDMConnector::ConnectDM(), -2) << address;
        EXPECT_FALSE(c.isDMConnected);
        EXPECT_EQ(c.pDMSocket, nullptr);
        Stop();
    }
    EXPECT_EQ(peer->Connections(), 1);
}

TEST_F(DmLink, FailedRegistrationDropsTheAttempt) {
    StartPeer({});
    CVDMConnector& c = MakeConnector();
    fakesdk::SetResult(fakesdk::Fn::RegisterDetectionCallback, -2028);
    EXPECT_EQ(CVDMConnector::ConnectDM(), -2028);
    EXPECT_FALSE(c.isDMConnected);
    EXPECT_EQ(c.pDMSocket, nullptr);
    EXPECT_EQ(c.pDeviceEventThread, nullptr);
    // The heartbeat thread that was started ends by itself.
    ASSERT_NE(c.pHeartBeatThread, nullptr);
    c.pHeartBeatThread->join();
}

TEST_F(DmLink, NothingListeningTriesThePortOncePerCycle) {
    // A port nobody listens on: bind one, learn it, close it.
    uint16_t port;
    {
        dmpeer::Peer probe({});
        probe.Start();
        port = probe.Port();
    }
    MakeConnector();
    connector->settings.DMSocketPort = port;
    const std::string cycleLine = "DM wasn't connected. So, trying to connect.";
    StartConnectThread();
    ASSERT_TRUE(
        vdmtest::WaitUntil([&] { return Count(Log(), cycleLine) >= 2; }, vdmtest::kEventDeadline));
    Stop();
    const std::string log = Log();
    size_t cycles = Count(log, cycleLine);
    EXPECT_GE(cycles, 2u);
    // Each cycle comes after the reconnect pause of a second, not at once: measured between the
    // lines' own stamps, which a test thread that notices them late cannot shorten.
    const std::vector<double> stamps = StampsOf(log, cycleLine);
    ASSERT_EQ(stamps.size(), cycles);
    for (size_t i = 1; i < stamps.size(); ++i) {
        EXPECT_GT(stamps[i] - stamps[i - 1], 0.9) << "cycle " << i + 1;
    }
    // One attempt per cycle; the stop may fall between a cycle's first line and its attempt.
    size_t attempts = Count(log, "DM Socket connect failed on IP Address : [127.0.0.1] and Port [" +
                                     std::to_string(port) + "]");
    EXPECT_LE(attempts, cycles);
    EXPECT_GE(attempts + 1, cycles);
}

TEST_F(DmLink, PortZeroTriesTheTenDefaultPortsInTurn) {
    // The test runs in a network namespace of its own (vdm_test_run --own-network): 4401..4410
    // are free unless something in this very test holds them.
    for (uint16_t p = 4401; p <= 4410; ++p) {
        dmpeer::Options o;
        o.port = p;
        dmpeer::Peer probe(o);
        ASSERT_NO_THROW(probe.Start()) << "port " << p << " is in use";
    }
    dmpeer::Options o;
    o.port = 4407;
    StartPeer(o);
    CVDMConnector& c = MakeConnector();
    c.settings.DMSocketPort = 0;
    EXPECT_EQ(CVDMConnector::ConnectDM(), 0);
    ASSERT_EQ(peer->MessagesOfKind("Connect").size(), 1u);
    const std::string log = Log();
    size_t last = 0;
    for (int p = 4401; p <= 4407; ++p) {
        size_t at = log.find("Port : [" + std::to_string(p) + "]");
        ASSERT_NE(at, std::string::npos) << p;
        EXPECT_GT(at, last) << p;
        last = at;
    }
    EXPECT_EQ(log.find("Port : [4408]"), std::string::npos);
    EXPECT_EQ(Count(log, "DM Socket connect failed"), 6u);
}

TEST_F(DmLink, DmClosingItsEndLeadsToANewConnectAndANewArrival) {
    dmpeer::Options o;
    o.heartBeat = "1";
    StartPeer(o);
    MakeConnector();
    StartConnectThread();
    ASSERT_TRUE(peer->WaitForCount("Arrival", 1, vdmtest::kEventDeadline));
    auto dropped = Clock::now();
    peer->DropConnection();
    ASSERT_TRUE(peer->WaitForCount("Connect", 2, vdmtest::kEventDeadline));
    auto second = peer->MessagesOfKind("Connect")[1];
    EXPECT_EQ(second.connection, 2);
    EXPECT_LT(Seconds(second.received - dropped), 3.0);
    // Registration reports the scanner again.
    ASSERT_TRUE(peer->WaitForCount("Arrival", 2, vdmtest::kEventDeadline));
    EXPECT_EQ(peer->MessagesOfKind("Arrival")[1].connection, 2);
    EXPECT_THAT(Log(), ::testing::HasSubstr("DM got disconnected. :("));
}

TEST_F(DmLink, SilentDmCostsOneDeadlineThenTheLinkIsRebuilt) {
    dmpeer::Options o;
    o.silentAfter = 1;  // the Connect is answered, nothing after it
    StartPeer(o);
    dmclient::replyTimeoutMs = 500;
    fakesdk::SetReportOnRegister(false);
    MakeConnector();
    StartConnectThread();
    ASSERT_TRUE(peer->WaitForCount("Ping", 1, vdmtest::kEventDeadline));
    auto ping = peer->MessagesOfKind("Ping")[0].received;
    ASSERT_TRUE(peer->WaitForCount("Connect", 2, vdmtest::kEventDeadline));
    double took = Seconds(peer->MessagesOfKind("Connect")[1].received - ping);
    EXPECT_GT(took, 0.45);
    EXPECT_LT(took, 3.0);
    EXPECT_THAT(Log(), ::testing::HasSubstr("Response read failed. Error Code : ["));
}

TEST_F(DmLink, StopNeverWaitsOnTheDm) {
    // Silent during the Connect exchange (DM connect thread) and during a Ping (device-event
    // thread): either way Uninit comes back at once.
    for (int silentAfter : {0, 1}) {
        SCOPED_TRACE(silentAfter);
        dmpeer::Options o;
        o.silentAfter = silentAfter;
        StartPeer(o);
        MakeConnector();
        StartConnectThread();
        ASSERT_TRUE(peer->WaitFor([&](auto& ms) { return ms.size() > size_t(silentAfter); },
                                  vdmtest::kEventDeadline));
        // Not a synchronisation: the stop must come back at once at any moment; the pause only
        // lets the thread settle into its read, the moment that used to hold the stop longest.
        std::this_thread::sleep_for(300ms);
        EXPECT_LT(Stop(), 2.0);
        peer.reset();
    }
}

// A listener whose accept queue is full drops further SYNs, as a host behind a silent firewall.
class SynDropper {
public:
    SynDropper() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 0);
        socklen_t length = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        for (int i = 0; i < 4; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(fd);
        }
        // The first filler's connection completes into the one-place queue; the rest stay
        // unanswered.
        pollfd established{fillers[0], POLLOUT, 0};
        ::poll(&established, 1, 2000);
    }
    ~SynDropper() {
        for (int fd : fillers) ::close(fd);
        ::close(listener);
    }
    int listener;
    uint16_t port;
    std::vector<int> fillers;
};

TEST_F(DmLink, ConnectThatNeverCompletesIsBoundedAndYieldsToTheStop) {
    SynDropper host;
    {
        dmclient::connectTimeoutMs = 300;
        CVDMConnector& c = MakeConnector();
        c.settings.DMSocketPort = host.port;
        auto t0 = Clock::now();
        EXPECT_EQ(CVDMConnector::ConnectDM(), -1);
        EXPECT_LT(Seconds(Clock::now() - t0), 2.0);
        EXPECT_EQ(c.pDMSocket, nullptr);
        dmclient::connectTimeoutMs = 10000;
        Stop();
    }
    EXPECT_THAT(Log(),
                ::testing::HasSubstr("DM Socket connect failed on IP Address : [127.0.0.1]"));

    // The stop comes while the thread's connect is under way.
    MakeConnector();
    connector->settings.DMSocketPort = host.port;
    const size_t cycles = Count(Log(), "DM wasn't connected. So, trying to connect.");
    StartConnectThread();
    ASSERT_TRUE(vdmtest::WaitUntil(
        [&] { return Count(Log(), "DM wasn't connected. So, trying to connect.") > cycles; }, 5s,
        5ms));
    EXPECT_LT(Stop(), 2.0);
}

TEST_F(DmLink, SdkRefusingTheDeviceSendsNoArrivalAndKeepsTheLink) {
    dmpeer::Options o;
    o.heartBeat = "1";
    StartPeer(o);
    fakesdk::SetResult(fakesdk::Fn::InitDevice_VDM, -2027);
    MakeConnector();
    StartConnectThread();
    ASSERT_TRUE(peer->WaitForCount("Ping", 3, vdmtest::kEventDeadline));
    EXPECT_EQ(peer->MessagesOfKind("Arrival").size(), 0u);
    EXPECT_EQ(peer->Connections(), 1);
    EXPECT_EQ(Count(Log(), "SDK ReturnValue is : [-2027]."), 1u);
}

// A new DM link while a capture runs: the SDK refuses a second bring-up (-2023), and the
// Arrival is built from the bring-up that is running. A detach ends that bring-up.
TEST_F(DmLink, ReconnectionDuringACaptureAnnouncesTheRunningBringUp) {
    dmpeer::Options o;
    o.heartBeat = "1";
    StartPeer(o);
    DeviceInfo running = fakesdk::DefaultDeviceInfo();
    std::strcpy(running.serialNumber, "RUNNING-0001");
    fakesdk::SetDeviceInfo(running);
    MakeConnector();
    StartConnectThread();
    ASSERT_TRUE(peer->WaitForCount("Arrival", 1, vdmtest::kEventDeadline));

    fakesdk::SetDeviceInfo(fakesdk::DefaultDeviceInfo());  // what a fresh bring-up would give
    fakesdk::SetResult(fakesdk::Fn::InitDevice_VDM, QUORVEL_ERR_CAPTURE_ALREADY_STARTED);
    peer->DropConnection();
    ASSERT_TRUE(peer->WaitForCount("Arrival", 2, vdmtest::kEventDeadline));
    const Message second = peer->MessagesOfKind("Arrival")[1];
    EXPECT_EQ(second.connection, 2);
    EXPECT_THAT(second.text, ::testing::HasSubstr("serialNumber=\"RUNNING-0001\""));
    EXPECT_EQ(Count(Log(), "SDK ReturnValue is"), 0u);

    // Unplugged and plugged back while the SDK still refuses: nothing stale is announced.
    ASSERT_TRUE(fakesdk::FireDetection("KALDRO", 0));
    ASSERT_TRUE(fakesdk::FireDetection("KALDRO", 1));
    ASSERT_TRUE(peer->WaitForCount("Removal", 1, vdmtest::kEventDeadline));
    ASSERT_TRUE(
        vdmtest::WaitUntil([&] { return Count(Log(), "SDK ReturnValue is : [-2023].") == 1; },
                           vdmtest::kEventDeadline, 10ms));
    EXPECT_EQ(peer->MessagesOfKind("Arrival").size(), 2u);
}

// The SDK reports a changed set of units as absent, then present at once: the DM hears the
// Removal after its pause and then the fresh Arrival, each on the next free tick.
TEST_F(DmLink, AbsentThenPresentGivesRemovalThenArrival) {
    dmpeer::Options o;
    o.heartBeat = "100";
    StartPeer(o);
    MakeConnector();
    StartConnectThread();
    ASSERT_TRUE(peer->WaitForCount("Arrival", 1, vdmtest::kEventDeadline));
    const auto reported = Clock::now();
    ASSERT_TRUE(fakesdk::FireDetection("KALDRO", 0));
    ASSERT_TRUE(fakesdk::FireDetection("KALDRO", 1));
    ASSERT_TRUE(peer->WaitForCount("Arrival", 2, vdmtest::kEventDeadline));
    ASSERT_EQ(peer->MessagesOfKind("Removal").size(), 1u);
    const auto removal = peer->MessagesOfKind("Removal")[0].received;
    const auto arrival = peer->MessagesOfKind("Arrival")[1].received;
    EXPECT_LT(removal, arrival);
    EXPECT_GT(Seconds(removal - reported), 0.95);
    EXPECT_LT(Seconds(arrival - reported), 2.5);
    EXPECT_EQ(fakesdk::CallCount(fakesdk::Fn::InitDevice_VDM), 2);
}

TEST_F(DmLink, EventsQueuedWhileDisconnectedNeverReachTheDm) {
    StartPeer({});
    fakesdk::SetReportOnRegister(false);
    CVDMConnector& c = MakeConnector();
    CVDMConnector::DeviceDetectionCallBack("KALDRO", 0, 0);
    CVDMConnector::DeviceDetectionCallBack(nullptr, 1, 0);  // ignored, no crash
    {
        std::lock_guard lock(c.deviceEventQueueLock);
        EXPECT_EQ(c.deviceEventQueue.size(), 1u);
    }
    StartConnectThread();
    ASSERT_TRUE(peer->WaitForCount("Ping", 1, vdmtest::kEventDeadline));
    // A window for something that must not happen: a Removal would follow its event after a
    // second's delay.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(peer->MessagesOfKind("Removal").size(), 0u);
}

}  // namespace
