// Presence queries, device lists, registration's report and the detection thread, on the fake
// communication library.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceLayer.h"
#include "FakeComm.h"
#include "MfgLib.h"
#include "Quorvel_Enroll_Core.h"
#include "SdkContext.h"
#include "SimRecord.h"
#include "vdmtest/Wait.h"

namespace {

struct Report {
    std::string name;
    int connected;
    int reserved;
    std::thread::id thread;
    std::chrono::steady_clock::time_point time;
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
        return changed.wait_for(guard, vdmtest::kEventDeadline,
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
        r.seen.push_back({name, connected, reserved, std::this_thread::get_id(),
                          std::chrono::steady_clock::now()});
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

// The connected values of the reports so far.
std::vector<int> Connections() {
    std::vector<int> out;
    for (const Report& r : Recorded().Get()) out.push_back(r.connected);
    return out;
}

// Waits until the detection thread has made `count` more polls.
bool WaitForPolls(uint64_t count) {
    const uint64_t until = quorvel::DetectionPolls() + count;
    return vdmtest::WaitUntil([&] { return quorvel::DetectionPolls() >= until; },
                              std::chrono::seconds(10));
}

class HotPlug : public ::testing::Test {
protected:
    void SetUp() override {
        quorvel::ResetSdkForTest();
        fakecomm::Reset();
        Recorded().Clear();
    }
    void TearDown() override {
        quorvel::StopDetectionThread();
        quorvel::SetDetectionPollForTest(std::chrono::milliseconds(0));
        quorvel::SetBringUpRetryForTest(std::chrono::milliseconds(0));
        quorvel::SetReplugWindowForTest(std::chrono::milliseconds(0));
        quorvel::SetTeardownPauseForTest(std::chrono::milliseconds(0));
        MfgUnInit();
    }
    // Both units present with good records, the callback stored, the thread started and its
    // first poll (which reports the scanner) made.
    static void StartWithScannerPresent(Quorvel_Enroll_DetectionCallback callback = OnDetection) {
        SetPresent(true);
        {
            std::lock_guard guard(fakecomm::Fake().lock);
            fakecomm::Fake().initialisedUnits = IRIS_POSITION_BOTH;
            for (int unit = 1; unit <= 2; ++unit) {
                const auto key = sim::RecordKey();
                ASSERT_TRUE(key.has_value());
                const auto record = sim::BuildRecord(sim::DefaultRecordFields(unit == 1), *key);
                fakecomm::Fake().records[static_cast<size_t>(unit - 1)].assign(record.begin(),
                                                                               record.end());
            }
        }
        quorvel::Sdk().detectionCallback.store(callback);
        quorvel::StartDetectionThread();
        ASSERT_TRUE(Recorded().WaitFor(1));
    }
    static int BringUp() {
        DeviceInfo info{};
        int connected = -1;
        return Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected);
    }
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
    SetPresent(true);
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

// A unit unplugged and plugged in again between two polls is present at both: the change the
// communication library saw in its place on the bus is the scanner gone (the bring-up torn
// down) and back, so the host brings it up again instead of capturing on a unit that is gone.
// A unit absent at both polls, whatever happened to it in between, changes nothing.
TEST_F(HotPlug, AUnitReplacedBetweenTwoPollsIsReportedGoneAndBack) {
    quorvel::SetDetectionPollForTest(std::chrono::milliseconds(10));
    // The left unit alone below is a scanner that came back with one unit: reported once the
    // (here short) replug window has passed.
    quorvel::SetReplugWindowForTest(std::chrono::milliseconds(50));
    StartWithScannerPresent();
    ASSERT_EQ(BringUp(), 0);
    ASSERT_TRUE(quorvel::Sdk().initialised.load());

    fakecomm::Replug(1);
    ASSERT_TRUE(Recorded().WaitFor(3));
    EXPECT_EQ(Connections(), (std::vector<int>{1, 0, 1}));
    EXPECT_FALSE(quorvel::Sdk().initialised.load()) << "the stale bring-up is torn down";
    EXPECT_TRUE(Called("CommCloseDevice()"));

    SetPresent(true, IRIS_POSITION_LEFT);
    ASSERT_TRUE(Recorded().WaitFor(5));
    fakecomm::Replug(2);  // the right unit, absent before and after
    ASSERT_TRUE(WaitForPolls(5));
    EXPECT_EQ(Connections(), (std::vector<int>{1, 0, 1, 0, 1}));
}

// Where the platform announces hot-plug events, the library's notice makes the poll at once.
TEST_F(HotPlug, AHotPlugNoticeMakesThePollAtOnce) {
    quorvel::SetDetectionPollForTest(std::chrono::hours(1));
    StartWithScannerPresent();
    fakecomm::Replug(2);
    fakecomm::NotifyPresence();
    ASSERT_TRUE(Recorded().WaitFor(3)) << "no poll before the hour was up";
    EXPECT_EQ(Connections(), (std::vector<int>{1, 0, 1}));
}

// The pauses before each report again of a scanner whose bring-up failed: 1, 2, 4, ... s, never
// more than 30 s.
TEST_F(HotPlug, BringUpRetryBackOff) {
    for (int attempt = 0; attempt < 12; ++attempt) {
        const long model = std::min(1000L << attempt, 30000L);
        EXPECT_EQ(quorvel::BringUpRetryDelay(attempt).count(), model) << "attempt " << attempt;
    }
}

// While the present scanner's last bring-up failed, the detection thread reports it attached
// again, each time after a pause twice the one before (here 20 ms, 40 ms, ...), until a
// bring-up succeeds; the host's own mistakes start no reports.
TEST_F(HotPlug, AFailedBringUpIsReportedAgainWithAGrowingPauseUntilOneSucceeds) {
    constexpr auto kFirst = std::chrono::milliseconds(20);
    quorvel::SetBringUpRetryForTest(kFirst);
    quorvel::SetDetectionPollForTest(std::chrono::milliseconds(5));
    StartWithScannerPresent();
    fakecomm::SetResult("CommInitDevice", -9);  // the left unit cannot be opened yet

    // The pause runs from the first poll that sees the failure, which the call makes after it
    // starts (not after it returns): the call's start is the bound no report may come before.
    std::vector<std::chrono::steady_clock::time_point> tried;
    for (size_t attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(Recorded().WaitFor(attempt + 1));
        tried.push_back(std::chrono::steady_clock::now());
        ASSERT_NE(BringUp(), 0);
    }
    fakecomm::SetResult("CommInitDevice", 0);
    ASSERT_TRUE(Recorded().WaitFor(4));
    ASSERT_EQ(BringUp(), 0);

    const std::vector<Report> seen = Recorded().Get();
    ASSERT_EQ(seen.size(), 4u);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].connected, 1);
        EXPECT_NE(seen[i].thread, std::this_thread::get_id());
        EXPECT_GE(seen[i].time - tried[i - 1], kFirst * (1 << (i - 1))) << "report " << i;
    }
    // The next pause would have been 160 ms: more than 300 ms of polls bring nothing.
    ASSERT_TRUE(WaitForPolls(60));
    EXPECT_EQ(Recorded().Get().size(), 4u) << "reported again after a successful bring-up";

