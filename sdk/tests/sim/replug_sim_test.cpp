// A replug of the simulated scanner by hand, through the real communication library and the
// hot-plug thread: the units leave together and come back one after the other, the second some
// time after the first. The host, which brings the scanner up on a thread of its own at each
// attach report (as the service does), hears of one removal and one arrival, and the capture it
// sends after that arrival is accepted and completes.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceLayer.h"
#include "Quorvel_Enroll_Core.h"
#include "SdkContext.h"
#include "SimScanner.h"
#include "sim/sim_support.h"
#include "vdmtest/Wait.h"

namespace {

using namespace std::chrono_literals;
using sim::Side;
using simtest::Detected;
using simtest::kSlowdown;

// The host's bring-ups, one per attach report, on a thread of its own: their results in order.
struct BringUps {
    std::mutex lock;
    std::condition_variable changed;
    int waiting = 0;
    bool busy = false;  // a bring-up runs
    bool stop = false;
    std::vector<int> results;
    std::thread worker;

    void Start() {
        worker = std::thread([this] {
            std::unique_lock guard(lock);
            for (;;) {
                changed.wait(guard, [&] { return stop || waiting > 0; });
                if (stop) return;
                --waiting;
                busy = true;
                guard.unlock();
                DeviceInfo info{};
                int connected = -1;
                const int r = Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected);
                guard.lock();
                busy = false;
                results.push_back(r);
                changed.notify_all();
            }
        });
    }
    void Stop() {
        {
            std::lock_guard guard(lock);
            stop = true;
        }
        changed.notify_all();
        if (worker.joinable()) worker.join();
    }
};

BringUps& Host() {
    static BringUps bringUps;
    return bringUps;
}

void OnDetection(const char* name, int connected, int reserved) {
    simtest::OnDetection(name, connected, reserved);
    if (connected != 1) return;
    {
        std::lock_guard guard(Host().lock);
        ++Host().waiting;
    }
    Host().changed.notify_all();
}

struct Completion {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> codes;
};

Completion& Completed() {
    static Completion completion;
    return completion;
}

void NoPreview(int, const int32_t*, const ImagePara*) {}
void OnCompletion(int code, const int32_t*, const ImagePara*) {
    {
        std::lock_guard guard(Completed().lock);
        Completed().codes.push_back(code);
    }
    Completed().changed.notify_all();
}

class ReplugOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(simtest::ResetScannerForCapture(), "");
        quorvel::ResetSdkForTest();
        // Frequent polls: many of them see the scanner with one unit back. The replug window is
        // the shipped one.
        quorvel::SetDetectionPollForTest(20ms);
        quorvel::SetTeardownPauseForTest(20ms);
        simtest::ClearDetected();
        {
            std::lock_guard guard(Host().lock);
            Host().results.clear();
            Host().waiting = 0;
            Host().stop = false;
        }
        {
            std::lock_guard guard(Completed().lock);
            Completed().codes.clear();
        }
        Host().Start();
        ASSERT_EQ(quorvel::SdkProcessAttach(), 0);
        ASSERT_EQ(Quorvel_Enroll_RegisterDetectionCallback(&OnDetection), 0);
    }
    void TearDown() override {
        Host().Stop();
        quorvel::SdkProcessDetach();
        quorvel::SetDetectionPollForTest(0ms);
        quorvel::SetTeardownPauseForTest(0ms);
        sim::Scanner::Get().Reset();
    }

    static std::vector<int> ReportsFrom(size_t from) {
        std::lock_guard guard(Detected().lock);
        return {Detected().connected.begin() + static_cast<long>(from), Detected().connected.end()};
    }
    // Until the host has made `count` bring-ups in all; the last one's result.
    static int AwaitBringUps(size_t count) {
        std::unique_lock guard(Host().lock);
        if (!Host().changed.wait_for(guard, 20s * kSlowdown,
                                     [&] { return Host().results.size() >= count; })) {
            return 1;
        }
        return Host().results.back();
    }
    static size_t BringUpCount() {
        std::lock_guard guard(Host().lock);
        return Host().results.size();
    }
    // Until every attach report so far has had its bring-up.
    static bool BringUpsDone() {
        std::unique_lock guard(Host().lock);
        return Host().changed.wait_for(guard, 20s * kSlowdown,
                                       [] { return Host().waiting == 0 && !Host().busy; });
    }
    // `count` more polls of the hot-plug thread: it has seen the scanner as it is now.
    static bool Polls(uint64_t count) {
        const uint64_t until = quorvel::DetectionPolls() + count;
        return vdmtest::WaitUntil([&] { return quorvel::DetectionPolls() >= until; },
                                  20s * kSlowdown);
    }
};

TEST_F(ReplugOnSimulator, UnitsBackOneAfterTheOtherAreOneRemovalAndOneArrival) {
    sim::Scanner& scanner = sim::Scanner::Get();
    // The scanner present at load: reported (perhaps twice: by the registration and by the first
    // poll) and brought up.
    ASSERT_EQ(AwaitBringUps(1), 0);
    ASSERT_TRUE(Polls(3));
    ASSERT_TRUE(BringUpsDone());
    const struct {
        std::chrono::milliseconds gap;  // the second unit back after the first
        bool seenAway;                  // polls see the scanner gone before it is back
    } cases[] = {{0ms, false}, {0ms, true}, {300ms, true}, {1500ms, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("second unit back after " + std::to_string(c.gap.count()) + " ms" +
                     (c.seenAway ? "" : ", out and back at once"));
        const size_t from = Detected().Count();
        const size_t bringUps = BringUpCount();
        scanner.UnplugBoth();
        if (c.seenAway) {
            ASSERT_TRUE(Polls(2));
        }
        scanner.Plug(Side::Left);
        // The person's hand between the two units.
        std::this_thread::sleep_for(c.gap);
        scanner.Plug(Side::Right);
        ASSERT_EQ(AwaitBringUps(bringUps + 1), 0);
        // Polls enough to see a second removal, were there one.
        ASSERT_TRUE(Polls(10));
        ASSERT_TRUE(BringUpsDone());
        EXPECT_EQ(ReportsFrom(from), (std::vector<int>{0, 1}));
        EXPECT_EQ(BringUpCount(), bringUps + 1);

        // The capture sent after the arrival's bring-up is accepted and completes.
        const size_t completions = [] {
            std::lock_guard guard(Completed().lock);
            return Completed().codes.size();
        }();
        ASSERT_EQ(Quorvel_Enroll_StartCapture(40, 0, &NoPreview, &OnCompletion, IRIS_POSITION_BOTH),
                  0);
        std::unique_lock guard(Completed().lock);
        ASSERT_TRUE(Completed().changed.wait_for(
            guard, 30s * kSlowdown, [&] { return Completed().codes.size() > completions; }));
        EXPECT_EQ(Completed().codes.back(), 0);
    }
}

}  // namespace
