// Capture control on the fake communication library: start refusals and failed starts, the
// time-out, the caller's stop, lost units and failed transfers, teardown during a capture and
// hosts that stop or tear down from inside a callback.

#include <unistd.h>

#include <filesystem>
#include <regex>

#include "SdkLog.h"
#include "capture_support.h"
#include "vdmtest/TempFiles.h"
#include "vdmtest/Threads.h"

namespace {

using namespace capturetest;

TEST(CaptureRefusals, StartBeforeAnyBringUp) {
    quorvel::ResetSdkForTest();
    EXPECT_EQ(Quorvel_Enroll_StartCapture(60, 0, &OnPreview, &OnComplete, 0),
              QUORVEL_ERR_NOT_INITIALISED);
    int32_t info[8];
    ImagePara images{};
    EXPECT_EQ(Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 0, &OnPreview, info, &images, 0),
              QUORVEL_ERR_NOT_INITIALISED);
    EXPECT_EQ(Quorvel_Enroll_StopCapture(), QUORVEL_ERR_NOT_INITIALISED);
}

TEST_F(CaptureTest, StartRefusals) {
    int32_t info[8];
    ImagePara images{};
    EXPECT_EQ(Start(0, 0, 0), QUORVEL_ERR_BAD_QUALITY);
    EXPECT_EQ(Start(101, 0, 0), QUORVEL_ERR_BAD_QUALITY);
    EXPECT_EQ(Quorvel_Enroll_StartCapture(60, 0, &OnPreview, nullptr, 0),
              QUORVEL_ERR_NULL_CALLBACK);
    EXPECT_EQ(Quorvel_Enroll_AutoCapture_RD(40, 85, 0, 0, &OnPreview, info, &images, 0),
              QUORVEL_ERR_BAD_QUALITY);
    EXPECT_EQ(Quorvel_Enroll_AutoCapture_RD(86, 85, 6, 0, &OnPreview, info, &images, 0),
              QUORVEL_ERR_BAD_QUALITY);
    EXPECT_TRUE(CallsOf("CommStartCapture").empty());
    EXPECT_EQ(State(), SDK_STATE_INITIALISED);

    ASSERT_EQ(Start(60, 0, 0), 0);
    EXPECT_EQ(Start(60, 0, 0), QUORVEL_ERR_CAPTURE_ALREADY_STARTED);
    EXPECT_EQ(Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 0, &OnPreview, info, &images, 0),
              QUORVEL_ERR_CAPTURE_ALREADY_STARTED);
    // After the capture completed (STOPPED) the next one starts.
    Frame(1, kGood);
    Frame(2, kGood);
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_EQ(Start(60, 0, 0), 0);

    // Torn down: not initialised.
    Quorvel_Enroll_UninitDevice();
    EXPECT_EQ(Start(60, 0, 0), QUORVEL_ERR_NOT_INITIALISED);
}

TEST_F(CaptureTest, StopWithoutACaptureOnlySwitchesTheVisibleLedsOff) {
    EXPECT_EQ(Quorvel_Enroll_StopCapture(), 0);
    const std::vector<std::string> expected = {"CommSetVISLed(0,1,1)", "CommSetVISLed(0,2,1)"};
    EXPECT_EQ(fakecomm::Calls(), expected);
}

