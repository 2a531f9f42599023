#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "CommTestSupport.h"
#include "vdmtest/Threads.h"
#include "vdmtest/Wait.h"

namespace {

using namespace commtest;
using namespace std::chrono_literals;
using sim::Side;

// Frames of each unit arrive complete, each once, and without a gap.
void ExpectContiguousFrames(Recorder& recorder, int eye, std::size_t atLeast) {
    std::vector<std::uint64_t> indices;
    for (const Event& e : recorder.Of(0, eye)) {
        EXPECT_EQ(e.length, 1280 * 720);
        EXPECT_EQ(e.busy, 0);
        indices.push_back(e.frameIndex);
    }
    ASSERT_GE(indices.size(), atLeast) << "eye " << eye;
    std::sort(indices.begin(), indices.end());
    EXPECT_EQ(std::adjacent_find(indices.begin(), indices.end()), indices.end()) << "duplicate";
    EXPECT_EQ(indices.back() - indices.front() + 1, indices.size()) << "gap, eye " << eye;
}

bool Frame(const Event& e, int eye) {
    return e.event == 0 && e.eye == eye;
}

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// Fifteen seconds of a 30 fps sensor per unit, at full speed: the capped chunk queue keeps up.
TEST_F(CommTest, FullSpeedStreamDeliversEveryFrameOfBothUnits) {
    ASSERT_EQ(Init(0), 0);
    ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(CommStartCapture(0), 0);
#if defined(__SANITIZE_THREAD__)
    const std::size_t frames = 150;  // the thread sanitizer slows every copy a hundredfold
#else
    const std::size_t frames = 450;
#endif
    // A loaded machine under a sanitizer needs minutes for what takes seconds: the frames are
    // waited for as long as they keep coming.
    EXPECT_TRUE(recorder.WaitForProgress([](const Event& e) { return Frame(e, 1); }, frames));
    EXPECT_TRUE(recorder.WaitForProgress([](const Event& e) { return Frame(e, 2); }, frames));
    EXPECT_EQ(CommStopCapture(), 0);
    std::printf("%zu frames in %lld ms\n", recorder.Of(0).size(),
                static_cast<long long>(Since(start).count()));
    ExpectContiguousFrames(recorder, 1, frames);
    ExpectContiguousFrames(recorder, 2, frames);
    EXPECT_TRUE(recorder.Of(-5).empty());
    EXPECT_TRUE(recorder.Of(-55).empty());
}

// Short transfers and a stream that starts mid-frame move every marker against the transfer
// and chunk boundaries; only the unfinished first frame and a frame whose following marker was
// moved are lost.
TEST_F(CommTest, ShortTransfersMidFrameStartAndDamagedMarkersCutCorrectly) {
    scanner.SetStartOffset(Side::Left, 300001);
    for (std::uint64_t n = 40; n < 3000; n += 37) {
        scanner.AddTransferFault(Side::Left, n, sim::TransferFault::Short,
                                 static_cast<std::int32_t>(n % 32000 + 1));
    }
    scanner.ShiftNextMarker(Side::Left, 20, 3);  // frame 20 rejected
    scanner.DamageMarker(Side::Left, 40);        // frame 39 rejected, frame 40 never found
    ASSERT_EQ(Init(1), 0);
    ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
    ASSERT_EQ(CommStartCapture(1), 0);
    // The assembly sleeps a millisecond per pass and the stream yields per transfer, which on a
    // loaded machine stretches this 0.1 s run past 20 s: frames are waited for while they come.
    EXPECT_TRUE(recorder.WaitForProgress([](const Event& e) { return Frame(e, 1); }, 70));
    EXPECT_TRUE(
        recorder.WaitFor([](const Event& e) { return Frame(e, 1) && e.frameIndex >= 70; }, 1));
    EXPECT_EQ(CommStopCapture(), 0);
    std::set<std::uint64_t> seen;
    for (const Event& e : recorder.Of(0, 1)) seen.insert(e.frameIndex);
    for (std::uint64_t i = 1; i <= 70; ++i) {
        EXPECT_EQ(seen.count(i), (i == 20 || i == 39 || i == 40) ? 0u : 1u) << i;
    }
    EXPECT_EQ(seen.count(0), 0u);  // began mid-frame
    EXPECT_TRUE(recorder.Of(0, 2).empty());
}

TEST_F(CommTest, UnplugMidStreamReportsTheLostUnitTwiceAndUnloadsTheDevices) {
    ASSERT_EQ(Init(0), 0);
    ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
    ASSERT_EQ(CommStartCapture(0), 0);
    ASSERT_TRUE(recorder.WaitFor([](const Event& e) { return Frame(e, 2); }, 5));
    // LED requests keep coming from another thread while the devices are torn down.
    vdmtest::Threads leds;
    leds.Start([](std::stop_token stop) {
        for (int i = 0; !stop.stop_requested(); ++i) CommSetIRLed(i % 18, 1 + i % 2);
    });
    scanner.Unplug(Side::Right);
    ASSERT_TRUE(recorder.WaitFor([](const Event& e) { return e.event == -5; }, 2));
    leds.StopAndJoin();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CommCloseDevice(), 0);  // reaps the streaming thread; the devices are gone already
    EXPECT_LT(Since(start).count(), 3000);
    EXPECT_EQ(recorder.Of(-5, 2).size(), 2u);
    EXPECT_TRUE(recorder.Of(-5, 1).empty());
    EXPECT_EQ(CommTestHandler()->leftDevice, nullptr);
    EXPECT_EQ(CommStartCapture(0), -12);

