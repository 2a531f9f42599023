// Chaos at the service's edge: two capture clients start and stop captures of random eyes while
// simctl injects every fault the simulator has at random moments. The service answers every
// command within its bound, stays the same process, brings the scanner back once the faults end,
// and stops in time. A new seed each run, printed; VDM_CHAOS_SEED=N replays the fault schedule;
// VDM_CHAOS_SECONDS sets the length (30 s by default).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Scm.h"
#include "ServiceTestSupport.h"
#include "VDMConnector.h"

namespace {

using namespace vdmtest;
using Clock = std::chrono::steady_clock;

// The exit code of a child within `limit`, or nothing (the child is then killed).
std::optional<int> WaitChild(pid_t pid, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (Clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
}

unsigned ChaosSeed() {
    if (const char* text = std::getenv("VDM_CHAOS_SEED")) {
        return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    }
    return std::random_device{}();
}

std::chrono::seconds ChaosLength() {
    const char* text = std::getenv("VDM_CHAOS_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 30);
}

class ServiceChaos : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"VDMService", "dm_peer", "capture_client", "simctl"}) {
            ASSERT_TRUE(fs::exists(fs::path(VDM_BIN_DIR) / program)) << program << " not built";
        }
        simSocket = dir.root / "sim.sock";
        const fs::path simSettings = dir.root / "sim.conf";
        std::ofstream(simSettings)
            << "eyes = open\nfps = 30\ncontrol_socket = " << simSocket.string() << "\n";
        dir.Touch(kEnableLogFileName);

        peer.emplace(dir.root, std::vector<std::string>{"--heartbeat", "30", "--quiet"});
        ASSERT_NE(peer->port, 0) << peer->Output();
        const Ports ports = DistinctPorts();
        xmlPort = ports.xml;
        // A sensor time-out ends captures that faults left without frames.
        WriteSettings(dir.install, {.dmAddress = "127.0.0.1",
                                    .dmPort = peer->port,
                                    .xmlPort = ports.xml,
                                    .videoPort = ports.video,
                                    .samplePort = ports.sample,
                                    .extra = {{"ImageQuality", "60"}, {"SensorTimeOut", "5"}}});
        ASSERT_EQ(scm::CreateService(
                      kServiceName,
                      ServiceConfigFor(dir.install, {{"VDM_SIM_SETTINGS", simSettings.string()}})),
                  0u);
        ASSERT_EQ(scm::StartService(kServiceName), 0u);
        started = true;
        ASSERT_TRUE(WaitUntil([&] { return peer->Count("Arrival") >= 1; }, 20s)) << peer->Output();
        SERVICE_STATUS status;
        scm::QueryServiceStatus(kServiceName, &status, &servicePid);
    }

    void TearDown() override {
        if (started) {
            SERVICE_STATUS status;
            scm::ControlService(kServiceName, SERVICE_CONTROL_STOP, &status);
            WaitForServiceState(SERVICE_STOPPED, 20s);
            scm::DeleteService(kServiceName);
        }
        dir.keep = HasFailure();
        if (dir.keep) std::fprintf(stderr, "kept %s\n", dir.root.c_str());
    }

    // simctl's exit code. A run that does not end with one fails the test with what happened
    // instead (-1): simctl is the test's tool, so its deadline only catches a hang.
    int Simctl(const std::vector<std::string>& command) {
        std::vector<std::string> args{(fs::path(VDM_BIN_DIR) / "simctl").string(), "--socket",
                                      simSocket.string()};
        args.insert(args.end(), command.begin(), command.end());
        std::string what = "simctl";
        for (const std::string& word : command) what += " " + word;
        const fs::path output = dir.root / "simctl.out";
        const auto t0 = Clock::now();
        const pid_t pid = StartProgram(args, output);
        const auto until = t0 + kEventDeadline;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) != pid) {
            if (Clock::now() > until) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                ADD_FAILURE() << what << " did not end within " << kEventDeadline.count()
                              << " s: " << ReadAll(output);
                return -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        const double seconds = Seconds(Clock::now() - t0);
        if (seconds > 5) {
            std::printf("%s took %.1f s\n", what.c_str(), seconds);
            std::fflush(stdout);  // before the next program's fork copies the buffer
        }
        if (!WIFEXITED(status)) {
            ADD_FAILURE() << what << " ended by signal " << WTERMSIG(status) << " after " << seconds
                          << " s: " << ReadAll(output);
            return -1;
        }
        return WEXITSTATUS(status);
    }

    // capture_client with `command`; its exit code, or nothing when it overran `limit`.
    std::optional<int> Client(const std::vector<std::string>& command, int timeoutSeconds,
                              std::chrono::seconds limit, const std::string& tag) {
        std::vector<std::string> args{(fs::path(VDM_BIN_DIR) / "capture_client").string(), "--port",
                                      std::to_string(xmlPort), "--timeout",
                                      std::to_string(timeoutSeconds)};
        args.insert(args.end(), command.begin(), command.end());
        return WaitChild(StartProgram(args, dir.root / ("client_" + tag + ".out")), limit);
    }

    ServiceDir dir{"vdmchaos"};
    fs::path simSocket;
    std::optional<PeerProcess> peer;  // after dir: it ends before its output file goes
    int servicePid = 0;
    uint16_t xmlPort = 0;
    bool started = false;
};

