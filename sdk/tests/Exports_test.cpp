// Argument and state checks of the exports, the version, the log switch and the device lists.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "FakeComm.h"
#include "Quorvel_Enroll_Core.h"
#include "SdkContext.h"
#include "SdkLog.h"
#include "vdmtest/TempFiles.h"

namespace {

// No-op callbacks: the tests here only check arguments and state, never that a callback runs.
void Preview(int, const int32_t*, const ImagePara*) {}
void Complete(int, const int32_t*, const ImagePara*) {}
void Detection(const char*, int, int) {}

class SdkExports : public ::testing::Test {
protected:
    void SetUp() override {
        quorvel::ResetSdkForTest();
        fakecomm::Reset();
    }
    // The state a bring-up would leave.
    static void PretendBroughtUp(SdkState state = SDK_STATE_INITIALISED) {
        // Sets only the flags a bring-up would leave; no device, buffers or communication state
        // are set up.
        quorvel::Sdk().initialised = true;
        quorvel::Sdk().state = state;
    }
};

TEST_F(SdkExports, VersionIsOneDotZero) {
    // A null buffer is refused before anything is written.
    EXPECT_EQ(Quorvel_Enroll_GetVersion(nullptr), QUORVEL_ERR_NULL_OBJECT);
    char version[QUORVEL_VERSION_LENGTH];
    // Filled with 'x' so the comparison shows the version is written with its terminating zero.
    std::memset(version, 'x', sizeof(version));
    EXPECT_EQ(Quorvel_Enroll_GetVersion(version), 0);
    EXPECT_STREQ(version, "1.0");
}

TEST_F(SdkExports, FreshLibraryIsLoadedAndUninitialised) {
    // ResetSdkForTest leaves state LOADED, unlike the UNINITIALISED a teardown or a failed
    // bring-up leaves.
    EXPECT_EQ(quorvel::Sdk().state.load(), SDK_STATE_LOADED);
    EXPECT_FALSE(quorvel::Sdk().initialised.load());
}

TEST_F(SdkExports, EnableLogsSwitchesTheNativeLoggerAndTheCommunicationLibrary) {
    FileLogger& log = quorvel::NativeLog();
    const vdmtest::TempDir temp("sdk_enable_logs");
    const auto dir = temp.Path() / "logs";

    EXPECT_EQ(Quorvel_Enroll_EnableLogs(1, dir.c_str()), 0);
    // Switch value 1 sets the native logger's level to 2; the directory is kept with a trailing
    // slash and created if missing.
    EXPECT_EQ(log.GetLevel(), 2);
    EXPECT_EQ(log.GetDirectory(), dir.string() + "/");
    EXPECT_TRUE(std::filesystem::is_directory(dir));

    EXPECT_EQ(Quorvel_Enroll_EnableLogs(0, nullptr), 0);
    EXPECT_EQ(log.GetLevel(), 0);

    // Another value changes nothing and reaches nobody.
    EXPECT_EQ(Quorvel_Enroll_EnableLogs(2, "/elsewhere"), -1);
    EXPECT_EQ(log.GetLevel(), 0);
    EXPECT_EQ(log.GetDirectory(), dir.string() + "/");

    // Without a directory the level goes up and the directory stays.
    EXPECT_EQ(Quorvel_Enroll_EnableLogs(1, nullptr), 0);
    EXPECT_EQ(log.GetLevel(), 2);
    EXPECT_EQ(log.GetDirectory(), dir.string() + "/");

    // Each accepted call is forwarded once to CommEnableLogs, a null directory recorded as "null".
    const std::vector<std::string> expected = {"CommEnableLogs(1," + dir.string() + ")",
                                               "CommEnableLogs(0,null)", "CommEnableLogs(1,null)"};
    EXPECT_EQ(fakecomm::Calls(), expected);

    // The communication library's answer is the result.
    fakecomm::SetResult("CommEnableLogs", -7);
    // A failing CommEnableLogs makes the export return its code even after the native logger has
    // been switched.
    EXPECT_EQ(Quorvel_Enroll_EnableLogs(0, nullptr), -7);
    // The native logger instance is destroyed so later tests do not inherit its level and
    // directory.
    FileLogger::DestroyInstance(LoggerModule::Native);
}

TEST_F(SdkExports, ExceptionsBecomeExceptionOccurredAndAreLogged) {
    const vdmtest::TempDir temp("sdk_exception");
    const auto dir = temp.Path() / "logs";
    ASSERT_EQ(Quorvel_Enroll_EnableLogs(1, dir.c_str()), 0);

    // kThrow makes the fake throw std::runtime_error("fake failure"), which the export must catch.
    fakecomm::SetResult("CommEnableLogs", fakecomm::kThrow);
    EXPECT_EQ(Quorvel_Enroll_EnableLogs(1, nullptr), QUORVEL_ERR_EXCEPTION);
    // A thrown value that is no std::exception is caught as well.
    EXPECT_EQ(quorvel::GuardedExport("Other", 7, []() -> int { throw 42; }), QUORVEL_ERR_EXCEPTION);

    // A std::exception's message is logged in brackets after "Exception occurred -"; a thrown int
    // gives the plain text, with the given position 7.
    const std::string text = vdmtest::ReadAllIn(dir);
    EXPECT_NE(text.find("Quorvel_Enroll_EnableLogs - Line#["), std::string::npos) << text;
    EXPECT_NE(text.find("] - Exception occurred -[fake failure]."), std::string::npos) << text;
    EXPECT_NE(text.find("Other - Line#[7] - Exception occurred."), std::string::npos) << text;
    FileLogger::DestroyInstance(LoggerModule::Native);
}

TEST_F(SdkExports, RefusalsAreLoggedUnderTheExportsName) {
    const vdmtest::TempDir temp("sdk_refusal_log");
    const auto dir = temp.Path() / "logs";
    ASSERT_EQ(Quorvel_Enroll_EnableLogs(1, dir.c_str()), 0);
    int connected = -1;
    int32_t eyeInfo[8] = {};
    ImagePara images{};
    DeviceInfo info{};
    // "KALDRO7" with length 7 is not an accepted product name.
    EXPECT_EQ(Quorvel_Enroll_IsDeviceConnected(0, "KALDRO7", 7, &connected),
              QUORVEL_ERR_GET_PRODUCT_ID);
    EXPECT_EQ(Quorvel_Enroll_RegisterDetectionCallback(nullptr), QUORVEL_ERR_NULL_CALLBACK);
    EXPECT_EQ(Quorvel_Enroll_GetDeviceList(nullptr, nullptr), QUORVEL_ERR_NULL_OBJECT);
    EXPECT_EQ(Quorvel_Enroll_GetSupportedDeviceList(nullptr, nullptr), QUORVEL_ERR_NULL_OBJECT);
    EXPECT_EQ(Quorvel_Enroll_StartCapture(50, 0, Preview, Complete, 0),
              QUORVEL_ERR_NOT_INITIALISED);
    PretendBroughtUp(SDK_STATE_CAPTURING);
    EXPECT_EQ(Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 0, Preview, eyeInfo, &images, 0),
              QUORVEL_ERR_CAPTURE_ALREADY_STARTED);
    // The reset clears the CAPTURING state so the bring-up below gets past the state check to the
    // failing presence call.
    quorvel::ResetSdkForTest();
    fakecomm::SetResult("CommIsDeviceConnected", -11);
    EXPECT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected),
              QUORVEL_ERR_NOT_CONNECTED);

    const std::string text = vdmtest::ReadAllIn(dir);
    // Each refusal is logged with the export's name, a position matched by any digits, the code
    // and its text; the two device-list lines are matched only up to the opening bracket.
    const char* const expected[] = {
        R"(Quorvel_Enroll_IsDeviceConnected - Line#\[\d+\] ErrorCode#\[-2003\] - )"
        R"(GetDeviceVidPid Fail\.\[Failed to get product ID\.\])",
        R"(Quorvel_Enroll_RegisterDetectionCallback - Line#\[\d+\] ErrorCode#\[-2028\] -)"
        R"(\[Callback function can not be null\.\])",
        R"(Quorvel_Enroll_GetDeviceList - Line#\[\d+\] ErrorCode#\[-2026\] -\[)",
        R"(Quorvel_Enroll_GetSupportedDeviceList - Line#\[\d+\] ErrorCode#\[-2026\] -\[)",
        R"(Quorvel_Enroll_StartCapture - Line#\[\d+\] ErrorCode#\[-2025\] -)"
        R"(\[Device not initialized\.\])",
        R"(Quorvel_Enroll_AutoCapture_RD - Line#\[\d+\] ErrorCode#\[-2023\] -)"
        R"(\[Capture already started\])",
        R"(Quorvel_Enroll_InitDevice_VDM - Line#\[\d+\] ErrorCode#\[-2027\] -)"
        R"(\[Device not connected\.\])",
    };
    for (const char* line : expected) {
        EXPECT_TRUE(std::regex_search(text, std::regex(line))) << line << "\n" << text;
    }
    FileLogger::DestroyInstance(LoggerModule::Native);
}

