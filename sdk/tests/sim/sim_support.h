// What the tests on the simulated scanner share: the sanitizers' slowdown for their deadlines, and
// a record of the detection callback's reports.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SimScanner.h"

namespace simtest {

// Instrumented builds run the simulator and the SDK's threads several times slower; deadlines
// that hold for a plain build are stretched by this much.
#if defined(VDM_SANITIZER_THREAD) || defined(VDM_SANITIZER_ADDRESS) || \
    defined(VDM_SANITIZER_UNDEFINED)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif

// The `connected` value of every report of the scanner, in order.
struct Reports {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> connected;
    std::size_t Count() {
        std::lock_guard guard(lock);
        return connected.size();
    }
};

inline Reports& Detected() {
    static Reports reports;
    return reports;
}

inline void OnDetection(const char* name, int connected, int) {
    if (std::strcmp(name, "KALDRO") != 0) return;
    {
        std::lock_guard guard(Detected().lock);
        Detected().connected.push_back(connected);
    }
    Detected().changed.notify_all();
}

// Forgets every report recorded so far.
inline void ClearDetected() {
    std::lock_guard guard(Detected().lock);
    Detected().connected.clear();
}

// The simulated scanner as the capture tests start from: reset, 30 frames a second, transfer
// waits 20 times shorter (a 1500 ms wait lasts 75 ms), open eyes. The settings' complaint, empty
// when there is none.
inline std::string ResetScannerForCapture() {
    sim::Scanner& scanner = sim::Scanner::Get();
    scanner.Reset();
    scanner.SetFrameRate(30);
    scanner.SetTimeScale(0.05);
    return scanner.Apply("eyes = open");
}

}  // namespace simtest
