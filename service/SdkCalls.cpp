#include "SdkCalls.h"

#include <map>

#include "Quorvel_Enroll_Core.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultSdkCallBound{10000};
// How often a caller that must not block on the device lock tries it again.
constexpr std::chrono::milliseconds kDeviceLockRetry{5};
std::atomic<int64_t> g_boundMs{0};

struct UnderWay {
    std::mutex lock;
    unsigned long next = 0;
    struct Call {
        const char* name;
        Clock::time_point since;
    };
    std::map<unsigned long, Call> calls;  // ordered by entry
};

UnderWay& Calls() {
    static UnderWay calls;
    return calls;
}

}  // namespace

SdkCallAnswer SdkCallRunner::Run(const char* name, std::function<int()> call,
                                 std::chrono::milliseconds bound, std::mutex* deviceLock) {
    const auto deadline = Clock::now() + bound;
    auto task = std::make_shared<Task>();
    task->name = name;
    task->call = std::move(call);
    task->deviceLock = deviceLock;
    std::unique_lock guard(lock);
    if (cancelled) return {};
    // Queued behind a call that overran, this one would wait out that call's whole stay in the
    // SDK: it is refused now, and the caller answers at once.
    std::optional<std::string> stuck = SdkCallOverrunning(bound);
    if (!stuck && current && current->abandoned) {
        const std::vector<std::string> underWay = SdkCallsUnderWay();
        stuck = underWay.empty() ? std::string(current->name) : underWay.front();
    }
    if (stuck) {
        SdkCallAnswer refused;
        refused.stillRunning = *stuck;
        return refused;
    }
    if (!worker.joinable()) worker = std::jthread([this](std::stop_token stop) { Loop(stop); });
    queue.push_back(task);
    changed.notify_all();
    changed.wait_until(guard, deadline, [&] { return task->done || cancelled; });
    if (task->done) return {task->result, {}};
    task->abandoned = true;
    changed.notify_all();  // a runner waiting for the device lock drops the call
    return {};
}

void SdkCallRunner::Cancel() {
    std::lock_guard guard(lock);
    cancelled = true;
    changed.notify_all();
}

void SdkCallRunner::Resume() {
    std::lock_guard guard(lock);
    cancelled = false;
}

bool SdkCallRunner::LockDevice(const std::shared_ptr<Task>& task,
                               std::unique_lock<std::mutex>& device,
                               std::unique_lock<std::mutex>& guard, const std::stop_token& stop) {
    device = std::unique_lock<std::mutex>(*task->deviceLock, std::defer_lock);
    // Other threads take the device lock plainly and it has no timed wait: it is tried in short
    // slices (never while the runner's own lock is held), so that a call whose caller gave up is
    // dropped rather than made late.
    for (;;) {
        guard.unlock();
        const bool locked = device.try_lock();
        guard.lock();
        if (locked) return true;
        changed.wait_for(guard, kDeviceLockRetry,
                         [&] { return task->abandoned || stop.stop_requested(); });
        if (task->abandoned || stop.stop_requested()) return false;
    }
}

void SdkCallRunner::Loop(std::stop_token stop) {
    std::unique_lock guard(lock);
    for (;;) {
        changed.wait(guard, stop, [this] { return !queue.empty(); });
        if (queue.empty()) return;  // stop requested
        std::shared_ptr<Task> task = std::move(queue.front());
        queue.pop_front();
        if (task->abandoned) continue;
        current = task;
        std::unique_lock<std::mutex> device;
        if (task->deviceLock != nullptr && !LockDevice(task, device, guard, stop)) {
            current.reset();
            continue;
        }
        guard.unlock();
        int result = QUORVEL_ERR_EXCEPTION;
        try {
            SdkCallScope scope(task->name);
            result = task->call();
        } catch (...) {
        }
        if (device.owns_lock()) device.unlock();
        guard.lock();
        current.reset();
        task->result = result;
        task->done = true;
        changed.notify_all();
    }
}

SdkCallScope::SdkCallScope(const char* name) {
    UnderWay& u = Calls();
    std::lock_guard guard(u.lock);
    id = u.next++;
    u.calls.emplace(id, UnderWay::Call{name, Clock::now()});
}

SdkCallScope::~SdkCallScope() {
    UnderWay& u = Calls();
    std::lock_guard guard(u.lock);
    u.calls.erase(id);
}

std::vector<std::string> SdkCallsUnderWay() {
    UnderWay& u = Calls();
    std::lock_guard guard(u.lock);
    std::vector<std::string> names;
    for (const auto& [id, call] : u.calls) names.emplace_back(call.name);
    return names;
}

std::optional<std::string> SdkCallOverrunning(std::chrono::milliseconds bound) {
    UnderWay& u = Calls();
    const auto now = Clock::now();
    std::lock_guard guard(u.lock);
    for (const auto& [id, call] : u.calls) {
        if (now - call.since > bound) return std::string(call.name);
    }
    return std::nullopt;
}

bool LockDeviceUnlessStuck(std::unique_lock<std::mutex>& device, std::chrono::milliseconds bound,
                           const std::atomic<bool>& stop, std::string& stillRunning) {
    for (;;) {
        // Checked before the lock: a stuck StopCapture holds no lock, yet the SDK would make a
        // bring-up wait for it inside.
        if (std::optional<std::string> stuck = SdkCallOverrunning(bound)) {
            stillRunning = *stuck;
            return false;
        }
        if (device.try_lock()) return true;
        if (stop.load()) return false;
        std::this_thread::sleep_for(kDeviceLockRetry);
    }
}

std::chrono::milliseconds SdkCallBound() {
    const int64_t ms = g_boundMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : kDefaultSdkCallBound;
}

void SetSdkCallBound(std::chrono::milliseconds bound) {
    g_boundMs.store(bound.count());
}
