// The scanner's lights after every teardown on the simulated scanner, through the real
// communication library: a capture lights each unit's visible LED, and whatever tears the device
// down (the host's UninitDevice, a lost unit, a bring-up, the library's unload) leaves both
// visible LEDs and both illuminations off.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "Comm.h"
#include "DeviceLayer.h"
#include "Quorvel_Enroll_Core.h"
#include "SdkContext.h"
#include "SimScanner.h"
#include "sim/sim_support.h"
#include "vdmtest/Wait.h"

namespace {

using simtest::Detected;
using simtest::kSlowdown;
using simtest::OnDetection;

using namespace std::chrono_literals;
using sim::Side;
using vdmtest::WaitUntil;

void NoPreview(int, const int32_t*, const ImagePara*) {}
void NoCompletion(int, const int32_t*, const ImagePara*) {}

bool VisibleLit(Side side) {
    return sim::Scanner::Get().Status(side).visOn;
}

// Neither light of the unit is on.
bool Dark(Side side) {
    const sim::UnitStatus status = sim::Scanner::Get().Status(side);
    return !status.visOn && !status.lightOn;
}

// Both visible LEDs lit by the frames of a running capture: the simulated eyes are good enough
// for the LED, never for quality 100, so the capture runs until it is ended.
::testing::AssertionResult BothLitByACapture(int (*start)(int, int, Quorvel_Enroll_PreviewCallback,
                                                          Quorvel_Enroll_CaptureCompleteCallback,
                                                          int)) {
    if (const int code = start(100, 0, &NoPreview, &NoCompletion, IRIS_POSITION_BOTH); code != 0)
        return ::testing::AssertionFailure() << "StartCapture " << code;
    if (!WaitUntil([] { return VisibleLit(Side::Left) && VisibleLit(Side::Right); },
                   20s * kSlowdown)) {
        return ::testing::AssertionFailure() << sim::Scanner::Get().StatusText();
    }
    return ::testing::AssertionSuccess();
}

class LightsOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(simtest::ResetScannerForCapture(), "");
        quorvel::ResetSdkForTest();
        quorvel::SetDetectionPollForTest(50ms);
        quorvel::SetTeardownPauseForTest(20ms);
        simtest::ClearDetected();
        ASSERT_EQ(quorvel::SdkProcessAttach(), 0);
        ASSERT_EQ(Quorvel_Enroll_RegisterDetectionCallback(&OnDetection), 0);
    }
    void TearDown() override {
        quorvel::SdkProcessDetach();
        quorvel::SetDetectionPollForTest(0ms);
        quorvel::SetTeardownPauseForTest(0ms);
        sim::Scanner::Get().Reset();
    }
    static int Init() {
        DeviceInfo info{};
        int connected = -1;
        return Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected);
    }
    // Until the hot-plug thread has reported the scanner gone, which it does after its teardown.
    static bool ReportedGone() {
        std::unique_lock guard(Detected().lock);
        return Detected().changed.wait_for(guard, 20s * kSlowdown, [] {
            for (const int c : Detected().connected) {
                if (c == 0) return true;
            }
            return false;
        });
    }
};

TEST_F(LightsOnSimulator, EveryTeardownOfARunningCaptureLeavesBothUnitsDark) {
    sim::Scanner& scanner = sim::Scanner::Get();
    const struct {
        const char* name;
        std::function<void()> teardown;
    } cases[] = {
        {"the host's UninitDevice", [] { EXPECT_EQ(Quorvel_Enroll_UninitDevice(), 0); }},
        // The streaming thread's teardown after the loss, then the hot-plug thread's.
        {"a unit lost to a transfer without data",
         [&] {
             scanner.AddTransferFault(Side::Left, scanner.TransfersStarted(Side::Left) + 3,
                                      sim::TransferFault::Zero);
             EXPECT_TRUE(ReportedGone());
         }},
        {"a unit unplugged",
         [&] {
             scanner.Unplug(Side::Right);
             EXPECT_TRUE(ReportedGone());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Init(), 0);
        ASSERT_TRUE(BothLitByACapture(&Quorvel_Enroll_StartCapture));
        c.teardown();
        EXPECT_TRUE(Dark(Side::Left)) << scanner.StatusText();
        EXPECT_TRUE(Dark(Side::Right)) << scanner.StatusText();
        TearDown();
        SetUp();
    }
}

// A bring-up that replaces an earlier one tears it down first: a visible LED the earlier one
// left lit goes off.
TEST_F(LightsOnSimulator, ABringUpsTeardownSwitchesALitVisibleLedOff) {
    quorvel::StopDetectionThread();  // the bring-ups below are the host's alone
    sim::Scanner& scanner = sim::Scanner::Get();
    scanner.Unplug(Side::Right);
    DeviceInfo info{};
    int connected = -1;
    ASSERT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected), 0);
    ASSERT_EQ(connected, IRIS_POSITION_LEFT);
    ASSERT_EQ(CommSetVISLed(9, 1, quorvel::Sdk().firmwareFlag.load()), 0);
    ASSERT_TRUE(VisibleLit(Side::Left));
    // The right unit is back: the next bring-up is a whole one, not a refill.
    scanner.Plug(Side::Right);
    ASSERT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected), 0);
    ASSERT_EQ(connected, IRIS_POSITION_BOTH);
    EXPECT_TRUE(Dark(Side::Left)) << scanner.StatusText();
    EXPECT_TRUE(Dark(Side::Right)) << scanner.StatusText();
}

// The shipped library unloaded while it captures (a host that exits mid-capture).
TEST(SharedLibraryLights, UnloadDuringACaptureLeavesBothUnitsDark) {
#if defined(__SANITIZE_ADDRESS__)
    // The library keeps its process-wide objects for the life of the process, which a library
    // that is unloaded only at exit can; unloaded early, they would read as leaks.
    __lsan::ScopedDisabler keepLibraryObjects;
#endif
    sim::Scanner& scanner = sim::Scanner::Get();
    scanner.Reset();
    scanner.SetFrameRate(30);
    ASSERT_EQ(scanner.Apply("eyes = open"), "");
    void* library = dlopen(QUORVEL_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto init = reinterpret_cast<decltype(&Quorvel_Enroll_InitDevice_VDM)>(
        dlsym(library, "Quorvel_Enroll_InitDevice_VDM"));
    const auto start = reinterpret_cast<decltype(&Quorvel_Enroll_StartCapture)>(
        dlsym(library, "Quorvel_Enroll_StartCapture"));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(start, nullptr);
    DeviceInfo info{};
    int connected = -1;
    EXPECT_EQ(init(-1, "KALDRO", 6, &info, &connected), 0);
    EXPECT_TRUE(BothLitByACapture(start));
    ASSERT_EQ(dlclose(library), 0);
    EXPECT_TRUE(Dark(Side::Left)) << scanner.StatusText();
    EXPECT_TRUE(Dark(Side::Right)) << scanner.StatusText();
    scanner.Reset();
}

}  // namespace
