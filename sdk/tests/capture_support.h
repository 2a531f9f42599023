#pragma once
// Capture tests on the fake communication library: a scanner brought up from the simulator's
// records, a scripted image library (each eye's quality, measure and geometry set by the test),
// frames delivered as the library's frame threads would, and a recorder of the host callbacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "FakeComm.h"
#include "IplTestHooks.h"
#include "MfgLib.h"
#include "Quorvel_Enroll_Core.h"
#include "SdkContext.h"
#include "SimRecord.h"
#include "SimScanner.h"
#include "vdmtest/Wait.h"

namespace capturetest {

using namespace std::chrono_literals;

// What the scripted image library answers for one eye.
struct Eye {
    int quality = 0;
    int measure = 200;  // 150 and above: no infrared adjustment
    int x = 0;
    int y = 0;
    int size = 0;
};

struct Script {
    std::mutex lock;
    Eye eyes[2];
    void (*whileBusy)() = nullptr;  // runs once inside the eye finder, the eye's busy flag held
};

inline Script& Scripted() {
    static Script script;
    return script;
}

inline void SetEye(int eye, const Eye& answer) {
    std::lock_guard guard(Scripted().lock);
    Scripted().eyes[eye] = answer;
}

// The image library's eye finder, answered from the script. The eye is told by the processed
// buffer the SDK passes.
inline int ScriptedEyeInfo(const uint8_t* processed, int32_t, int32_t, IplEyeInfo* info, void*) {
    const int eye = processed == quorvel::Sdk().buffers[quorvel::kRightEye].processed.data()
                        ? quorvel::kRightEye
                        : quorvel::kLeftEye;
    Eye answer;
    void (*whileBusy)() = nullptr;
    {
        std::lock_guard guard(Scripted().lock);
        answer = Scripted().eyes[eye];
        std::swap(whileBusy, Scripted().whileBusy);
    }
    if (whileBusy != nullptr) whileBusy();
    *info = IplEyeInfo{};
    info->x = answer.x;
    info->y = answer.y;
    info->size = answer.size;
    info->measure = answer.measure;
    info->quality = answer.quality;
    return 1;
}

// One callback delivery.
struct Call {
    int code;
    bool withInfo;
    int32_t info[8];
    int32_t leftLength;
    int32_t rightLength;
    int tag;  // CallTag() when the call arrived
};

// A value the test sets (e.g. the number of the capture under way) that every call records.
inline std::atomic<int>& CallTag() {
    static std::atomic<int> tag{-1};
    return tag;
}

struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Call> previews;
    std::vector<Call> completions;
    void (*onComplete)(int code) = nullptr;  // runs inside the completion callback
    void (*onPreview)(int code) = nullptr;   // runs inside the preview callback
};

inline Recorder& Calls() {
    static Recorder recorder;
    return recorder;
}

inline Call Make(int code, const int32_t* info, const ImagePara* images) {
    Call call{code, info != nullptr, {}, 0, 0, CallTag().load()};
    if (info != nullptr) std::memcpy(call.info, info, sizeof call.info);
    if (images != nullptr) {
        call.leftLength = images->LeftImageBufferLen;
        call.rightLength = images->RightImageBufferLen;
    }
    return call;
}

inline void OnPreview(int code, const int32_t* info, const ImagePara* images) {
    void (*hook)(int) = nullptr;
    {
        std::lock_guard guard(Calls().lock);
        Calls().previews.push_back(Make(code, info, images));
        hook = Calls().onPreview;
    }
    Calls().changed.notify_all();
    if (hook != nullptr) hook(code);
}

inline void OnComplete(int code, const int32_t* info, const ImagePara* images) {
    void (*hook)(int) = nullptr;
    {
        std::lock_guard guard(Calls().lock);
        Calls().completions.push_back(Make(code, info, images));
        hook = Calls().onComplete;
    }
    Calls().changed.notify_all();
    if (hook != nullptr) hook(code);
}

inline std::vector<Call> Completions() {
    std::lock_guard guard(Calls().lock);
    return Calls().completions;
}

inline std::vector<Call> Previews() {
    std::lock_guard guard(Calls().lock);
    return Calls().previews;
}