TEST_F(SdkExports, StartCaptureChecksStateThenArguments) {
    struct Case {
        bool initialised;
        SdkState state;
        bool stopInProgress;
        int quality;
        bool nullPreview;
        bool nullComplete;
        int expected;
    };
    // State is checked before arguments. With stopInProgress set a stopped SDK still counts as
    // capturing, and UNINITIALISED counts as not initialised even with the flag set. Quality must
    // lie in 1..100.
    const Case cases[] = {
        {false, SDK_STATE_LOADED, false, 50, false, false, QUORVEL_ERR_NOT_INITIALISED},
        // Not initialised wins over bad arguments.
        {false, SDK_STATE_LOADED, false, 0, true, true, QUORVEL_ERR_NOT_INITIALISED},
        {true, SDK_STATE_CAPTURING, false, 50, false, false, QUORVEL_ERR_CAPTURE_ALREADY_STARTED},
        {true, SDK_STATE_STOPPED, true, 50, false, false, QUORVEL_ERR_CAPTURE_ALREADY_STARTED},
        {true, SDK_STATE_UNINITIALISED, false, 50, false, false, QUORVEL_ERR_NOT_INITIALISED},
        {true, SDK_STATE_INITIALISED, false, 50, true, false, QUORVEL_ERR_NULL_CALLBACK},
        {true, SDK_STATE_STOPPED, false, 50, false, true, QUORVEL_ERR_NULL_CALLBACK},
        {true, SDK_STATE_INITIALISED, false, 0, false, false, QUORVEL_ERR_BAD_QUALITY},
        {true, SDK_STATE_INITIALISED, false, 101, false, false, QUORVEL_ERR_BAD_QUALITY},
        // A null callback is reported before a bad quality.
        {true, SDK_STATE_INITIALISED, false, 101, true, false, QUORVEL_ERR_NULL_CALLBACK},
    };
    for (const Case& c : cases) {
        quorvel::ResetSdkForTest();
        quorvel::Sdk().initialised = c.initialised;
        quorvel::Sdk().state = c.state;
        quorvel::Sdk().isStopInProgress = c.stopInProgress;
        EXPECT_EQ(Quorvel_Enroll_StartCapture(c.quality, 0, c.nullPreview ? nullptr : Preview,
                                              c.nullComplete ? nullptr : Complete, 0),
                  c.expected)
            << "state " << c.state << " quality " << c.quality;
        // A refused start must leave the state exactly as it was.
        EXPECT_EQ(quorvel::Sdk().state.load(), c.state) << "a refused start changes no state";
    }
    // None of these refusals reaches the communication library.
    EXPECT_TRUE(fakecomm::Calls().empty());
}

