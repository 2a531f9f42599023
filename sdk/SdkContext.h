#pragma once
// Process-wide state of the capture SDK. Every export source (bring-up and teardown, hot-plug,
// capture, frame processing, image output) works on the one SdkContext returned by Sdk(). Hosts
// never see it; the C interface is Quorvel_Enroll_Core.h.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "IPL_Kaldro.h"
#include "MfgLib.h"
#include "PageBlock.h"
#include "Quorvel_Enroll_Core.h"

namespace quorvel {

// Unit index of the per-eye arrays; the communication library names the units index + 1.
inline constexpr int kLeftEye = 0;
inline constexpr int kRightEye = 1;
inline constexpr int kEyeCount = 2;

inline constexpr int kDefaultTimeoutMs = 10000;
inline constexpr int kDefaultMinQuality = 40;
inline constexpr int kDefaultMaxQuality = 85;
inline constexpr int kDefaultRequiredScore = 6;
inline constexpr const char* kVersionText = "1.0";
inline constexpr const char* kDeviceName = "KALDRO";

// What the SDK knows of one scanner unit; the defaults hold until a bring-up reads the unit's
// manufacturing record.
struct EyeUnitRecord {
    int32_t pixelResolution = 500;
    int32_t rawWidth = 1280;
    int32_t rawHeight = 720;
    int32_t calibration1 = 3412;
    int32_t calibration2 = 2340;
    int32_t calibration3 = 204;
    int32_t calibration4 = 210;
    int32_t imageWidth = 1600;
    int32_t imageHeight = 1500;
    int32_t bmpLength = 0;  // imageWidth x imageHeight + IPL_BMP_HEADER_LENGTH
    IplEyeInfo eyeInfo{};   // the image library's measurements of the last frame
    MFGInfo mfgInfo{};      // the unit's parsed manufacturing record
};

// Per-eye capture buffers, allocated at bring-up and released at teardown (empty otherwise). Their
// pages come from the system and go back to it at teardown, not to an allocator arena that would
// keep them.
struct EyeBuffers {
    PageBytes raw;         // copy of the frame being processed
    PageBytes processed;   // processed image of that frame
    PageBytes finalFrame;  // processed image of the eye's best frame
    PageBytes bitmap;      // BMP of the frame being processed
    PageBytes finalBmp;    // buffer behind finalImagePara
    PageBytes previewBmp;  // buffer behind previewImagePara
};

// Capture progress of one eye. Frame processing writes it while holding busy; a capture start
// resets it from the host's thread, so every field is atomic.
struct EyeCaptureState {
    std::atomic_flag busy;
    std::atomic<int32_t> frameLength{0};
    std::atomic<int32_t> lastQuality{0};
    std::atomic<int32_t> lastMeasure{0};
    std::atomic<int32_t> score{0};
    std::atomic<bool> visibleLedOn{false};
    std::atomic<int32_t> visibleOffCount{0};
    std::atomic<int32_t> infraredLevel{0};    // kept across captures; -1 unknown (always sent)
    std::atomic<bool> previewRunning{false};  // the host's preview callback for this eye runs
};

struct SdkContext {
    std::atomic<SdkState> state{SDK_STATE_LOADED};
    std::atomic<bool> initialised{false};  // set by a successful bring-up, cleared by teardown
    std::atomic<int32_t> firmwareFlag{-1};
    // Set once a product name has been accepted: the vendor- and product-ID texts are known.
    std::atomic<bool> identitySet{false};

    // Capture settings and flags.
    std::atomic<int32_t> timeoutMs{kDefaultTimeoutMs};
    std::atomic<int32_t> minQuality{kDefaultMinQuality};
    std::atomic<int32_t> maxQuality{kDefaultMaxQuality};
    std::atomic<int32_t> requiredScore{kDefaultRequiredScore};
    std::atomic<int32_t> eyeSelection{IRIS_POSITION_BOTH};
    std::atomic<uint32_t> captureStartTick{0};
    std::atomic<bool> isAutoCapture{false};
    std::atomic<bool> isStopped{false};
    std::atomic<bool> isTimedOut{false};
    std::atomic<bool> isCaptureDone{false};
    std::atomic<bool> isStopInProgress{false};
    std::atomic<bool> isCompletionStarting{false};
    std::atomic<bool> isFinal{false};
    std::atomic<bool> hardwareErrorSeen{false};
    std::atomic<int32_t> captureResult{0};
    std::atomic<Quorvel_Enroll_PreviewCallback> previewCallback{nullptr};
    std::atomic<Quorvel_Enroll_CaptureCompleteCallback> completeCallback{nullptr};
    std::atomic<Quorvel_Enroll_DetectionCallback> detectionCallback{nullptr};

    // Capture control (Capture.h). Every capture has a generation; helper threads carry theirs
    // and stand down once it changes. activeCapture holds the generation of the running capture
    // until its end (completion, timeout, stop, lost unit, teardown) is claimed, 0 after.
    std::atomic<uint64_t> generation{0};
    std::atomic<uint64_t> activeCapture{0};
    std::mutex controlLock;  // serialises a capture's start against a stop
    // Serialises the visible-LED commands. ledCapture is the capture whose frames may switch a
    // visible LED on (0: none): a capture's start sets it, every stop and teardown clears it
    // before the LEDs go off, so a frame still in processing cannot light them again after.
    std::mutex ledLock;
    uint64_t ledCapture = 0;  // guarded by ledLock
    // Frame processing and helper threads in flight; teardown closes the gate and waits for them.
    std::mutex workLock;
    std::condition_variable workDone;
    int inFlight = 0;  // guarded by workLock
    // Completions and lost-unit reports claimed and not yet delivered (or given up); guarded by
    // workLock. The host's stop and teardown wait for them, so that nothing of the capture
    // arrives after they return.
    int delivering = 0;
    // SDK threads (counted in inFlight) whose stop is joining the streaming thread; guarded by
    // workLock. A teardown on that thread does not wait for them.
    int joiningStream = 0;
    bool gateClosed = true;  // guarded by workLock; opened by a successful bring-up

    // Units of the last successful bring-up (IrisPosition), and whether one of them has been
    // lost since: a capture may only use units brought up and not lost.
    std::atomic<int32_t> broughtUpUnits{IRIS_POSITION_BOTH};
    std::atomic<bool> unitLost{false};

    std::array<EyeUnitRecord, kEyeCount> units{};
    std::array<EyeBuffers, kEyeCount> buffers{};
    std::array<EyeCaptureState, kEyeCount> eyes{};

    // The host's copies of the images a callback receives, refilled for each call: made anew
    // each time, on a new thread, they would leave a copy in each thread's allocator arena. Kept
    // for the life of the library, since a host may tear down from inside the callback that
    // reads one. Per eye, the copy its preview thread makes (one runs at a time per eye); one for
    // completions, where a completion that finds it taken (another still calling the host) makes
    // its own.
    std::array<std::array<PageBytes, kEyeCount>, kEyeCount> previewCopy;
    std::mutex completionCopyLock;
    std::array<PageBytes, kEyeCount> completionCopy;

    // Guards the preview and final records below and the setting of isFinal.
    std::mutex lock;
    ImagePara finalImagePara{};
    ImagePara previewImagePara{};
    std::array<EyeInfo, kEyeCount> finalEyeInfo{};
    std::array<EyeInfo, kEyeCount> previewEyeInfo{};
};

// The one SDK state of the process.
SdkContext& Sdk();

// Back to the state of a freshly loaded library (tests only; nothing may run in the SDK).
void ResetSdkForTest();

}  // namespace quorvel
