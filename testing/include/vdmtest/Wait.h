#pragma once
// Waiting in a test: for a condition, with a deadline, never for a fixed time.

#include <chrono>
#include <thread>

namespace vdmtest {

// The deadline for an event that is sure to come: it only catches a hang. A machine running at
// twice its core count, or a sanitizer, can hold a thread back for seconds, so a deadline of a
// few seconds fails tests that are right; this one is far above what any such event takes.
inline constexpr std::chrono::seconds kEventDeadline{60};

// Polls `pred` every `step` until it holds or `timeout` has passed; its last answer, so a
// condition that comes true at the deadline still counts. The step only sets how soon the wait
// notices: a state that lasts less than a step may go unseen, so wait for states that stay.
template <typename Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}

}  // namespace vdmtest
