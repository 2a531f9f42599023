/*
 * Stands in for the capture SDK's C exports with one process-wide state behind a single mutex.
 * Each export goes through Enter, which logs the call, runs any test hook and returns the scripted
 * result. The setters and Reset change that state, and the query functions read it back under the
 * lock. The Fire functions invoke the callbacks stored by RegisterDetectionCallback and
 * StartCapture on a short-lived thread that is joined before they return. MakeBmp builds grey
 * 8-bit bitmaps for a test to pass through those callbacks.
 */
#include "FakeSdk.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace fakesdk {
namespace {

// Every access below takes `lock`; a function with no entry in `results` returns 0.
struct State {
    std::mutex lock;
    std::map<Fn, int> results;
    std::map<Fn, std::function<void()>> hooks;
    std::vector<Fn> calls;
    DeviceInfo deviceInfo{};
    int connected = 0;
    bool reportOnRegister = false;
    std::optional<StartCaptureCall> lastStart;
    Quorvel_Enroll_DetectionCallback detection = nullptr;
};

State& S() {
    static State state;
    return state;
}

// Records the call, runs its hook outside the lock, and gives the scripted result.
int Enter(Fn fn) {
    // The hook and result are copied under the lock, and the result is read before the hook runs,
    // so a hook that calls SetResult for the same function changes only later calls.
    std::function<void()> hook;
    int result = 0;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        S().calls.push_back(fn);
        if (auto it = S().hooks.find(fn); it != S().hooks.end()) hook = it->second;
        if (auto it = S().results.find(fn); it != S().results.end()) result = it->second;
    }
    // Runs without the lock because std::mutex is not recursive: a hook that calls SetResult or
    // another export would otherwise deadlock, and a blocking hook would stall every thread using
    // the fake.
    if (hook) hook();
    return result;
}

// Zero-fills the field and copies at most size - 1 bytes, so the text stays terminated; with size
// 4, "TwoIris" becomes "Two".
void CopyText(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::memcpy(field, text, std::min(size - 1, std::strlen(text)));
}

// Callbacks arrive from a thread other than the caller's, and the join keeps anything f captured
// by reference alive until it has finished.
template <typename F>
void OnFakeThread(F&& f) {
    std::thread t(std::forward<F>(f));
    t.join();
}

}  // namespace

void Reset() {
    std::lock_guard<std::mutex> guard(S().lock);
    S().results.clear();
    S().hooks.clear();
    S().calls.clear();
    S().deviceInfo = DefaultDeviceInfo();
    S().connected = IRIS_POSITION_BOTH;
    S().reportOnRegister = false;
    S().lastStart.reset();
    S().detection = nullptr;
}

void SetResult(Fn fn, int result) {
    std::lock_guard<std::mutex> guard(S().lock);
    S().results[fn] = result;
}

void SetHook(Fn fn, std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(S().lock);
    S().hooks[fn] = std::move(hook);
}

void SetDeviceInfo(const DeviceInfo& info) {
    std::lock_guard<std::mutex> guard(S().lock);
    S().deviceInfo = info;
}

DeviceInfo DefaultDeviceInfo() {
    DeviceInfo d{};
    CopyText(d.modality, sizeof d.modality, "TwoIris");
    CopyText(d.deviceMake, sizeof d.deviceMake, "TORVAN");
    CopyText(d.deviceModel, sizeof d.deviceModel, "KALDRO");
    CopyText(d.hardwareRev, sizeof d.hardwareRev, "1.2");
    CopyText(d.firmwareRev, sizeof d.firmwareRev, "KD.01.02.03");
    CopyText(d.serialNumber, sizeof d.serialNumber, "KD00012345");
    d.detection = 0;
    d.video = 1;
    d.autoCapture = 1;
    d.disableAutoCapture = 1;
    d.userFeedback = 0;
    d.graphicalFeedback = 0;
    CopyText(d.videoFormatId, sizeof d.videoFormatId, "1");
    d.biometricPosition = IRIS_POSITION_BOTH;
    d.videoWidth = 640;
    d.videoHeight = 480;
    CopyText(d.pixelFormat, sizeof d.pixelFormat, "Gray8");
    d.pixelResolution = 500;
    // Only the first of the five sample-format slots describes a format; the others hold "0" in
    // their text fields and zero sizes.
    for (int i = 0; i < 5; ++i) {
        SampleFormatInfo& f = d.sampleFormats[i];
        if (i == 0) {
            CopyText(f.formatId, sizeof f.formatId, "1");
            CopyText(f.sampleFormatId, sizeof f.sampleFormatId, "ISO_IEC_19794_6_2005");
            CopyText(f.views, sizeof f.views, "2");
            f.width = 320;
            f.height = 240;
            f.pixelResolution = 500;
        } else {
            CopyText(f.formatId, sizeof f.formatId, "0");
            CopyText(f.sampleFormatId, sizeof f.sampleFormatId, "0");
            CopyText(f.views, sizeof f.views, "0");
        }
    }
    return d;
}

