// Device faults on the simulated scanner, through the real communication library: a capture of an
// absent unit is refused and never wedges the SDK, and a unit lost (unplugged, replugged, or a
// transfer without data) is reported gone and back by the hot-plug thread and brought up again.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Capture.h"
#include "CommTesting.h"
#include "DeviceLayer.h"
#include "Quorvel_Enroll_Core.h"
#include "SdkContext.h"
#include "SimScanner.h"
#include "sim/sim_support.h"
#include "vdmtest/Wait.h"

namespace {

using simtest::kSlowdown;

using namespace std::chrono_literals;
using sim::Side;
using vdmtest::WaitUntil;

// Waits for events that are sure to come (a report, a teardown, a stop) only catch a hang: a
// loaded machine delays the SDK's threads and the simulator's frames by seconds.
constexpr auto kHang = vdmtest::kEventDeadline * kSlowdown;

// Every host callback, in order of arrival.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> previews;     // codes
    std::vector<int> completions;  // codes
    std::vector<int> reports;      // detection: connected
};

Seen& Host() {
    static Seen seen;
    return seen;
}

void Record(std::vector<int> Seen::*list, int code) {
    {
        std::lock_guard guard(Host().lock);
        (Host().*list).push_back(code);
    }
    Host().changed.notify_all();
}

void OnPreview(int code, const int32_t*, const ImagePara*) {
    Record(&Seen::previews, code);
}
void OnComplete(int code, const int32_t*, const ImagePara*) {
    Record(&Seen::completions, code);
}
void OnDetection(const char* name, int connected, int) {
    if (std::strcmp(name, "KALDRO") == 0) Record(&Seen::reports, connected);
}