inline bool WaitForCompletions(size_t count,
                               std::chrono::milliseconds timeout = vdmtest::kEventDeadline) {
    std::unique_lock lock(Calls().lock);
    return Calls().changed.wait_for(lock, timeout,
                                    [&] { return Calls().completions.size() >= count; });
}

using vdmtest::WaitUntil;

// Frame processing and helper threads (previews, completions, time-out) still running.
inline int InFlight() {
    quorvel::SdkContext& sdk = quorvel::Sdk();
    std::lock_guard guard(sdk.workLock);
    return sdk.inFlight;
}

// Until every thread a frame or a capture started has ended: any call they make has been made.
// Each of them leaves with a notification of workDone.
inline bool Settled() {
    quorvel::SdkContext& sdk = quorvel::Sdk();
    std::unique_lock lock(sdk.workLock);
    return sdk.workDone.wait_for(lock, vdmtest::kEventDeadline, [&] { return sdk.inFlight == 0; });
}

// Calls of one fake-library function, e.g. "CommSetIRLed".
inline std::vector<std::string> CallsOf(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& call : fakecomm::Calls()) {
        if (call.rfind(name + "(", 0) == 0) out.push_back(call);
    }
    return out;
}

inline void ClearFakeCalls() {
    std::lock_guard guard(fakecomm::Fake().lock);
    fakecomm::Fake().calls.clear();
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        quorvel::ResetSdkForTest();
        fakecomm::Reset();
        sim::Scanner::Get().Reset();
        {
            std::lock_guard guard(Calls().lock);
            Calls().previews.clear();
            Calls().completions.clear();
            Calls().onComplete = nullptr;
            Calls().onPreview = nullptr;
        }
        SetEye(0, Eye{});
        SetEye(1, Eye{});
        iplTestSetEyeInfoHook(&ScriptedEyeInfo, nullptr);
        const auto key = sim::RecordKey();
        ASSERT_TRUE(key.has_value()) << "no record key; run under ctest (VDM_KEY_FILE)";
        {
            std::lock_guard guard(fakecomm::Fake().lock);
            fakecomm::Fake().presentUnits = IRIS_POSITION_BOTH;
            fakecomm::Fake().initialisedUnits = IRIS_POSITION_BOTH;
            for (int unit = 1; unit <= 2; ++unit) {
                const auto r = sim::BuildRecord(sim::DefaultRecordFields(unit == 1), *key);
                fakecomm::Fake().records[static_cast<size_t>(unit - 1)].assign(r.begin(), r.end());
                fakecomm::Fake().backups[static_cast<size_t>(unit - 1)].assign(r.begin(), r.end());
            }
        }
        DeviceInfo info{};
        int connected = -1;
        ASSERT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected), 0);
        frame.assign(1280 * 720, 0x40);
        ClearFakeCalls();
    }

    void TearDown() override {
        quorvel::SetLostUnitReportHookForTest(nullptr);
        quorvel::SetCaptureClockRateForTest(1);
        Quorvel_Enroll_UninitDevice();
        iplTestSetEyeInfoHook(nullptr, nullptr);
        MfgUnInit();
        fakecomm::Reset();
    }

    // Delivers one frame of `eye` (1 left, 2 right) after scripting the image library's answer.
    void Frame(int eye, const Eye& answer) {
        SetEye(eye - 1, answer);
        Frame(eye);
    }
    void Frame(int eye) {
        CommFrame f{frame.data(), static_cast<int32_t>(frame.size())};
        fakecomm::Fire(COMM_EVENT_FRAME, &f, eye);
    }

    static int Start(int quality, int timeoutMs, int eyes) {
        return Quorvel_Enroll_StartCapture(quality, timeoutMs, &OnPreview, &OnComplete, eyes);
    }

    static SdkState State() { return quorvel::Sdk().state.load(); }

    std::vector<uint8_t> frame;
};

// Frames a capture at quality 60 scores with, and ones it does not.
inline constexpr Eye kGood{70, 60, 300, 200, 220};
inline constexpr Eye kNoEye{0, 60, 0, 0, 0};

}  // namespace capturetest