    scanner.Plug(Side::Right);
    ASSERT_EQ(Init(0), 0);
    recorder.Clear();
    ASSERT_EQ(CommStartCapture(0), 0);
    EXPECT_TRUE(recorder.WaitFor([](const Event& e) { return Frame(e, 2); }, 3));
    EXPECT_EQ(CommStopCapture(), 0);
}

// A transfer with no data is a lost unit (reported at once and at the end); a refused start
// loses the unit before streaming runs (reported at the end); a failed finish only skips data.
TEST_F(CommTest, TransferFaultsAreReportedAsTheirEvents) {
    const struct {
        const char* name;
        Side side;
        std::uint64_t transfer;
        sim::TransferFault fault;
        std::size_t lostReports;
        bool framesAfter;
    } cases[] = {
        {"no data", Side::Left, 200, sim::TransferFault::Zero, 2, false},
        {"refused start", Side::Right, 1, sim::TransferFault::StartFail, 1, false},
        {"failed finish", Side::Left, 200, sim::TransferFault::FinishFail, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommUninitLibrary();
        scanner.Reset();
        recorder.Clear();
        ASSERT_EQ(CommInitLibrary(), 0);
        CommEnableLogs(0, nullptr);
        ASSERT_EQ(Init(0), 0);
        ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
        scanner.AddTransferFault(c.side, c.transfer, c.fault);
        ASSERT_EQ(CommStartCapture(0), 0);
        const int eye = c.side == Side::Left ? 1 : 2;
        if (c.lostReports > 0) {
            EXPECT_TRUE(
                recorder.WaitFor([&](const Event& e) { return e.event == -5; }, c.lostReports));
            EXPECT_EQ(CommCloseDevice(), 0);
            EXPECT_EQ(recorder.Of(-5, eye).size(), c.lostReports);
            EXPECT_EQ(recorder.Of(-5).size(), c.lostReports);
            EXPECT_EQ(CommTestHandler()->leftDevice, nullptr);  // unloaded
        } else {
            // Transfer 200 lies in frame 7; frames after it keep coming.
            EXPECT_TRUE(recorder.WaitFor(
                [&](const Event& e) { return Frame(e, eye) && e.frameIndex > 12; }, 1));
            EXPECT_EQ(CommStopCapture(), 0);
            EXPECT_TRUE(recorder.Of(-5).empty());
        }
        EXPECT_TRUE(recorder.Of(-55).empty());
    }
}

TEST_F(CommTest, StalledUnitGivesOneWaitFailureAfterElevenWaitsAndStopsBoth) {
    scanner.SetTimeScale(0.01);  // 1500 ms waits last 15 ms
    ASSERT_EQ(Init(0), 0);
    ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
    ASSERT_EQ(CommStartCapture(0), 0);
    ASSERT_TRUE(recorder.WaitFor([](const Event& e) { return Frame(e, 1); }, 3));
    const auto stalledAt = std::chrono::steady_clock::now();
    scanner.SetStall(Side::Left, true);
    ASSERT_TRUE(recorder.WaitFor([](const Event& e) { return e.event == -55; }, 1));
    // Eleven waits of 15 ms, not ten.
    EXPECT_GE(Since(stalledAt).count(), 11 * 15 - 5);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CommStopCapture(), 0);
    EXPECT_LT(Since(start).count(), 2000);
    const auto failures = recorder.Of(-55);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].eye, 1);
    EXPECT_TRUE(recorder.Of(-5).empty());  // both units are still there
    EXPECT_FALSE(CommTestHandler()->leftStreaming);
    EXPECT_FALSE(CommTestHandler()->rightStreaming);

    // Streaming can start again at once; the earlier threads are gone first.
    scanner.SetStall(Side::Left, false);
    recorder.Clear();
    ASSERT_EQ(CommStartCapture(0), 0);
    EXPECT_TRUE(recorder.WaitFor([](const Event& e) { return Frame(e, 1); }, 3));
    EXPECT_EQ(CommStopCapture(), 0);
}