bool WaitFor(const std::function<bool(Seen&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock guard(Host().lock);
    return Host().changed.wait_for(guard, timeout, [&] { return pred(Host()); });
}

size_t Count(std::vector<int> Seen::*list) {
    std::lock_guard guard(Host().lock);
    return (Host().*list).size();
}

// As Within, for an end that only a deadlock can keep away. No later step could undo one, and the
// fixture's unload would hang on it: at the deadline the test fails and its process ends.
void UntilOrDeadlocked(const char* what, const std::function<bool()>& done) {
    if (WaitUntil(done, kHang)) return;
    std::fprintf(stderr, "DEADLOCK: %s did not happen within %d s\n", what,
                 static_cast<int>(kHang.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// Holds the streaming thread in its lost-unit event, once, until the teardown that the hot-plug
// thread makes of the loss has begun: an order that a loaded machine gives now and then.
std::atomic<bool> lostUnitHeld{false};
void HoldLostUnitUntilTeardown() {
    if (lostUnitHeld.exchange(true)) return;
    WaitUntil([] { return !quorvel::Sdk().initialised.load(); }, kHang);
}

// The reports from index `from` on hold a removal followed by an arrival.
bool GoneAndBack(const Seen& s, size_t from) {
    const auto begin = s.reports.begin() + static_cast<std::ptrdiff_t>(from);
    const auto gone = std::find(begin, s.reports.end(), 0);
    return gone != s.reports.end() && std::find(gone, s.reports.end(), 1) != s.reports.end();
}

class FaultsOnSimulator : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(simtest::ResetScannerForCapture(), "");
        quorvel::ResetSdkForTest();
        // Polls every 50 ms: each recovery waits for two quiet polls.
        quorvel::SetDetectionPollForTest(50ms);
        quorvel::SetTeardownPauseForTest(20ms);  // every recovery tears the device down
        {
            std::lock_guard guard(Host().lock);
            Host().previews.clear();
            Host().completions.clear();
            Host().reports.clear();
        }
        ASSERT_EQ(quorvel::SdkProcessAttach(), 0);
        ASSERT_EQ(Quorvel_Enroll_RegisterDetectionCallback(&OnDetection), 0);
    }
    void TearDown() override {
        quorvel::SetLostUnitReportHookForTest(nullptr);
        quorvel::SdkProcessDetach();
        quorvel::SetDetectionPollForTest(0ms);
        quorvel::SetTeardownPauseForTest(0ms);
        sim::Scanner::Get().Reset();
    }

    static int Init(int& connected) {
        DeviceInfo info{};
        connected = -1;
        return Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected);
    }
    // Closed eyes never score, so the capture runs until it is ended; open ones reach even
    // quality 100 now and then, and both eyes together often enough to end a capture of both.
    static void CloseEyes() { ASSERT_EQ(sim::Scanner::Get().Apply("eyes = closed"), ""); }
    static int StartEndless(int eyes) {
        CloseEyes();
        return Quorvel_Enroll_StartCapture(100, 0, &OnPreview, &OnComplete, eyes);
    }
    // A capture that completes with code 0. How soon depends on how many frames the SDK gets to
    // judge, which a loaded machine cuts, so the capture has no time-out and the test gives up
    // after a number of previews instead of seconds (open eyes reach the quality within a few
    // frames; the bound is a hundred times that), or when the frames stop coming.
    static void ExpectCaptureCompletes(int eyes) {
        constexpr size_t kMaxPreviews = 300;
        ASSERT_EQ(sim::Scanner::Get().Apply("eyes = open"), "");
        const size_t before = Count(&Seen::completions);
        const size_t previewsBefore = Count(&Seen::previews);
        ASSERT_EQ(Quorvel_Enroll_StartCapture(60, 0, &OnPreview, &OnComplete, eyes), 0);
        size_t previews = previewsBefore;
        auto lastFrame = std::chrono::steady_clock::now();
        while (!WaitFor([&](Seen& s) { return s.completions.size() > before; }, 1s)) {
            const size_t now = Count(&Seen::previews);
            if (now != previews) {
                previews = now;
                lastFrame = std::chrono::steady_clock::now();
            }
            if (now - previewsBefore > kMaxPreviews ||
                std::chrono::steady_clock::now() - lastFrame > kHang) {
                Quorvel_Enroll_StopCapture();
                FAIL() << "no completion after " << now - previewsBefore << " previews";
            }
        }
        std::lock_guard guard(Host().lock);
        EXPECT_EQ(Host().completions.back(), 0);
    }
    // Waits for the hot-plug thread to report the scanner gone and back after report `from`,
    // then brings it up again.
    static void ExpectRecovery(size_t from, int expectedUnits) {
        ASSERT_TRUE(WaitFor([&](Seen& s) { return GoneAndBack(s, from); }, kHang));
        // Quiet: two more polls without a report, so that the hot-plug thread has seen the
        // scanner as it is now (a replug may be reported as a second removal and arrival).
        const auto until = std::chrono::steady_clock::now() + kHang;
        for (;;) {
            const size_t reports = Count(&Seen::reports);
            const uint64_t polls = quorvel::DetectionPolls();
            while (quorvel::DetectionPolls() < polls + 2 &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(10ms);
            }
            if (Count(&Seen::reports) == reports) break;
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the reports never settle";
        }
        {
            std::lock_guard guard(Host().lock);
            ASSERT_EQ(Host().reports.back(), 1);
        }
        int connected = -1;
        ASSERT_EQ(Init(connected), 0);
        EXPECT_EQ(connected, expectedUnits);
    }
    static void ExpectLostUnitReport() {
        ASSERT_TRUE(WaitFor(
            [](Seen& s) {
                return std::count(s.previews.begin(), s.previews.end(),
                                  QUORVEL_ERR_HARDWARE_INTERFACE) > 0;
            },
            kHang));
    }
};

// Left unit absent: the captures that need it are refused at once, the right eye captures, and
// a stop returns promptly.
void CheckLeftAbsent(const std::function<void()>& makeAbsent) {
    const size_t from = Count(&Seen::reports);
    makeAbsent();
    FaultsOnSimulator::ExpectRecovery(from, IRIS_POSITION_RIGHT);

    EXPECT_EQ(FaultsOnSimulator::StartEndless(IRIS_POSITION_LEFT), QUORVEL_ERR_NOT_CONNECTED);
    EXPECT_EQ(FaultsOnSimulator::StartEndless(IRIS_POSITION_BOTH), QUORVEL_ERR_NOT_CONNECTED);
    int32_t eyeInfo[8] = {};
    std::vector<uint8_t> left(640 * 480 + 1078), right(640 * 480 + 1078);
    ImagePara images{left.data(), 0, right.data(), 0};
    EXPECT_EQ(Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 3000, &OnPreview, eyeInfo, &images,
                                            IRIS_POSITION_LEFT),
              QUORVEL_ERR_NOT_CONNECTED);
    EXPECT_EQ(quorvel::Sdk().state.load(), SDK_STATE_INITIALISED);

    FaultsOnSimulator::ExpectCaptureCompletes(IRIS_POSITION_RIGHT);
    ASSERT_EQ(FaultsOnSimulator::StartEndless(IRIS_POSITION_RIGHT), 0);
    EXPECT_EQ(Quorvel_Enroll_StopCapture(), 0);
    EXPECT_EQ(quorvel::Sdk().state.load(), SDK_STATE_STOPPED);
}

