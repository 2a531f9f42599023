// VDMService over the fake SDK, for tests of the service process when the SDK misbehaves.
//   FAKE_SDK_BLOCK=StopCapture,UninitDevice   these exports never return
//   FAKE_SDK_CALL_BOUND_MS=N                   the server's bound on StartCapture and StopCapture
//   FAKE_SDK_STOP_BOUND_MS=N                   the bound on a STOP before the process ends

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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
    const std::string blocked = std::getenv("FAKE_SDK_BLOCK") ? std::getenv("FAKE_SDK_BLOCK") : "";
    const auto stuck = [] {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    };
    if (blocked.find("StopCapture") != std::string::npos) {
        fakesdk::SetHook(fakesdk::Fn::StopCapture, stuck);
    }
    if (blocked.find("UninitDevice") != std::string::npos) {
        fakesdk::SetHook(fakesdk::Fn::UninitDevice, stuck);
    }
    return VDMServiceProgram(argc, argv);
}
