/*
 * Drives the communication library's vendor operations (LED levels, LED frequency,
 * manufacturing-record read and restore, left and right lights) against a simulated scanner. Each
 * test checks the result code and the control requests each unit logged. Each test calls Init
 * first, then sets scanner behaviour such as refused requests, short replies, write protection or
 * latency before calling the operation under test. SentTo turns one unit's request log into
 * comparable tuples.
 */
#include <atomic>
#include <cstring>
#include <thread>

#include "CommTestSupport.h"
#include "SimRecord.h"

namespace {

using namespace commtest;
using sim::Side;

// One logged control request, reduced to the fields the cases compare; the defaulted == lets
// EXPECT_EQ compare whole vectors of them.
struct Sent {
    int request;
    bool in;
    int value;
    int length;
    bool operator==(const Sent&) const = default;
};

// Returns one side's requests in log order, and also checks that every logged request, from either
// side, has index 0.
std::vector<Sent> SentTo(sim::Scanner& scanner, Side side) {
    std::vector<Sent> sent;
    for (const auto& r : scanner.RequestLog()) {
        if (r.unit == side) sent.push_back({r.request, r.in, r.value, r.length});
        EXPECT_EQ(r.index, 0);
    }
    return sent;
}

// Each operation's encoding as the unit sees it, or its code with nothing sent.
TEST_F(CommTest, RequestEncodingAndArgumentChecks) {
    // Init(0) must leave both units usable, since the cases below expect requests on the left and
    // on the right.
    ASSERT_EQ(Init(0), 0);
    std::uint8_t record[256];
    std::uint32_t length = 0;
    // Each case gives the expected result and the requests each side receives; two empty lists
    // mean the argument was rejected before anything was sent.
    const struct {
        const char* name;
        std::function<int()> call;
        int result;
        std::vector<Sent> left;
        std::vector<Sent> right;
    } cases[] = {
        {"IR level 5 left", [] { return CommSetIRLed(5, 1); }, 0, {{0xB2, false, 5, 0}}, {}},
        {"IR level 17 right", [] { return CommSetIRLed(17, 2); }, 0, {}, {{0xB2, false, 17, 0}}},
        {"IR level 18", [] { return CommSetIRLed(18, 1); }, -52, {}, {}},
        {"IR level -1", [] { return CommSetIRLed(-1, 1); }, -52, {}, {}},
        {"IR eye 0", [] { return CommSetIRLed(5, 0); }, -13, {}, {}},
        {"visible off", [] { return CommSetVISLed(0, 1, 1); }, 0, {{0xB1, false, 0, 0}}, {}},
        {"visible 7 flag 1", [] { return CommSetVISLed(7, 1, 1); }, 0, {{0xB0, false, 7, 0}}, {}},
        {"visible 7 flag 0", [] { return CommSetVISLed(7, 2, 0); }, 0, {}, {{0xB0, false, 0, 0}}},
        {"visible 19", [] { return CommSetVISLed(19, 1, 1); }, 0, {{0xB0, false, 19, 0}}, {}},
        {"visible 20", [] { return CommSetVISLed(20, 1, 1); }, -52, {}, {}},
        {"visible eye 3", [] { return CommSetVISLed(1, 3, 1); }, -13, {}, {}},
        {"frequency 1",
         [] { return CommAdjustVISLedFrequency(1, 1); },
         0,
         {{0xB5, false, 1, 0}},
         {}},
        {"frequency 16",
         [] { return CommAdjustVISLedFrequency(16, 2); },
         0,
         {},
         {{0xB5, false, 16, 0}}},
        {"frequency 0", [] { return CommAdjustVISLedFrequency(0, 1); }, -52, {}, {}},
        {"frequency 17", [] { return CommAdjustVISLedFrequency(17, 1); }, -52, {}, {}},
        {"read record",
         [&] { return CommGetMFGData(record, &length, 2); },
         0,
         {},
         {{0xAE, true, 0x1F00, 256}}},
        {"read record eye 0", [&] { return CommGetMFGData(record, &length, 0); }, -13, {}, {}},
        {"restore",
         [] { return CommRestoreMFGData(1); },
         0,
         {{0xAE, true, 0x1E00, 256}, {0xAE, false, 0x1F00, 256}},
         {}},
        {"restore eye 0", [] { return CommRestoreMFGData(0); }, -13, {}, {}},
    };
    // The log is cleared per case so SentTo sees only that case's requests; SCOPED_TRACE names the
    // case in any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scanner.ClearRequestLog();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(SentTo(scanner, Side::Left), c.left);
        EXPECT_EQ(SentTo(scanner, Side::Right), c.right);
    }
    // Only the "read record" case on the right succeeds in filling these, so they must hold the
    // right unit's 256-byte primary record.
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(0, std::memcmp(record, scanner.PrimaryRecord(Side::Right).data(), 256));
}