TEST_F(CaptureTest, FailedStartsReturnTheCodeAndLeaveTheStateAsItWas) {
    fakecomm::SetResult("CommStartCapture", -32);
    EXPECT_EQ(Start(60, 0, IRIS_POSITION_BOTH), -32);
    EXPECT_EQ(State(), SDK_STATE_INITIALISED);
    EXPECT_EQ(CallsOf("CommSetVISLed").size(), 2u);
    EXPECT_TRUE(CallsOf("CommStopCapture").empty());

    // Firmware flag 1: the visible LED frequency of the selected unit; its failure stops the
    // streaming that had begun.
    fakecomm::SetResult("CommStartCapture", 0);
    fakecomm::SetResult("CommAdjustVISLedFrequency", -54);
    ClearFakeCalls();
    const vdmtest::TempDir temp("sdk_failed_start_log");
    const auto logDir = temp.Path() / "logs";
    FileLogger& native = quorvel::NativeLog();
    const int level = native.GetLevel();
    const std::string directory = native.GetDirectory();
    native.SetDirectory(logDir.c_str());
    native.SetLevel(1);
    EXPECT_EQ(Start(60, 0, IRIS_POSITION_RIGHT), -54);
    native.SetLevel(level);
    native.SetDirectory(directory.empty() ? nullptr : directory.c_str());
    const std::string log = vdmtest::ReadAllIn(logDir);
    // Logged as a failed start, like a refusal of the streaming itself.
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(Quorvel_Enroll_StartCapture - Line#\[\d+\] ErrorCode#\[-54\] - )"
                        R"(CommStartCapture Fail\.\[)")))
        << log;
    const std::vector<std::string> expected = {
        "CommStartCapture(2)", "CommAdjustVISLedFrequency(3,2)", "CommStopCapture()",
        "CommSetVISLed(0,1,1)", "CommSetVISLed(0,2,1)"};
    EXPECT_EQ(fakecomm::Calls(), expected);
    EXPECT_EQ(State(), SDK_STATE_INITIALISED);
    // A frame that arrives after the failed start is not processed.
    Frame(2, kGood);
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(Completions().empty());
    EXPECT_TRUE(Previews().empty());

    fakecomm::SetResult("CommAdjustVISLedFrequency", 0);
    ClearFakeCalls();
    ASSERT_EQ(Start(60, 0, IRIS_POSITION_BOTH), 0);
    const std::vector<std::string> both = {"CommStartCapture(0)", "CommAdjustVISLedFrequency(3,1)",
                                           "CommAdjustVISLedFrequency(3,2)"};
    EXPECT_EQ(fakecomm::Calls(), both);
}

TEST_F(CaptureTest, FramesOfAWrongLengthOrForABusyEyeAreDropped) {
    ASSERT_EQ(Start(60, 0, IRIS_POSITION_LEFT), 0);
    std::vector<uint8_t> shortFrame(1280 * 720 - 1, 0x40);
    CommFrame f{shortFrame.data(), static_cast<int32_t>(shortFrame.size())};
    SetEye(0, kGood);
    fakecomm::Fire(COMM_EVENT_FRAME, &f, 1);
    fakecomm::Fire(COMM_EVENT_FRAME, nullptr, 1);
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(Previews().empty());
    EXPECT_TRUE(Completions().empty());

    // A good frame that arrives while the eye is still busy is dropped, not queued.
    static std::vector<uint8_t>* pixels = &frame;
    {
        std::lock_guard guard(Scripted().lock);
        Scripted().whileBusy = [] {
            SetEye(0, kGood);
            CommFrame nested{pixels->data(), static_cast<int32_t>(pixels->size())};
            fakecomm::Fire(COMM_EVENT_FRAME, &nested, 1);
        };
    }
    Frame(1, Eye{30, 60, 1, 1, 2});  // scores nothing; the frame inside it would have completed
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(Completions().empty());
    EXPECT_EQ(Previews().size(), 1u);
}

TEST_F(CaptureTest, TimeoutGivesOneCompletionAndLaterFramesNothing) {
    ASSERT_EQ(Start(60, 50, IRIS_POSITION_BOTH), 0);
    Frame(1, kGood);  // one eye only: never complete
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_EQ(State(), SDK_STATE_STOPPED);
    const Call call = Completions()[0];
    EXPECT_EQ(call.code, QUORVEL_ERR_CAPTURE_TIMEOUT);
    EXPECT_FALSE(call.withInfo);
    Frame(2, kGood);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Completions().size(), 1u);
    EXPECT_FALSE(quorvel::Sdk().isFinal.load());
    EXPECT_EQ(CallsOf("CommStopCapture").size(), 1u);

    // Time-out 0: no timer at all (a time-out thread counts as work in flight).
    ASSERT_EQ(Start(60, 0, IRIS_POSITION_BOTH), 0);
    EXPECT_EQ(InFlight(), 0);
    EXPECT_EQ(Completions().size(), 1u);
    EXPECT_EQ(State(), SDK_STATE_CAPTURING);
}