TEST_F(SdkExports, AutoCaptureChecksStateThenArguments) {
    int32_t eyeInfo[8] = {};
    ImagePara images{};
    EXPECT_EQ(Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 0, Preview, eyeInfo, &images, 0),
              QUORVEL_ERR_NOT_INITIALISED);
    PretendBroughtUp(SDK_STATE_CAPTURING);
    EXPECT_EQ(Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 0, Preview, eyeInfo, &images, 0),
              QUORVEL_ERR_CAPTURE_ALREADY_STARTED);

    PretendBroughtUp(SDK_STATE_STOPPED);
    struct Case {
        int minQuality;
        int maxQuality;
        bool nullPreview;
        int expected;
    };
    // Both qualities must lie in 1..100 with the minimum not above the maximum: 86..85 and 1..0
    // are refused, and a null preview is refused first.
    const Case cases[] = {
        {40, 85, true, QUORVEL_ERR_NULL_CALLBACK}, {0, 85, false, QUORVEL_ERR_BAD_QUALITY},
        {40, 101, false, QUORVEL_ERR_BAD_QUALITY}, {86, 85, false, QUORVEL_ERR_BAD_QUALITY},
        {1, 0, false, QUORVEL_ERR_BAD_QUALITY},    {101, 101, false, QUORVEL_ERR_BAD_QUALITY},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            Quorvel_Enroll_AutoCapture_RD(c.minQuality, c.maxQuality, 6, 0,
                                          c.nullPreview ? nullptr : Preview, eyeInfo, &images, 0),
            c.expected)
            << c.minQuality << ".." << c.maxQuality;
    }
    // Nowhere to put the result.
    EXPECT_EQ(Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 0, Preview, nullptr, &images, 0),
              QUORVEL_ERR_NULL_OBJECT);
    EXPECT_EQ(Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 0, Preview, eyeInfo, nullptr, 0),
              QUORVEL_ERR_NULL_OBJECT);
}

