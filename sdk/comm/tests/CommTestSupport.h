/*
 * Every test shares one simulated scanner and one Recorder; the fixture resets both around each
 * test and brings the library up with logging off. The library calls Recorder::Callback through
 * callbackVariable. Tests then read the events, filter them with Of, or block in WaitFor and
 * WaitForProgress, which wake on the condition variable the callback signals.
 */
#pragma once
// Shared fixture of the communication library's tests: the simulated scanner behind the
// library, and a callback that records every event.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "Comm.h"
#include "CommTesting.h"
#include "ScannerIds.h"
#include "SimScanner.h"
#include "vdmtest/Wait.h"

namespace commtest {

// One callback call; length is -1 without a frame, and frameIndex is 0 without a frame or pixel
// data.
struct Event {
    int busy;
    int event;
    int eye;
    std::int32_t length;
    std::uint64_t frameIndex;  // read from the delivered pixels
};

class Recorder {
public:
    static Recorder& Get() {
        static Recorder recorder;
        return recorder;
    }
    static void Callback(int busy, int event, CommFrame* frame, int eye) {
        Recorder& r = Get();
        Event e{busy, event, eye, frame ? frame->length : -1,
                frame && frame->data ? sim::FrameIndexFromPixels(frame->data) : 0};
        // The hook is copied under the lock and run after the lock is released, so a hook may call
        // Events or SetHook without deadlocking on the non-recursive mutex.
        std::function<void(const Event&)> hook;
        {
            std::lock_guard guard(r.lock);
            r.events.push_back(e);
            hook = r.hook;
        }
        r.changed.notify_all();
        if (hook) hook(e);
    }
    void Clear() {
        std::lock_guard guard(lock);
        events.clear();
        hook = nullptr;
    }
    void SetHook(std::function<void(const Event&)> h) {
        std::lock_guard guard(lock);
        hook = std::move(h);
    }
    std::vector<Event> Events() {
        std::lock_guard guard(lock);
        return events;
    }
    // An eye of 0 matches events of either unit.
    std::vector<Event> Of(int event, int eye = 0) {
        std::vector<Event> out;
        for (const Event& e : Events()) {
            if (e.event == event && (eye == 0 || e.eye == eye)) out.push_back(e);
        }
        return out;
    }
    // Waits until `count` events pass `match`; false after the timeout.
    bool WaitFor(std::function<bool(const Event&)> match, std::size_t count,
                 std::chrono::milliseconds timeout = vdmtest::kEventDeadline) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, timeout, [&] { return Matching(match) >= count; });
    }
    // As WaitFor, for many events at whatever rate the machine gives: false only when `stalled`
    // passes without one more of them.
    bool WaitForProgress(std::function<bool(const Event&)> match, std::size_t count,
                         std::chrono::milliseconds stalled = vdmtest::kEventDeadline) {
        std::unique_lock guard(lock);
        for (;;) {
            const std::size_t seen = Matching(match);
            if (seen >= count) return true;
            // The wait restarts after every new matching event: for 1000 frames, each frame only
            // has to arrive within stalled of the one before.
            if (!changed.wait_for(guard, stalled, [&] { return Matching(match) > seen; })) {
                return false;
            }
        }
    }

private:
    // Callers must hold lock, because events is read here without taking it.
    std::size_t Matching(const std::function<bool(const Event&)>& match) const {
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), match));
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Event> events;
    std::function<void(const Event&)> hook;
};

// The library is handed this global's address; SetUp points it back at the recorder before each
// test.
inline CommCallback callbackVariable = &Recorder::Callback;

class CommTest : public ::testing::Test {
protected:
    void SetUp() override {
        scanner.Reset();
        Recorder::Get().Clear();
        callbackVariable = &Recorder::Callback;
        ASSERT_EQ(CommInitLibrary(), 0);
        CommEnableLogs(0, nullptr);  // as the SDK does at load: no log files from the tests
    }
    void TearDown() override {
        CommUninitLibrary();
        Recorder::Get().Clear();
        scanner.Reset();
    }
    // The selection goes in through the same in/out argument that returns the connected units.
    int Init(int selection, int* connected = nullptr, int mode = 1) {
        int units = selection;
        const int r = CommInitDevice(-1, scanner::VendorIdText(), "3100", mode, &units);
        if (connected) *connected = units;
        return r;
    }
    static bool IsFrame(const Event& e) { return e.event == 0; }
    sim::Scanner& scanner = sim::Scanner::Get();
    Recorder& recorder = Recorder::Get();
};

}  // namespace commtest
