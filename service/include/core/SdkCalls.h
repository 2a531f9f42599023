#pragma once
// Calls into the SDK that the service must not wait for without a bound, and the record of the
// SDK calls under way, which a stop that cannot finish names in its last log line.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// Runs SDK calls one at a time on a thread of its own, while the caller waits with a deadline.
// A call that overruns keeps running there (nothing can take a thread out of the SDK); its result
// is dropped. A call still queued behind it when its caller gives up is never made, so a stale
// stop cannot end a later capture.
class SdkCallRunner {
public:
    SdkCallRunner() = default;
    // Joins the thread: a call stuck in the SDK keeps it, and the stop's own bound ends the
    // process first.
    ~SdkCallRunner() = default;
    SdkCallRunner(const SdkCallRunner&) = delete;
    SdkCallRunner& operator=(const SdkCallRunner&) = delete;

    // The call's result, or nothing when it has not returned within `bound`, or the runner was
    // cancelled before or during the wait.
    std::optional<int> Run(const char* name, std::function<int()> call,
                           std::chrono::milliseconds bound);
    // The service is stopping: every wait ends now, and later calls are refused until Resume.
    void Cancel();
    void Resume();

private:
    struct Task {
        const char* name;
        std::function<int()> call;
        bool done = false;
        bool abandoned = false;
        int result = 0;
    };
    void Loop(std::stop_token stop);

    std::mutex lock;
    std::condition_variable_any changed;
    std::deque<std::shared_ptr<Task>> queue;
    bool cancelled = false;
    std::jthread worker;  // last: it stops and joins before the members it uses go away
};

// Marks the calling thread as inside the SDK export `name` for as long as it lives.
class SdkCallScope {
public:
    explicit SdkCallScope(const char* name);
    ~SdkCallScope();
    SdkCallScope(const SdkCallScope&) = delete;
    SdkCallScope& operator=(const SdkCallScope&) = delete;

private:
    unsigned long id;
};

// The exports that threads of this process are inside now, oldest first.
std::vector<std::string> SdkCallsUnderWay();

// How long the server waits for StartCapture or StopCapture. The SDK bounds a stop at about 7 s
// (one streaming pass plus its abort loops); 10 s leaves room for a loaded machine.
std::chrono::milliseconds SdkCallBound();
// Tests: a shorter bound; zero restores the default.
void SetSdkCallBound(std::chrono::milliseconds bound);