TEST_F(SdkExports, StopCaptureNeedsABringUp) {
    EXPECT_EQ(Quorvel_Enroll_StopCapture(), QUORVEL_ERR_NOT_INITIALISED);
}

TEST_F(SdkExports, GetImageNeedsACompletedCaptureThenARecordAndAKnownFormat) {
    ImagePara images{};
    // Without a completed capture even a null image structure gives IRIS_NOT_FOUND: the capture
    // check comes first.
    EXPECT_EQ(Quorvel_Enroll_GetImage(&images, QUORVEL_IMAGE_RAW), QUORVEL_ERR_IRIS_NOT_FOUND);
    EXPECT_EQ(Quorvel_Enroll_GetImage(nullptr, QUORVEL_IMAGE_RAW), QUORVEL_ERR_IRIS_NOT_FOUND);
    quorvel::Sdk().isFinal = true;
    // Once isFinal is set, the null structure is refused, then formats 5 and -1 as unknown.
    EXPECT_EQ(Quorvel_Enroll_GetImage(nullptr, QUORVEL_IMAGE_BMP), QUORVEL_ERR_NULL_OBJECT);
    EXPECT_EQ(Quorvel_Enroll_GetImage(&images, 5), QUORVEL_ERR_IMAGE_FORMAT);
    EXPECT_EQ(Quorvel_Enroll_GetImage(&images, -1), QUORVEL_ERR_IMAGE_FORMAT);
}

TEST_F(SdkExports, InitDeviceChecksStateAndProductName) {
    DeviceInfo info{};
    int connected = -1;
    fakecomm::SetResult("CommIsDeviceConnected", -11);
    struct Case {
        const char* name;
        int length;
        int expected;
    };
    // A null or empty name or a zero length fails the length check; "KALDRO " with its trailing
    // blank, "KALDROL" and "KALDR" fail as unknown products; "kaldro" with length 1 is accepted
    // like "KALDRO".
    const Case cases[] = {
        {nullptr, 6, QUORVEL_ERR_INVALID_PRODUCT_NAME_LENGTH},
        {"", 6, QUORVEL_ERR_INVALID_PRODUCT_NAME_LENGTH},
        {"KALDRO", 0, QUORVEL_ERR_INVALID_PRODUCT_NAME_LENGTH},
        {"KALDRO ", 7, QUORVEL_ERR_GET_PRODUCT_ID},
        {"KALDROL", 7, QUORVEL_ERR_GET_PRODUCT_ID},
        {"KALDR", 5, QUORVEL_ERR_GET_PRODUCT_ID},
        // Accepted names go on to the device, which is not there yet.
        {"KALDRO", 6, QUORVEL_ERR_NOT_CONNECTED},
        {"kaldro", 1, QUORVEL_ERR_NOT_CONNECTED},
    };
    // The presence call is made to fail with -11, so accepted names stop at NOT_CONNECTED.
    for (const Case& c : cases) {
        EXPECT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, c.name, c.length, &info, &connected),
                  c.expected)
            << (c.name ? c.name : "null");
    }
    // No refusal writes connected.
    EXPECT_EQ(connected, -1);
    EXPECT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, nullptr, &connected),
              QUORVEL_ERR_NULL_DEVICE_INFO);

    // A bring-up is refused while a capture runs.
    PretendBroughtUp(SDK_STATE_CAPTURING);
    EXPECT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected),
              QUORVEL_ERR_CAPTURE_ALREADY_STARTED);
}

