#pragma once
// A fake of the capture SDK's C interface for the service's unit tests (library
// fake_quorvel_sdk). Every export records its call and returns a scripted result; the test can
// run a hook inside any export, and fire the detection, preview and completion callbacks from
// threads of the fake's own, as the real SDK does.
//
//     fakesdk::Reset();                                     // in SetUp: results 0, nothing
//     recorded fakesdk::SetResult(fakesdk::Fn::StartCapture, -2023); // scripted result
//     ... code under test calls Quorvel_Enroll_StartCapture(...) ...
//     auto call = fakesdk::LastStartCapture();              // its arguments
//     fakesdk::FireComplete(0, eyes, &images);              // on a fake thread, joined
//
// Everything here is thread-safe.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Quorvel_Enroll_Core.h"

namespace fakesdk {

enum class Fn {
    InitDevice_VDM,
    IsDeviceConnected,
    GetVersion,
    RegisterDetectionCallback,
    StartCapture,
    AutoCapture_RD,
    StopCapture,
    UninitDevice,
    GetErrorDescription,
    EnableLogs,
    GetImage,
    GetDeviceList,
    GetSupportedDeviceList,
};

// Back to the start: every result 0, no hooks, no recorded calls, no registered callbacks,
// DefaultDeviceInfo(), both units connected (0), no report on registration.
void Reset();

void SetResult(Fn fn, int result);
// Runs inside the export on the caller's thread, before it returns its result; use it to block
// an export, or to fire a callback from another thread and join it within the call.
void SetHook(Fn fn, std::function<void()> hook);

// What InitDevice_VDM copies into the caller's record, and the IrisPosition that it and
// IsDeviceConnected report in *connected.
void SetDeviceInfo(const DeviceInfo& info);
DeviceInfo DefaultDeviceInfo();  // a two-unit scanner as the real SDK fills it
void SetConnected(int irisPosition);
// When set, RegisterDetectionCallback reports the scanner once ("KALDRO", 1, 0) on the
// registering thread before it returns, as the real SDK does when the scanner is present.
void SetReportOnRegister(bool report);

// ---- Recorded calls ----------------------------------------------------------------------------
int CallCount(Fn fn);
std::vector<Fn> CallLog();  // in order

struct StartCaptureCall {
    int quality;
    int timeoutMs;
    Quorvel_Enroll_PreviewCallback preview;
    Quorvel_Enroll_CaptureCompleteCallback complete;
    int eyes;
};
std::optional<StartCaptureCall> LastStartCapture();
Quorvel_Enroll_DetectionCallback DetectionCallback();  // the last registered, or null

// ---- Callbacks from the fake's threads
// ----------------------------------------------------------- Each runs the callback on a new
// thread and returns once it has returned. The callbacks are the last registered / the last passed
// to StartCapture; false when there is none.
bool FireDetection(const std::string& deviceName, int connected);
bool FirePreview(int code, const int32_t* eyeInfo, const ImagePara* images);
bool FireComplete(int code, const int32_t* eyeInfo, const ImagePara* images);

// ---- Synthetic images
// ---------------------------------------------------------------------------- An 8-bit 640 x 480
// BMP file (1078-byte header with a grey palette, rows bottom-up) whose pixel at (row, col) from
// the top is pixel(row, col).
std::vector<uint8_t> MakeBmp(const std::function<uint8_t(int row, int col)>& pixel);
std::vector<uint8_t> MakeBmp(uint8_t fill);
constexpr int kBmpLength = 1078 + 640 * 480;

}  // namespace fakesdk
