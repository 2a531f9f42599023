// The visible LEDs once a capture has ended at a random moment, on the simulated scanner through
// the real communication library: whatever ends the capture (the host's stop, its teardown, the
// time-out, the completion), both visible LEDs are off when the end has come and stay off. A
// frame still being processed when the capture ends must not switch its LED on again; the first
// frames of a capture, which switch the LEDs on, are where the ends are placed most often.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "DeviceLayer.h"
#include "Quorvel_Enroll_Core.h"
#include "SdkContext.h"
#include "SimScanner.h"
#include "sim/sim_support.h"

namespace {

using namespace std::chrono_literals;
using sim::Side;
using simtest::kSlowdown;

// The completion callback's codes.
struct Completions {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    int lastCode = 1;
};

Completions& Completed() {
    static Completions completions;
    return completions;
}

void NoPreview(int, const int32_t*, const ImagePara*) {}

void OnCompletion(int code, const int32_t*, const ImagePara*) {
    {
        std::lock_guard guard(Completed().lock);
        ++Completed().count;
        Completed().lastCode = code;
    }
    Completed().changed.notify_all();
}

// Until the completion callback has been called `count` times in all; its last code, or 1.
int AwaitCompletion(int count) {
    std::unique_lock guard(Completed().lock);
    if (!Completed().changed.wait_for(guard, 20s * kSlowdown,
                                      [&] { return Completed().count >= count; })) {
        return 1;
    }
    return Completed().lastCode;
}

bool AnyVisibleLit() {
    sim::Scanner& scanner = sim::Scanner::Get();
    return scanner.Status(Side::Left).visOn || scanner.Status(Side::Right).visOn;
}

enum class End { HostStop, HostTeardown, TimeOut, Completion };

const char* Name(End end) {
    switch (end) {
        case End::HostStop:
            return "StopCapture";
        case End::HostTeardown:
            return "UninitDevice";
        case End::TimeOut:
            return "time-out";
        case End::Completion:
            return "completion";
    }
    return "?";
}

class LightsAfterAnEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(simtest::ResetScannerForCapture(), "");
        quorvel::ResetSdkForTest();
        quorvel::SetTeardownPauseForTest(5ms);
        ASSERT_EQ(quorvel::SdkProcessAttach(), 0);
        quorvel::StopDetectionThread();  // the bring-ups and teardowns below are the host's alone
    }
    void TearDown() override {
        quorvel::SdkProcessDetach();
        quorvel::SetTeardownPauseForTest(0ms);
        sim::Scanner::Get().Reset();
    }
    static int Init() {
        DeviceInfo info{};
        int connected = -1;
        return Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected);
    }
};

// Many captures, each ended at a random moment by one of the four ends in turn; after each end
// both visible LEDs are off, and still off when the next round begins.
TEST_F(LightsAfterAnEnd, BothVisibleLedsAreOffAfterEveryEndAtARandomMoment) {
    constexpr int kRounds = 80 / kSlowdown;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Most ends within the first frames, where the LEDs are switched on; the rest anywhere in the
    // first 1.5 s.
    std::uniform_int_distribution<int> early(0, 250);
    std::uniform_int_distribution<int> late(0, 1500);
    std::bernoulli_distribution isEarly(0.75);

    ASSERT_EQ(Init(), 0);
    int completions = 0;
    int litAfterEnd = 0;
    std::ostringstream where;
    for (int round = 0; round < kRounds; ++round) {
        const End end = static_cast<End>(round % 4);
        const int delayMs = isEarly(random) ? early(random) : late(random);
        if (!quorvel::Sdk().initialised.load()) {
            ASSERT_EQ(Init(), 0);
        }
        // Still dark since the last end: nothing of the last capture lit an LED later.
        if (AnyVisibleLit()) {
            ++litAfterEnd;
            where << " (later)";
            ASSERT_EQ(Quorvel_Enroll_UninitDevice(), 0);
            ASSERT_EQ(Init(), 0);
        }
        // Quality 100 is seldom reached by the simulated eyes, quality 1 by their first frames.
        const int quality = end == End::Completion ? 1 : 100;
        const int timeoutMs = end == End::TimeOut ? delayMs + 1 : 0;
        ASSERT_EQ(Quorvel_Enroll_StartCapture(quality, timeoutMs, &NoPreview, &OnCompletion,
                                              IRIS_POSITION_BOTH),
                  0)
            << "round " << round;
        switch (end) {
            case End::HostStop:
                // Places the stop at the random moment of the capture under test.
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                ASSERT_EQ(Quorvel_Enroll_StopCapture(), 0);
                break;
            case End::HostTeardown:
                // Places the teardown at the random moment of the capture under test.
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                ASSERT_EQ(Quorvel_Enroll_UninitDevice(), 0);
                break;
            case End::TimeOut: {
                // A simulated eye may now and then score 100 before the time-out comes: that
                // capture ends by its completion instead, an end all the same.
                const int code = AwaitCompletion(++completions);
                ASSERT_TRUE(code == QUORVEL_ERR_CAPTURE_TIMEOUT || code == 0) << code;
                break;
            }
            case End::Completion:
                ASSERT_EQ(AwaitCompletion(++completions), 0);
                break;
        }
        if (AnyVisibleLit()) {
            ++litAfterEnd;
            where << " " << Name(end) << "@" << delayMs << "ms";
        }
        // A lit LED must not spoil the next round's check: a teardown switches it off.
        if (AnyVisibleLit()) {
            ASSERT_EQ(Quorvel_Enroll_UninitDevice(), 0);
            ASSERT_EQ(Init(), 0);
        }
    }
    EXPECT_EQ(litAfterEnd, 0) << "a visible LED was on after the end of" << where.str();
}

}  // namespace
