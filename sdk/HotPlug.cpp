// Presence queries, the device list and hot-plug detection: a thread polls the scanner's
// presence every 500 ms, tears the device down when the scanner goes away and tells the host.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "Capture.h"
#include "Comm.h"
#include "DeviceLayer.h"
#include "ExportChecks.h"
#include "ScannerIds.h"
#include "SdkContext.h"
#include "SdkLog.h"

namespace quorvel {
namespace {

// The detection thread. Heap-held and never destroyed implicitly: a joinable thread must not
// meet a static destructor.
struct Detection {
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    bool nudged = false;   // poll now: a bring-up just failed
    bool hotplug = false;  // a unit arrived or left: poll once the burst is over
    std::thread thread;
};

constinit std::atomic<uint64_t> polls{0};
constinit std::atomic<int> pollPauseMs{kDetectionPollMs};
constinit std::atomic<int> retryFirstMs{kBringUpRetryFirstMs};
constinit std::atomic<int> replugWindowMs{kReplugWindowMs};

// Outcome of the host's bring-ups, for the detection thread's reports of a scanner it could not
// bring up: whether the last one failed, and how many have failed in all.
constinit std::atomic<bool> lastBringUpFailed{false};
constinit std::atomic<uint64_t> bringUpFailures{0};

Detection& Detector() {
    static Detection* detection = new Detection();
    return *detection;
}

// Sets of units as bits (UnitBits).
constexpr int kNoUnit = 0;
constexpr int kBothUnits = 3;

// The units present; presence errors count as absence.
int PresentUnits() {
    int units = IRIS_POSITION_BOTH;
    if (CommIsDeviceConnected(-1, scanner::VendorIdText(), scanner::kProductIdText, &units) != 0) {
        return kNoUnit;
    }
    return UnitBits(units);
}

// The units the current bring-up holds, or -1 without one (nothing to compare with).
int HeldUnits() {
    const SdkContext& sdk = Sdk();
    if (!sdk.initialised.load()) return -1;
    if (sdk.unitLost.load()) return kNoUnit;
    return UnitBits(sdk.broughtUpUnits.load());
}

// The change counts of the units (left, right) that the communication library keeps.
struct PresenceCounts {
    uint32_t unit[2] = {};
};

PresenceCounts Counts() {
    PresenceCounts counts;
    if (CommGetPresenceChanges(&counts.unit[0], &counts.unit[1]) != 0) return {};
    return counts;
}

// Units present at both polls whose presence changed in between: unplugged and plugged in again.
int ReplacedUnits(int before, int now, const PresenceCounts& was, const PresenceCounts& is) {
    int replaced = kNoUnit;
    for (int unit = 0; unit < 2; ++unit) {
        if (was.unit[unit] != is.unit[unit]) replaced |= 1 << unit;
    }
    return replaced & before & now;
}

void Report(int connected) {
    const Quorvel_Enroll_DetectionCallback callback = Sdk().detectionCallback.load();
    if (callback != nullptr && !SdkUnloading()) callback(kDeviceName, connected, 0);
}

void Nudge(bool hotplug) {
    Detection& d = Detector();
    {
        std::lock_guard guard(d.lock);
        (hotplug ? d.hotplug : d.nudged) = true;
    }
    d.wake.notify_all();
}

void OnPresenceNotice() {
    Nudge(true);
}

// The attach report made again while a present scanner's last bring-up failed: a unit can show
// in sysfs before it can be opened (libusb or udev not there yet), and nothing else would make
// the host try again. Due a back-off after each failure; a success, or the scanner going or
// coming, ends the series.
struct BringUpRetry {
    uint64_t failuresSeen = 0;
    int attempt = 0;
    bool scheduled = false;
    std::chrono::steady_clock::time_point due;

