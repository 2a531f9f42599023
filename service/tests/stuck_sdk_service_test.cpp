// The service process over an SDK whose calls do not return: every port keeps answering, commands
// that need the SDK are answered at once while a call is stuck, they run again once it returns,
// and a STOP still ends the service within its bound.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DmPeer.h"
#include "Scm.h"
#include "ServiceEntry.h"
#include "ServiceTestSupport.h"
#include "VDMConnector.h"

namespace {

using namespace vdmtest;

// Gone, or a zombie that nobody has reaped yet (the test runner adopts orphans).
bool ProcessEnded(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return !stat || close == std::string::npos || close + 2 >= text.size() ||
           text[close + 2] == 'Z';
}
using Clock = std::chrono::steady_clock;

TEST(StuckSdkService, StopCaptureGetsItsAnswerAndStopStillEndsTheService) {
    ServiceDir dir("vdmstuck");
    dir.Touch(kEnableLogFileName);
    const Ports ports = DistinctPorts();
    WriteSettings(dir.install, {.dmAddress = "127.0.0.1",
                                .xmlPort = ports.xml,
                                .videoPort = ports.video,
                                .samplePort = ports.sample});
    scm::ServiceConfig config =
        ServiceConfigFor(dir.install, {{"FAKE_SDK_BLOCK", "StopCapture,UninitDevice"},
                                       {"FAKE_SDK_CALL_BOUND_MS", "300"},
                                       {"FAKE_SDK_STOP_BOUND_MS", "1500"}});
    config.binPath = (fs::path(VDM_BIN_DIR) / "fake_sdk_VDMService").string();
    ASSERT_EQ(scm::CreateService(kServiceName, config), 0u);
    ASSERT_EQ(scm::StartService(kServiceName), 0u);
    int pid = 0;
    SERVICE_STATUS status;
    scm::QueryServiceStatus(kServiceName, &status, &pid);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return LogsIn(dir.install).find("VDMConnector initialization succeeded!") !=
                   std::string::npos;
        },
        15s));

    ASSERT_TRUE(WaitUntil([&] { return Client(ports.xml).connected; }, 10s));
    Client xml(ports.xml);
    ASSERT_TRUE(xml.connected);
    for (const char* id : {"1", "2"}) {
        ASSERT_TRUE(xml.Send(std::string(R"(<DeviceCommandRequest requestId=")") + id +
                             R"("><StopCapture/></DeviceCommandRequest>)"));
        EXPECT_EQ(xml.NextMessage(10s),
                  std::string(R"(<DeviceCommandResponse requestId=")") + id +
                      R"("><Return value="Failed" failureReason="Unable to perform request"/>)"
                      R"(</DeviceCommandResponse>)");
    }
    // The server thread is free: other commands are answered as ever.
    ASSERT_TRUE(
        xml.Send(R"(<DeviceCommandRequest requestId="3"><Subscribe/></DeviceCommandRequest>)"));
    EXPECT_NE(xml.NextMessage(10s).find(R"(value="Success")"), std::string::npos);

    const auto stopAt = Clock::now();
    const ScRun stop = Sc({"stop", kServiceName});
    const double took = Seconds(Clock::now() - stopAt);
    EXPECT_EQ(stop.exitCode, 0) << stop.output;
    // The stop ends at its bound (shortened here; the service's own is 12 s, under the 15 s
    // a stop may take).
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 1.5 + 3.0);
    EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 5s));
    EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(pid); }, 5s));
    const auto history = scm::ReadStatusHistory(kServiceName);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(history.back().dwWin32ExitCode, ERROR_SERVICE_REQUEST_TIMEOUT);
    EXPECT_NE(LogsIn(dir.install)
                  .find("still inside the SDK: [Quorvel_Enroll_StopCapture, "
                        "Quorvel_Enroll_UninitDevice]. Ending the process."),
              std::string::npos)
        << LogsIn(dir.install);
    EXPECT_FALSE(HasSanitizerReport(dir.ServiceOutput())) << dir.ServiceOutput();
    if (!ProcessEnded(pid)) ::kill(pid, SIGKILL);
}

// ---- A call stuck in turn, with 1, 3 and 5 connections on the XML port ----------------------

// The bound on a capture call, shortened from the service's 10 s. An answer that comes well before
// it (within half) cannot have waited for the stuck call; a port that did would answer at the
// bound, or at a multiple of it. The product promises 1 s; half the bound leaves room for a loaded
// machine without letting a wait on the call pass.
constexpr auto kBound = 8000ms;
constexpr double kBoundSeconds = 8.0;

