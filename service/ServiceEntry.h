#pragma once
// The service's entry: the program body, the service main function, the control handler and the
// worker thread, and the process-wide status and stop event they share.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "Scm.h"

// A manual-reset event: set once, stays set until Reset; the name is kept for logs only.
class ManualResetEvent {
public:
    void Create(const std::string& eventName) {
        std::lock_guard<std::mutex> guard(lock);
        name = eventName;
        signalled = false;
    }
    void Set() {
        std::lock_guard<std::mutex> guard(lock);
        signalled = true;
        changed.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> guard(lock);
        signalled = false;
    }
    // True when signalled, waiting at most `timeout` (0: test without waiting).
    bool Wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, timeout, [this] { return signalled; });
    }
    void Close() { Reset(); }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
    std::string name;
};

// The program: builds the connector, runs the dispatcher, returns 0 or the dispatcher's error
// (1063 when not started as a service).
int VDMServiceProgram(int argc, char** argv);

void ServiceMain(uint32_t argc, char** argv);
void ServiceCtrlHandler(uint32_t control);
uint32_t VDMWorkerTheadFunc(void* param);

// The status as last reported by this process.
SERVICE_STATUS CurrentServiceStatus();

// What a systemd user sees of a service that runs without doing its work: `statusText` beside its
// state (`systemctl status`) and `journalLine` on standard error, which the journal keeps. The
// file log, off unless enablelog.txt asks for it, is not touched. An empty text is not sent.
void ReportServiceCondition(const std::string& statusText, const std::string& journalLine);

// How long a STOP may take before the process ends regardless: a thread stuck inside the SDK
// must not keep the service from stopping. Below the 15 s a stop is allowed in all.
inline constexpr std::chrono::milliseconds kStopBound{12000};

// The bound in force: kStopBound, unless a test program has set a shorter one.
std::chrono::milliseconds StopBound();
void SetStopBound(std::chrono::milliseconds bound);

// Armed by the STOP control, disarmed when the program has wound down. On expiry it logs the
// SDK calls still under way, reports STOPPED (exit code 1053) and ends the process.
class StopWatchdog {
public:
    using Expiry = void (*)();
    explicit StopWatchdog(Expiry onExpiry) : expiry(onExpiry) {}
    ~StopWatchdog() { Disarm(); }
    StopWatchdog(const StopWatchdog&) = delete;
    StopWatchdog& operator=(const StopWatchdog&) = delete;

    // Starts the count on the first call; later calls change nothing.
    void Arm(std::chrono::milliseconds bound);
    void Disarm();

private:
    Expiry expiry;
    std::mutex lock;
    std::jthread thread;
};