    void Reset() {
        failuresSeen = bringUpFailures.load();
        attempt = 0;
        scheduled = false;
    }
    // After this poll: is the report due, and until when may the thread sleep?
    bool Due(bool present, std::chrono::steady_clock::time_point now,
             std::chrono::steady_clock::time_point& wakeBy) {
        if (!present || !lastBringUpFailed.load()) {
            Reset();
            return false;
        }
        const uint64_t failures = bringUpFailures.load();
        if (failures != failuresSeen) {
            failuresSeen = failures;
            due = now + BringUpRetryDelay(attempt++);
            scheduled = true;
        }
        if (!scheduled) return false;
        if (now >= due) {
            scheduled = false;
            return true;
        }
        wakeBy = std::min(wakeBy, due);
        return false;
    }
};

// Each poll compares the units present with those of the last attach report and with those the
// bring-up holds. A unit of the reported scanner gone or replaced, or one the bring-up lost, is
// reported as the scanner gone, after the teardown. The scanner is reported back once both units
// are there: a replug by hand brings them back one after the other, and a report of the first
// alone would have the host bring up half a scanner, only to be told of a departure and an
// arrival again when the second comes. A scanner that truly comes back with one unit is reported
// once the replug window has passed with that unit alone. A hot-plug notice makes the poll early,
// once the events that come with it are in.
void DetectionLoop() {
    Detection& d = Detector();
    int lastUnits = kNoUnit;
    int shownUnits = kNoUnit;  // the units of the last attach report; none after a removal
    // Since when the units present have been only one, while none is reported.
    bool partial = false;
    std::chrono::steady_clock::time_point partialSince;
    PresenceCounts lastCounts = Counts();
    BringUpRetry retry;
    retry.Reset();
    std::unique_lock lock(d.lock);
    while (!d.stop) {
        d.nudged = false;
        d.hotplug = false;
        lock.unlock();
        const int present = PresentUnits();
        const PresenceCounts counts = Counts();  // after the scan, which updates them
        const int replaced = ReplacedUnits(lastUnits, present, lastCounts, counts);
        lastCounts = counts;
        lastUnits = present;
        const int held = HeldUnits();
        const bool stale = held >= 0 && held != present;
        const auto now = std::chrono::steady_clock::now();
        auto wakeBy = now + DevicePause(pollPauseMs.load());
        const bool departed =
            stale || (shownUnits != kNoUnit &&
                      (present != shownUnits || (replaced & shownUnits) != kNoUnit));
        if (departed) {
            if (Sdk().identitySet.load()) {
                if (held > 0) ReportCaptureLostUnits(held & (~present | replaced));
                Quorvel_Enroll_UninitDevice();
            }
            retry.Reset();
            Report(0);
            shownUnits = kNoUnit;
        }
        if (present == kNoUnit || present == kBothUnits || shownUnits != kNoUnit) {
            partial = false;
        } else if (!partial) {
            partial = true;
            partialSince = now;
        }
        if (shownUnits == kNoUnit && present != kNoUnit) {
            const auto window = std::chrono::milliseconds(replugWindowMs.load());
            if (!partial || now - partialSince >= window) {
                // Before the report: a host may bring the scanner up, and fail, inside it.
                retry.Reset();
                partial = false;
                shownUnits = present;
                Report(1);
            } else {
                wakeBy = std::min(wakeBy, partialSince + window);
            }
        } else if (retry.Due(shownUnits != kNoUnit, now, wakeBy)) {
            Report(1);
        }
        polls.fetch_add(1);
        lock.lock();
        d.wake.wait_until(lock, wakeBy, [&] { return d.stop || d.nudged || d.hotplug; });
        if (d.hotplug) {
            d.wake.wait_for(lock, DevicePause(kHotplugSettleMs), [&] { return d.stop; });
        }
    }
}

// Writes the supported names that pass the product check (and, when asked, are present).
int ListDevices(char* names, int* count, bool presentOnly) {
    static const char* const kSupported[] = {kDeviceName};
    int found = 0;
    int result = QUORVEL_SUCCESS;
    for (const char* name : kSupported) {
        result = CheckProductName(name);
        if (result != QUORVEL_SUCCESS) continue;
        if (presentOnly) {
            int units = IRIS_POSITION_BOTH;
            if (CommIsDeviceConnected(-1, VendorIdText(), ProductIdText(), &units) != 0) continue;
        }
        if (names != nullptr) {
            char* slot = names + static_cast<size_t>(found) * QUORVEL_DEVICE_NAME_LENGTH;
            std::strncpy(slot, name, QUORVEL_DEVICE_NAME_LENGTH - 1);
            slot[QUORVEL_DEVICE_NAME_LENGTH - 1] = '\0';
        }
        ++found;
    }
    *count = found;
    return presentOnly ? static_cast<int>(QUORVEL_SUCCESS) : result;
}

}  // namespace

void GetConnectedDeviceList() {
    if (CheckProductName(kDeviceName) != QUORVEL_SUCCESS) return;
    std::this_thread::sleep_for(DevicePause(kRegistrationDelayMs));
    int units = IRIS_POSITION_BOTH;
    if (CommIsDeviceConnected(-1, VendorIdText(), ProductIdText(), &units) != 0) {
        LogError("GetConnectedDeviceList", __LINE__, QUORVEL_ERR_NOT_CONNECTED);
        return;
    }
    Report(1);
}

void StartDetectionThread() {
    Detection& d = Detector();
    std::lock_guard guard(d.lock);
    if (d.thread.joinable()) return;
    d.stop = false;
    d.thread = std::thread(DetectionLoop);
    CommRegisterPresenceCallback(&OnPresenceNotice);
}

void StopDetectionThread() {
    // No hot-plug notice reaches the thread once this returns.
    CommRegisterPresenceCallback(nullptr);
    Detection& d = Detector();
    std::thread thread;
    {
        std::lock_guard guard(d.lock);
        d.stop = true;
        thread = std::move(d.thread);
    }
    d.wake.notify_all();
    if (!thread.joinable()) return;
    // A host that exits from inside a detection report unloads on this very thread.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

uint64_t DetectionPolls() {
    return polls.load();
}

std::chrono::milliseconds DevicePause(int ms) {
    static const long cap = [] {
        const char* text = std::getenv("VDM_TEST_SDK_PAUSE_MS");
        if (text == nullptr || *text == '\0') return -1L;
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        return *end == '\0' && value >= 0 ? value : -1L;
    }();
    return std::chrono::milliseconds(cap >= 0 && cap < ms ? cap : ms);
}

void SetDetectionPollForTest(std::chrono::milliseconds pause) {
    pollPauseMs.store(pause.count() > 0 ? static_cast<int>(pause.count()) : kDetectionPollMs);
}

std::chrono::milliseconds BringUpRetryDelay(int attempt) {
    // A shortened first pause (VDM_TEST_SDK_PAUSE_MS) still doubles: the schedule keeps its shape.
    const long first = DevicePause(retryFirstMs.load()).count();
    const long cap = first * kBringUpRetryCapFactor;
    long delay = first;
    for (int i = 0; i < attempt && delay < cap; ++i) delay *= 2;
    return std::chrono::milliseconds(std::min(delay, cap));
}

void SetReplugWindowForTest(std::chrono::milliseconds window) {
    replugWindowMs.store(window.count() > 0 ? static_cast<int>(window.count()) : kReplugWindowMs);
}

void SetBringUpRetryForTest(std::chrono::milliseconds first) {
    retryFirstMs.store(first.count() > 0 ? static_cast<int>(first.count()) : kBringUpRetryFirstMs);
}

void NoteBringUp(int code) {
    switch (code) {
        // The host's own mistakes, and a library that never loaded: nothing was tried.
        case QUORVEL_ERR_INVALID_PRODUCT_NAME_LENGTH:
        case QUORVEL_ERR_GET_PRODUCT_ID:
        case QUORVEL_ERR_INIT_COMM:
        case QUORVEL_ERR_NULL_DEVICE_INFO:
        case QUORVEL_ERR_NULL_OBJECT:
        case QUORVEL_ERR_CAPTURE_ALREADY_STARTED:
            return;
        default:
            break;
    }
    if (code == QUORVEL_SUCCESS) {
        lastBringUpFailed.store(false);
        return;
    }
    lastBringUpFailed.store(true);
    bringUpFailures.fetch_add(1);
    Nudge(false);
}

bool DetectionThreadRunning() {
    Detection& d = Detector();
    std::lock_guard guard(d.lock);
    return d.thread.joinable();
}

}  // namespace quorvel

using namespace quorvel;

extern "C" int Quorvel_Enroll_IsDeviceConnected(int /*reserved*/, const char* productName,
                                                int productNameLength, int* connected) {
    return GuardedExport(__func__, __LINE__, [&]() -> int {
        if (SdkLoadFailed()) return QUORVEL_ERR_INIT_COMM;
        int code = CheckProductNameArguments(productName, productNameLength);
        if (code != QUORVEL_SUCCESS) return code;
        code = CheckProductName(productName);
        if (code != QUORVEL_SUCCESS) {
            LogErrorReason("Quorvel_Enroll_IsDeviceConnected", __LINE__, code,
                           "GetDeviceVidPid Fail.");
            return code;
        }
        if (connected == nullptr) {
            LogError("Quorvel_Enroll_IsDeviceConnected", __LINE__, QUORVEL_ERR_NULL_OBJECT);
            return QUORVEL_ERR_NULL_OBJECT;
        }
        int units = IRIS_POSITION_BOTH;
        if (CommIsDeviceConnected(-1, VendorIdText(), ProductIdText(), &units) != 0) {
            LogError("Quorvel_Enroll_IsDeviceConnected", __LINE__, QUORVEL_ERR_NOT_CONNECTED);
            return QUORVEL_ERR_NOT_CONNECTED;
        }
        *connected = units;
        return QUORVEL_SUCCESS;
    });
}

extern "C" int Quorvel_Enroll_GetDeviceList(char* names, int* count) {
    return GuardedExport(__func__, __LINE__, [&]() -> int {
        if (SdkLoadFailed()) return QUORVEL_ERR_INIT_COMM;
        if (count == nullptr) {
            LogError("Quorvel_Enroll_GetDeviceList", __LINE__, QUORVEL_ERR_NULL_OBJECT);
            return QUORVEL_ERR_NULL_OBJECT;
        }
        return ListDevices(names, count, true);
    });
}

extern "C" int Quorvel_Enroll_RegisterDetectionCallback(Quorvel_Enroll_DetectionCallback callback) {
    return GuardedExport(__func__, __LINE__, [&]() -> int {
        if (SdkLoadFailed()) return QUORVEL_ERR_INIT_COMM;
        if (callback == nullptr) {
            LogError("Quorvel_Enroll_RegisterDetectionCallback", __LINE__,
                     QUORVEL_ERR_NULL_CALLBACK);
            return QUORVEL_ERR_NULL_CALLBACK;
        }
        Sdk().detectionCallback.store(callback);
        GetConnectedDeviceList();
        return QUORVEL_SUCCESS;
    });
}
