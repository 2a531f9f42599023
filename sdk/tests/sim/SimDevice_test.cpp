// Bring-up, teardown, hot-plug and the library's load on the simulated scanner, through the real
// communication and record libraries.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "Comm.h"
#include "DeviceLayer.h"
#include "Quorvel_Enroll_Core.h"
#include "SdkContext.h"
#include "SimRecord.h"
#include "SimScanner.h"
#include "sim/sim_support.h"
#include "thread_count.h"
#include "vdmtest/Wait.h"

namespace {

using simtest::Detected;
using simtest::OnDetection;

using sim::Side;

using sdktest::ThreadCount;

std::array<std::uint8_t, 256> Record(bool left, int flipByte = -1) {
    sim::RecordFields fields = sim::DefaultRecordFields(left);
    if (flipByte >= 0) fields.flipByte = flipByte;
    return sim::BuildRecord(fields, sim::RecordKey().value_or(std::vector<std::uint8_t>{}));
}

// Record requests (0xAE) the units received: "L in 1F00", "R out 1F00", ...
std::vector<std::string> RecordRequests() {
    std::vector<std::string> out;
    for (const sim::RequestLogEntry& e : sim::Scanner::Get().RequestLog()) {
        if (e.request != 0xAE) continue;
        char text[32];
        std::snprintf(text, sizeof text, "%c %s %04X", e.unit == Side::Left ? 'L' : 'R',
                      e.in ? "in" : "out", e.value);
        out.emplace_back(text);
    }
    return out;
}

// Until the last report is `connected` and the SDK has settled after it (no teardown under way).
bool WaitForLastReport(int connected) {
    std::unique_lock guard(Detected().lock);
    return Detected().changed.wait_for(guard, vdmtest::kEventDeadline, [&] {
        return !Detected().connected.empty() && Detected().connected.back() == connected;
    });
}
bool WaitForReports(size_t count) {
    std::unique_lock guard(Detected().lock);
    return Detected().changed.wait_for(guard, vdmtest::kEventDeadline,
                                       [&] { return Detected().connected.size() >= count; });
}

class OnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Scanner::Get().Reset();
        quorvel::ResetSdkForTest();
        ASSERT_EQ(CommInitLibrary(), 0);
    }
    void TearDown() override {
        Quorvel_Enroll_UninitDevice();
        CommUninitLibrary();
        sim::Scanner::Get().Reset();
    }
    static int Init(DeviceInfo& info, int& connected) {
        return Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected);
    }
};

TEST_F(OnSimulator, BringsUpEachUnitSelectionWithTheSimulatedIdentity) {
    struct Case {
        const char* name;
        bool left, right;
        int connected;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"both", true, true, IRIS_POSITION_BOTH, {"L in 1F00", "R in 1F00"}},
        {"left only", true, false, IRIS_POSITION_LEFT, {"L in 1F00"}},
        {"right only", false, true, IRIS_POSITION_RIGHT, {"R in 1F00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scanner& scanner = sim::Scanner::Get();
        if (!c.left) scanner.Unplug(Side::Left);
        if (!c.right) scanner.Unplug(Side::Right);
        scanner.ClearRequestLog();
        DeviceInfo info{};
        int connected = -1;
        ASSERT_EQ(Init(info, connected), 0);
        EXPECT_EQ(connected, c.connected);
        EXPECT_EQ(RecordRequests(), c.requests);
        // The identity is the last unit's: the right one when both are there.
        const sim::RecordFields fields = sim::DefaultRecordFields(!c.right);
        EXPECT_STREQ(info.serialNumber, fields.serialNumber.c_str());
        EXPECT_STREQ(info.deviceMake, fields.makerText.c_str());
        EXPECT_STREQ(info.firmwareRev, fields.firmwareVersion.c_str());
        EXPECT_STREQ(info.deviceModel, "KALDRO");
        EXPECT_EQ(+info.videoWidth, 640);
        EXPECT_EQ(+info.videoHeight, 480);
        EXPECT_EQ(quorvel::Sdk().state.load(), SDK_STATE_INITIALISED);
        EXPECT_EQ(Quorvel_Enroll_UninitDevice(), 0);
        scanner.Reset();
    }
}

TEST_F(OnSimulator, DamagedPrimaryIsRestoredOnlyFromASoundBackup) {
    sim::Scanner& scanner = sim::Scanner::Get();
    scanner.SetPrimaryRecord(Side::Left, Record(true, 100));
    scanner.ClearRequestLog();
    DeviceInfo info{};
    int connected = -1;
    ASSERT_EQ(Init(info, connected), 0);
    EXPECT_EQ(scanner.PrimaryRecord(Side::Left), scanner.BackupRecord(Side::Left));
    const std::vector<std::string> repaired = {"L in 1F00",  "L in 1E00", "L in 1E00",
                                               "L out 1F00", "L in 1F00", "R in 1F00"};
    EXPECT_EQ(RecordRequests(), repaired);
    ASSERT_EQ(Quorvel_Enroll_UninitDevice(), 0);

    // Both copies damaged: the primary is left as it was and the bring-up fails.
    const auto primary = Record(true, 100);
    scanner.SetPrimaryRecord(Side::Left, primary);
    scanner.SetBackupRecord(Side::Left, Record(true, 120));
    scanner.ClearRequestLog();
    EXPECT_EQ(Init(info, connected), MFG_ERR_INIT);
    EXPECT_EQ(scanner.PrimaryRecord(Side::Left), primary);
    EXPECT_EQ(RecordRequests(), (std::vector<std::string>{"L in 1F00", "L in 1E00"}));
    EXPECT_FALSE(quorvel::Sdk().initialised.load());
}

TEST_F(OnSimulator, TeardownSwitchesTheUnitsOffAndReleasesTheBuffers) {
    DeviceInfo info{};
    int connected = -1;
    ASSERT_EQ(Init(info, connected), 0);
    sim::Scanner::Get().ClearRequestLog();
    EXPECT_EQ(Quorvel_Enroll_UninitDevice(), 0);
    int lightsOff = 0;
    for (const sim::RequestLogEntry& e : sim::Scanner::Get().RequestLog()) {
        if (e.request == 0xAD) ++lightsOff;
    }
    EXPECT_EQ(lightsOff, 2);
    EXPECT_TRUE(quorvel::Sdk().buffers[0].finalBmp.empty());
    EXPECT_TRUE(quorvel::Sdk().buffers[1].raw.empty());
    EXPECT_EQ(quorvel::Sdk().state.load(), SDK_STATE_UNINITIALISED);
    // Streaming cannot start on closed units.
    EXPECT_NE(CommStartCapture(0), 0);
}

class HotPlugOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Scanner::Get().Reset();
        quorvel::ResetSdkForTest();
        std::lock_guard guard(Detected().lock);
        Detected().connected.clear();
    }
    void TearDown() override {
        quorvel::SdkProcessDetach();
        quorvel::SetReplugWindowForTest(std::chrono::milliseconds(0));
        sim::Scanner::Get().Reset();
    }
};