TEST_F(ServiceChaos, CommandsStayAnsweredAndTheScannerComesBack) {
    const unsigned seed = ChaosSeed();
    std::printf("VDM_CHAOS_SEED=%u\n", seed);
    std::fflush(stdout);
    const auto end = Clock::now() + ChaosLength();

    std::atomic<int> inFlight{0};
    std::mutex lock;  // guards the figures below
    int cycles = 0, completed = 0, noEvent = 0, refused = 0, unanswered = 0, overran = 0;
    int faults = 0, faultsDuringCapture = 0;
    double worstClientSeconds = 0;

    // Each client's choices come from its own stream, so that the fault schedule replays alone.
    auto clientLoop = [&](int index) {
        std::mt19937 rng(seed + 1000u * static_cast<unsigned>(index + 1));
        const char* positions[] = {"BothIris", "LeftIris", "RightIris"};
        for (int n = 0; Clock::now() < end; ++n) {
            const bool stop = rng() % 5 == 0;
            std::vector<std::string> command =
                stop ? std::vector<std::string>{"--command", "stop"}
                     : std::vector<std::string>{"--position", positions[rng() % 3]};
            if (!stop) ++inFlight;
            const auto t0 = Clock::now();
            // Reply and event within 12 s each; the process is given twice that and more.
            const auto code = Client(command, 12, 30s, std::to_string(index));
            if (!stop) --inFlight;
            std::lock_guard guard(lock);
            ++cycles;
            worstClientSeconds = std::max(worstClientSeconds, Seconds(Clock::now() - t0));
            if (!code) {
                ++overran;
            } else if (*code == 0) {
                completed += stop ? 0 : 1;
            } else if (*code == 3) {
                ++noEvent;
            } else if (*code == 4) {
                ++refused;
            } else {
                ++unanswered;
                ADD_FAILURE() << "capture_client exit " << *code << " for " << command[1];
            }
        }
    };

    auto faultLoop = [&] {
        std::mt19937 rng(seed);
        const char* sides[] = {"left", "right"};
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 900));
            const std::string side = sides[rng() % 2];
            std::vector<std::vector<std::string>> steps;
            switch (rng() % 7) {
                case 0:
                    steps = {{"unplug", side}, {"plug", side}};
                    break;
                case 1:
                    steps = {{"stall", side, "on"}, {"stall", side, "off"}};
                    break;
                case 2:
                    steps = {{"zero", side}};
                    break;
                case 3:
                    steps = {{"short", side, std::to_string(1 + rng() % 30000)}};
                    break;
                case 4:
                    steps = {{"startfail", side}};
                    break;
                case 5:
                    steps = {{"finishfail", side}};
                    break;
                default:
                    steps = {{"damage", side}};
                    break;
            }
            for (size_t i = 0; i < steps.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1800));
                EXPECT_EQ(Simctl(steps[i]), 0) << steps[i][0];
            }
            std::lock_guard guard(lock);
            ++faults;
            if (inFlight.load() > 0) ++faultsDuringCapture;
        }
    };

    {
        std::jthread a(clientLoop, 0);
        std::jthread b(clientLoop, 1);
        std::jthread f(faultLoop);
    }
    for (const char* side : {"left", "right"}) {
        EXPECT_EQ(Simctl({"plug", side}), 0);
        EXPECT_EQ(Simctl({"stall", side, "off"}), 0);
    }

    // The same process throughout, still RUNNING.
    int pid = 0;
    SERVICE_STATUS status;
    scm::QueryServiceStatus(kServiceName, &status, &pid);
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(pid, servicePid);

    // With both units back, a capture of both eyes completes (the scanner may still be coming
    // back up from the last fault: a refusal or a time-out is tried again).
    bool recovered = false;
    const auto recoveryEnd = Clock::now() + 60s;
    while (!recovered && Clock::now() < recoveryEnd) {
        const auto code = Client({"--position", "BothIris"}, 20, 45s, "final");
        ASSERT_TRUE(code.has_value()) << "capture_client overran its limit";
        recovered = *code == 0;
        if (!recovered) std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(recovered) << ReadAll(dir.root / "client_final.out");

    const auto stopAt = Clock::now();
    const ScRun stop = Sc({"stop", kServiceName});
    const double stopSeconds = Seconds(Clock::now() - stopAt);
    EXPECT_EQ(stop.exitCode, 0) << stop.output;
    EXPECT_LT(stopSeconds, 15.0);
    started = !WaitForServiceState(SERVICE_STOPPED, 5s);
    EXPECT_FALSE(HasSanitizerReport(dir.ServiceOutput())) << dir.ServiceOutput();

    std::printf(
        "chaos: %d client runs (%d completed, %d without event, %d refused, %d "
        "unanswered, %d overran), %d faults (%d during a capture), worst client %.1f s, "
        "stop %.1f s\n",
        cycles, completed, noEvent, refused, unanswered, overran, faults, faultsDuringCapture,
        worstClientSeconds, stopSeconds);
    EXPECT_EQ(overran, 0);
    if (!started) scm::DeleteService(kServiceName);
}

}  // namespace