    EXPECT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 0, nullptr, nullptr),
              QUORVEL_ERR_INVALID_PRODUCT_NAME_LENGTH);
    ASSERT_TRUE(WaitForPolls(60));
    EXPECT_EQ(Recorded().Get().size(), 4u) << "a call refused for its arguments is no failure";
}

// A host may bring the scanner up inside the attach report itself: its failure counts too.
TEST_F(HotPlug, ABringUpThatFailsInsideTheReportIsReportedAgainToo) {
    quorvel::SetBringUpRetryForTest(std::chrono::milliseconds(20));
    quorvel::SetDetectionPollForTest(std::chrono::milliseconds(5));
    fakecomm::SetResult("CommInitDevice", -9);
    static std::atomic<int> attempts{0};
    attempts = 0;
    StartWithScannerPresent([](const char* name, int connected, int reserved) {
        OnDetection(name, connected, reserved);
        if (connected == 1 && attempts.fetch_add(1) < 3) BringUp();
    });
    EXPECT_TRUE(Recorded().WaitFor(3)) << "no report after a bring-up failed inside one";
    EXPECT_EQ(Connections(), (std::vector<int>{1, 1, 1}));
}

// A replug by hand: the units leave and come back one after the other, the second some time after
// the first (0, 300 ms, 1.5 s), well within the shipped replug window. The host hears the scanner
// gone once, at the first unit that leaves, and back once, when both are there: never of half a
// scanner it would bring up only to be told of a departure and an arrival again.
TEST_F(HotPlug, AReplugWhoseUnitsComeBackOneAfterTheOtherIsOneRemovalAndOneArrival) {
    using std::chrono::milliseconds;
    quorvel::SetDetectionPollForTest(milliseconds(10));
    quorvel::SetTeardownPauseForTest(milliseconds(1));
    StartWithScannerPresent();
    for (const milliseconds gap : {milliseconds(0), milliseconds(300), milliseconds(1500)}) {
        SCOPED_TRACE("second unit back after " + std::to_string(gap.count()) + " ms");
        ASSERT_EQ(BringUp(), 0);
        const size_t before = Recorded().Get().size();
        // Out: the right unit first, the left one a poll or more later.
        SetPresent(true, IRIS_POSITION_LEFT);
        ASSERT_TRUE(WaitForPolls(2));
        SetPresent(false);
        ASSERT_TRUE(WaitForPolls(2));
        // Back: the left unit, then the right one after the gap (the person's hand).
        SetPresent(true, IRIS_POSITION_LEFT);
        std::this_thread::sleep_for(gap);
        SetPresent(true);
        ASSERT_TRUE(Recorded().WaitFor(before + 2));
        ASSERT_TRUE(WaitForPolls(5));
        const std::vector<int> all = Connections();
        EXPECT_EQ(std::vector<int>(all.begin() + static_cast<long>(before), all.end()),
                  (std::vector<int>{0, 1}));
        EXPECT_FALSE(quorvel::Sdk().initialised.load()) << "the bring-up of the unplugged scanner";
    }
}

