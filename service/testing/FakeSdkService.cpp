// VDMService over the fake SDK, for tests of the service process when the SDK misbehaves.
//   FAKE_SDK_BLOCK=StopCapture,UninitDevice   these exports do not return (names as in fakesdk::Fn)
//   FAKE_SDK_HOLD_FILE=PATH                    ... only while PATH exists: removing it releases
//                                              every blocked call, creating it blocks them again
//   FAKE_SDK_REPORT_ON_REGISTER=1              the scanner is reported at registration
//   FAKE_SDK_CALL_BOUND_MS=N                   the bound on StartCapture and StopCapture
//   FAKE_SDK_STOP_BOUND_MS=N                   the bound on a STOP before the process ends

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "FakeSdk.h"
#include "SdkCalls.h"
#include "ServiceEntry.h"

int main(int argc, char** argv) {
    fakesdk::Reset();
    if (const char* bound = std::getenv("FAKE_SDK_CALL_BOUND_MS")) {
        SetSdkCallBound(std::chrono::milliseconds(std::atoi(bound)));
    }
    if (const char* bound = std::getenv("FAKE_SDK_STOP_BOUND_MS")) {
        SetStopBound(std::chrono::milliseconds(std::atoi(bound)));
    }
    if (const char* report = std::getenv("FAKE_SDK_REPORT_ON_REGISTER")) {
        fakesdk::SetReportOnRegister(std::string(report) == "1");
    }
    const std::string blocked = std::getenv("FAKE_SDK_BLOCK") ? std::getenv("FAKE_SDK_BLOCK") : "";
    const std::string hold =
        std::getenv("FAKE_SDK_HOLD_FILE") ? std::getenv("FAKE_SDK_HOLD_FILE") : "";
    const auto stuck = [hold] {
        // A test process outside cannot reach into this one: the file is its switch, polled.
        std::error_code ec;
        // Tells the test that a blocked call is inside: a report that led to it is no proof.
        if (!hold.empty()) std::ofstream(hold + ".entered") << "x";
        while (hold.empty() || std::filesystem::exists(hold, ec)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    const std::pair<const char*, fakesdk::Fn> exports[] = {
        {"StartCapture", fakesdk::Fn::StartCapture},
        {"StopCapture", fakesdk::Fn::StopCapture},
        {"UninitDevice", fakesdk::Fn::UninitDevice},
        {"IsDeviceConnected", fakesdk::Fn::IsDeviceConnected},
        {"InitDevice_VDM", fakesdk::Fn::InitDevice_VDM},
        {"RegisterDetectionCallback", fakesdk::Fn::RegisterDetectionCallback},
    };
    for (const auto& [name, fn] : exports) {
        if (blocked.find(name) != std::string::npos) fakesdk::SetHook(fn, stuck);
    }
    return VDMServiceProgram(argc, argv);
}