// A stop that arrives just after the tenth failed wait ends streaming: the pass that sees it has
// not failed an eleventh wait, so no wait failure is reported.
TEST_F(CommTest, StopAfterTenFailedWaitsGivesNoWaitFailure) {
    scanner.SetTimeScale(0.01);
    ASSERT_EQ(Init(0), 0);
    ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
    scanner.SetStall(Side::Left, true);
    static std::atomic<bool> stopRequested{false};
    stopRequested = false;
    CommSetFailedWaitHookForTest([](int eye, int failures) {
        if (eye != 1 || failures != 10) return;
        // What CommStopCapture asks before it waits for the streaming thread.
        CommTestHandler()->leftStopRequest = true;
        CommTestHandler()->rightStopRequest = true;
        stopRequested = true;
    });
    ASSERT_EQ(CommStartCapture(1), 0);
    vdmtest::WaitUntil([] { return stopRequested.load(); }, vdmtest::kEventDeadline);
    EXPECT_EQ(CommStopCapture(), 0);  // waits for the streaming thread, whose events are all in
    CommSetFailedWaitHookForTest(nullptr);
    ASSERT_TRUE(stopRequested);
    EXPECT_TRUE(recorder.Of(-55).empty());
    EXPECT_FALSE(CommTestHandler()->leftStreaming);
}

