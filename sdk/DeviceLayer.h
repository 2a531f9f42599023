#pragma once
// Device bring-up and teardown, presence and hot-plug detection, and the library's load and
// unload work. Internal to the SDK.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "Comm.h"
#include "Quorvel_Enroll_Core.h"

namespace quorvel {

// ---- bring-up and teardown ----

// Serialises bring-up and teardown, which come from the host, the hot-plug thread, the
// communication library's threads and the unloader. Never taken by frame processing.
std::mutex& DeviceMutex();

// Quorvel_Enroll_UninitDevice's work; the caller holds DeviceMutex().
int TearDownLocked();

// The unit's EyeUnitRecord takes the sizes and calibration of its parsed record (unit 1 left,
// 2 right); a bring-up does this before any capture can read them.
void AdoptUnitRecord(int unit);
// Fills *info from the unit's EyeUnitRecord and parsed record.
int SetDeviceInfo(DeviceInfo* info, int unit);
// Sets the firmware flag: 1 for "01.00.02.01", 0 for "01.00.01.00" on the scanner, else -1 and
// false.
bool ValidateDeviceFirmware(const char* vendorIdText, const char* productIdText,
                            const char* firmwareText);
// Allocates every capture buffer from the units' sizes; 0 or -2020 (nothing left allocated).
int GetIplParseData();
void FreeCaptureBuffers();
// Removes leading and trailing white space in place.
void TrimSpaces(char* text);

// True when the unit's sizes are ones the capture buffers and the frame hand-off can work with.
bool RecordSizesUsable(int rawWidth, int rawHeight, int imageWidth, int imageHeight);

// The SDK's handler of the communication library's events (capture control).
void CommEventCallback(int busy, int event, CommFrame* frame, int eye);

// ---- presence and hot-plug ----

inline constexpr int kDetectionPollMs = 500;
inline constexpr int kRegistrationDelayMs = 200;
// After a hot-plug notice the detection thread polls this much later, not 500 ms.
inline constexpr int kHotplugSettleMs = 200;
// While a present scanner's last bring-up failed, the detection thread reports it attached again
// after 1, 2, 4, ... s, at most 30 s apart.
inline constexpr int kBringUpRetryFirstMs = 1000;
inline constexpr int kBringUpRetryCapFactor = 30;

// The time a person takes to replug the scanner: units that come back one after the other within
// it are reported as one arrival, once both are there; a unit that comes back alone is reported
// once it has passed. Not shortened by VDM_TEST_SDK_PAUSE_MS: a shorter window is a different
// behaviour (a slow replug seen as half a scanner), not a shorter wait.
inline constexpr int kReplugWindowMs = 3000;

// Reports ("KALDRO", 1, 0) on the calling thread when the scanner is present.
void GetConnectedDeviceList();
void StartDetectionThread();
// Stops and joins the detection thread (detaches instead when called on it).
void StopDetectionThread();
bool DetectionThreadRunning();
// Polls the detection thread has finished (reports made), for tests that wait for one.
uint64_t DetectionPolls();
// Tests shorten the pause between polls (0 restores kDetectionPollMs); the next pause uses it.
void SetDetectionPollForTest(std::chrono::milliseconds pause);
// The pause before the attempt-th report again (0 the first) of a scanner whose bring-up failed;
// VDM_TEST_SDK_PAUSE_MS shortens the first, and the others still double from it.
std::chrono::milliseconds BringUpRetryDelay(int attempt);
// Tests shorten the replug window (0 restores kReplugWindowMs); the next wait uses it.
void SetReplugWindowForTest(std::chrono::milliseconds window);
// Tests shorten the back-off: the first pause (0 restores 1 s); the others follow from it.
void SetBringUpRetryForTest(std::chrono::milliseconds first);
// The result of a host's Quorvel_Enroll_InitDevice_VDM, for those reports.
void NoteBringUp(int code);
// Tests shorten the settling pause at the end of a teardown (0 restores the shipped 200 ms).
void SetTeardownPauseForTest(std::chrono::milliseconds pause);
// A pause of the device layer (presence poll, registration delay, teardown settling): `ms`, or
// the shorter one in VDM_TEST_SDK_PAUSE_MS. End-to-end tests set it in the environment of a
// service they start, whose SDK the hooks above cannot reach; a longer or malformed value is
// ignored, so a stray setting never slows the scanner down.
std::chrono::milliseconds DevicePause(int ms);

// ---- load and unload ----

// The load: communication library, logs off, detection thread. A failed communication library
// leaves the SDK unusable (every export then returns -2004); the reason is logged and written to
// standard error. Returns 0 or the communication library's code.
int SdkProcessAttach();
// The unload: no more host callbacks, detection thread joined, device torn down, communication
// library released.
void SdkProcessDetach();
// True after a load whose communication library could not be initialised.
bool SdkLoadFailed();
// True from the start of the unload: no host callback may start any more.
bool SdkUnloading();

}  // namespace quorvel