// AutoCapture_RD never waits less than 10 s: a 3000 ms time-out is raised. The capture clock runs
// a hundred times faster here, so the 10 s last 0.1 s.
TEST_F(CaptureTest, AutoCaptureTimeOutIsAtLeastTenSeconds) {
    int32_t info[8];
    ImagePara images{};
    quorvel::SetCaptureClockRateForTest(100);
    const uint32_t start = quorvel::CaptureTickMs();
    const int result = Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 3000, &OnPreview, info, &images, 0);
    const uint32_t waitedMs = quorvel::CaptureTickMs() - start;
    quorvel::SetCaptureClockRateForTest(1);
    EXPECT_EQ(result, QUORVEL_ERR_CAPTURE_TIMEOUT);
    EXPECT_GE(waitedMs, 10000u);
    EXPECT_EQ(State(), SDK_STATE_STOPPED);
    EXPECT_TRUE(Completions().empty());
}

// A capture may only use units the bring-up holds: a one-unit bring-up refuses the other eye and
// both eyes, and the communication library's refusals for a unit absent (-8) or not initialised
// (-12) are "Device not connected." as well.
TEST_F(CaptureTest, CapturesOfUnitsNotBroughtUpAreRefused) {
    Quorvel_Enroll_UninitDevice();
    {
        std::lock_guard guard(fakecomm::Fake().lock);
        fakecomm::Fake().presentUnits = IRIS_POSITION_LEFT;
        fakecomm::Fake().initialisedUnits = IRIS_POSITION_LEFT;
    }
    DeviceInfo info{};
    int connected = -1;
    ASSERT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected), 0);
    ASSERT_EQ(connected, IRIS_POSITION_LEFT);
    ClearFakeCalls();
    int32_t eyeInfo[8];
    ImagePara images{};
    for (const int eyes : {IRIS_POSITION_BOTH, IRIS_POSITION_RIGHT}) {
        SCOPED_TRACE(eyes);
        EXPECT_EQ(Start(60, 0, eyes), QUORVEL_ERR_NOT_CONNECTED);
        EXPECT_EQ(Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 0, &OnPreview, eyeInfo, &images, eyes),
                  QUORVEL_ERR_NOT_CONNECTED);
    }
    EXPECT_TRUE(CallsOf("CommStartCapture").empty());
    EXPECT_EQ(State(), SDK_STATE_INITIALISED);
    for (const int commCode : {-8, -12}) {
        fakecomm::SetResult("CommStartCapture", commCode);
        EXPECT_EQ(Start(60, 0, IRIS_POSITION_LEFT), QUORVEL_ERR_NOT_CONNECTED) << commCode;
    }
    fakecomm::SetResult("CommStartCapture", 0);
    ASSERT_EQ(Start(60, 0, IRIS_POSITION_LEFT), 0);
    EXPECT_EQ(Quorvel_Enroll_StopCapture(), 0);
}

namespace stopwait {
std::atomic<bool> inside{false};
std::atomic<bool> stopReturned{false};
std::atomic<bool> stopReturnedMeanwhile{false};
}  // namespace stopwait

// A completion already being delivered when the caller stops is delivered before the stop
// returns, and a start right after the stop is accepted.
TEST_F(CaptureTest, StopReturnsAfterACompletionBeingDelivered) {
    using namespace stopwait;
    Calls().onComplete = [](int) {
        inside = true;
        // A stop that does not wait returns meanwhile; one that waits cannot.
        WaitUntil([] { return stopReturned.load(); }, 300ms);
        stopReturnedMeanwhile = stopReturned.load();
        inside = false;
    };
    ASSERT_EQ(Start(60, 0, IRIS_POSITION_LEFT), 0);
    Frame(1, kGood);
    ASSERT_TRUE(WaitUntil([] { return inside.load(); }, vdmtest::kEventDeadline));
    std::thread stopper([] {
        Quorvel_Enroll_StopCapture();
        stopReturned = true;
    });
    stopper.join();
    EXPECT_FALSE(stopReturnedMeanwhile.load());
    EXPECT_FALSE(inside.load());
    EXPECT_EQ(Completions().size(), 1u);
    Calls().onComplete = nullptr;
    EXPECT_EQ(Start(60, 0, IRIS_POSITION_LEFT), 0);
    EXPECT_EQ(Quorvel_Enroll_StopCapture(), 0);
}