TEST_F(HotPlugOnSimulator, UnplugAndReplugAreReportedAndTheDeviceTornDown) {
    const int baseline = ThreadCount();
    ASSERT_EQ(quorvel::SdkProcessAttach(), 0);
    // The first poll notes the scanner that is there at load, before anyone listens.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (quorvel::DetectionPolls() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_GT(quorvel::DetectionPolls(), 0u);
    ASSERT_EQ(Quorvel_Enroll_RegisterDetectionCallback(OnDetection), 0);
    ASSERT_EQ(Detected().connected, std::vector<int>{1}) << "registration reports the scanner";
    DeviceInfo info{};
    int connected = -1;
    ASSERT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected), 0);

    sim::Scanner& scanner = sim::Scanner::Get();
    // The right unit below comes back alone: reported once the (here short) replug window has
    // passed.
    quorvel::SetReplugWindowForTest(std::chrono::milliseconds(200));
    scanner.Unplug(Side::Left);
    scanner.Unplug(Side::Right);
    // A poll between the two unplugs reports the scanner gone already.
    ASSERT_TRUE(WaitForLastReport(0));
    EXPECT_EQ(quorvel::Sdk().state.load(), SDK_STATE_UNINITIALISED);
    EXPECT_FALSE(quorvel::Sdk().initialised.load());
    EXPECT_TRUE(quorvel::Sdk().buffers[0].finalBmp.empty());

    const size_t gone = Detected().Count();
    scanner.Plug(Side::Right);
    ASSERT_TRUE(WaitForReports(gone + 1));
    EXPECT_EQ(Detected().connected.back(), 1);
    // The host brings the replugged scanner up again, one unit this time.
    ASSERT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected), 0);
    EXPECT_EQ(connected, IRIS_POSITION_RIGHT);
    EXPECT_STREQ(info.serialNumber, sim::DefaultRecordFields(false).serialNumber.c_str());

    quorvel::SdkProcessDetach();
    EXPECT_EQ(ThreadCount(), baseline);
}

// The shared library itself: its constructor starts detection, its destructor joins it.
TEST(SharedLibrary, LoadsAndUnloadsRepeatedlyWithoutLeavingAThread) {
    const int baseline = ThreadCount();
#if defined(__SANITIZE_ADDRESS__)
    // The library keeps its process-wide objects for the life of the process, which a library
    // that is unloaded only at exit can; unloaded early, they would read as leaks.
    __lsan::ScopedDisabler keepLibraryObjects;
#endif
    for (int round = 0; round < 3; ++round) {
        void* library = dlopen(QUORVEL_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        EXPECT_EQ(ThreadCount(), baseline + 1);
        using GetVersion = int (*)(char*);
        auto getVersion = reinterpret_cast<GetVersion>(dlsym(library, "Quorvel_Enroll_GetVersion"));
        ASSERT_NE(getVersion, nullptr);
        char version[QUORVEL_VERSION_LENGTH] = {};
        EXPECT_EQ(getVersion(version), 0);
        EXPECT_STREQ(version, "1.0");
        EXPECT_EQ(dlsym(library, "CommInitLibrary"), nullptr);
        EXPECT_EQ(dlclose(library), 0);
        EXPECT_EQ(ThreadCount(), baseline) << "round " << round;
    }
}

}  // namespace