void SetConnected(int irisPosition) {
    std::lock_guard<std::mutex> guard(S().lock);
    S().connected = irisPosition;
}

void SetReportOnRegister(bool report) {
    std::lock_guard<std::mutex> guard(S().lock);
    S().reportOnRegister = report;
}

int CallCount(Fn fn) {
    std::lock_guard<std::mutex> guard(S().lock);
    int n = 0;
    for (Fn f : S().calls) n += (f == fn) ? 1 : 0;
    return n;
}

std::vector<Fn> CallLog() {
    std::lock_guard<std::mutex> guard(S().lock);
    return S().calls;
}

std::optional<StartCaptureCall> LastStartCapture() {
    std::lock_guard<std::mutex> guard(S().lock);
    return S().lastStart;
}

Quorvel_Enroll_DetectionCallback DetectionCallback() {
    std::lock_guard<std::mutex> guard(S().lock);
    return S().detection;
}

// DetectionCallback copies the pointer under the lock and it runs without the lock, so the
// callback may call into the fake; the last argument is always 0.
bool FireDetection(const std::string& deviceName, int connected) {
    Quorvel_Enroll_DetectionCallback callback = DetectionCallback();
    if (callback == nullptr) return false;
    OnFakeThread([&] { callback(deviceName.c_str(), connected, 0); });
    return true;
}

// Uses the preview pointer from the most recent StartCapture, even if that call returned a
// scripted error.
bool FirePreview(int code, const int32_t* eyeInfo, const ImagePara* images) {
    auto start = LastStartCapture();
    if (!start || start->preview == nullptr) return false;
    OnFakeThread([&] { start->preview(code, eyeInfo, images); });
    return true;
}

bool FireComplete(int code, const int32_t* eyeInfo, const ImagePara* images) {
    auto start = LastStartCapture();
    if (!start || start->complete == nullptr) return false;
    OnFakeThread([&] { start->complete(code, eyeInfo, images); });
    return true;
}

// Standard BMP layout: a 14-byte file header, a 40-byte info header and 256 four-byte palette
// entries make up the 1078 bytes before the pixels; 640 is a multiple of 4, so rows need no
// padding.
std::vector<uint8_t> MakeBmp(const std::function<uint8_t(int row, int col)>& pixel) {
    constexpr int kWidth = 640;
    constexpr int kHeight = 480;
    std::vector<uint8_t> bmp(kBmpLength, 0);
    auto put16 = [&](size_t at, uint32_t v) {
        bmp[at] = static_cast<uint8_t>(v);
        bmp[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, kBmpLength);
    put32(10, 1078);
    put32(14, 40);
    put32(18, kWidth);
    put32(22, kHeight);
    put16(26, 1);
    put16(28, 8);
    put32(34, kWidth * kHeight);
    put32(46, 256);
    // Entry i has blue, green and red all equal to i, with the fourth byte left 0, so each pixel
    // value shows as that grey level.
    for (int i = 0; i < 256; ++i) {
        bmp[54 + 4 * i] = bmp[55 + 4 * i] = bmp[56 + 4 * i] = static_cast<uint8_t>(i);
    }
    for (int row = 0; row < kHeight; ++row) {
        // The positive height at offset 22 means rows are stored bottom-up, so top row 0 lands at
        // 1078 + 479 * 640 = 307638.
        uint8_t* line = bmp.data() + 1078 + static_cast<size_t>(kHeight - 1 - row) * kWidth;
        for (int col = 0; col < kWidth; ++col) line[col] = pixel(row, col);
    }
    return bmp;
}

std::vector<uint8_t> MakeBmp(uint8_t fill) {
    return MakeBmp([fill](int, int) { return fill; });
}

}  // namespace fakesdk

using fakesdk::Enter;
using fakesdk::Fn;
using fakesdk::S;