TEST_F(CaptureTest, TheCallersStopEndsWithoutACompletion) {
    // A short time-out, so that its thread is about to end the capture when the stop comes. A
    // stop that returns within it came first; a loaded machine may hold the test thread past it,
    // and then the time-out may rightly have ended the capture before the stop.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Start(60, 60, IRIS_POSITION_BOTH), 0);
    EXPECT_EQ(Quorvel_Enroll_StopCapture(), 0);
    const bool stopCameFirst = std::chrono::steady_clock::now() - started < 60ms;
    EXPECT_EQ(State(), SDK_STATE_STOPPED);
    Frame(1, kGood);
    Frame(2, kGood);
    ASSERT_TRUE(Settled());  // the time-out thread has seen the stop and ended
    const std::vector<Call> completions = Completions();
    if (stopCameFirst || completions.size() != 1) {
        EXPECT_TRUE(completions.empty());
    } else {
        EXPECT_EQ(completions[0].code, QUORVEL_ERR_CAPTURE_TIMEOUT)
            << "the stop came after the time-out, and the capture did not end by it";
    }

    // AutoCapture_RD stopped by the caller: -2055.
    int32_t info[8];
    std::vector<uint8_t> left(640 * 480 + 1078), right(640 * 480 + 1078);
    ImagePara images{left.data(), 0, right.data(), 0};
    int result = 1;
    // An auto-capture left running by a failed assertion is stopped, so that it can be joined.
    vdmtest::Threads waiter;
    waiter.AtStop([] { Quorvel_Enroll_StopCapture(); });
    waiter.Start([&] {
        result = Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 0, &OnPreview, info, &images, 0);
    });
    ASSERT_TRUE(WaitUntil([] { return State() == SDK_STATE_CAPTURING; }, vdmtest::kEventDeadline));
    EXPECT_EQ(Quorvel_Enroll_StopCapture(), 0);
    waiter.Join();
    EXPECT_EQ(result, QUORVEL_ERR_CAPTURE_STOP);
}

TEST_F(CaptureTest, LostUnitReportsOnceAndStops) {
    int32_t info[8];
    std::vector<uint8_t> left(640 * 480 + 1078), right(640 * 480 + 1078);
    ImagePara images{left.data(), 0, right.data(), 0};
    int result = 1;
    vdmtest::Threads waiter;
    waiter.AtStop([] { Quorvel_Enroll_StopCapture(); });
    waiter.Start([&] {
        result = Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 0, &OnPreview, info, &images, 0);
    });
    ASSERT_TRUE(WaitUntil([] { return State() == SDK_STATE_CAPTURING; }, vdmtest::kEventDeadline));
    Frame(1, kGood);
    fakecomm::Fire(COMM_EVENT_UNIT_LOST, nullptr, 2);
    fakecomm::Fire(COMM_EVENT_UNIT_LOST, nullptr, 2);  // the library reports a loss twice
    Frame(2, kGood);                                   // ignored from now on
    waiter.Join();
    EXPECT_EQ(result, QUORVEL_ERR_CAPTURE_STOP);
    EXPECT_EQ(State(), SDK_STATE_STOPPED);
    const std::vector<Call> previews = Previews();
    EXPECT_EQ(std::count_if(previews.begin(), previews.end(),
                            [](const Call& c) {
                                return c.code == QUORVEL_ERR_HARDWARE_INTERFACE && !c.withInfo;
                            }),
              1);

    // The bring-up no longer holds the lost unit: captures are refused until a new bring-up,
    // which is a real one, not a refill.
    EXPECT_EQ(Start(60, 0, IRIS_POSITION_BOTH), QUORVEL_ERR_NOT_CONNECTED);
    EXPECT_EQ(Start(60, 0, IRIS_POSITION_LEFT), QUORVEL_ERR_NOT_CONNECTED);
    DeviceInfo device{};
    int connected = -1;
    ASSERT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &device, &connected), 0);
    EXPECT_EQ(connected, IRIS_POSITION_BOTH);
    EXPECT_EQ(CallsOf("CommInitDevice").size(), 1u);

    // A StartCapture capture: -2060 and no completion.
    ASSERT_EQ(Start(60, 0, IRIS_POSITION_BOTH), 0);
    Frame(1, kGood);
    fakecomm::Fire(COMM_EVENT_UNIT_LOST, nullptr, 2);
    ASSERT_TRUE(WaitUntil([] { return State() == SDK_STATE_STOPPED; }, vdmtest::kEventDeadline));
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(Completions().empty());
}