// The unit refuses the request: each operation's own failure code.
TEST_F(CommTest, RefusedRequestsMapToTheirCodes) {
    ASSERT_EQ(Init(0), 0);
    // Taken before the table so the light cases can capture the handler by value.
    CQVBDeviceHandlerCore* h = CommTestHandler();
    std::uint8_t record[256];
    // 77 is a sentinel: a refused read must not change it.
    std::uint32_t length = 77;
    const struct {
        int request;
        std::function<int()> call;
        int result;
    } cases[] = {
        {0xAE, [&] { return CommGetMFGData(record, &length, 1); }, -41},
        {0xB2, [] { return CommSetIRLed(3, 1); }, -32},
        {0xB0, [] { return CommSetVISLed(3, 1, 1); }, -53},
        {0xB1, [] { return CommSetVISLed(0, 1, 1); }, -53},
        {0xB5, [] { return CommAdjustVISLedFrequency(3, 1); }, -54},
        {0xAC, [h] { return h->StartLeftLight(); }, -32},
        {0xAD, [h] { return h->StopLeftLight(); }, -33},
        {0xAE, [] { return CommRestoreMFGData(1); }, -42},
    };
    // Only this case's request is made to fail on the left, and the failure is cleared afterwards
    // so it cannot affect later cases. 0xAE appears twice with -41 and -42, so the code depends on
    // the operation, not on the request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        scanner.SetRequestFailure(Side::Left, static_cast<std::uint8_t>(c.request), true);
        EXPECT_EQ(c.call(), c.result);
        scanner.SetRequestFailure(Side::Left, static_cast<std::uint8_t>(c.request), false);
    }
    EXPECT_EQ(length, 77u);  // a failed read leaves the length alone
}

TEST_F(CommTest, ReadinessAndMissingDevices) {
    // With eyeSelection 0, every vendor operation on unit 2 returns -12 and sends nothing.
    ASSERT_EQ(Init(2), 0);  // both present, only the right one initialised
    CommTestHandler()->eyeSelection = 0;
    std::uint8_t record[256];
    std::uint32_t length = 0;
    scanner.ClearRequestLog();
    EXPECT_EQ(CommGetMFGData(record, &length, 2), -12);
    EXPECT_EQ(CommRestoreMFGData(2), -12);
    EXPECT_EQ(CommSetIRLed(1, 2), -12);
    EXPECT_EQ(CommSetVISLed(1, 2, 1), -12);
    EXPECT_EQ(CommAdjustVISLedFrequency(1, 2), -12);
    EXPECT_EQ(CommTestHandler()->StartRightLight(), 0);  // the lights have no readiness check
    // StartRightLight is the only call that reaches the unit, so exactly one request is logged.
    EXPECT_EQ(scanner.RequestLog().size(), 1u);

    // Once the USB library is unloaded, every operation here returns -5, the lights included,
    // while CommCloseDevice still returns 0.
    CommTestHandler()->UnloadUSBLibrary();
    CommTestHandler()->eyeSelection = 2;
    EXPECT_EQ(CommGetMFGData(record, &length, 2), -5);
    EXPECT_EQ(CommRestoreMFGData(2), -5);
    EXPECT_EQ(CommSetIRLed(1, 2), -5);
    EXPECT_EQ(CommSetVISLed(1, 2, 1), -5);
    EXPECT_EQ(CommAdjustVISLedFrequency(1, 2), -5);
    EXPECT_EQ(CommTestHandler()->StopRightLight(), -5);
    EXPECT_EQ(CommCloseDevice(), 0);
}