TEST_F(SdkExports, IsDeviceConnectedChecksTheProductName) {
    int connected = -1;
    // The same name checks as the bring-up, with connected left unwritten.
    EXPECT_EQ(Quorvel_Enroll_IsDeviceConnected(-1, "KALDRO", 0, &connected),
              QUORVEL_ERR_INVALID_PRODUCT_NAME_LENGTH);
    EXPECT_EQ(Quorvel_Enroll_IsDeviceConnected(-1, nullptr, 6, &connected),
              QUORVEL_ERR_INVALID_PRODUCT_NAME_LENGTH);
    EXPECT_EQ(Quorvel_Enroll_IsDeviceConnected(-1, "OTHER", 5, &connected),
              QUORVEL_ERR_GET_PRODUCT_ID);
    EXPECT_EQ(connected, -1);
}

TEST_F(SdkExports, RegisterDetectionCallbackRefusesNull) {
    EXPECT_EQ(Quorvel_Enroll_RegisterDetectionCallback(nullptr), QUORVEL_ERR_NULL_CALLBACK);
    // A refused registration leaves the stored callback null.
    EXPECT_EQ(quorvel::Sdk().detectionCallback.load(), nullptr);
    EXPECT_EQ(Quorvel_Enroll_RegisterDetectionCallback(Detection), 0);
    EXPECT_EQ(quorvel::Sdk().detectionCallback.load(), &Detection);
}

TEST_F(SdkExports, SupportedDeviceListNamesTheScanner) {
    int count = -1;
    // A null name buffer still gets the count.
    EXPECT_EQ(Quorvel_Enroll_GetSupportedDeviceList(nullptr, &count), 0);
    EXPECT_EQ(count, 1);

    char names[2 * QUORVEL_DEVICE_NAME_LENGTH];
    std::memset(names, 'x', sizeof(names));
    count = -1;
    EXPECT_EQ(Quorvel_Enroll_GetSupportedDeviceList(names, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(names, "KALDRO");
    // Of the two slots, only the first is written.
    EXPECT_EQ(names[QUORVEL_DEVICE_NAME_LENGTH], 'x') << "only the first slot is written";

    EXPECT_EQ(Quorvel_Enroll_GetSupportedDeviceList(names, nullptr), QUORVEL_ERR_NULL_OBJECT);
}

TEST_F(SdkExports, DeviceListIsEmptyWithoutTheScanner) {
    int count = -1;
    // A failing presence check is not an error here: the list is empty.
    fakecomm::SetResult("CommIsDeviceConnected", -11);
    EXPECT_EQ(Quorvel_Enroll_GetDeviceList(nullptr, &count), 0);
    EXPECT_EQ(count, 0);
}

TEST_F(SdkExports, UninitDeviceTwiceIsHarmless) {
    // A teardown without a bring-up of the device must still reset every flag.
    PretendBroughtUp(SDK_STATE_STOPPED);
    quorvel::Sdk().isFinal = true;
    EXPECT_EQ(Quorvel_Enroll_UninitDevice(), 0);
    EXPECT_EQ(Quorvel_Enroll_UninitDevice(), 0);
    EXPECT_EQ(quorvel::Sdk().state.load(), SDK_STATE_UNINITIALISED);
    EXPECT_FALSE(quorvel::Sdk().initialised.load());
    EXPECT_FALSE(quorvel::Sdk().isFinal.load());
    EXPECT_EQ(quorvel::Sdk().captureResult.load(), QUORVEL_ERR_CAPTURE_STOP);
    // After teardown a capture is refused as not initialised.
    EXPECT_EQ(Quorvel_Enroll_StartCapture(50, 0, Preview, Complete, 0),
              QUORVEL_ERR_NOT_INITIALISED);
}

}  // namespace