namespace heldpreview {
std::atomic<bool> inside{false};
std::atomic<bool> failureReported{false};
// The first frame's preview is held in the host's callback until the failure has been reported.
void OnPreview(int code, const int32_t* info, const ImagePara* images) {
    if (code == 0 && !inside.exchange(true)) {
        WaitUntil([] { return failureReported.load(); }, vdmtest::kEventDeadline);
    }
    capturetest::OnPreview(code, info, images);
    if (code == QUORVEL_ERR_CAPTURE_FAILED_RECONNECT) failureReported = true;
}
}  // namespace heldpreview

// Repeated transfer failures: the host hears -2061 once and the device is torn down. The preview
// of a frame processed before runs on a thread of its own and may reach the host on either side
// of the report; here it is held until after it, as a loaded machine may order them.
TEST_F(CaptureTest, RepeatedTransferFailuresTearTheDeviceDown) {
    using namespace heldpreview;
    inside = false;
    failureReported = false;
    ASSERT_EQ(Quorvel_Enroll_StartCapture(60, 0, &heldpreview::OnPreview, &OnComplete,
                                          IRIS_POSITION_BOTH),
              0);
    Frame(1, kGood);
    ASSERT_TRUE(WaitUntil([] { return inside.load(); }, vdmtest::kEventDeadline));
    fakecomm::Fire(COMM_EVENT_WAIT_FAILED, nullptr, 1);
    EXPECT_EQ(State(), SDK_STATE_UNINITIALISED);
    EXPECT_FALSE(quorvel::Sdk().initialised.load());
    EXPECT_EQ(CallsOf("CommCloseDevice").size(), 1u);
    // The teardown has waited for the held preview: both calls are in.
    const std::vector<Call> previews = Previews();
    ASSERT_EQ(previews.size(), 2u);
    EXPECT_EQ(std::count_if(previews.begin(), previews.end(),
                            [](const Call& c) {
                                return c.code == QUORVEL_ERR_CAPTURE_FAILED_RECONNECT &&
                                       !c.withInfo;
                            }),
              1);
    EXPECT_EQ(std::count_if(previews.begin(), previews.end(),
                            [](const Call& c) { return c.code == 0 && c.withInfo; }),
              1);
    EXPECT_TRUE(Completions().empty());
    EXPECT_EQ(Start(60, 0, 0), QUORVEL_ERR_NOT_INITIALISED);
}

namespace lostvsstop {
std::atomic<bool> claimed{false};
std::atomic<bool> stopReturned{false};
std::atomic<int> lateReports{0};
void OnPreview(int code, const int32_t* info, const ImagePara* images) {
    if (code == QUORVEL_ERR_HARDWARE_INTERFACE && stopReturned.load()) ++lateReports;
    capturetest::OnPreview(code, info, images);
}
// On the thread that noticed the loss: the host stops before it hears of it.
void HoldUntilStopped() {
    claimed = true;
    WaitUntil([] { return quorvel::Sdk().state.load() == SDK_STATE_STOPPED; },
              vdmtest::kEventDeadline);
}
}  // namespace lostvsstop

