// The library's load and unload work, called as the shared library's constructor and destructor
// call it, on the fake communication library.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DeviceLayer.h"
#include "FakeComm.h"
#include "Quorvel_Enroll_Core.h"
#include "SdkContext.h"
#include "SdkLog.h"
#include "thread_count.h"
#include "vdmtest/TempFiles.h"

namespace {

using sdktest::ThreadCount;

// Empty callbacks: each refused export below is handed non-null callbacks; none of them is ever
// invoked.
void Preview(int, const int32_t*, const ImagePara*) {}
void Complete(int, const int32_t*, const ImagePara*) {}
void Detection(const char*, int, int) {}

class LibraryLoad : public ::testing::Test {
protected:
    // Each test starts with the SDK reset to its unloaded state and the fake library cleared of
    // scripted results and recorded calls.
    void SetUp() override {
        quorvel::ResetSdkForTest();
        fakecomm::Reset();
        // The logger is on at load until the load switches it off: keep its file out of the way.
        quorvel::NativeLog().SetDirectory(logDir.c_str());
    }
    // TearDown runs before the members are destroyed, so the logger is destroyed while temp's
    // directory still exists.
    void TearDown() override { FileLogger::DestroyInstance(LoggerModule::Native); }
    vdmtest::TempDir temp{"sdk_library_load"};
    // logDir is declared after temp, so member initialisation order guarantees temp exists when
    // its Path() is read.
    std::filesystem::path logDir = temp.Path() / "logs";
};

TEST_F(LibraryLoad, LoadAndUnloadRepeatedlyLeaveNoThreadBehind) {
    // Taken before any load: while loaded, exactly one extra thread (the detection thread) is
    // expected, and after detach the count must be back to this value.
    const int baseline = ThreadCount();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Reset every round, so Calls() holds only this round's calls and the first four can be
        // compared in order.
        fakecomm::Reset();
        ASSERT_EQ(quorvel::SdkProcessAttach(), 0);
        EXPECT_TRUE(quorvel::DetectionThreadRunning());
        EXPECT_EQ(ThreadCount(), baseline + 1);
        EXPECT_EQ(quorvel::NativeLog().GetLevel(), 0) << "the load switches the logs off";
        // The load's expected opening calls: init, version, then CommEnableLogs with level 0 and
        // null path twice.
        const std::vector<std::string> loaded = {"CommInitLibrary()", "CommGetVersion()",
                                                 "CommEnableLogs(0,null)",
                                                 "CommEnableLogs(0,null)"};
        std::vector<std::string> calls = fakecomm::Calls();
        ASSERT_GE(calls.size(), loaded.size());
        // Only this prefix is checked; any calls the load makes after it are not constrained.
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4), loaded);

        quorvel::SdkProcessDetach();
        EXPECT_FALSE(quorvel::DetectionThreadRunning());
        EXPECT_EQ(ThreadCount(), baseline);
        calls = fakecomm::Calls();
        ASSERT_GE(calls.size(), 2u);
        // Detach must end with the device closed and then the library uninitialised, in that
        // order.
        EXPECT_EQ(calls[calls.size() - 2], "CommCloseDevice()");
        EXPECT_EQ(calls.back(), "CommUninitLibrary()");
        // Back to uninitialised, so the next round's attach is a full load again.
        EXPECT_EQ(quorvel::Sdk().state.load(), SDK_STATE_UNINITIALISED);
    }
}

TEST_F(LibraryLoad, FailedCommunicationLibraryMakesEveryExportRefuse) {
    // CommInitLibrary is scripted to fail with -6; attach returns that code unchanged, while
    // stderr must mention -2004.
    fakecomm::SetResult("CommInitLibrary", -6);
    const int baseline = ThreadCount();
    testing::internal::CaptureStderr();
    EXPECT_EQ(quorvel::SdkProcessAttach(), -6);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("-2004"), std::string::npos) << err;
    EXPECT_TRUE(quorvel::SdkLoadFailed());
    EXPECT_FALSE(quorvel::DetectionThreadRunning());
    EXPECT_EQ(ThreadCount(), baseline);

    // After the failed load every export returns this code, whatever its arguments, null list
    // pointers included.
    const int refused = QUORVEL_ERR_INIT_COMM;
    DeviceInfo info{};
    int connected = 0;
    int32_t eyes[8] = {};
    ImagePara images{};
    char text[QUORVEL_VERSION_LENGTH];
    int count = 0;
    EXPECT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected), refused);
    EXPECT_EQ(Quorvel_Enroll_IsDeviceConnected(-1, "KALDRO", 6, &connected), refused);
    EXPECT_EQ(Quorvel_Enroll_GetVersion(text), refused);
    EXPECT_EQ(Quorvel_Enroll_RegisterDetectionCallback(Detection), refused);
    EXPECT_EQ(Quorvel_Enroll_StartCapture(50, 0, Preview, Complete, 0), refused);
    EXPECT_EQ(Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 0, Preview, eyes, &images, 0), refused);
    EXPECT_EQ(Quorvel_Enroll_StopCapture(), refused);
    EXPECT_EQ(Quorvel_Enroll_UninitDevice(), refused);
    EXPECT_EQ(Quorvel_Enroll_EnableLogs(1, nullptr), refused);
    EXPECT_EQ(Quorvel_Enroll_GetImage(&images, 0), refused);
    EXPECT_EQ(Quorvel_Enroll_GetDeviceList(nullptr, &count), refused);
    EXPECT_EQ(Quorvel_Enroll_GetSupportedDeviceList(nullptr, &count), refused);
    EXPECT_STREQ(Quorvel_Enroll_GetErrorDescription(refused),
                 "Failed to initialize internal communication.");

    // The failure is also written to the log directory set in SetUp.
    const std::string log = vdmtest::ReadAllIn(logDir);
    EXPECT_NE(log.find("CommInitLibrary Fail."), std::string::npos) << log;

    // Calls are cleared first, so the check below sees detach alone: after a failed load it only
    // uninitialises the library and closes no device.
    fakecomm::Reset();
    quorvel::SdkProcessDetach();
    EXPECT_EQ(fakecomm::Calls(), std::vector<std::string>{"CommUninitLibrary()"});

    // A later load that succeeds is usable again.
    ASSERT_EQ(quorvel::SdkProcessAttach(), 0);
    // A successful attach clears the failed-load flag, and the exports answer normally again.
    EXPECT_FALSE(quorvel::SdkLoadFailed());
    EXPECT_EQ(Quorvel_Enroll_GetVersion(text), 0);
    quorvel::SdkProcessDetach();
}

}  // namespace