TEST_F(FaultsOnSimulator, CaptureOfAnUnpluggedUnitIsRefusedAndThePresentUnitCaptures) {
    CheckLeftAbsent([] { sim::Scanner::Get().Unplug(Side::Left); });
}

TEST_F(FaultsOnSimulator, CaptureOfAUnitWithADriverProblemIsRefusedAndThePresentUnitCaptures) {
    CheckLeftAbsent([] {
        sim::UnitIdentity identity = sim::Scanner::DefaultIdentity(Side::Left);
        identity.problemCode = 28;
        sim::Scanner::Get().SetIdentity(Side::Left, identity);
    });
}

// However a unit is lost, the host hears -2060 for a running capture, the hot-plug thread reports
// the scanner gone and back, and the next bring-up holds both units again.
TEST_F(FaultsOnSimulator, LostUnitIsReportedGoneAndBackAndBroughtUpAgain) {
    sim::Scanner& scanner = sim::Scanner::Get();
    const struct {
        const char* name;
        bool duringCapture;
        std::function<void()> fault;
    } cases[] = {
        {"unplugged and plugged back while idle", false,
         [&] {
             const size_t from = Count(&Seen::reports);
             scanner.Unplug(Side::Left);
             ExpectRecovery(from, IRIS_POSITION_RIGHT);
             EXPECT_EQ(StartEndless(IRIS_POSITION_BOTH), QUORVEL_ERR_NOT_CONNECTED);
             EXPECT_EQ(StartEndless(IRIS_POSITION_LEFT), QUORVEL_ERR_NOT_CONNECTED);
             const size_t back = Count(&Seen::reports);
             scanner.Plug(Side::Left);
             ASSERT_TRUE(WaitFor([&](Seen& s) { return GoneAndBack(s, back); }, kHang));
         }},
        {"transfer without data during a capture", true,
         [&] {
             scanner.AddTransferFault(Side::Right, scanner.TransfersStarted(Side::Right) + 5,
                                      sim::TransferFault::Zero);
         }},
        {"unplugged during a capture and plugged back", true,
         [&] {
             scanner.Unplug(Side::Left);
             ExpectLostUnitReport();
             scanner.Plug(Side::Left);
         }},
        // The streaming thread notices the loss first (no poll until it has), and is held once
        // it has published it until the hot-plug thread's teardown has begun.
        {"unplugged during a capture, the hot-plug thread tearing down before the report", true,
         [&] {
             lostUnitHeld = false;
             quorvel::SetLostUnitReportHookForTest(&HoldLostUnitUntilTeardown);
             quorvel::StopDetectionThread();
             scanner.Unplug(Side::Left);
             EXPECT_TRUE(WaitUntil([] { return lostUnitHeld.load(); }, kHang));
             quorvel::StartDetectionThread();
             ExpectLostUnitReport();
             quorvel::SetLostUnitReportHookForTest(nullptr);
             scanner.Plug(Side::Left);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int connected = -1;
        ASSERT_EQ(Init(connected), 0);  // the first, or a refill after the last case
        ASSERT_EQ(quorvel::Sdk().broughtUpUnits.load(), IRIS_POSITION_BOTH);
        const size_t from = Count(&Seen::reports);
        if (c.duringCapture) {
            ASSERT_EQ(StartEndless(IRIS_POSITION_BOTH), 0);
            ASSERT_TRUE(WaitFor([](Seen& s) { return s.previews.size() >= 2; }, kHang));
        }
        c.fault();
        if (c.duringCapture) ExpectLostUnitReport();
        ExpectRecovery(from, IRIS_POSITION_BOTH);
        if (c.duringCapture) {
            std::lock_guard guard(Host().lock);
            EXPECT_EQ(std::count(Host().previews.begin(), Host().previews.end(),
                                 QUORVEL_ERR_HARDWARE_INTERFACE),
                      1);
        }
        ExpectCaptureCompletes(IRIS_POSITION_BOTH);
        std::lock_guard guard(Host().lock);
        Host().previews.clear();
    }
}

// A unit unplugged and plugged back between two polls leaves a dead handle that only the next
// capture finds: that capture ends with -2060 (no hang, and its stop succeeds), later ones are
// refused until a new bring-up, which is a real one.
TEST_F(FaultsOnSimulator, UnitReplugedBetweenPollsEndsTheNextCaptureAsLost) {
    quorvel::StopDetectionThread();  // so that no poll notices the replug
    int connected = -1;
    ASSERT_EQ(Init(connected), 0);
    sim::Scanner& scanner = sim::Scanner::Get();
    scanner.Unplug(Side::Left);
    scanner.Plug(Side::Left);
    ASSERT_EQ(StartEndless(IRIS_POSITION_LEFT), 0);
    ExpectLostUnitReport();
    EXPECT_EQ(Quorvel_Enroll_StopCapture(), 0);
    EXPECT_EQ(StartEndless(IRIS_POSITION_RIGHT), QUORVEL_ERR_NOT_CONNECTED);
    scanner.ClearRequestLog();
    ASSERT_EQ(Init(connected), 0);
    EXPECT_EQ(connected, IRIS_POSITION_BOTH);
    const auto log = scanner.RequestLog();
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [](const auto& e) { return e.request == 0xAA; }), 2);
    ExpectCaptureCompletes(IRIS_POSITION_LEFT);
}