extern "C" {

// The record and connection state are copied only when the scripted result is 0; null out-pointers
// are skipped.
int Quorvel_Enroll_InitDevice_VDM(int, const char*, int, DeviceInfo* deviceInfo, int* connected) {
    int result = Enter(Fn::InitDevice_VDM);
    if (result == 0) {
        std::lock_guard<std::mutex> guard(S().lock);
        if (deviceInfo != nullptr) *deviceInfo = S().deviceInfo;
        if (connected != nullptr) *connected = S().connected;
    }
    return result;
}

int Quorvel_Enroll_IsDeviceConnected(int, const char*, int, int* connected) {
    int result = Enter(Fn::IsDeviceConnected);
    if (result == 0 && connected != nullptr) {
        std::lock_guard<std::mutex> guard(S().lock);
        *connected = S().connected;
    }
    return result;
}

// The call is recorded before the null check, so CallCount counts it even when
// QUORVEL_ERR_NULL_OBJECT is returned.
int Quorvel_Enroll_GetVersion(char* version) {
    int result = Enter(Fn::GetVersion);
    if (version == nullptr) return QUORVEL_ERR_NULL_OBJECT;
    if (result == 0) std::strcpy(version, "1.0");
    return result;
}

// A scripted failure returns before the callback is stored, so DetectionCallback keeps the
// previous one.
int Quorvel_Enroll_RegisterDetectionCallback(Quorvel_Enroll_DetectionCallback callback) {
    int result = Enter(Fn::RegisterDetectionCallback);
    if (result != 0) return result;
    if (callback == nullptr) return QUORVEL_ERR_NULL_CALLBACK;
    bool report;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        S().detection = callback;
        report = S().reportOnRegister;
    }
    // Runs outside the lock on the registering thread, so the callback can call into the fake
    // before registration returns.
    if (report) callback("KALDRO", 1, 0);
    return 0;
}

// The arguments are stored before Enter, so a StartCapture hook can already fire through them, and
// they are kept even when the scripted result is an error.
int Quorvel_Enroll_StartCapture(int quality, int timeoutMs, Quorvel_Enroll_PreviewCallback preview,
                                Quorvel_Enroll_CaptureCompleteCallback complete, int eyes) {
    {
        std::lock_guard<std::mutex> guard(S().lock);
        S().lastStart = fakesdk::StartCaptureCall{quality, timeoutMs, preview, complete, eyes};
    }
    return Enter(Fn::StartCapture);
}

int Quorvel_Enroll_AutoCapture_RD(int, int, int, int, Quorvel_Enroll_PreviewCallback, int32_t*,
                                  ImagePara*, int) {
    return Enter(Fn::AutoCapture_RD);
}

int Quorvel_Enroll_StopCapture(void) {
    return Enter(Fn::StopCapture);
}

int Quorvel_Enroll_UninitDevice(void) {
    return Enter(Fn::UninitDevice);
}

// Records the call but ignores any scripted result, always returning a text.
const char* Quorvel_Enroll_GetErrorDescription(int code) {
    Enter(Fn::GetErrorDescription);
    switch (code) {
        case 0:
            return "Success.";
        case -2013:
            return "Failed to uninit device.";
        case -2019:
            return "Capture timeout.";
        case -2023:
            return "Capture already started";
        case -2025:
            return "Device not initialized.";
        case -2028:
            return "Callback function can not be null.";
        case -2049:
            return "Exception Occurred";
        case -2051:
            return "Bad Quality Iris";
        case -2060:
            return "Hardware Interface Error";
        case -2061:
            return "Capture Failed [Reconnect Device]";
        default:
            return "Fake error description.";
    }
}

int Quorvel_Enroll_EnableLogs(int, const char*) {
    return Enter(Fn::EnableLogs);
}

int Quorvel_Enroll_GetImage(ImagePara*, int) {
    return Enter(Fn::GetImage);
}

// With result 0 and a non-null count it reports one device, filling names only if that is non-null
// too.
int Quorvel_Enroll_GetDeviceList(char* names, int* count) {
    int result = Enter(Fn::GetDeviceList);
    if (result == 0 && count != nullptr) {
        *count = 1;
        if (names != nullptr) std::strcpy(names, "KALDRO");
    }
    return result;
}

int Quorvel_Enroll_GetSupportedDeviceList(char* names, int* count) {
    int result = Enter(Fn::GetSupportedDeviceList);
    if (result == 0 && count != nullptr) {
        *count = 1;
        if (names != nullptr) std::strcpy(names, "KALDRO");
    }
    return result;
}

}  // extern "C"