std::string Request(const std::string& id, const std::string& command) {
    return R"(<DeviceCommandRequest requestId=")" + id + "\">" + command +
           "</DeviceCommandRequest>";
}

std::string SubscribeReply(const std::string& id) {
    return R"(<DeviceCommandResponse requestId=")" + id +
           R"("><Return value="Success" failureReason="Success"><State detected="false"/>)"
           R"(</Return></DeviceCommandResponse>)";
}

// The reply on this connection to the request `id`, skipping the rest; "" if none comes.
std::string ReplyTo(Client& client, const std::string& id) {
    const auto until = Clock::now() + 3 * kBound;
    const std::string mark = "requestId=\"" + id + "\"";
    while (Clock::now() < until) {
        const std::string message = client.NextMessage(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
        if (message.empty()) return {};
        if (message.find("DeviceCommandResponse") != std::string::npos &&
            message.find(mark) != std::string::npos) {
            return message;
        }
    }
    return {};
}

// True once `expected` has come on this connection, now or before (messages read while waiting for
// another are kept in `seen`).
bool Await(Client& client, std::vector<std::string>& seen, const std::string& expected) {
    const auto until = Clock::now() + 3 * kBound;
    while (std::find(seen.begin(), seen.end(), expected) == seen.end()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        const std::string message = client.NextMessage(left);
        if (message.empty()) return false;
        seen.push_back(message);
    }
    return true;
}

struct StuckCall {
    const char* name;
    const char* blocked;    // FAKE_SDK_BLOCK
    const char* command;    // the command that needs the SDK
    const char* sdkExport;  // named in the log while it is stuck
    bool bringUp;           // the call is the scanner's bring-up, made when the DM link stands
};

void PrintTo(const StuckCall& call, std::ostream* out) {
    *out << call.name;
}

// The service over the fake SDK with `blocked` exports held while the hold file exists.
class StuckService : public ::testing::Test {
protected:
    void StartService(const std::string& blocked, std::optional<uint16_t> dmPort) {
        dir.Touch(kEnableLogFileName);
        hold = dir.root / "hold";
        Hold();
        WriteSettings(dir.install, {.dmAddress = "127.0.0.1",
                                    .dmPort = dmPort,
                                    .xmlPort = ports.xml,
                                    .videoPort = ports.video,
                                    .samplePort = ports.sample});
        scm::ServiceConfig config = ServiceConfigFor(
            dir.install, {{"FAKE_SDK_BLOCK", blocked},
                          {"FAKE_SDK_HOLD_FILE", hold.string()},
                          {"FAKE_SDK_REPORT_ON_REGISTER", "1"},
                          {"FAKE_SDK_CALL_BOUND_MS", std::to_string(kBound.count())}});
        config.binPath = (fs::path(VDM_BIN_DIR) / "fake_sdk_VDMService").string();
        ASSERT_EQ(scm::CreateService(kServiceName, config), 0u);
        ASSERT_EQ(scm::StartService(kServiceName), 0u);
        started = true;
        ASSERT_TRUE(WaitUntil([&] { return Client(ports.xml).connected; }, 15s));
    }

    void Hold() { std::ofstream(hold) << "x"; }
    void Release() {
        std::error_code ec;
        fs::remove(hold, ec);
    }
    bool Logged(const std::string& text) const {
        return LogsIn(dir.install).find(text) != std::string::npos;
    }

    void TearDown() override {
        Release();
        if (!started) return;
        SERVICE_STATUS status;
        EXPECT_EQ(scm::ControlService(kServiceName, SERVICE_CONTROL_STOP, &status), 0u);
        EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 20s));
        const std::string out = dir.ServiceOutput();
        EXPECT_FALSE(HasSanitizerReport(out)) << out;
        scm::DeleteService(kServiceName);
    }

    ServiceDir dir{"vdmstuckcall"};
    const Ports ports = DistinctPorts();
    fs::path hold;
    bool started = false;
};

class StuckSdkCall : public StuckService, public ::testing::WithParamInterface<StuckCall> {
protected:
    void SetUp() override {
        if (GetParam().bringUp) {
            peer.Start();
            StartService(GetParam().blocked, peer.Port());
        } else {
            StartService(GetParam().blocked, std::nullopt);
        }
    }

