#pragma once
// Calls into the SDK that the service must not wait for without a bound, and the record of the
// SDK calls under way, which a stop that cannot finish names in its last log line.

#include <atomic>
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

// What became of one call handed to the runner.
struct SdkCallAnswer {
    // The call's result, when it returned within its bound.
    std::optional<int> result;
    // Set when the call was not made at all: an earlier SDK call (named here) is still inside the
    // SDK past its bound, and a new call would only queue behind it.
    std::string stillRunning;
};

// Runs SDK calls one at a time on a thread of its own, while the caller waits with a deadline.
// A call that overruns keeps running there (nothing can take a thread out of the SDK); its result
// is dropped, and until it returns every new call is refused at once rather than queued behind
// it. A call still queued, or still waiting for the device lock, when its caller gives up is never
// made, so a stale stop cannot end a later capture.
class SdkCallRunner {
public:
    SdkCallRunner() = default;
    // Joins the thread: a call stuck in the SDK keeps it, and the stop's own bound ends the
    // process first.
    ~SdkCallRunner() = default;
    SdkCallRunner(const SdkCallRunner&) = delete;
    SdkCallRunner& operator=(const SdkCallRunner&) = delete;

    // Makes `call` on the runner's thread, holding `deviceLock` (if given) around it, and waits at
    // most `bound` for it. No result when it has not returned by then, when it was refused (see
    // SdkCallAnswer) or when the runner was cancelled before or during the wait.
    SdkCallAnswer Run(const char* name, std::function<int()> call, std::chrono::milliseconds bound,
                      std::mutex* deviceLock = nullptr);
    // The service is stopping: every wait ends now, and later calls are refused until Resume.
    void Cancel();
    void Resume();

private:
    struct Task {
        const char* name;
        std::function<int()> call;
        std::mutex* deviceLock = nullptr;
        bool done = false;
        bool abandoned = false;
        int result = 0;
    };
    void Loop(std::stop_token stop);
    // Takes the task's device lock on the runner's thread; false when its caller gave up first.
    bool LockDevice(const std::shared_ptr<Task>& task, std::unique_lock<std::mutex>& device,
                    std::unique_lock<std::mutex>& guard, const std::stop_token& stop);

    std::mutex lock;
    std::condition_variable_any changed;
    std::deque<std::shared_ptr<Task>> queue;
    std::shared_ptr<Task> current;  // the task the runner's thread is making, if any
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

// The oldest export that a thread of this process has been inside for longer than `bound`, if any.
std::optional<std::string> SdkCallOverrunning(std::chrono::milliseconds bound);

// Takes `device` (the SDK's one-caller lock) for a thread that must not wait out a stuck call:
// false, with the stuck export in `stillRunning`, as soon as an SDK call is past `bound` (or
// becomes so while the lock is held by another caller); false also once `stop` is set.
bool LockDeviceUnlessStuck(std::unique_lock<std::mutex>& device, std::chrono::milliseconds bound,
                           const std::atomic<bool>& stop, std::string& stillRunning);

// How long a caller waits for StartCapture or StopCapture. The SDK bounds a stop at about 7 s
// (one streaming pass plus its abort loops); 10 s leaves room for a loaded machine.
std::chrono::milliseconds SdkCallBound();
// Tests: a shorter bound; zero restores the default.
void SetSdkCallBound(std::chrono::milliseconds bound);
