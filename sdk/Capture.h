#pragma once
// Capture control and frame processing: the pieces that the capture exports, the communication
// library's event handler, frame processing and teardown share. Internal to the SDK.

#include <cstdint>
#include <mutex>

#include "Quorvel_Enroll_Core.h"

namespace quorvel {

// ---- work in flight and the teardown gate ----

// Counts frame processing and helper threads. A teardown closes the gate (new work is refused),
// stops streaming, waits for the work in flight and only then frees the buffers.
bool EnterWork();  // false when the gate is closed; nothing counted then
void LeaveWork();

class WorkGuard {
public:
    WorkGuard() : entered(EnterWork()) {}
    ~WorkGuard() {
        if (entered) LeaveWork();
    }
    WorkGuard(const WorkGuard&) = delete;
    WorkGuard& operator=(const WorkGuard&) = delete;
    explicit operator bool() const { return entered; }

private:
    bool entered;
};

// Opened by a successful bring-up.
void OpenCaptureGate();
// Closes the gate and claims the end of a running capture, so that no completion starts.
void CloseCaptureGate();
// Waits until no work is in flight but the calling thread's own.
void WaitForCaptureWork();

// Takes the device mutex for a teardown. On a thread that runs a host callback, an SDK helper or
// the communication library's event, a teardown already under way elsewhere waits for this very
// thread, so the call gives up (false) instead of blocking once the gate is closed.
bool LockDeviceForTeardown(std::unique_lock<std::mutex>& lock);
// Takes the device mutex for a bring-up.
void LockDeviceForBringUp(std::unique_lock<std::mutex>& lock);
// Takes the device mutex to read the device's images (GetImage, the auto-capture's copy). On a
// host's own thread it stands back while a bring-up or teardown waits for the mutex, so that
// readers calling in a loop cannot starve it; elsewhere as LockDeviceForTeardown.
bool LockDeviceForReading(std::unique_lock<std::mutex>& lock);

// ---- capture ends ----

// The one claim of a capture's end: true for exactly one caller per capture generation, and for
// none once a teardown has closed the gate. With `delivers`, the claimer will deliver a completion
// or a lost-unit report and calls EndDelivery once it has (or has given up); the host's stop and
// teardown wait for that.
bool ClaimCaptureEnd(uint64_t generation, bool delivers = false);
void EndDelivery();
// Clears isStopInProgress and wakes a host's stop that waits for it.
void EndStopInProgress();

// -2027 when the eyes are not among the units brought up, or one of those has been lost since.
int CheckEyesBroughtUp(int eyes);

// The capture clock in milliseconds (wrapping). Tests may run it faster, so that the
// auto-capture's 10 s minimum does not cost 10 s, or stop it (rate 0) to hold a capture's time-out
// until they have seen what they wait for; a new rate goes on from the tick reached. Shipped code
// never changes the rate.
uint32_t CaptureTickMs();
void SetCaptureClockRateForTest(uint32_t rate);
// Tests run `hook` on the auto-capture's thread the moment it has seen its capture end, before it
// reads the outcome (null: none).
void SetAutoCaptureEndHookForTest(void (*hook)());
// Tests run `hook` on the streaming thread once it has claimed a lost-unit report and published
// the loss, before the host hears of it (null: none).
void SetLostUnitReportHookForTest(void (*hook)());
// True while `generation` is the SDK's current capture.
bool CurrentCapture(uint64_t generation);

// ---- the visible LEDs ----

// Frames of `generation` may switch a visible LED on from now on.
void AllowVisibleLeds(uint64_t generation);
// No capture may switch a visible LED on any more; both are switched off. With `ifAllowed`, the
// LEDs are switched off only when a capture was still allowed to light them (they are off
// otherwise).
void VisibleLedsOff(bool ifAllowed = false);
// A frame's visible-LED command for its unit (1 left, 2 right), sent only while `generation` may
// light the LEDs (an off command is always sent); false when refused.
bool SetVisibleLed(uint64_t generation, int level, int unit, int firmwareFlag);

// ---- frame processing ----

// Processes the frame in the eye's raw buffer (eye 0 left, 1 right). The caller holds the eye's
// busy flag and a WorkGuard; the flag is left for the caller to release.
void ImageProcessThread(int eye, uint64_t generation);

// The infrared LED level for a measure below 150 (left eye 0, right eye 1).
int InfraredLevelFor(int eye, int measure);
void AdjustIRLedLeft(int measure);
void AdjustIRLedRight(int measure);

// Helper threads started by frame processing.
void StartPreviewThread(int eye, uint64_t generation);
void StartCompletionThread(uint64_t generation, bool withCallback);

// The units of an eye selection (IrisPosition) as bits: 1 left, 2 right.
int UnitBits(int position);

// A running capture that used a unit now gone (missingUnits: UnitBits) ends with the lost-unit
// report, unless the streaming thread reported it first; called by the hot-plug thread before
// its teardown, which would otherwise end the capture without a word.
void ReportCaptureLostUnits(int missingUnits);

// Quorvel_Enroll_StopCapture's work. byHost: the caller's own stop, which ends the capture
// without a completion unless one was already claimed.
int StopCaptureWork(bool byHost);

}  // namespace quorvel