    std::string Reply(const std::string& id, const std::string& value) const {
        const std::string failure = value == "Success" ? "Success" : "Unable to perform request";
        std::string reply = R"(<DeviceCommandResponse requestId=")" + id + R"("><Return value=")" +
                            value + R"(" failureReason=")" + failure + R"("/>)";
        if (std::string(GetParam().command).find("StartCapture") != std::string::npos) {
            reply += R"(<Video videoURI="127.0.0.1:)" + std::to_string(ports.video) + R"("/>)";
        }
        return reply + "</DeviceCommandResponse>";
    }

    // n clients on the XML port, each known to be served (its own Subscribe answered).
    std::vector<std::unique_ptr<Client>> XmlClients(int n, const std::string& round) {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < n; ++i) {
            clients.push_back(std::make_unique<Client>(ports.xml));
            const std::string id = round + "-join-" + std::to_string(i);
            EXPECT_TRUE(clients.back()->Send(Request(id, "<Subscribe/>")));
            EXPECT_TRUE(clients.back()->WaitForMessage(SubscribeReply(id), 20s)) << id;
        }
        return clients;
    }

    dmpeer::Peer peer{dmpeer::Options{}};
};

TEST_P(StuckSdkCall, NoPortWaitsAndCommandsRunAgainOnceTheCallReturns) {
    const StuckCall& stuck = GetParam();
    if (stuck.bringUp) {
        // The bring-up is under way once the DM link stands, and held once the test SDK says a
        // blocked call is inside (the detection report comes before the device-event thread
        // gets there; a command sent in between would find the SDK free).
        ASSERT_TRUE(WaitUntil([&] { return Logged("Device - [KALDRO]"); }, 15s));
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(hold.string() + ".entered"); }, 60s));
    }
    for (const int n : {1, 3, 5}) {
        SCOPED_TRACE(std::to_string(n) + " connections on the XML port");
        const std::string round = "n" + std::to_string(n);
        if (!stuck.bringUp || n == 1) Hold();
        std::vector<std::unique_ptr<Client>> xml = XmlClients(n, round);

        // Every port is asked a command, over and over, while the call is stuck; the slowest
        // answer is kept.
        std::atomic<bool> probing{true};
        std::atomic<int> rounds{0};
        double slowest = 0;
        int unanswered = 0;
        std::thread probe([&] {
            for (int k = 0; probing || k == 0; ++k) {
                for (const uint16_t port : {ports.xml, ports.video, ports.sample}) {
                    const std::string id = round + "-probe-" + std::to_string(k);
                    const auto asked = Clock::now();
                    Client client(port);
                    if (!client.Send(Request(id, "<Subscribe/>")) ||
                        !client.WaitForMessage(SubscribeReply(id), 3 * kBound)) {
                        ++unanswered;
                        continue;
                    }
                    slowest = std::max(slowest, Seconds(Clock::now() - asked));
                }
                ++rounds;
            }
        });

        // The command runs once per connection of the port: the first waits for the stuck call
        // at most the bound, the others are refused at once, so all answers come by the bound,
        // whatever n (before, it was n times the bound).
        const auto sent = Clock::now();
        const std::string id = round + "-blocked";
        ASSERT_TRUE(xml[0]->Send(Request(id, stuck.command)));
        // The connections that owe that answer answer other commands meanwhile (not the sender's:
        // two texts sent at once are one message).
        std::vector<std::vector<std::string>> seen(xml.size());
        double slowestOwing = 0;
        for (std::size_t i = 1; i < xml.size(); ++i) {
            const std::string mine = round + "-owing-" + std::to_string(i);
            const auto asked = Clock::now();
            ASSERT_TRUE(xml[i]->Send(Request(mine, "<Subscribe/>")));
            EXPECT_TRUE(Await(*xml[i], seen[i], SubscribeReply(mine)));
            slowestOwing = std::max(slowestOwing, Seconds(Clock::now() - asked));
        }
        EXPECT_LT(slowestOwing, 0.5 * kBoundSeconds);
        for (std::size_t i = 0; i < xml.size(); ++i) {
            EXPECT_TRUE(Await(*xml[i], seen[i], Reply(id, "Failed"))) << i;
        }
        // Waiting once per connection took n bounds (3 or 5); the margin over one bound is for
        // reading the probes' replies that came meanwhile on a sanitizer build.
        const double answeredAfter = Seconds(Clock::now() - sent);
        EXPECT_LT(answeredAfter, 2.5 * kBoundSeconds);

        // Still stuck: the same command is refused at once. Measured on a connection of its own:
        // the others' replies queue behind the probes' that came meanwhile.
        const std::vector<std::unique_ptr<Client>> fresh = XmlClients(1, round + "-fresh");
        const auto again = Clock::now();
        const std::string againId = round + "-again";
        ASSERT_TRUE(fresh[0]->Send(Request(againId, stuck.command)));
        EXPECT_TRUE(fresh[0]->WaitForMessage(Reply(againId, "Failed"), 3 * kBound));
        const double refusedAfter = Seconds(Clock::now() - again);
        EXPECT_LT(refusedAfter, 0.5 * kBoundSeconds);
        for (auto& client : xml) {
            EXPECT_TRUE(client->WaitForMessage(Reply(againId, "Failed"), 3 * kBound));
        }

        // At least one round of probes falls in the time the call is stuck.
        EXPECT_TRUE(WaitUntil([&] { return rounds > 0; }, 3 * kBound));
        probing = false;
        probe.join();
        EXPECT_EQ(unanswered, 0);
        EXPECT_LT(slowest, 0.5 * kBoundSeconds);
        std::printf(
            "[ measured ] %s, %d connections: slowest probe %.3f s, slowest on a connection "
            "owing the blocked answer %.3f s, blocked command answered on all after %.3f s, "
            "refused after %.3f s\n",
            stuck.name, n, slowest, slowestOwing, answeredAfter, refusedAfter);
        EXPECT_TRUE(
            Logged(std::string("an earlier SDK call is still running [") + stuck.sdkExport + "]"));

        // The bring-up is made once per DM link: it stays held for all three rounds.
        if (stuck.bringUp && n != 5) continue;

        // Released, the call returns (within a few milliseconds: asked until a command has run),
        // and then the command runs as before on every connection.
        Release();
        ASSERT_TRUE(WaitUntil(
            [&, k = 0]() mutable {
                const std::string id = round + "-after-" + std::to_string(k++);
                return xml[0]->Send(Request(id, stuck.command)) &&
                       ReplyTo(*xml[0], id) == Reply(id, "Success");
            },
            20s));
        const std::string doneId = round + "-done";
        ASSERT_TRUE(xml[0]->Send(Request(doneId, stuck.command)));
        for (auto& client : xml) EXPECT_EQ(ReplyTo(*client, doneId), Reply(doneId, "Success"));
        if (stuck.bringUp) {
            EXPECT_TRUE(peer.WaitForCount("Arrival", 1, 20s));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachCallInTurn, StuckSdkCall,
    ::testing::Values(StuckCall{"StartCapture", "StartCapture",
                                R"(<StartCapture biometricPosition="BothIris"/>)",
                                "Quorvel_Enroll_StartCapture", false},
                      StuckCall{"StopCapture", "StopCapture", "<StopCapture/>",
                                "Quorvel_Enroll_StopCapture", false},
                      StuckCall{"ForceCapture", "StopCapture", "<ForceCapture/>",
                                "Quorvel_Enroll_StopCapture", false},
                      StuckCall{"IsDeviceConnected", "IsDeviceConnected",
                                R"(<StartCapture biometricPosition="BothIris"/>)",
                                "Quorvel_Enroll_IsDeviceConnected", true},
                      StuckCall{"InitDevice", "InitDevice_VDM",
                                R"(<StartCapture biometricPosition="BothIris"/>)",
                                "Quorvel_Enroll_InitDevice_VDM", true}),
    [](const ::testing::TestParamInfo<StuckCall>& info) { return std::string(info.param.name); });

// The scanner reported while a stop is stuck in the SDK: its bring-up does not wait for the stop
// (the DM events behind it would wait too); it is made, and the DM told, once the stop returns.
TEST_F(StuckService, ABringUpThatMeetsAStuckCallIsMadeOnceTheCallReturns) {
    const uint16_t dmPort = FreePort();
    StartService("StopCapture", dmPort);
    Client xml(ports.xml);
    ASSERT_TRUE(xml.Send(Request("stop", "<StopCapture/>")));
    ASSERT_NE(xml.NextMessage(3 * kBound).find(R"(value="Failed")"), std::string::npos);

    dmpeer::Options options;
    options.port = dmPort;
    dmpeer::Peer peer(options);
    peer.Start();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Logged(
                "Quorvel_Enroll_InitDevice_VDM not called: an earlier SDK call is still running "
                "[Quorvel_Enroll_StopCapture].");
        },
        20s));
    EXPECT_EQ(peer.MessagesOfKind("Arrival").size(), 0u);
    Release();
    EXPECT_TRUE(peer.WaitForCount("Arrival", 1, 20s));
}

}  // namespace
