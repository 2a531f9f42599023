// Captures on the simulated scanner with synthetic eyes, through the real communication library
// and image library: the infrared LED loop settles, both and single eyes complete, closed eyes
// time out, and a unit pulled out mid-capture is reported without a completion.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "Capture.h"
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

struct Call {
    int code;
    int32_t info[8];
    int32_t leftLength;
    int32_t rightLength;
};

struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Call> previews;
    std::vector<Call> completions;
};

Recorder& Seen() {
    static Recorder recorder;
    return recorder;
}

Call Make(int code, const int32_t* info, const ImagePara* images) {
    Call call{code, {}, 0, 0};
    if (info != nullptr) std::copy(info, info + 8, call.info);
    if (images != nullptr) {
        call.leftLength = images->LeftImageBufferLen;
        call.rightLength = images->RightImageBufferLen;
    }
    return call;
}

void OnPreview(int code, const int32_t* info, const ImagePara* images) {
    {
        std::lock_guard guard(Seen().lock);
        Seen().previews.push_back(Make(code, info, images));
    }
    Seen().changed.notify_all();
}

void OnComplete(int code, const int32_t* info, const ImagePara* images) {
    {
        std::lock_guard guard(Seen().lock);
        Seen().completions.push_back(Make(code, info, images));
    }
    Seen().changed.notify_all();
}

template <typename Pred>
bool Wait(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock guard(Seen().lock);
    return Seen().changed.wait_for(guard, timeout, [&] { return pred(Seen()); });
}

int InfraredRequests(Side side) {
    const auto log = sim::Scanner::Get().RequestLog();
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const auto& e) {
        return e.request == 0xB2 && e.unit == side && e.ok;
    }));
}

// The capture has ended and no stop or SDK thread of it is still running.
bool Settled() {
    const auto settled = [] {
        quorvel::SdkContext& sdk = quorvel::Sdk();
        const SdkState state = sdk.state.load();
        std::lock_guard guard(sdk.workLock);
        return (state == SDK_STATE_STOPPED || state == SDK_STATE_UNINITIALISED) &&
               !sdk.isStopInProgress.load() && sdk.inFlight == 0;
    };
    return vdmtest::WaitUntil(settled, 30s, 10ms);
}

class CaptureOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Scanner& scanner = sim::Scanner::Get();
        scanner.Reset();
        scanner.SetFrameRate(30);
        ASSERT_EQ(scanner.Apply("eyes = open"), "");
        quorvel::ResetSdkForTest();
        quorvel::SetTeardownPauseForTest(20ms);
        {
            std::lock_guard guard(Seen().lock);
            Seen().previews.clear();
            Seen().completions.clear();
        }
        // The library's load: communication library and hot-plug detection.
        ASSERT_EQ(quorvel::SdkProcessAttach(), 0);
        DeviceInfo info{};
        int connected = -1;
        ASSERT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected), 0);
        ASSERT_EQ(connected, IRIS_POSITION_BOTH);
    }
    void TearDown() override {
        quorvel::SdkProcessDetach();
        quorvel::SetCaptureClockRateForTest(1);
        quorvel::SetTeardownPauseForTest(0ms);
        sim::Scanner::Get().Reset();
    }
    static int Start(int timeoutMs, int eyes) {
        return Quorvel_Enroll_StartCapture(60, timeoutMs, &OnPreview, &OnComplete, eyes);
    }
};

// Sanitizer builds process frames several times slower, and slower still on a loaded machine.

