// A thousand captures whose completing frames race their time-out, the completion's own stop,
// the caller's stop and the next start: every capture ends with exactly one completion call (or,
// when the caller's stop wins, none), none arrives after the caller's stop has returned, the next
// start is always accepted, and no call of an earlier capture reaches a later one. Meant to run
// under the thread sanitizer as well.

#include <atomic>
#include <random>

#include "capture_support.h"

namespace {

using namespace capturetest;

TEST_F(CaptureTest, StartStopCyclesRacingCompletionsEndOnce) {
    constexpr int kCycles = 1000;
    SetEye(0, kGood);
    SetEye(1, kGood);
    // The races are set on the scale of one frame's processing (which a sanitizer slows down) and
    // of the time-out's polling.
    ASSERT_EQ(Start(100, 0, IRIS_POSITION_LEFT), 0);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) Frame(1);
    const int frameUs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count() /
        3);
    ASSERT_EQ(Quorvel_Enroll_StopCapture(), 0);
    ASSERT_TRUE(Settled());
    // The time-out thread looks every 10 ms, so the frames arrive within two of its looks.
    const int spanUs = std::max(10000, 3 * frameUs);
    std::mt19937 random(12345);
    int timeouts = 0, completed = 0, stoppedFirst = 0;

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const bool hostStops = cycle % 2 == 1;
        const int eyes = cycle % 3;  // both, left, right
        const int timeoutMs = 1 + static_cast<int>(random() % static_cast<unsigned>(spanUs / 1000));
        const int delayUs[2] = {static_cast<int>(random() % static_cast<unsigned>(2 * spanUs)),
                                static_cast<int>(random() % static_cast<unsigned>(2 * spanUs))};
        const int stopDelayUs = static_cast<int>(random() % static_cast<unsigned>(2 * spanUs));
        const size_t before = Completions().size();

        CallTag().store(cycle);
        // The previous capture's stop, and its completion, are over: the start is accepted.
        ASSERT_EQ(Start(60, timeoutMs, eyes), 0) << "cycle " << cycle;

        std::vector<std::thread> threads;
        std::atomic<size_t> afterStop{0};
        for (int eye = 1; eye <= 2; ++eye) {
            if (eyes != IRIS_POSITION_BOTH && eyes != eye) continue;
            threads.emplace_back([&, eye] {
                // Places the frame at random within the race window.
                std::this_thread::sleep_for(std::chrono::microseconds(delayUs[eye - 1]));
                std::vector<uint8_t> pixels(1280 * 720, 0x40);
                CommFrame f{pixels.data(), static_cast<int32_t>(pixels.size())};
                fakecomm::Fire(COMM_EVENT_FRAME, &f, eye);
            });
        }
        if (hostStops) {
            threads.emplace_back([stopDelayUs, &afterStop] {
                // The delays place the stop and the frames at random within the race window.
                std::this_thread::sleep_for(std::chrono::microseconds(stopDelayUs));
                Quorvel_Enroll_StopCapture();
                afterStop = Completions().size();
            });
        }
        for (std::thread& t : threads) t.join();

        if (hostStops) {
            // Either the caller's stop or an end claimed before it; let everything settle so a
            // late call could not be counted against the next capture.
            ASSERT_TRUE(WaitUntil([] { return State() != SDK_STATE_CAPTURING && InFlight() == 0; },
                                  vdmtest::kEventDeadline))
                << "cycle " << cycle;
            ASSERT_EQ(Completions().size(), afterStop.load())
                << "a completion after the caller's stop returned, cycle " << cycle;
        } else {
            // Frames against the time-out: exactly one end. The next start follows at once.
            ASSERT_TRUE(WaitForCompletions(before + 1)) << "cycle " << cycle;
        }
        const std::vector<Call> calls = Completions();
        ASSERT_LE(calls.size(), before + 1) << "cycle " << cycle;
        if (calls.size() == before + 1) {
            const Call& call = calls.back();
            ASSERT_TRUE(call.code == 0 || call.code == QUORVEL_ERR_CAPTURE_TIMEOUT);
            if (call.code == 0) {
                ++completed;
                ASSERT_EQ(call.leftLength > 0, eyes != IRIS_POSITION_RIGHT);
                ASSERT_EQ(call.rightLength > 0, eyes != IRIS_POSITION_LEFT);
            } else {
                ++timeouts;
            }
        } else {
            ++stoppedFirst;
        }
    }
    Quorvel_Enroll_StopCapture();
    // Helpers (completion threads among them) are counted in flight until they have returned.
    ASSERT_TRUE(Settled());
    CallTag().store(-1);

    std::vector<int> perCycle(kCycles, 0);
    for (const Call& call : Completions()) {
        ASSERT_GE(call.tag, 0) << "a completion after the last capture had ended";
        ++perCycle[static_cast<size_t>(call.tag)];
    }
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_LE(perCycle[static_cast<size_t>(cycle)], 1) << "cycle " << cycle;
        if (cycle % 2 == 0) {
            ASSERT_EQ(perCycle[static_cast<size_t>(cycle)], 1) << "cycle " << cycle;
        }
    }
    // Each outcome happened, so the races were real.
    EXPECT_GT(completed, 0);
    EXPECT_GT(timeouts, 0);
    std::printf("completed %d, timed out %d, stopped first %d\n", completed, timeouts,
                stoppedFirst);
}

}  // namespace