// A lost unit and the host's stop at once: a loss noticed first is reported once, and before the
// stop returns; one noticed after the stop is not reported. Neither gives a completion.
TEST_F(CaptureTest, LostUnitRacingTheHostsStopIsReportedOnlyWhenNoticedFirst) {
    using namespace lostvsstop;
    for (const bool lostFirst : {true, false}) {
        SCOPED_TRACE(lostFirst ? "lost first" : "stopped first");
        claimed = false;
        stopReturned = false;
        lateReports = 0;
        {
            std::lock_guard guard(Calls().lock);
            Calls().previews.clear();
        }
        DeviceInfo device{};
        int connected = -1;
        ASSERT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &device, &connected), 0);
        ASSERT_EQ(Quorvel_Enroll_StartCapture(60, 0, &lostvsstop::OnPreview, &OnComplete,
                                              IRIS_POSITION_BOTH),
                  0);
        std::jthread streaming;
        if (lostFirst) {
            quorvel::SetLostUnitReportHookForTest(&HoldUntilStopped);
            streaming = std::jthread([] { fakecomm::Fire(COMM_EVENT_UNIT_LOST, nullptr, 1); });
            ASSERT_TRUE(WaitUntil([] { return claimed.load(); }, vdmtest::kEventDeadline));
        }
        EXPECT_EQ(Quorvel_Enroll_StopCapture(), 0);
        stopReturned = true;
        if (lostFirst) {
            streaming.join();
            quorvel::SetLostUnitReportHookForTest(nullptr);
        } else {
            fakecomm::Fire(COMM_EVENT_UNIT_LOST, nullptr, 1);
        }
        ASSERT_TRUE(Settled());
        const std::vector<Call> previews = Previews();
        EXPECT_EQ(
            std::count_if(previews.begin(), previews.end(),
                          [](const Call& c) { return c.code == QUORVEL_ERR_HARDWARE_INTERFACE; }),
            lostFirst ? 1 : 0);
        EXPECT_EQ(lateReports.load(), 0);
        EXPECT_EQ(State(), SDK_STATE_STOPPED);
    }
    EXPECT_TRUE(Completions().empty());
}

TEST_F(CaptureTest, UninitDuringAutoCaptureReturnsCaptureStop) {
    int32_t info[8];
    ImagePara images{};
    int result = 1;
    vdmtest::Threads waiter;
    waiter.AtStop([] { Quorvel_Enroll_StopCapture(); });
    waiter.Start([&] {
        result = Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 0, &OnPreview, info, &images, 0);
    });
    ASSERT_TRUE(WaitUntil([] { return State() == SDK_STATE_CAPTURING; }, vdmtest::kEventDeadline));
    EXPECT_EQ(Quorvel_Enroll_UninitDevice(), 0);
    waiter.Join();
    EXPECT_EQ(result, QUORVEL_ERR_CAPTURE_STOP);
}

// Another host thread starts a capture the moment an auto-capture has seen its own end: the
// capture is no longer its own, so it returns -2055 with the caller's outputs untouched, never a
// success without images. Left alone, the same capture returns 0 with its images.
TEST_F(CaptureTest, AutoCaptureReplacedAsItEndsReturnsCaptureStop) {
    constexpr int32_t kUntouched = -77;
    constexpr int kBmp = 640 * 480 + 1078;
    for (const bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced" : "left alone");
        quorvel::SetAutoCaptureEndHookForTest(replaced ? +[] {
            std::thread other([] { EXPECT_EQ(Start(60, 0, IRIS_POSITION_RIGHT), 0); });
            other.join();
        }
                                                       : nullptr);
        std::vector<uint8_t> left(kBmp), right(kBmp);
        ImagePara images{left.data(), kUntouched, right.data(), kUntouched};
        int32_t info[8];
        std::fill(std::begin(info), std::end(info), kUntouched);
        int result = 1;
        vdmtest::Threads waiter;
        waiter.AtStop([] { Quorvel_Enroll_StopCapture(); });
        waiter.Start([&] {
            // A required score of 1: the first good frame completes it.
            result = Quorvel_Enroll_AutoCapture_RD(40, 85, 1, 0, &OnPreview, info, &images,
                                                   IRIS_POSITION_LEFT);
        });
        ASSERT_TRUE(
            WaitUntil([] { return State() == SDK_STATE_CAPTURING; }, vdmtest::kEventDeadline));
        Frame(1, kGood);
        waiter.Join();
        quorvel::SetAutoCaptureEndHookForTest(nullptr);
        if (replaced) {
            EXPECT_EQ(result, QUORVEL_ERR_CAPTURE_STOP);
            EXPECT_EQ(images.LeftImageBufferLen, kUntouched);
            EXPECT_EQ(info[0], kUntouched);
            EXPECT_EQ(State(), SDK_STATE_CAPTURING);  // the other thread's capture
            EXPECT_EQ(Quorvel_Enroll_StopCapture(), 0);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(images.LeftImageBufferLen, kBmp);
            EXPECT_EQ(images.RightImageBufferLen, 0);
            EXPECT_EQ(info[0], kGood.quality);
        }
    }
}

