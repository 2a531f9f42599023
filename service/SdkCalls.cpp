#include "SdkCalls.h"

#include <atomic>
#include <map>

#include "Quorvel_Enroll_Core.h"

namespace {

constexpr std::chrono::milliseconds kDefaultSdkCallBound{10000};
std::atomic<int64_t> g_boundMs{0};

struct UnderWay {
    std::mutex lock;
    unsigned long next = 0;
    std::map<unsigned long, const char*> calls;  // ordered by entry
};

UnderWay& Calls() {
    static UnderWay calls;
    return calls;
}

}  // namespace

std::optional<int> SdkCallRunner::Run(const char* name, std::function<int()> call,
                                      std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto task = std::make_shared<Task>();
    task->name = name;
    task->call = std::move(call);
    std::unique_lock guard(lock);
    if (cancelled) return std::nullopt;
    if (!worker.joinable()) worker = std::jthread([this](std::stop_token stop) { Loop(stop); });
    queue.push_back(task);
    changed.notify_all();
    changed.wait_until(guard, deadline, [&] { return task->done || cancelled; });
    if (task->done) return task->result;
    task->abandoned = true;
    return std::nullopt;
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

void SdkCallRunner::Loop(std::stop_token stop) {
    std::unique_lock guard(lock);
    for (;;) {
        changed.wait(guard, stop, [this] { return !queue.empty(); });
        if (queue.empty()) return;  // stop requested
        std::shared_ptr<Task> task = std::move(queue.front());
        queue.pop_front();
        if (task->abandoned) continue;
        guard.unlock();
        int result = QUORVEL_ERR_EXCEPTION;
        try {
            SdkCallScope scope(task->name);
            result = task->call();
        } catch (...) {
        }
        guard.lock();
        task->result = result;
        task->done = true;
        changed.notify_all();
    }
}

SdkCallScope::SdkCallScope(const char* name) {
    UnderWay& u = Calls();
    std::lock_guard guard(u.lock);
    id = u.next++;
    u.calls.emplace(id, name);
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
    for (const auto& [id, name] : u.calls) names.emplace_back(name);
    return names;
}

std::chrono::milliseconds SdkCallBound() {
    const int64_t ms = g_boundMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : kDefaultSdkCallBound;
}

void SetSdkCallBound(std::chrono::milliseconds bound) {
    g_boundMs.store(bound.count());
}
