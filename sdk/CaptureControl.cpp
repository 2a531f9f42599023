// Quorvel_Enroll_StartCapture, _AutoCapture_RD and _StopCapture, the communication library's
// events, the hand-off of each frame to processing, and the helper threads that stop a capture
// and call the host.
//
// Every capture has a generation. Helper threads carry theirs and stand down once it changes, and
// the end of a capture (completion, timeout, the caller's stop, a lost unit, teardown) is claimed
// once through activeCapture, so the host gets at most one completion call per capture. Frame
// processing and helper threads are counted as work in flight, which teardown waits for before
// it frees the buffers they use.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Capture.h"
#include "Comm.h"
#include "DeviceLayer.h"
#include "ExportChecks.h"
#include "SdkContext.h"
#include "SdkLog.h"

namespace quorvel {
namespace {

constexpr int kPollMs = 10;
constexpr int kAutoCaptureMinTimeoutMs = 10000;

// Counted work run by this thread (frame processing, or the helper thread's own body).
thread_local int tlsWork = 0;
// Host callbacks and communication-library events under way on this thread.
thread_local int tlsCallbackDepth = 0;
// Set while this thread, the communication library's streaming thread, reports repeated transfer
// failures (and tears the device down).
thread_local bool tlsStreamingTeardown = false;
// Claimed deliveries (ClaimCaptureEnd with `delivers`) that this thread is making.
thread_local int tlsDeliveries = 0;

struct CallbackScope {
    CallbackScope() { ++tlsCallbackDepth; }
    ~CallbackScope() { --tlsCallbackDepth; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};

constinit std::atomic<void (*)()> autoCaptureEndHook{nullptr};
constinit std::atomic<void (*)()> lostUnitReportHook{nullptr};

// The capture clock as tests drive it: the tick and the real time at the last change of rate, so
// that a new rate goes on from the tick reached instead of jumping. Untouched in shipped code,
// where the clock is the real one.
struct TestClock {
    std::mutex lock;
    uint64_t baseRealMs = 0;
    uint64_t baseTickMs = 0;
    uint32_t rate = 1;
};
constinit TestClock testClock;
constinit std::atomic<bool> testClockSet{false};

uint64_t RealMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t TestTickMs(uint64_t realMs) {
    return testClock.baseTickMs + (realMs - testClock.baseRealMs) * testClock.rate;
}

uint32_t TickMs() {
    return CaptureTickMs();
}

// A claimed delivery made by this thread, ended when the scope closes.
struct DeliveryScope {
    DeliveryScope() { ++tlsDeliveries; }
    ~DeliveryScope() {
        --tlsDeliveries;
        EndDelivery();
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;
};

bool GateOpen() {
    SdkContext& sdk = Sdk();
    std::lock_guard guard(sdk.workLock);
    return !sdk.gateClosed;
}

bool HostCallsAllowed() {
    return !SdkUnloading() && GateOpen();
}

void CallPreview(Quorvel_Enroll_PreviewCallback callback, int code, const int32_t* eyeInfo,
                 const ImagePara* images) {
    if (callback == nullptr || !HostCallsAllowed()) return;
    CallbackScope scope;
    callback(code, eyeInfo, images);
}

void CallComplete(Quorvel_Enroll_CaptureCompleteCallback callback, int code, const int32_t* eyeInfo,
                  const ImagePara* images) {
    if (callback == nullptr || !HostCallsAllowed()) return;
    CallbackScope scope;
    callback(code, eyeInfo, images);
}

// ---- helper threads: owned, joined once finished (or at teardown) ----

struct Helper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

struct Helpers {
    std::mutex lock;
    std::vector<Helper> list;
};

Helpers& Registry() {
    // Never destroyed: a helper may still be ending while the process exits.
    static Helpers* helpers = new Helpers();
    return *helpers;
}

// Joins the helper threads that have finished, or with `all` every one but the calling thread
// (used once the work in flight has drained, so they are all at their end).
void ReapHelpers(bool all) {
    std::vector<std::thread> finished;
    {
        Helpers& h = Registry();
        std::lock_guard guard(h.lock);
        const auto self = std::this_thread::get_id();
        auto keep = h.list.begin();
        for (auto it = h.list.begin(); it != h.list.end(); ++it) {
            if ((all || it->done->load()) && it->thread.get_id() != self) {
                finished.push_back(std::move(it->thread));
            } else {
                if (keep != it) *keep = std::move(*it);
                ++keep;
            }
        }
        h.list.erase(keep, h.list.end());
    }
    for (std::thread& t : finished) t.join();
}

// Starts body on a helper thread counted as work in flight. False when the gate is closed or the
// thread cannot be started (logged).
template <typename Body>
bool StartHelper(const char* name, Body body) {
    ReapHelpers(false);
    if (!EnterWork()) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([body = std::move(body), done]() mutable {
            ++tlsWork;
            try {
                body();
            } catch (const std::exception& e) {
                LogException("HelperThread", __LINE__, e.what());
            } catch (...) {
                LogException("HelperThread", __LINE__, nullptr);
            }
            --tlsWork;
            LeaveWork();
            done->store(true);
        });
        Helpers& h = Registry();
        std::lock_guard guard(h.lock);
        h.list.push_back(Helper{std::move(thread), done});
        return true;
    } catch (const std::exception& e) {
        LeaveWork();
        LogException(name, __LINE__, e.what());
        return false;
    }
}

// Joins the helpers that have finished; running ones go on to their end, and teardown waits for
// them.
void TerminateHelperThreads() {
    ReapHelpers(false);
}

// ---- capture start ----

// Clears the capture's flags, records and per-eye progress and opens a new generation. Under the
// SDK lock, so no frame or preview copy of the previous capture interleaves.
uint64_t ResetCaptureState() {
    SdkContext& sdk = Sdk();
    std::lock_guard guard(sdk.lock);
    sdk.isAutoCapture.store(false);
    sdk.isStopped.store(false);
    sdk.isCompletionStarting.store(false);
    sdk.isCaptureDone.store(false);
    sdk.isFinal.store(false);
    sdk.isTimedOut.store(false);
    sdk.hardwareErrorSeen.store(false);
    sdk.captureResult.store(0);
    for (EyeBuffers& b : sdk.buffers) {
        std::fill(b.finalBmp.begin(), b.finalBmp.end(), 0xFF);
        std::fill(b.previewBmp.begin(), b.previewBmp.end(), 0xFF);
    }
    sdk.finalImagePara.LeftImageBufferLen = 0;
    sdk.finalImagePara.RightImageBufferLen = 0;
    sdk.previewImagePara.LeftImageBufferLen = 0;
    sdk.previewImagePara.RightImageBufferLen = 0;
    sdk.finalEyeInfo = {};
    sdk.previewEyeInfo = {};
    for (EyeCaptureState& eye : sdk.eyes) {
        eye.lastQuality.store(0);
        eye.score.store(0);
        eye.visibleLedOn.store(false);
        eye.visibleOffCount.store(0);
    }
    return sdk.generation.fetch_add(1) + 1;
}

// Sets every field of a capture and the state before streaming starts, so that a fast completion
// finds the capture it belongs to.
void BeginCapture(uint64_t generation, int eyes) {
    SdkContext& sdk = Sdk();
    sdk.eyeSelection.store(eyes);
    sdk.captureStartTick.store(TickMs());
    AllowVisibleLeds(generation);
    sdk.activeCapture.store(generation);
    sdk.state.store(SDK_STATE_CAPTURING);
}

// A start that failed after BeginCapture: the state goes back, the capture's end is claimed and
// its generation retired, so nothing it may have begun reaches the host.
void AbandonStart(SdkState before, uint64_t generation) {
    SdkContext& sdk = Sdk();
    {
        // No frame of it may light a visible LED (none was lit: nothing streamed).
        std::lock_guard leds(sdk.ledLock);
        if (sdk.ledCapture == generation) sdk.ledCapture = 0;
    }
    {
        std::lock_guard guard(sdk.lock);
        ClaimCaptureEnd(generation);
        uint64_t expected = generation;
        sdk.generation.compare_exchange_strong(expected, generation + 1);
        sdk.isFinal.store(false);
    }
    SdkState capturing = SDK_STATE_CAPTURING;
    sdk.state.compare_exchange_strong(capturing, before);
}

void TimeoutThread(uint64_t generation) {
    SdkContext& sdk = Sdk();
    for (;;) {
        if (!CurrentCapture(generation)) return;
        const uint32_t elapsed = TickMs() - sdk.captureStartTick.load();
        if (elapsed > static_cast<uint32_t>(sdk.timeoutMs.load())) break;
        if (sdk.isStopped.load() || sdk.state.load() != SDK_STATE_CAPTURING) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    if (!CurrentCapture(generation)) return;
    if (!sdk.initialised.load()) {
        sdk.captureResult.store(QUORVEL_ERR_CAPTURE_STOP);
        return;
    }
    if (sdk.isStopped.load() || sdk.isCompletionStarting.load() || sdk.isFinal.load() ||
        sdk.captureResult.load() != 0) {
        return;
    }
    // A frame that completed the capture meanwhile has claimed the end: it wins.
    if (!ClaimCaptureEnd(generation, true)) return;
    DeliveryScope delivery;
    sdk.isTimedOut.store(true);
    if (const int code = StopCaptureWork(false); code != 0) {
        LogErrorReason("AutoStopCapThread", __LINE__, code,
                       "CommStopCapture Fail In AutoStopCapThread ");
    }
    const Quorvel_Enroll_CaptureCompleteCallback callback = sdk.completeCallback.load();
    if (!sdk.isAutoCapture.load() && sdk.initialised.load() && callback != nullptr &&
        CurrentCapture(generation)) {
        CallComplete(callback, QUORVEL_ERR_CAPTURE_TIMEOUT, nullptr, nullptr);
        if (CurrentCapture(generation)) VisibleLedsOff();
    }
    if (CurrentCapture(generation)) sdk.isCaptureDone.store(true);
}

void StartTimeoutThread(uint64_t generation) {
    StartHelper("AutoStopCapThread", [generation] { TimeoutThread(generation); });
}

// ---- frames and events ----

void HandOff(int eye, const CommFrame* frame) {
    if (frame == nullptr || frame->data == nullptr) return;
    WorkGuard work;
    if (!work) return;  // teardown under way
    SdkContext& sdk = Sdk();
    if (sdk.state.load() != SDK_STATE_CAPTURING) return;
    // Only the selected units stream; a stray frame of the other must not enter its records.
    const int selection = sdk.eyeSelection.load();
    if (selection != IRIS_POSITION_BOTH && selection != eye + 1) return;
    const uint64_t generation = sdk.generation.load();

    EyeCaptureState& state = sdk.eyes[static_cast<size_t>(eye)];
    if (state.busy.test_and_set()) return;  // this eye is still busy with an earlier frame
    struct Release {
        std::atomic_flag& flag;
        ~Release() { flag.clear(); }
    } release{state.busy};

    const EyeUnitRecord& unit = sdk.units[static_cast<size_t>(eye)];
    PageBytes& raw = sdk.buffers[static_cast<size_t>(eye)].raw;
    const long long expected = static_cast<long long>(unit.rawWidth) * unit.rawHeight;
    if (frame->length != expected || static_cast<long long>(raw.size()) < expected) return;
    std::memcpy(raw.data(), frame->data, static_cast<size_t>(frame->length));
    state.frameLength.store(frame->length);
    ImageProcessThread(eye, generation);
}

// The communication library's refusals for a unit that is absent, lost or not brought up are the
// host's "Device not connected.".
int UnitRefusal(int commCode) {
    return commCode == -8 || commCode == -12 ? static_cast<int>(QUORVEL_ERR_NOT_CONNECTED)
                                             : commCode;
}

void ForceStopStartThread() {
    if (const int code = StopCaptureWork(false); code != 0) {
        Sdk().hardwareErrorSeen.store(false);
        LogErrorReason("ForceStopStartThread", __LINE__, code, "Fail.");
    }
}

}  // namespace

// ---- work in flight ----

bool EnterWork() {
    SdkContext& sdk = Sdk();
    std::lock_guard guard(sdk.workLock);
    if (sdk.gateClosed) return false;
    ++sdk.inFlight;
    return true;
}

void LeaveWork() {
    SdkContext& sdk = Sdk();
    {
        std::lock_guard guard(sdk.workLock);
        --sdk.inFlight;
    }
    sdk.workDone.notify_all();
}

void OpenCaptureGate() {
    SdkContext& sdk = Sdk();
    std::lock_guard guard(sdk.workLock);
    sdk.gateClosed = false;
}

void CloseCaptureGate() {
    SdkContext& sdk = Sdk();
    {
        std::lock_guard guard(sdk.workLock);
        sdk.gateClosed = true;
    }
    {
        // A frame still in processing lights no visible LED from here on; the close that follows
        // switches both off.
        std::lock_guard leds(sdk.ledLock);
        sdk.ledCapture = 0;
    }
    std::lock_guard guard(sdk.lock);
    sdk.activeCapture.store(0);
    sdk.generation.fetch_add(1);
}

void WaitForCaptureWork() {
    SdkContext& sdk = Sdk();
    // On the streaming thread, the SDK's threads whose stop is joining it end only after it; they
    // use nothing that the teardown frees, and are reaped later.
    const bool streaming = tlsStreamingTeardown;
    {
        std::unique_lock lock(sdk.workLock);
        // The work of the calling thread (a host that tears down from inside a callback) cannot
        // end before this call returns. A claimed delivery is waited for as well (a lost-unit
        // report on the hot-plug thread is no counted work), except on the streaming thread,
        // where a completion's stop may be joining it.
        sdk.workDone.wait(lock, [&] {
            return sdk.inFlight - (streaming ? sdk.joiningStream : 0) <= tlsWork &&
                   (streaming || sdk.delivering <= tlsDeliveries);
        });
    }
    ReapHelpers(!streaming);
}

namespace {

// Bring-ups and teardowns waiting for the device mutex. A host's threads that only read the
// device's images stand back for them: three threads calling GetImage in a loop would otherwise
// keep the mutex among themselves and starve a teardown for seconds.
struct DeviceWaiters {
    std::mutex lock;
    std::condition_variable changed;
    int waiting = 0;  // guarded by lock
};

DeviceWaiters& Waiters() {
    static DeviceWaiters* waiters = new DeviceWaiters();  // never destroyed, like the mutex's users
    return *waiters;
}

struct WaitingForDevice {
    WaitingForDevice() {
        std::lock_guard guard(Waiters().lock);
        ++Waiters().waiting;
    }
    ~WaitingForDevice() {
        {
            std::lock_guard guard(Waiters().lock);
            --Waiters().waiting;
        }
        Waiters().changed.notify_all();
    }
    WaitingForDevice(const WaitingForDevice&) = delete;
    WaitingForDevice& operator=(const WaitingForDevice&) = delete;
};

bool DeviceWanted() {
    std::lock_guard guard(Waiters().lock);
    return Waiters().waiting > 0;
}

bool OnSdkThread() {
    return tlsWork != 0 || tlsCallbackDepth != 0;
}

// The device mutex for a thread of the SDK or inside a host callback: a teardown already under
// way elsewhere waits for this very thread, so it gives up (false) once the gate is closed.
bool LockDeviceOnSdkThread(std::unique_lock<std::mutex>& lock) {
    while (!lock.try_lock()) {
        // Whoever holds the mutex with the gate closed is tearing down and waits for this thread.
        if (!GateOpen()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

bool LockDeviceForTeardown(std::unique_lock<std::mutex>& lock) {
    const WaitingForDevice waiting;
    if (!OnSdkThread()) {
        lock.lock();
        return true;
    }
    return LockDeviceOnSdkThread(lock);
}

void LockDeviceForBringUp(std::unique_lock<std::mutex>& lock) {
    const WaitingForDevice waiting;
    lock.lock();
}

bool LockDeviceForReading(std::unique_lock<std::mutex>& lock) {
    // A callback's thread must not stand back for a teardown that waits for it.
    if (OnSdkThread()) return LockDeviceOnSdkThread(lock);
    for (;;) {
        {
            std::unique_lock guard(Waiters().lock);
            Waiters().changed.wait(guard, [] { return Waiters().waiting == 0; });
        }
        lock.lock();
        if (!DeviceWanted()) return true;
        lock.unlock();  // a bring-up or teardown came meanwhile: it goes first
    }
}

// ---- capture ends ----

bool ClaimCaptureEnd(uint64_t generation, bool delivers) {
    if (generation == 0) return false;
    SdkContext& sdk = Sdk();
    // Under workLock: a host's stop whose claim failed then finds the winner's delivery counted,
    // and a teardown that has closed the gate has claimed the end already.
    std::lock_guard guard(sdk.workLock);
    if (sdk.gateClosed) return false;
    uint64_t expected = generation;
    if (!sdk.activeCapture.compare_exchange_strong(expected, 0)) return false;
    if (delivers) ++sdk.delivering;
    return true;
}

void EndDelivery() {
    SdkContext& sdk = Sdk();
    {
        std::lock_guard guard(sdk.workLock);
        --sdk.delivering;
    }
    sdk.workDone.notify_all();
}

void EndStopInProgress() {
    SdkContext& sdk = Sdk();
    {
        std::lock_guard guard(sdk.workLock);
        sdk.isStopInProgress.store(false);
    }
    sdk.workDone.notify_all();
}

int CheckEyesBroughtUp(int eyes) {
    SdkContext& sdk = Sdk();
    if (eyes < IRIS_POSITION_BOTH || eyes > IRIS_POSITION_RIGHT) return QUORVEL_SUCCESS;
    if (sdk.unitLost.load()) return QUORVEL_ERR_NOT_CONNECTED;
    const int units = sdk.broughtUpUnits.load();
    if (units != IRIS_POSITION_BOTH && eyes != units) return QUORVEL_ERR_NOT_CONNECTED;
    return QUORVEL_SUCCESS;
}

uint32_t CaptureTickMs() {
    const uint64_t now = RealMs();
    if (!testClockSet.load(std::memory_order_acquire)) return static_cast<uint32_t>(now);
    std::lock_guard guard(testClock.lock);
    return static_cast<uint32_t>(TestTickMs(now));
}

void SetCaptureClockRateForTest(uint32_t rate) {
    std::lock_guard guard(testClock.lock);
    const uint64_t now = RealMs();
    testClock.baseTickMs = testClockSet.load() ? TestTickMs(now) : now;
    testClock.baseRealMs = now;
    testClock.rate = rate;
    testClockSet.store(true, std::memory_order_release);
}

void SetAutoCaptureEndHookForTest(void (*hook)()) {
    autoCaptureEndHook.store(hook);
}

void SetLostUnitReportHookForTest(void (*hook)()) {
    lostUnitReportHook.store(hook);
}

bool CurrentCapture(uint64_t generation) {
    return Sdk().generation.load() == generation;
}

// ---- the visible LEDs ----
//
// A stop switches the LEDs off before it stops the streaming, and frames keep coming until the
// streaming has stopped: a frame that lit its LED after the stop's off command would leave it on.
// The permission is therefore withdrawn under the same lock as the off command is sent, and a
// frame's on command is sent under it only while its capture still has it.

void AllowVisibleLeds(uint64_t generation) {
    SdkContext& sdk = Sdk();
    std::lock_guard guard(sdk.ledLock);
    sdk.ledCapture = generation;
}

void VisibleLedsOff(bool ifAllowed) {
    SdkContext& sdk = Sdk();
    std::lock_guard guard(sdk.ledLock);
    const bool allowed = sdk.ledCapture != 0;
    sdk.ledCapture = 0;
    if (ifAllowed && !allowed) return;
    const int flag = sdk.firmwareFlag.load();
    CommSetVISLed(0, 1, flag);
    CommSetVISLed(0, 2, flag);
}

bool SetVisibleLed(uint64_t generation, int level, int unit, int firmwareFlag) {
    SdkContext& sdk = Sdk();
    std::lock_guard guard(sdk.ledLock);
    if (level != 0 && (generation == 0 || sdk.ledCapture != generation)) return false;
    CommSetVISLed(level, unit, firmwareFlag);
    return true;
}

namespace {

// A private copy of one record pair and its eye information for a host callback, in storage
// that the caller reuses from one callback to the next.
struct ImageCopy {
    PageBytes& left;
    PageBytes& right;
    int32_t info[8] = {};

    // Copies under the context lock; false when `generation` is no longer the current capture.
    bool Take(uint64_t generation, const ImagePara& p,
              const std::array<EyeInfo, kEyeCount>& eyeInfo) {
        SdkContext& sdk = Sdk();
        std::lock_guard guard(sdk.lock);
        if (!CurrentCapture(generation)) return false;
        left.clear();
        right.clear();
        if (p.LeftImageBuffer != nullptr && p.LeftImageBufferLen > 0) {
            left.assign(p.LeftImageBuffer, p.LeftImageBuffer + p.LeftImageBufferLen);
        }
        if (p.RightImageBuffer != nullptr && p.RightImageBufferLen > 0) {
            right.assign(p.RightImageBuffer, p.RightImageBuffer + p.RightImageBufferLen);
        }
        static_assert(sizeof info == sizeof eyeInfo);
        std::memcpy(info, eyeInfo.data(), sizeof info);
        return true;
    }
    ImagePara Images() {
        return {left.data(), static_cast<int32_t>(left.size()), right.data(),
                static_cast<int32_t>(right.size())};
    }
};

}  // namespace

void StartPreviewThread(int eye, uint64_t generation) {
    SdkContext& sdk = Sdk();
    EyeCaptureState& state = sdk.eyes[static_cast<size_t>(eye)];
    // While the host still works on this eye's last preview, the new one is dropped.
    if (state.previewRunning.exchange(true)) return;
    const bool started = StartHelper("PreviewCallbackThread", [eye, generation] {
        SdkContext& sdk = Sdk();
        struct Clear {
            std::atomic<bool>& flag;
            ~Clear() { flag.store(false); }
        } clear{sdk.eyes[static_cast<size_t>(eye)].previewRunning};
        // The host gets a private copy: both eyes keep writing the records meanwhile.
        std::array<PageBytes, kEyeCount>& storage = sdk.previewCopy[static_cast<size_t>(eye)];
        ImageCopy copy{storage[kLeftEye], storage[kRightEye]};
        if (!copy.Take(generation, sdk.previewImagePara, sdk.previewEyeInfo)) return;
        const ImagePara images = copy.Images();
        if (CurrentCapture(generation)) {
            CallPreview(sdk.previewCallback.load(), 0, copy.info, &images);
        }
    });
    if (!started) state.previewRunning.store(false);
}

void StartCompletionThread(uint64_t generation, bool withCallback) {
    const char* name = withCallback ? "CaptureCompleteThread" : "StopCaptureThread";
    const bool started = StartHelper(name, [generation, withCallback, name] {
        DeliveryScope delivery;
        SdkContext& sdk = Sdk();
        if (const int code = StopCaptureWork(false); code != 0) {
            LogErrorReason(name, __LINE__, code, "CommStopCapture Fail.");
        }
        if (!CurrentCapture(generation)) return;
        sdk.captureResult.store(0);
        if (!withCallback) return;
        // A copy: a capture started from another thread resets the records meanwhile.
        std::unique_lock shared(sdk.completionCopyLock, std::try_to_lock);
        std::array<PageBytes, kEyeCount> own;
        std::array<PageBytes, kEyeCount>& storage = shared.owns_lock() ? sdk.completionCopy : own;
        ImageCopy copy{storage[kLeftEye], storage[kRightEye]};
        if (!copy.Take(generation, sdk.finalImagePara, sdk.finalEyeInfo)) return;
        const ImagePara images = copy.Images();
        if (CurrentCapture(generation)) {
            CallComplete(sdk.completeCallback.load(), QUORVEL_SUCCESS, copy.info, &images);
        }
    });
    if (!started) EndDelivery();
}

namespace {

// The host's stop returns once another thread's stop has ended and a completion already claimed
// has been delivered: nothing of the capture arrives after it, and the next start is accepted.
// Not on the SDK's own threads or inside a host callback, which those would wait for.
void AwaitStopsAndDeliveries() {
    if (tlsWork != 0 || tlsCallbackDepth != 0) return;
    SdkContext& sdk = Sdk();
    std::unique_lock lock(sdk.workLock);
    sdk.workDone.wait(lock, [&] { return sdk.delivering == 0 && !sdk.isStopInProgress.load(); });
}

}  // namespace

namespace {

// An SDK thread (counted work) stopping the streaming, which waits for the streaming thread to
// end. A teardown on that thread does not wait for it meanwhile: nothing after the stop touches
// the buffers that teardown frees.
struct JoiningStream {
    JoiningStream() { Step(1); }
    ~JoiningStream() { Step(-1); }
    JoiningStream(const JoiningStream&) = delete;
    JoiningStream& operator=(const JoiningStream&) = delete;
    static void Step(int step) {
        SdkContext& sdk = Sdk();
        {
            std::lock_guard guard(sdk.workLock);
            sdk.joiningStream += step;
        }
        sdk.workDone.notify_all();
    }
};

int StopStreaming() {
    if (tlsWork == 0) return CommStopCapture();
    const JoiningStream joining;
    return CommStopCapture();
}

// A teardown that ran meanwhile has left the state uninitialised; a stop ending after it must
// not bring it back.
void MarkStopped() {
    SdkState capturing = SDK_STATE_CAPTURING;
    Sdk().state.compare_exchange_strong(capturing, SDK_STATE_STOPPED);
}

}  // namespace

int StopCaptureWork(bool byHost) {
    SdkContext& sdk = Sdk();
    if (!sdk.initialised.load()) {
        const int code = QUORVEL_ERR_NOT_INITIALISED;
        NativeLog().Error(StringPrintf("%s - Line#[%d] call end : ErrorCode#[%d] - [%s]",
                                       "Quorvel_Enroll_StopCapture", __LINE__, code,
                                       Quorvel_Enroll_GetErrorDescription(code)));
        // A lost-unit report claimed before the teardown may still be on its way.
        if (byHost) AwaitStopsAndDeliveries();
        return code;
    }
    VisibleLedsOff();
    int result = QUORVEL_SUCCESS;
    if (!sdk.isStopInProgress.exchange(true)) {
        std::unique_lock control(sdk.controlLock);
        if (sdk.state.load() != SDK_STATE_CAPTURING) {
            EndStopInProgress();
            // Never wait holding the control lock: the stop being awaited (a time-out's, say)
            // needs it to finish.
            control.unlock();
            if (byHost) AwaitStopsAndDeliveries();
            return QUORVEL_SUCCESS;
        }
        // The caller's stop ends the capture without a completion, unless one already claimed it.
        if (byHost) ClaimCaptureEnd(sdk.activeCapture.load());
        // A capture started since the LEDs went off above (from another thread) is the one
        // stopped here: its frames lose the LEDs too before the streaming stops.
        VisibleLedsOff(true);
        if (sdk.isTimedOut.load()) MarkStopped();
        if (const int code = StopStreaming(); code != 0) {
            LogErrorReason("Quorvel_Enroll_StopCapture", __LINE__, code, "CommStopCapture Fail.");
            result = code;
        }
        sdk.isStopped.store(true);
        sdk.timeoutMs.store(kDefaultTimeoutMs);
        MarkStopped();
        TerminateHelperThreads();
        EndStopInProgress();
    }
    if (sdk.isCompletionStarting.load()) {
        sdk.captureResult.store(0);
    } else {
        sdk.captureResult.store(QUORVEL_ERR_CAPTURE_STOP);
        sdk.isCaptureDone.store(true);
    }
    if (byHost) AwaitStopsAndDeliveries();
    return result;
}

int UnitBits(int position) {
    return position == IRIS_POSITION_LEFT ? 1 : position == IRIS_POSITION_RIGHT ? 2 : 3;
}

namespace {

// The lost-unit report ends the running capture without a completion. Whichever thread notices
// the loss first, the streaming thread or the hot-plug thread before its teardown, claims it;
// without a running capture, or once the capture's end is claimed (completion, time-out, stop,
// teardown), there is nothing to report. A claimed report is a delivery: it reaches the host even
// when a teardown closes the gate meanwhile, and stops and teardowns wait for it instead.
bool ClaimLostUnitReport() {
    SdkContext& sdk = Sdk();
    if (!ClaimCaptureEnd(sdk.activeCapture.load(), true)) return false;
    sdk.hardwareErrorSeen.store(true);  // later events of the capture are ignored
    return true;
}

void DeliverLostUnitReport() {
    const DeliveryScope delivery;
    const Quorvel_Enroll_PreviewCallback callback = Sdk().previewCallback.load();
    if (callback == nullptr || SdkUnloading()) return;
    const CallbackScope scope;
    callback(QUORVEL_ERR_HARDWARE_INTERFACE, nullptr, nullptr);
}

}  // namespace

void ReportCaptureLostUnits(int missingUnits) {
    SdkContext& sdk = Sdk();
    if (sdk.state.load() != SDK_STATE_CAPTURING) return;
    if ((UnitBits(sdk.eyeSelection.load()) & missingUnits) == 0) return;
    if (ClaimLostUnitReport()) DeliverLostUnitReport();
}

void CommEventCallback(int busy, int event, CommFrame* frame, int eye) {
    try {
        SdkContext& sdk = Sdk();
        const bool ignored = sdk.hardwareErrorSeen.load() || busy != 0;
        if (event == COMM_EVENT_UNIT_LOST) {
            // The report is claimed before the loss is published: once unitLost is set, the
            // hot-plug thread leaves the report to this thread and tears the device down, whose
            // claim of the capture's end would otherwise come first. unitLost refuses the next
            // capture and makes the hot-plug thread report the scanner gone and back, for a new
            // bring-up.
            const bool report = !ignored && ClaimLostUnitReport();
            sdk.unitLost.store(true);
            if (!report) return;
            if (const auto hook = lostUnitReportHook.load()) hook();
            DeliverLostUnitReport();
            StartHelper("ForceStopStartThread", [] { ForceStopStartThread(); });
            return;
        }
        if (ignored) return;
        switch (event) {
            case COMM_EVENT_FRAME:
                if (eye == 1) HandOff(kLeftEye, frame);
                if (eye == 2) HandOff(kRightEye, frame);
                return;
            case COMM_EVENT_WAIT_FAILED: {
                // Teardown on this thread must not wait for a teardown elsewhere that waits for
                // this very thread to end, nor for a stop that joins it.
                CallbackScope scope;
                struct StreamingTeardown {
                    StreamingTeardown() { tlsStreamingTeardown = true; }
                    ~StreamingTeardown() { tlsStreamingTeardown = false; }
                } streamingTeardown;
                CallPreview(sdk.previewCallback.load(), QUORVEL_ERR_CAPTURE_FAILED_RECONNECT,
                            nullptr, nullptr);
                if (const int code = Quorvel_Enroll_UninitDevice(); code != 0) {
                    sdk.hardwareErrorSeen.store(false);
                    LogErrorReason("CommEventCallback", __LINE__, code, "Fail.");
                }
                return;
            }
            default:
                NativeLog().Error(StringPrintf("%s - Line#[%d] ErrorCode#[%d]", "CommEventCallback",
                                               __LINE__, event));
                return;
        }
    } catch (const std::exception& e) {
        LogException("CommEventCallback", __LINE__, e.what());
    } catch (...) {
        LogException("CommEventCallback", __LINE__, nullptr);
    }
}

}  // namespace quorvel

using namespace quorvel;

extern "C" int Quorvel_Enroll_StartCapture(int quality, int timeoutMs,
                                           Quorvel_Enroll_PreviewCallback preview,
                                           Quorvel_Enroll_CaptureCompleteCallback complete,
                                           int eyes) {
    return GuardedExport(__func__, __LINE__, [&]() -> int {
        SdkContext& sdk = Sdk();
        // Refused before the lock as well: a stop under way holds it while streaming stops, and
        // the host may be starting from inside a callback that stop waits for.
        int code = CheckCaptureStartState();
        std::unique_lock control(sdk.controlLock, std::defer_lock);
        if (code == QUORVEL_SUCCESS) {
            control.lock();
            code = CheckCaptureStartState();
        }
        if (code == QUORVEL_SUCCESS) code = CheckStartCaptureArguments(quality, preview, complete);
        if (code == QUORVEL_SUCCESS) code = CheckEyesBroughtUp(eyes);
        if (code != QUORVEL_SUCCESS) {
            LogError("Quorvel_Enroll_StartCapture", __LINE__, code);
            return code;
        }
        const SdkState before = sdk.state.load();
        const uint64_t generation = ResetCaptureState();
        sdk.previewCallback.store(preview);
        sdk.completeCallback.store(complete);
        // A negative time-out never expires, as none.
        sdk.timeoutMs.store(std::max(timeoutMs, 0));
        sdk.requiredScore.store(kDefaultRequiredScore);
        sdk.minQuality.store(quality);
        sdk.maxQuality.store(quality);
        BeginCapture(generation, eyes);

        code = CommStartCapture(eyes);
        if (code != 0) {
            LogErrorReason("Quorvel_Enroll_StartCapture", __LINE__, code, "CommStartCapture Fail.");
            AbandonStart(before, generation);
            control.unlock();
            StopCaptureWork(false);  // finds no capture: only the visible LEDs go off
            return UnitRefusal(code);
        }
        if (sdk.firmwareFlag.load() == 1) {
            const std::vector<int> units =
                eyes == IRIS_POSITION_BOTH ? std::vector<int>{1, 2} : std::vector<int>{eyes};
            for (const int unit : units) {
                code = CommAdjustVISLedFrequency(3, unit);
                if (code == 0) continue;
                LogErrorReason("Quorvel_Enroll_StartCapture", __LINE__, code,
                               "CommStartCapture Fail.");
                CommStopCapture();
                // A unit unplugged and plugged back since the bring-up refuses its requests, and
                // the streaming thread the stop reaped found it lost: the capture has begun and
                // ended with the lost-unit report, whose stop follows.
                if (sdk.hardwareErrorSeen.load()) return static_cast<int>(QUORVEL_SUCCESS);
                VisibleLedsOff();
                AbandonStart(before, generation);
                return code;
            }
        }
        if (sdk.timeoutMs.load() != 0) StartTimeoutThread(generation);
        return static_cast<int>(QUORVEL_SUCCESS);
    });
}

extern "C" int Quorvel_Enroll_AutoCapture_RD(int minQuality, int maxQuality, int requiredScore,
                                             int timeoutMs, Quorvel_Enroll_PreviewCallback preview,
                                             int32_t eyeInfo[8], ImagePara* images, int eyes) {
    return GuardedExport(__func__, __LINE__, [&]() -> int {
        SdkContext& sdk = Sdk();
        uint64_t generation = 0;
        {
            int code = CheckCaptureStartState();
            std::unique_lock control(sdk.controlLock, std::defer_lock);
            if (code == QUORVEL_SUCCESS) {
                control.lock();
                code = CheckCaptureStartState();
            }
            // A refusal for want of a bring-up is not logged.
            if (code == QUORVEL_ERR_NOT_INITIALISED && !sdk.initialised.load()) return code;
            if (code == QUORVEL_SUCCESS) {
                code = CheckAutoCaptureArguments(minQuality, maxQuality, preview, eyeInfo, images);
            }
            // A required score below 1 would count a capture complete on its first frame, before
            // any frame was kept.
            if (code == QUORVEL_SUCCESS && requiredScore < 1) code = QUORVEL_ERR_BAD_QUALITY;
            if (code == QUORVEL_SUCCESS) code = CheckEyesBroughtUp(eyes);
            if (code != QUORVEL_SUCCESS) {
                LogError("Quorvel_Enroll_AutoCapture_RD", __LINE__, code);
                return code;
            }
            const SdkState before = sdk.state.load();
            generation = ResetCaptureState();
            sdk.isAutoCapture.store(true);
            sdk.previewCallback.store(preview);
            sdk.completeCallback.store(nullptr);
            sdk.timeoutMs.store(std::max(timeoutMs, kAutoCaptureMinTimeoutMs));
            sdk.requiredScore.store(requiredScore);
            sdk.minQuality.store(minQuality);
            sdk.maxQuality.store(maxQuality);
            BeginCapture(generation, eyes);
            code = CommStartCapture(eyes);
            if (code != 0) {
                LogErrorReason("Quorvel_Enroll_AutoCapture_RD", __LINE__, code,
                               "CommStartCapture Fail.");
                CommStopCapture();
                TerminateHelperThreads();
                AbandonStart(before, generation);
                return UnitRefusal(code);
            }
            StartTimeoutThread(generation);
        }

        // Until the capture has ended and its stop has run, so that the next start is accepted.
        for (;;) {
            // A start from another thread has replaced this capture: it has ended, and the flags
            // now belong to the new one, whose end may never come without a stop.
            if (!CurrentCapture(generation)) return static_cast<int>(QUORVEL_ERR_CAPTURE_STOP);
            const bool ended = sdk.isCaptureDone.load() &&
                               sdk.state.load() != SDK_STATE_CAPTURING &&
                               !sdk.isStopInProgress.load();
            if (ended) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        if (const auto hook = autoCaptureEndHook.load()) hook();

        // The images are copied under the device mutex, so a teardown cannot free them meanwhile,
        // and the outcome is read under the SDK lock, under which a start from another thread
        // resets it: a capture replaced since its end has nothing of its own to return (the
        // flags and records now belong to the new one), not a success without images.
        std::unique_lock device(DeviceMutex(), std::defer_lock);
        if (!LockDeviceForReading(device)) return static_cast<int>(QUORVEL_ERR_CAPTURE_STOP);
        std::lock_guard records(sdk.lock);
        if (!CurrentCapture(generation)) return static_cast<int>(QUORVEL_ERR_CAPTURE_STOP);
        if (sdk.isFinal.load() && sdk.initialised.load()) {
            const ImagePara& final = sdk.finalImagePara;
            if ((final.LeftImageBufferLen > 0 && images->LeftImageBuffer == nullptr) ||
                (final.RightImageBufferLen > 0 && images->RightImageBuffer == nullptr)) {
                LogError("Quorvel_Enroll_AutoCapture_RD", __LINE__, QUORVEL_ERR_NULL_OBJECT);
                return static_cast<int>(QUORVEL_ERR_NULL_OBJECT);
            }
            images->LeftImageBufferLen = final.LeftImageBufferLen;
            images->RightImageBufferLen = final.RightImageBufferLen;
            if (final.LeftImageBufferLen > 0) {
                std::memcpy(images->LeftImageBuffer, final.LeftImageBuffer,
                            static_cast<size_t>(final.LeftImageBufferLen));
            }
            if (final.RightImageBufferLen > 0) {
                std::memcpy(images->RightImageBuffer, final.RightImageBuffer,
                            static_cast<size_t>(final.RightImageBufferLen));
            }
            std::memcpy(eyeInfo, sdk.finalEyeInfo.data(), 8 * sizeof(int32_t));
            return static_cast<int>(QUORVEL_SUCCESS);
        }
        if (sdk.isTimedOut.load()) return static_cast<int>(QUORVEL_ERR_CAPTURE_TIMEOUT);
        if (const int result = sdk.captureResult.load(); result != 0) return result;
        return static_cast<int>(QUORVEL_SUCCESS);
    });
}

extern "C" int Quorvel_Enroll_StopCapture(void) {
    if (SdkLoadFailed()) return QUORVEL_ERR_INIT_COMM;
    int result = QUORVEL_SUCCESS;
    try {
        result = StopCaptureWork(true);
    } catch (const std::exception& e) {
        LogException(__func__, __LINE__, e.what());
    } catch (...) {
        LogException(__func__, __LINE__, nullptr);
    }
    return result;
}