// Hosts that stop or tear down from inside a callback: nothing waits for itself.
TEST_F(CaptureTest, StopAndTeardownFromInsideCallbacks) {
    Calls().onPreview = [](int code) {
        if (code == 0) Quorvel_Enroll_StopCapture();
    };
    ASSERT_EQ(Start(60, 0, IRIS_POSITION_LEFT), 0);
    Frame(1, kNoEye);
    ASSERT_TRUE(WaitUntil([] { return State() == SDK_STATE_STOPPED; }, vdmtest::kEventDeadline));

    Calls().onPreview = nullptr;
    Calls().onComplete = [](int) { Quorvel_Enroll_UninitDevice(); };
    ASSERT_EQ(Start(60, 0, IRIS_POSITION_LEFT), 0);
    Frame(1, kGood);
    ASSERT_TRUE(WaitForCompletions(1));
    ASSERT_TRUE(
        WaitUntil([] { return State() == SDK_STATE_UNINITIALISED; }, vdmtest::kEventDeadline));
    EXPECT_EQ(Completions()[0].code, 0);

    // -2060 reaches the host on the library's streaming thread; a teardown from there too.
    DeviceInfo deviceInfo{};
    int connected = 0;
    ASSERT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &deviceInfo, &connected), 0);
    Calls().onPreview = [](int code) {
        if (code == QUORVEL_ERR_HARDWARE_INTERFACE) Quorvel_Enroll_UninitDevice();
    };
    ASSERT_EQ(Start(60, 0, IRIS_POSITION_BOTH), 0);
    fakecomm::Fire(COMM_EVENT_UNIT_LOST, nullptr, 1);
    EXPECT_EQ(State(), SDK_STATE_UNINITIALISED);
}

// Teardown while frames of both eyes are being processed and previews delivered: the buffers
// are freed only after the last frame and helper are done (run under the sanitizers).
TEST_F(CaptureTest, TeardownWaitsForFramesAndHelpersInFlight) {
    // A slow host: each preview keeps its helper thread busy a while.
    Calls().onPreview = [](int) { std::this_thread::sleep_for(2ms); };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            DeviceInfo deviceInfo{};
            int connected = 0;
            ASSERT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &deviceInfo, &connected), 0);
        }
        ASSERT_EQ(Start(100, 0, IRIS_POSITION_BOTH), 0);
        const size_t previews = Previews().size();
        vdmtest::Threads feeders;
        for (int eye = 1; eye <= 2; ++eye) {
            feeders.Start([eye](std::stop_token stop) {
                std::vector<uint8_t> pixels(1280 * 720, static_cast<uint8_t>(eye * 30));
                CommFrame f{pixels.data(), static_cast<int32_t>(pixels.size())};
                while (!stop.stop_requested()) fakecomm::Fire(COMM_EVENT_FRAME, &f, eye);
            });
        }
        // The teardown comes while both eyes' frames and previews are under way.
        ASSERT_TRUE(
            WaitUntil([&] { return Previews().size() >= previews + 4; }, vdmtest::kEventDeadline));
        EXPECT_EQ(Quorvel_Enroll_UninitDevice(), 0);
        EXPECT_TRUE(quorvel::Sdk().buffers[0].raw.empty());
        feeders.StopAndJoin();
    }
    EXPECT_TRUE(Completions().empty());
}

}  // namespace