// A stop that joins the streaming thread while that thread tears the device down after repeated
// transfer failures. The host's preview callback holds the streaming thread in its -2061 report
// until the stop has asked the streaming to end, and so is joining (or about to join) it.
namespace race {
enum class Stopper { TimeOut, HostInPreview };
std::atomic<Stopper> stopper{Stopper::TimeOut};
std::atomic<bool> previewSeen{false};
std::atomic<bool> failureReported{false};
std::atomic<bool> stopSeenInReport{false};
std::atomic<bool> hostStopReturned{false};

bool StreamingAskedToStop() {
    CQVBDeviceHandlerCore* handler = CommTestHandler();
    return handler != nullptr && handler->leftStopRequest.load();
}

void OnPreview(int code, const int32_t*, const ImagePara*) {
    if (code == QUORVEL_ERR_CAPTURE_FAILED_RECONNECT) {
        failureReported = true;
        if (stopper == Stopper::TimeOut) quorvel::Sdk().timeoutMs.store(1);  // it expires now
        stopSeenInReport = WaitUntil(StreamingAskedToStop, kHang);
        return;
    }
    // The first preview (on an SDK thread) stops the capture once the failures are reported.
    if (code != 0 || previewSeen.exchange(true) || stopper != Stopper::HostInPreview) return;
    WaitUntil([] { return failureReported.load(); }, kHang);
    Quorvel_Enroll_StopCapture();
    hostStopReturned = true;
}
}  // namespace race

TEST_F(FaultsOnSimulator, StopJoiningTheStreamingThreadDuringItsTeardownReturns) {
    sim::Scanner& scanner = sim::Scanner::Get();
    scanner.SetTimeScale(0.01);  // eleven failed waits take 165 ms
    const struct {
        const char* name;
        race::Stopper stopper;
        int timeoutMs;
    } cases[] = {
        {"the capture's time-out", race::Stopper::TimeOut, 600000},
        {"the host's stop inside a preview callback", race::Stopper::HostInPreview, 0},
    };
    quorvel::SdkContext& sdk = quorvel::Sdk();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        race::stopper = c.stopper;
        race::previewSeen = false;
        race::failureReported = false;
        race::stopSeenInReport = false;
        race::hostStopReturned = false;
        int connected = -1;
        ASSERT_EQ(Init(connected), 0);
        CloseEyes();
        ASSERT_EQ(Quorvel_Enroll_StartCapture(100, c.timeoutMs, &race::OnPreview, &OnComplete,
                                              IRIS_POSITION_BOTH),
                  0);
        // Streaming first, so that previews come; then the left unit's transfers stop completing.
        ASSERT_TRUE(WaitUntil([] { return race::previewSeen.load(); }, kHang));
        scanner.SetStall(Side::Left, true);
        ASSERT_TRUE(WaitUntil([] { return race::failureReported.load(); }, kHang));
        // The teardown ends, and so does the stop that joined the streaming thread.
        UntilOrDeadlocked("the end of the teardown and of the stop", [&] {
            return !sdk.initialised.load() && !sdk.isStopInProgress.load() &&
                   (c.stopper != race::Stopper::HostInPreview || race::hostStopReturned.load());
        });
        EXPECT_TRUE(race::stopSeenInReport.load());
        EXPECT_EQ(sdk.state.load(), SDK_STATE_UNINITIALISED);
        scanner.SetStall(Side::Left, false);
    }
    int connected = -1;
    ASSERT_EQ(Init(connected), 0);
    ExpectCaptureCompletes(IRIS_POSITION_BOTH);
}

}  // namespace