TEST_F(CaptureOnSimulator, BothAndSingleEyesComplete) {
    constexpr int kBmp = 640 * 480 + 1078;
    for (const int eyes : {IRIS_POSITION_BOTH, IRIS_POSITION_LEFT, IRIS_POSITION_RIGHT}) {
        SCOPED_TRACE(eyes);
        // Each capture after the first is a new presentation of the eye: the simulator changes
        // the pose after a pause of more than half a second in the stream (a stimulus, not a
        // wait).
        if (eyes != IRIS_POSITION_BOTH) std::this_thread::sleep_for(600ms);
        sim::Scanner::Get().ClearRequestLog();
        // The SDK keeps a unit's infrared level across captures and sends it only when it
        // changes; after the bring-up it is unknown, so the first capture must send it.
        const bool levelUnknown[2] = {quorvel::Sdk().eyes[0].infraredLevel.load() < 0,
                                      quorvel::Sdk().eyes[1].infraredLevel.load() < 0};
        size_t before = 0;
        {
            std::lock_guard guard(Seen().lock);
            before = Seen().completions.size();
        }
        // The capture clock stands still, so the time-out cannot overtake a capture whose frames
        // a sanitizer build or a loaded machine processes slowly: the capture ends by its frames.
        quorvel::SetCaptureClockRateForTest(0);
        constexpr int kTimeoutMs = 10000;
        ASSERT_EQ(Start(kTimeoutMs, eyes), 0);
        ASSERT_TRUE(Wait([&](Recorder& r) { return r.completions.size() > before; },
                         std::chrono::milliseconds(kTimeoutMs * kSlowdown) + 30s));
        Call call;
        {
            std::lock_guard guard(Seen().lock);
            call = Seen().completions.back();
        }
        EXPECT_EQ(call.code, 0);
        const bool left = eyes != IRIS_POSITION_RIGHT;
        const bool right = eyes != IRIS_POSITION_LEFT;
        EXPECT_EQ(call.leftLength, left ? kBmp : 0);
        EXPECT_EQ(call.rightLength, right ? kBmp : 0);
        // The infrared level was set from the frames' brightness: the unit runs at the level
        // the SDK chose.
        for (const auto& [used, eye, side] :
             {std::tuple{left, 0, Side::Left}, std::tuple{right, 1, Side::Right}}) {
            if (!used) continue;
            SCOPED_TRACE(eye);
            EXPECT_GE(call.info[eye * 4], 60);
            const int level = quorvel::Sdk().eyes[static_cast<size_t>(eye)].infraredLevel.load();
            EXPECT_GE(level, 0);
            EXPECT_EQ(sim::Scanner::Get().Status(side).irLevel, level);
            if (levelUnknown[eye]) {
                EXPECT_GT(InfraredRequests(side), 0);
            }
        }
        EXPECT_EQ(quorvel::Sdk().state.load(), SDK_STATE_STOPPED);
    }
}

TEST_F(CaptureOnSimulator, ClosedEyesTimeOut) {
    ASSERT_EQ(sim::Scanner::Get().Apply("eyes = closed"), "");
    // The capture clock stands still until the first preview has been processed, however long
    // frame processing takes (a sanitizer build, a loaded machine); then it runs four times as
    // fast, so the time-out passes in a quarter of its time.
    constexpr auto kTimeout = 5000ms;
    constexpr int kClockRate = 4;
    quorvel::SetCaptureClockRateForTest(0);
    ASSERT_EQ(Start(static_cast<int>(kTimeout.count()), IRIS_POSITION_BOTH), 0);
    ASSERT_TRUE(Wait([](Recorder& r) { return !r.previews.empty(); }, 30s));
    const auto released = std::chrono::steady_clock::now();
    quorvel::SetCaptureClockRateForTest(kClockRate);
    ASSERT_TRUE(Wait([](Recorder& r) { return !r.completions.empty(); }, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - released, kTimeout / kClockRate);
    ASSERT_TRUE(Settled());  // a second completion would have come from a thread still running
    std::lock_guard guard(Seen().lock);
    ASSERT_EQ(Seen().completions.size(), 1u);
    EXPECT_EQ(Seen().completions[0].code, QUORVEL_ERR_CAPTURE_TIMEOUT);
    // Previews flowed with no eye in them.
    ASSERT_FALSE(Seen().previews.empty());
    EXPECT_EQ(Seen().previews.back().info[0], 0);
}

TEST_F(CaptureOnSimulator, UnitPulledOutMidCapture) {
    ASSERT_EQ(sim::Scanner::Get().Apply("eyes = closed"), "");
    ASSERT_EQ(Start(0, IRIS_POSITION_BOTH), 0);
    ASSERT_TRUE(Wait([](Recorder& r) { return r.previews.size() >= 4; }, 30s));
    sim::Scanner::Get().Unplug(Side::Left);
    ASSERT_TRUE(Wait(
        [](Recorder& r) {
            return std::any_of(r.previews.begin(), r.previews.end(), [](const Call& c) {
                return c.code == QUORVEL_ERR_HARDWARE_INTERFACE;
            });
        },
        30s));
    // Ended by its own stop or by the hot-plug thread's teardown (the unit is gone from the
    // scanner).
    ASSERT_TRUE(Settled());
    std::lock_guard guard(Seen().lock);
    EXPECT_TRUE(Seen().completions.empty());
    EXPECT_EQ(std::count_if(Seen().previews.begin(), Seen().previews.end(),
                            [](const Call& c) { return c.code == QUORVEL_ERR_HARDWARE_INTERFACE; }),
              1);
}

}  // namespace
