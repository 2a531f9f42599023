// Presence queries, device lists, registration's report and the detection thread, on the fake
// communication library.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceLayer.h"
#include "FakeComm.h"
#include "Quorvel_Enroll_Core.h"
#include "SdkContext.h"

namespace {

struct Report {
    std::string name;
    int connected;
    int reserved;
    std::thread::id thread;
};

// Thread-safe record of the detection callback's calls.
struct Reports {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Report> seen;

    void Clear() {
        std::lock_guard guard(lock);
        seen.clear();
    }
    std::vector<Report> Get() {
        std::lock_guard guard(lock);
        return seen;
    }
    // Waits until `count` reports have arrived; false after a generous time.
    bool WaitFor(size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(5),
                                [&] { return seen.size() >= count; });
    }
};

Reports& Recorded() {
    static Reports reports;
    return reports;
}

void OnDetection(const char* name, int connected, int reserved) {
    Reports& r = Recorded();
    {
        std::lock_guard guard(r.lock);
        r.seen.push_back({name, connected, reserved, std::this_thread::get_id()});
    }
    r.changed.notify_all();
}

void SetPresent(bool present, int units = IRIS_POSITION_BOTH) {
    fakecomm::SetResult("CommIsDeviceConnected", present ? 0 : -11);
    std::lock_guard guard(fakecomm::Fake().lock);
    fakecomm::Fake().presentUnits = units;
}

bool Called(const std::string& prefix) {
    for (const std::string& c : fakecomm::Calls()) {
        if (c.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

class HotPlug : public ::testing::Test {
protected:
    void SetUp() override {
        quorvel::ResetSdkForTest();
        fakecomm::Reset();
        Recorded().Clear();
    }
    void TearDown() override { quorvel::StopDetectionThread(); }
};

TEST_F(HotPlug, RegistrationReportsAPresentScannerOnTheRegisteringThread) {
    SetPresent(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Quorvel_Enroll_RegisterDetectionCallback(OnDetection), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::vector<Report> seen = Recorded().Get();
    ASSERT_EQ(seen.size(), 1u) << "the report is made before registration returns";
    EXPECT_EQ(seen[0].name, "KALDRO");
    EXPECT_EQ(seen[0].connected, 1);
    EXPECT_EQ(seen[0].reserved, 0);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_GE(waited, std::chrono::milliseconds(quorvel::kRegistrationDelayMs));

    Recorded().Clear();
    SetPresent(false);
    EXPECT_EQ(Quorvel_Enroll_RegisterDetectionCallback(OnDetection), 0);
    EXPECT_TRUE(Recorded().Get().empty());
}

TEST_F(HotPlug, DetectionReportsArrivalAndRemovalAndTearsTheDeviceDown) {
    SetPresent(false);
    ASSERT_EQ(Quorvel_Enroll_RegisterDetectionCallback(OnDetection), 0);
    quorvel::StartDetectionThread();
    ASSERT_TRUE(quorvel::DetectionThreadRunning());
    // A bring-up of both units, made after the first poll has seen the scanner absent (one that
    // already held units then would be torn down as stale).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (quorvel::DetectionPolls() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_GT(quorvel::DetectionPolls(), 0u);
    quorvel::Sdk().initialised = true;
    quorvel::Sdk().state = SDK_STATE_INITIALISED;

    SetPresent(true);
    ASSERT_TRUE(Recorded().WaitFor(1));
    EXPECT_EQ(Recorded().Get()[0].connected, 1);
    EXPECT_FALSE(Called("CommCloseDevice()")) << "an arrival tears nothing down";
    EXPECT_TRUE(quorvel::Sdk().initialised.load());

    SetPresent(false);
    ASSERT_TRUE(Recorded().WaitFor(2));
    const Report removal = Recorded().Get()[1];
    EXPECT_EQ(removal.name, "KALDRO");
    EXPECT_EQ(removal.connected, 0);
    EXPECT_NE(removal.thread, std::this_thread::get_id());
    // The teardown ran before the host heard of the removal.
    EXPECT_TRUE(Called("CommCloseDevice()"));
    EXPECT_EQ(quorvel::Sdk().state.load(), SDK_STATE_UNINITIALISED);
    EXPECT_FALSE(quorvel::Sdk().initialised.load());

    // Plugged in again: reported, and the host brings it up, not the SDK.
    SetPresent(true, IRIS_POSITION_LEFT);
    ASSERT_TRUE(Recorded().WaitFor(3));
    EXPECT_EQ(Recorded().Get()[2].connected, 1);
    EXPECT_FALSE(Called("CommInitDevice("));

    // A one-unit change is no change of presence.
    SetPresent(true, IRIS_POSITION_RIGHT);
    quorvel::StopDetectionThread();
    EXPECT_FALSE(quorvel::DetectionThreadRunning());
    // Joined: no poll can run any more, so the change below cannot be reported.
    SetPresent(false);
    EXPECT_EQ(Recorded().Get().size(), 3u) << "nothing is reported once the thread is stopped";
}

TEST_F(HotPlug, PresenceQueriesAndDeviceList) {
    int connected = -1;
    SetPresent(true, IRIS_POSITION_RIGHT);
    EXPECT_EQ(Quorvel_Enroll_IsDeviceConnected(-1, "kaldro", 6, &connected), 0);
    EXPECT_EQ(connected, IRIS_POSITION_RIGHT);
    EXPECT_EQ(Quorvel_Enroll_IsDeviceConnected(-1, "KALDRO", 6, nullptr), QUORVEL_ERR_NULL_OBJECT);

    char names[2 * QUORVEL_DEVICE_NAME_LENGTH];
    std::memset(names, 'x', sizeof names);
    int count = -1;
    EXPECT_EQ(Quorvel_Enroll_GetDeviceList(names, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(names, "KALDRO");
    EXPECT_EQ(names[QUORVEL_DEVICE_NAME_LENGTH], 'x');
    EXPECT_EQ(Quorvel_Enroll_GetDeviceList(nullptr, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Quorvel_Enroll_GetDeviceList(names, nullptr), QUORVEL_ERR_NULL_OBJECT);

    SetPresent(false);
    connected = -1;
    EXPECT_EQ(Quorvel_Enroll_IsDeviceConnected(-1, "KALDRO", 6, &connected),
              QUORVEL_ERR_NOT_CONNECTED);
    EXPECT_EQ(connected, -1);
    EXPECT_EQ(Quorvel_Enroll_GetDeviceList(nullptr, &count), 0);
    EXPECT_EQ(count, 0);
}

}  // namespace
