/*
 * Tests the C interface's argument checks, error texts, version, log switches and library
 * lifetime, with the handler present and after CommUninitLibrary has removed it. Every test starts
 * from the CommTest fixture, whose SetUp has already created the handler.
 */
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "CommLog.h"
#include "CommTestSupport.h"
#include "vdmtest/TempFiles.h"

namespace {

using namespace commtest;

TEST_F(CommTest, NullArgumentsComeBeforeTheMissingHandler) {
    int connected = 0;
    std::uint8_t buffer[256];
    std::uint32_t length = 0;
    // Each null argument gives -1 in both passes, so arguments are checked before the handler's
    // existence is.
    for (bool withHandler : {true, false}) {
        SCOPED_TRACE(withHandler);
        if (!withHandler) {
            ASSERT_EQ(CommUninitLibrary(), 0);
        }
        EXPECT_EQ(CommIsDeviceConnected(-1, nullptr, "3100", &connected), -1);
        EXPECT_EQ(CommIsDeviceConnected(-1, "A1B2", "3100", nullptr), -1);
        EXPECT_EQ(CommInitDevice(-1, "A1B2", nullptr, 1, &connected), -1);
        EXPECT_EQ(CommInitDevice(-1, "A1B2", "3100", 1, nullptr), -1);
        EXPECT_EQ(CommRegisterCallback(nullptr), -1);
        EXPECT_EQ(CommGetMFGData(nullptr, &length, 1), -1);
        EXPECT_EQ(CommGetMFGData(buffer, nullptr, 1), -1);
        EXPECT_EQ(CommGetVersion(nullptr), -1);
    }
    // Without the handler: presence, version and logs still answer; the rest gives -2.
    EXPECT_EQ(CommIsDeviceConnected(-1, scanner::VendorIdText(), "3100", &connected), 0);
    char version[12];
    EXPECT_EQ(CommGetVersion(version), 0);
    EXPECT_EQ(CommEnableLogs(3, nullptr), 0);
    EXPECT_EQ(CommInitDevice(-1, "A1B2", "3100", 1, &connected), -2);
    EXPECT_EQ(CommRegisterCallback(&callbackVariable), -2);
    EXPECT_EQ(CommGetMFGData(buffer, &length, 1), -2);
    EXPECT_EQ(CommRestoreMFGData(1), -2);
    EXPECT_EQ(CommSetIRLed(1, 1), -2);
    EXPECT_EQ(CommSetVISLed(1, 1, 1), -2);
    EXPECT_EQ(CommAdjustVISLedFrequency(1, 1), -2);
    EXPECT_EQ(CommStartCapture(0), -2);
    EXPECT_EQ(CommStopCapture(), -2);
    EXPECT_EQ(CommCloseDevice(), -2);
    // The handler is already gone, so uninit itself reports -2.
    EXPECT_EQ(CommUninitLibrary(), -2);
}

TEST_F(CommTest, ErrorTextsAndVersion) {
    // The cases include codes that share a text (-8 and -11, -43 and -44) and unknown codes,
    // positive or negative; the last three all fall to the catch-all text.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "Operation completed successfully."},
        {-1, "Invalid parameter."},
        {-5, "Hardware interface error."},
        {-8, "Device is not connected."},
        {-11, "Device is not connected."},
        {-12, "Device Not initialize before capture"},
        {-19, "Failed to claim both Iris Sensors."},
        {-33, "stop capture is failed"},
        {-43, "Failed to set device manufacturing data on Primary location."},
        {-44, "Failed to set device manufacturing data on Primary location."},
        {-55, "Device Wait transfer failed."},
        {-99, "Unhandled error occurred. Please contact Torvan Support."},
        {5, "Unhandled error occurred. Please contact Torvan Support."},
        {-20, "Unhandled error occurred. Please contact Torvan Support."},
    };
    for (const auto& c : cases) EXPECT_STREQ(CommGetErrorDescription(c.code), c.text) << c.code;
    char version[12];
    // Filling the buffer with 'x' first means the comparison passes only if the version is written
    // with its terminating NUL.
    std::memset(version, 'x', sizeof(version));
    EXPECT_EQ(CommGetVersion(version), 0);
    EXPECT_STREQ(version, "1.0.0.22");

    ASSERT_EQ(CommUninitLibrary(), 0);
    // Without the handler every code gives an empty text, while CommErrorText still returns the
    // table's text.
    for (const auto& c : cases) EXPECT_STREQ(CommGetErrorDescription(c.code), "") << c.code;
    EXPECT_STREQ(CommErrorText(-12), "Device Not initialize before capture");
}

TEST_F(CommTest, EnableLogsMapsTypesToLevels) {
    const vdmtest::TempDir temp("comm_logs");
    const std::string dir = (temp.Path() / "logs").string();
    const struct {
        int type;
        int level;
    } cases[] = {{1, 1}, {2, 2}, {3, 5}, {7, 1}, {-1, 1}, {0, 0}};
    for (const auto& c : cases) {
        // Level 4 is set before each call, so no case can pass on a level left over from the
        // previous one.
        CommLogger()->SetLevel(4);
        EXPECT_EQ(CommEnableLogs(c.type, dir.c_str()), 0);
        EXPECT_EQ(CommLogger()->GetLevel(), c.level) << c.type;
    }
    CommEnableLogs(3, dir.c_str());
    // The stored directory gains a trailing slash.
    EXPECT_EQ(CommLogger()->GetDirectory(), dir + "/");
    CommEnableLogs(0, "/elsewhere");  // off whatever the directory; the directory stays
    EXPECT_EQ(CommLogger()->GetLevel(), 0);
    EXPECT_EQ(CommLogger()->GetDirectory(), dir + "/");
    CommEnableLogs(1, nullptr);  // a null directory clears it
    EXPECT_EQ(CommLogger()->GetDirectory(), "");

    ASSERT_EQ(CommUninitLibrary(), 0);
    CommLogger()->SetLevel(2);
    EXPECT_EQ(CommEnableLogs(3, dir.c_str()), 0);  // nothing without the handler
    EXPECT_EQ(CommLogger()->GetLevel(), 2);
}

TEST_F(CommTest, LibraryLifetime) {
    CQVBDeviceHandlerCore* first = CommTestHandler();
    ASSERT_NE(first, nullptr);
    // A second init keeps the existing handler instead of making a new one.
    EXPECT_EQ(CommInitLibrary(), 0);
    EXPECT_EQ(CommTestHandler(), first);
    EXPECT_EQ(CommUninitLibrary(), 0);
    EXPECT_EQ(CommTestHandler(), nullptr);
    EXPECT_EQ(CommUninitLibrary(), -2);

    // Device objects that cannot be created: -6, the handler is kept without them.
    scanner.SetDeviceObjectFailure(true);
    EXPECT_EQ(CommInitLibrary(), -6);
    ASSERT_NE(CommTestHandler(), nullptr);
    EXPECT_EQ(CommTestHandler()->leftDevice, nullptr);
    EXPECT_TRUE(CommTestHandler()->needsLoad);
    // While creation still fails, a further init returns 0, and the device objects appear only
    // with the bring-up below, once creation works again.
    EXPECT_EQ(CommInitLibrary(), 0);
    scanner.SetDeviceObjectFailure(false);
    EXPECT_EQ(Init(0), 0);  // the bring-up loads them
    EXPECT_NE(CommTestHandler()->leftDevice, nullptr);
}

}  // namespace