// A callback may stop the capture from inside any event without deadlock.
TEST_F(CommTest, StopFromInsideEveryEventReturns) {
    scanner.SetTimeScale(0.01);
    const struct {
        const char* name;
        int event;
        std::function<void()> cause;
        std::function<int()> action;
    } cases[] = {
        {"frame", 0, [] {}, CommStopCapture},
        {"lost unit", -5, [] { sim::Scanner::Get().Unplug(Side::Left); }, CommStopCapture},
        {"wait failures", -55, [] { sim::Scanner::Get().SetStall(Side::Left, true); },
         CommStopCapture},
        // As the SDK does on -55: the devices are closed on the streaming thread itself.
        {"wait failures, devices closed", -55,
         [] { sim::Scanner::Get().SetStall(Side::Left, true); }, CommCloseDevice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scanner.Reset();
        scanner.SetTimeScale(0.01);
        ASSERT_EQ(Init(0), 0);
        recorder.Clear();
        std::atomic<int> stops{0};
        std::promise<int> result;
        std::future<int> returned = result.get_future();
        const int wanted = c.event;
        recorder.SetHook([&](const Event& e) {
            if (e.event == wanted && stops++ == 0) result.set_value(c.action());
        });
        ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
        ASSERT_EQ(CommStartCapture(0), 0);
        ASSERT_TRUE(recorder.WaitFor([](const Event& e) { return Frame(e, 1); }, 1));
        c.cause();
        ASSERT_TRUE(recorder.WaitFor([&](const Event& e) { return e.event == wanted; }, 1));
        // The callback's own call returns.
        EXPECT_EQ(returned.wait_for(vdmtest::kEventDeadline), std::future_status::ready);
        recorder.SetHook(nullptr);
        CommStopCapture();
        EXPECT_EQ(CommCloseDevice(), 0);
    }
}

// Slow callbacks overlap, and an earlier one may outlast the latest; a stop returns only after
// every one of them has returned.
TEST_F(CommTest, StopWaitsForEveryFrameCallback) {
    std::atomic<int> inside{0};
    recorder.SetHook([&inside](const Event& e) {
        if (e.event != 0) return;
        // Slow callbacks of uneven length, not a synchronisation.
        ++inside;
        std::this_thread::sleep_for(std::chrono::milliseconds(e.frameIndex % 2 ? 80 : 2));
        --inside;
    });
    ASSERT_EQ(Init(0), 0);
    ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
    ASSERT_EQ(CommStartCapture(0), 0);
    ASSERT_TRUE(recorder.WaitFor(IsFrame, 20));
    EXPECT_EQ(CommStopCapture(), 0);
    EXPECT_EQ(inside, 0);  // and every library thread is reaped: nothing can follow the stop
}

TEST_F(CommTest, FailedThreadStartGivesMinusSixAndLeavesNoThread) {
    ASSERT_EQ(Init(0), 0);
    for (int which : {1, 2}) {
        CQVBDeviceHandlerCore::failThreadStart = which;
        EXPECT_EQ(CommStartCapture(0), -6);
        CQVBDeviceHandlerCore::failThreadStart = 0;
        CQVBDeviceHandlerCore* handler = CommTestHandler();
        EXPECT_FALSE(handler->bulkThread.joinable());
        EXPECT_FALSE(handler->assemblyThread.joinable());
        EXPECT_FALSE(handler->leftStreaming);
    }
    EXPECT_EQ(CommStartCapture(0), 0);
    EXPECT_EQ(CommStopCapture(), 0);
}

// A scanner with only its left unit streams and ends captures without a lost-unit report; the
// right device object is not left open on the left unit.
TEST_F(CommTest, OneUnitScannerCapturesRepeatedlyWithoutLossReports) {
    scanner.Unplug(Side::Right);
    int connected = -1;
    ASSERT_EQ(Init(1, &connected), 0);
    EXPECT_EQ(connected, 1);
    ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
    for (int capture = 0; capture < 2; ++capture) {
        recorder.Clear();
        ASSERT_EQ(CommStartCapture(1), 0);
        EXPECT_TRUE(recorder.WaitFor([](const Event& e) { return Frame(e, 1); }, 5));
        EXPECT_EQ(CommStopCapture(), 0);
        EXPECT_TRUE(recorder.Of(-5).empty());
        EXPECT_TRUE(recorder.Of(0, 2).empty());
    }
    EXPECT_NE(CommTestHandler()->leftDevice, nullptr);
    EXPECT_FALSE(CommTestHandler()->rightDevice->IsOpen());
}

// A capture that includes a unit that is not there is refused; one of the unit that is there
// streams and stops at once, however the other unit went missing.
TEST_F(CommTest, CaptureOfAnAbsentUnitIsRefusedAndThePresentUnitStreams) {
    const struct {
        const char* name;
        std::function<void()> absent;
    } cases[] = {
        {"unplugged", [] { sim::Scanner::Get().Unplug(Side::Left); }},
        {"driver problem",
         [] {
             auto identity = sim::Scanner::DefaultIdentity(Side::Left);
             identity.problemCode = 28;
             sim::Scanner::Get().SetIdentity(Side::Left, identity);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scanner.Reset();
        scanner.SetTimeScale(0.01);
        recorder.Clear();
        c.absent();
        // As the SDK brings it up: the units the presence scan found.
        int connected = -1;
        EXPECT_EQ(Init(2, &connected), 0);
        EXPECT_EQ(connected, 2);
        ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
        EXPECT_FALSE(CommTestHandler()->leftDevice->IsOpen());
        EXPECT_EQ(CommStartCapture(1), -8);
        EXPECT_EQ(CommStartCapture(0), -8);
        ASSERT_EQ(CommStartCapture(2), 0);
        EXPECT_TRUE(recorder.WaitFor([](const Event& e) { return Frame(e, 2); }, 3));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CommStopCapture(), 0);
        EXPECT_LT(Since(start).count(), 2000);
        EXPECT_TRUE(recorder.Of(0, 1).empty());
        EXPECT_TRUE(recorder.Of(-5).empty());
        EXPECT_EQ(CommCloseDevice(), 0);
    }
}

// A unit unplugged and plugged back while idle has a dead handle: the next capture reports it
// lost (at the end, as a refused start) and ends by itself, and a stop returns at once.
TEST_F(CommTest, UnitReplugedWhileIdleIsReportedLostByTheNextCapture) {
    for (const int selection : {0, 1}) {
        SCOPED_TRACE(selection);
        scanner.Reset();
        scanner.SetTimeScale(0.01);
        recorder.Clear();
        ASSERT_EQ(Init(0), 0);
        ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
        scanner.Unplug(Side::Left);
        scanner.Plug(Side::Left);
        ASSERT_EQ(CommStartCapture(selection), 0);
        EXPECT_TRUE(recorder.WaitFor([](const Event& e) { return e.event == -5; }, 1));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CommStopCapture(), 0);
        EXPECT_LT(Since(start).count(), 2000);
        EXPECT_EQ(recorder.Of(-5, 1).size(), 1u);
        EXPECT_TRUE(recorder.Of(-5, 2).empty());
        // Torn down: a new bring-up is needed, and it works.
        EXPECT_EQ(CommTestHandler()->leftDevice, nullptr);
        EXPECT_NE(CommStartCapture(selection), 0);
        ASSERT_EQ(Init(0), 0);
        ASSERT_EQ(CommStartCapture(selection), 0);
        EXPECT_TRUE(recorder.WaitFor([](const Event& e) { return Frame(e, 1); }, 2));
        EXPECT_EQ(CommStopCapture(), 0);
    }
}

// A stop ends streaming within one pass and the abort loops, even with both units stalled
// (every wait runs to its time-out): about 7 of the 1500 ms waits at most.
TEST_F(CommTest, StopWithBothUnitsStalledReturnsWithinTheAbortBound) {
    scanner.SetTimeScale(0.02);  // a 1500 ms wait lasts 30 ms
    ASSERT_EQ(Init(0), 0);
    ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
    ASSERT_EQ(CommStartCapture(0), 0);
    ASSERT_TRUE(recorder.WaitFor([](const Event& e) { return Frame(e, 1); }, 1));
    scanner.SetStall(Side::Left, true);
    scanner.SetStall(Side::Right, true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CommStopCapture(), 0);
    // The bound in scaled waits, with room for a loaded machine.
    EXPECT_LT(Since(start).count(), 8 * 30 + 1000);
    EXPECT_TRUE(recorder.Of(-5).empty());
    EXPECT_EQ(scanner.Status(Side::Left).pendingTransfers, 0);
    EXPECT_EQ(scanner.Status(Side::Right).pendingTransfers, 0);
}

// After a lost unit the other unit's visible LED is switched off with its illumination, after
// any LED request of the frame threads.
TEST_F(CommTest, TeardownAfterALostUnitSwitchesTheVisibleLedOff) {
    ASSERT_EQ(Init(0), 0);
    // The request takes longer than a frame: wait for one that was answered, not for frames.
    std::promise<void> rightLit;
    std::atomic<bool> lit{false};
    recorder.SetHook([&](const Event& e) {
        if (e.event == 0 && CommSetVISLed(9, e.eye, 1) == 0 && e.eye == 2 && !lit.exchange(true))
            rightLit.set_value();
    });
    ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
    ASSERT_EQ(CommStartCapture(0), 0);
    ASSERT_EQ(rightLit.get_future().wait_for(vdmtest::kEventDeadline), std::future_status::ready);
    ASSERT_TRUE(scanner.Status(Side::Right).visOn);
    scanner.Unplug(Side::Left);
    ASSERT_TRUE(recorder.WaitFor([](const Event& e) { return e.event == -5; }, 2));
    EXPECT_EQ(CommCloseDevice(), 0);  // every thread has ended
    recorder.SetHook(nullptr);
    EXPECT_FALSE(scanner.Status(Side::Right).visOn);
    EXPECT_FALSE(scanner.Status(Side::Right).lightOn);
}

TEST_F(CommTest, CaptureStartChecks) {
    EXPECT_EQ(CommStartCapture(3), -13);
    EXPECT_EQ(CommStartCapture(-1), -13);
    // Present but not initialised: found by a bring-up of the left unit only.
    ASSERT_EQ(Init(1), 0);
    EXPECT_EQ(CommStartCapture(0), -12);
    EXPECT_EQ(CommStartCapture(2), -12);
    ASSERT_EQ(CommStartCapture(1), 0);
    EXPECT_EQ(CommStartCapture(1), -31);
    EXPECT_EQ(CommStopCapture(), 0);
}

TEST_F(CommTest, CaptureRequestSequences) {
    ASSERT_EQ(Init(0), 0);
    ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
    scanner.ClearRequestLog();
    ASSERT_EQ(CommStartCapture(0), 0);
    ASSERT_TRUE(recorder.WaitFor(IsFrame, 1));  // streaming is under way
    ASSERT_EQ(CommStopCapture(), 0);
    ASSERT_EQ(CommCloseDevice(), 0);
    std::vector<std::pair<int, Side>> sent;
    for (const auto& r : scanner.RequestLog()) sent.push_back({r.request, r.unit});
    const std::vector<std::pair<int, Side>> expected = {
        {0xAC, Side::Left}, {0xAC, Side::Right},  // streaming starts
        {0xAD, Side::Left}, {0xAD, Side::Right},  // streaming ends
        {0xAD, Side::Left}, {0xAD, Side::Right},  // the devices are closed,
        {0xB1, Side::Left}, {0xB1, Side::Right},  // their visible LEDs off
    };
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(scanner.Status(Side::Left).pendingTransfers, 0);
}

}  // namespace