TEST_F(CommTest, RestoreCopiesTheBackupOverAFaultyPrimary) {
    const auto key = sim::RecordKey();
    ASSERT_TRUE(key);
    // Flipping byte 30 makes the left primary record differ from its backup, which the next
    // assertion confirms before restore runs.
    sim::RecordFields damaged = sim::DefaultRecordFields(true);
    damaged.flipByte = 30;
    scanner.SetPrimaryRecord(Side::Left, sim::BuildRecord(damaged, *key));
    ASSERT_NE(scanner.PrimaryRecord(Side::Left), scanner.BackupRecord(Side::Left));
    ASSERT_EQ(Init(0), 0);
    EXPECT_EQ(CommRestoreMFGData(1), 0);
    EXPECT_EQ(scanner.PrimaryRecord(Side::Left), scanner.BackupRecord(Side::Left));
    std::uint8_t record[256];
    std::uint32_t length = 0;
    EXPECT_EQ(CommGetMFGData(record, &length, 1), 0);
    EXPECT_EQ(0, std::memcmp(record, scanner.BackupRecord(Side::Left).data(), 256));

    // A short backup read fails instead of overwriting part of the primary record.
    scanner.SetPrimaryRecord(Side::Left, sim::BuildRecord(damaged, *key));
    const auto before = scanner.PrimaryRecord(Side::Left);
    // The backup read now returns 100 bytes. Restore fails with -42 after logging only that read,
    // so no write reaches the primary record.
    scanner.SetRequestShortLength(Side::Left, 0xAE, 100);
    scanner.ClearRequestLog();
    EXPECT_EQ(CommRestoreMFGData(1), -42);
    EXPECT_EQ(scanner.PrimaryRecord(Side::Left), before);
    EXPECT_EQ(scanner.RequestLog().size(), 1u);

    // The backup is read but the write is refused: -43.
    scanner.SetRequestShortLength(Side::Left, 0xAE, std::nullopt);
    // The backup read is full again but writes are refused; the primary record must still equal
    // the damaged copy.
    scanner.SetRecordWriteProtect(Side::Left, true);
    EXPECT_EQ(CommRestoreMFGData(1), -43);
    EXPECT_EQ(scanner.PrimaryRecord(Side::Left), before);
}

// Several threads drive the LEDs of one unit at once: its control endpoint never carries two
// requests at the same time.
TEST_F(CommTest, ConcurrentLedRequestsToOneUnitNeverOverlap) {
    ASSERT_EQ(Init(0), 0);
    // 200 µs per control request widens each request's window, so any two requests sent together
    // would be seen as an overlap.
    scanner.SetControlLatency(std::chrono::microseconds(200));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 40; ++i) {
                // t % 3 selects left IR, left frequency or right IR. Levels i % 18 (0..17) and i %
                // 16 + 1 (1..16) stay inside the accepted ranges, so any failure comes from
                // concurrency.
                const int r = t % 3 == 0   ? CommSetIRLed(i % 18, 1)
                              : t % 3 == 1 ? CommAdjustVISLedFrequency(i % 16 + 1, 1)
                                           : CommSetIRLed(i % 18, 2);
                if (r != 0) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // ControlOverlaps must stay 0: requests to one unit's control endpoint never ran at the same
    // time.
    EXPECT_EQ(scanner.ControlOverlaps(), 0);
}

}  // namespace
