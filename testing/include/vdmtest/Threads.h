#pragma once
// Threads a test starts: stopped and joined on every way out of the test, an ASSERT's early
// return among them (a joinable std::thread destroyed ends the whole program).

#include <functional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vdmtest {

// A group of threads sharing one stop request. A thread that loops until told to stop takes a
// std::stop_token; the group's end asks every thread to stop before it joins any of them, so a
// thread that waits for another one to stop is joined too.
class Threads {
public:
    Threads() = default;
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    ~Threads() { StopAndJoin(); }

    // Starts `body()`, or `body(token)` where it takes the group's stop token.
    template <typename Body>
    void Start(Body body) {
        if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
            threads_.emplace_back(
                [body = std::move(body), token = stop_.get_token()]() mutable { body(token); });
        } else {
            threads_.emplace_back(std::move(body));
        }
    }

    // What makes a thread that knows no stop token end (a signal, a command, a closed pipe): run
    // by StopAndJoin, in order, before it joins, when there is a thread left to join.
    void AtStop(std::function<void()> action) { atStop_.push_back(std::move(action)); }

    void RequestStop() { stop_.request_stop(); }
    bool StopRequested() const { return stop_.stop_requested(); }

    // Asks every thread to stop, then joins them all.
    void StopAndJoin() {
        stop_.request_stop();
        for (std::thread& t : threads_) {
            if (!t.joinable()) continue;
            for (const std::function<void()>& action : atStop_) action();
            break;
        }
        Join();
    }

    // Joins every thread without asking it to stop: for threads that end on their own.
    void Join() {
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
        threads_.clear();
    }

private:
    std::stop_source stop_;
    std::vector<std::function<void()>> atStop_;
    std::vector<std::thread> threads_;
};

}  // namespace vdmtest