// A scanner that comes back with one unit (the other broken, or left unplugged) is reported once
// the replug window has passed with that unit alone, not before; its other unit coming later is
// the scanner gone and back, for a bring-up of both.
TEST_F(HotPlug, AScannerBackWithOneUnitIsReportedOnceTheReplugWindowHasPassed) {
    using std::chrono::milliseconds;
    constexpr milliseconds kWindow(300);
    quorvel::SetDetectionPollForTest(milliseconds(10));
    quorvel::SetReplugWindowForTest(kWindow);
    SetPresent(false);
    quorvel::Sdk().detectionCallback.store(OnDetection);
    quorvel::StartDetectionThread();
    ASSERT_TRUE(WaitForPolls(2));

    const auto plugged = std::chrono::steady_clock::now();
    SetPresent(true, IRIS_POSITION_RIGHT);
    ASSERT_TRUE(Recorded().WaitFor(1));
    EXPECT_GE(Recorded().Get()[0].time - plugged, kWindow);
    EXPECT_EQ(Connections(), (std::vector<int>{1}));

    SetPresent(true);
    ASSERT_TRUE(Recorded().WaitFor(3));
    ASSERT_TRUE(WaitForPolls(5));
    EXPECT_EQ(Connections(), (std::vector<int>{1, 0, 1}));
}

// The reports again of a scanner whose bring-up keeps failing, through the detection thread: a
// host that brings the scanner up at each report (a failure that costs no time) hears it again
// after pauses that double from the first (here 40 ms) up to 30 times it, and stay there.
TEST_F(HotPlug, TheReportsAgainOfAFailingBringUpComeAfterDoublingPausesUpToTheCap) {
    using std::chrono::milliseconds;
    constexpr milliseconds kFirst(40);
    constexpr int kReports = 9;
    quorvel::SetBringUpRetryForTest(kFirst);
    quorvel::SetDetectionPollForTest(milliseconds(5));
    quorvel::SetTeardownPauseForTest(milliseconds(1));
    fakecomm::SetResult("CommInitDevice", -9);
    StartWithScannerPresent([](const char* name, int connected, int reserved) {
        OnDetection(name, connected, reserved);
        if (connected == 1) BringUp();
    });
    std::unique_lock guard(Recorded().lock);
    ASSERT_TRUE(Recorded().changed.wait_for(guard, std::chrono::seconds(60),
                                            [&] { return Recorded().seen.size() >= kReports; }));
    const std::vector<Report> seen = Recorded().seen;
    guard.unlock();
    quorvel::StopDetectionThread();

    // The model: 40, 80, 160, 320, 640, then 1200 (30 x 40) each time.
    const auto cap = kFirst * quorvel::kBringUpRetryCapFactor;
    milliseconds pause = kFirst;
    for (size_t i = 1; i < kReports; ++i) {
        SCOPED_TRACE("report " + std::to_string(i));
        EXPECT_EQ(seen[i].connected, 1);
        const auto gap = seen[i].time - seen[i - 1].time;
        EXPECT_GE(gap, pause);
        // Capped: never doubled past the cap, which the next doubling would be.
        if (pause == cap) {
            EXPECT_LT(gap, 2 * cap);
        }
        pause = std::min(2 * pause, cap);
    }
}

}  // namespace
