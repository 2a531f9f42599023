/*
 * Tests the device handler through the C interface against the simulated scanner. It covers
 * presence scans and their per-unit change counts, which units a bring-up reaches for each
 * selection and attachment, and how the two units are told apart. It also checks what gets logged
 * and what a repeated bring-up or a close sends to the units. Each case resets the scanner, so the
 * setup lambdas only describe how a case differs from two plugged units.
 */
#include <filesystem>

#include "CommLog.h"
#include "CommTestSupport.h"
#include "QVBDeviceHandlerCore.h"
#include "vdmtest/TempFiles.h"

namespace {

using namespace commtest;
using sim::Side;

// The library's log lines, captured in a private directory.
class LogCapture {
public:
    // Level 5 with a private directory captures every line; the destructor goes back to level 1
    // with no directory.
    LogCapture() {
        CommLogger()->SetLevel(5);
        CommLogger()->SetDirectory(dir.c_str());
    }
    ~LogCapture() {
        CommLogger()->SetLevel(1);
        CommLogger()->SetDirectory(nullptr);
    }
    std::string Text() { return vdmtest::ReadAllIn(dir); }

private:
    // temp is declared before dir, so it already exists when dir is built from its path.
    vdmtest::TempDir temp{"comm_log"};
    std::filesystem::path dir = temp.Path() / "logs";
};

void Attach(sim::Scanner& scanner, bool left, bool right) {
    left ? scanner.Plug(Side::Left) : scanner.Unplug(Side::Left);
    right ? scanner.Plug(Side::Right) : scanner.Unplug(Side::Right);
}

TEST_F(CommTest, PresenceScan) {
    const auto edit = [&](Side side, auto change) {
        sim::UnitIdentity id = scanner.Identity(side);
        change(id);
        scanner.SetIdentity(side, id);
    };
    // connected reports 0 for both units, 1 for the left only and 2 for the right only; with no
    // unit the result is -11 and connected becomes 0.
    const struct {
        const char* name;
        std::function<void()> setup;
        int result;
        int connected;
    } cases[] = {
        {"both", [] {}, 0, 0},
        {"left only", [&] { Attach(scanner, true, false); }, 0, 1},
        {"right only", [&] { Attach(scanner, false, true); }, 0, 2},
        {"none", [&] { Attach(scanner, false, false); }, -11, 0},
        {"right first in enumeration", [&] { scanner.SetFirstInEnumeration(Side::Right); }, 0, 0},
        {"left known by its device description only",
         [&] { edit(Side::Left, [](auto& id) { id.busDescription.reset(); }); }, 0, 0},
        {"left without any description is skipped",
         [&] {
             edit(Side::Left, [](auto& id) {
                 id.busDescription.reset();
                 id.deviceDescription.reset();
             });
         },
         0, 2},
        {"left with a problem code is absent",
         [&] { edit(Side::Left, [](auto& id) { id.problemCode = 10; }); }, 0, 2},
        {"right with an unreadable problem code is absent",
         [&] { edit(Side::Right, [](auto& id) { id.problemCode.reset(); }); }, 0, 1},
        {"target names count",
         [&] {
             // Descriptions with a suffix after the model name still count for both units.
             edit(Side::Left, [](auto& id) { id.busDescription = "KALDROL-TGT"; });
             edit(Side::Right, [](auto& id) { id.busDescription = "KALDROR-TGT"; });
         },
         0, 0},
        {"another product is not the scanner",
         [&] { edit(Side::Right, [](auto& id) { id.productId = 0x3101; }); }, 0, 1},
        {"no device information set", [&] { scanner.SetInfoSetFailure(true); }, -11, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scanner.Reset();
        c.setup();
        // The value 42 shows whether the call wrote connected at all.
        int connected = 42;
        EXPECT_EQ(CommIsDeviceConnected(-1, scanner::VendorIdText(), "3100", &connected), c.result);
        EXPECT_EQ(connected, c.connected);
    }
    scanner.Reset();
    int connected = 42;
    EXPECT_EQ(CommIsDeviceConnected(-1, "", "3100", &connected), -11);
    EXPECT_EQ(connected, 42);                                             // untouched
    EXPECT_EQ(CommIsDeviceConnected(-1, "a1b2", "3100", &connected), 0);  // any case
}

// Between two presence scans, each unit's count changes when it came or went, or was plugged in
// again (present at both scans, at a new place on the bus); a scan that could not be made
// changes nothing.
TEST_F(CommTest, PresenceChangesAreCountedForEachUnit) {
    const struct {
        const char* name;
        std::function<void()> between;
        bool left;  // the unit's count changes
        bool right;
    } cases[] = {
        {"nothing", [] {}, false, false},
        {"left plugged in again",
         [&] {
             scanner.Unplug(Side::Left);
             scanner.Plug(Side::Left);
         },
         true, false},
        {"right plugged in again",
         [&] {
             scanner.Unplug(Side::Right);
             scanner.Plug(Side::Right);
         },
         false, true},
        {"left gone", [&] { scanner.Unplug(Side::Left); }, true, false},
        {"no device information set", [&] { scanner.SetInfoSetFailure(true); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scanner.Reset();
        int connected = 42;
        ASSERT_EQ(CommIsDeviceConnected(-1, scanner::VendorIdText(), "3100", &connected), 0);
        std::uint32_t before[2] = {};
        // The counts after the first scan are the baseline; only the second scan can change them.
        ASSERT_EQ(CommGetPresenceChanges(&before[0], &before[1]), 0);
        c.between();
        // The result is not checked, because the failing case makes this scan fail.
        CommIsDeviceConnected(-1, scanner::VendorIdText(), "3100", &connected);
        std::uint32_t after[2] = {};
        ASSERT_EQ(CommGetPresenceChanges(&after[0], &after[1]), 0);
        EXPECT_EQ(after[0] != before[0], c.left);
        EXPECT_EQ(after[1] != before[1], c.right);
    }
}

// A replug whose hot-plug events came in while a scan was being made counts once: that scan still
// shows the old place, and the next one, which shows the new place, shows the same change. Back
// at the very place it left, the unit counts once too, and a later move counts again.
TEST_F(CommTest, AReplugSeenByItsEventsCountsOnceWhicheverScanShowsIt) {
    // Reads the right unit's change count from the presence state.
    const auto right = [] {
        std::uint32_t counts[2] = {};
        PresenceChanges(&counts[0], &counts[1]);
        return counts[1];
    };
    const std::int64_t left = UnitPlace(1, 2);
    // Each NotePresence stands for one scan, seeing the left at a fixed place and the right at the
    // place given.
    NotePresence(left, UnitPlace(1, 3));
    const std::uint32_t start = right();

    // A removal event at (1, 3) and an arrival at (1, 4), both coming before the scan that still
    // shows 3.
    NotePresenceEvent(1, 3, false);
    NotePresenceEvent(1, 4, true);
    NotePresence(left, UnitPlace(1, 3));  // the scan made before the events
    // The events alone count the replug once, even though the scan still shows the old place.
    EXPECT_EQ(right(), start + 1);
    // Scans that show place 4 add nothing, because that move was already counted.
    NotePresence(left, UnitPlace(1, 4));
    NotePresence(left, UnitPlace(1, 4));
    EXPECT_EQ(right(), start + 1);

    // Leaving and coming back to the same place counts as one more change, even though the place
    // is unchanged.
    NotePresenceEvent(1, 4, false);
    NotePresenceEvent(1, 4, true);
    NotePresence(left, UnitPlace(1, 4));
    EXPECT_EQ(right(), start + 2);
    NotePresence(left, UnitPlace(1, 5));  // replugged between two scans, its events not yet in
    EXPECT_EQ(right(), start + 3);
}

// Which units come up, what the caller is told, and which init requests each unit saw.
TEST_F(CommTest, InitDeviceOverSelectionAndAttachedUnits) {
    // A missing left gives -9 unless only the right is asked for. With the left present, a missing
    // right gives -10 when the right was asked for. With no unit the result is -8, and connected
    // comes back equal to the selection. With selection 2 and no right unit, not even the left
    // receives a request.
    struct Case {
        int selection;
        bool left, right;
        int result, connected;
        bool leftInit, rightInit;
        int leftRequests, rightRequests;
    } cases[] = {
        {0, true, true, 0, 0, true, true, 1, 1},      {1, true, true, 0, 0, true, false, 1, 0},
        {2, true, true, 0, 0, false, true, 0, 1},     {0, true, false, -10, 1, true, false, 1, 0},
        {1, true, false, 0, 1, true, false, 1, 0},    {2, true, false, -10, 1, false, false, 0, 0},
        {0, false, true, -9, 2, false, false, 0, 0},  {1, false, true, -9, 2, false, false, 0, 0},
        {2, false, true, 0, 2, false, true, 0, 1},    {0, false, false, -8, 0, false, false, 0, 0},
        {1, false, false, -8, 1, false, false, 0, 0}, {2, false, false, -8, 2, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "selection " << c.selection << " left " << c.left << " right " << c.right);
        // The library is restarted for every case, so the handler flags checked below start
        // cleared.
        CommUninitLibrary();
        scanner.Reset();
        Attach(scanner, c.left, c.right);
        ASSERT_EQ(CommInitLibrary(), 0);
        int connected = -1;
        EXPECT_EQ(Init(c.selection, &connected), c.result);
        EXPECT_EQ(connected, c.connected);
        CQVBDeviceHandlerCore* h = CommTestHandler();
        EXPECT_EQ(h->leftInitialised, c.leftInit);
        EXPECT_EQ(h->rightInitialised, c.rightInit);
        // initCount[0] counts requests of mode 1, the Init default; initCount[1] counts those of
        // other modes.
        EXPECT_EQ(scanner.Status(Side::Left).initCount[0], c.leftRequests);
        EXPECT_EQ(scanner.Status(Side::Right).initCount[0], c.rightRequests);
    }
}

TEST_F(CommTest, OpenDevicesTellsUnitsApartInEitherOrderAndWithAnyCase) {
    for (Side first : {Side::Left, Side::Right}) {
        // Left driver names are tried in either case and with a suffix, under both enumeration
        // orders.
        for (const char* leftName : {"KALDROL", "kaldrol-tgt"}) {
            scanner.Reset();
            scanner.SetFirstInEnumeration(first);
            sim::UnitIdentity id = scanner.Identity(Side::Left);
            id.driverName = leftName;
            scanner.SetIdentity(Side::Left, id);
            ASSERT_EQ(Init(0), 0);
            scanner.ClearRequestLog();
            // Unit 1 gets IR level 3 and unit 2 gets level 4, so the levels seen show each unit
            // was mapped to its own side.
            EXPECT_EQ(CommSetIRLed(3, 1), 0);
            EXPECT_EQ(CommSetIRLed(4, 2), 0);
            EXPECT_EQ(scanner.Status(Side::Left).irLevel, 3);
            EXPECT_EQ(scanner.Status(Side::Right).irLevel, 4);
        }
    }
}

TEST_F(CommTest, UnsupportedProductAndMissingUnitsAreLogged) {
    // Logging is captured from before the library comes up again.
    ASSERT_EQ(CommUninitLibrary(), 0);
    LogCapture log;
    ASSERT_EQ(CommInitLibrary(), 0);
    int connected = 0;
    // Product 3101 is refused with -1 and logged as unsupported.
    EXPECT_EQ(CommInitDevice(-1, scanner::VendorIdText(), "3101", 1, &connected), -1);
    Attach(scanner, false, true);
    EXPECT_EQ(Init(0), -9);
    Attach(scanner, false, false);
    EXPECT_EQ(Init(0), -8);
    const std::string text = log.Text();
    EXPECT_NE(text.find("CQVBDeviceHandlerCore::OpenDevices - Line# ["), std::string::npos);
    EXPECT_NE(text.find("Unknown/Unsupported device with Vendor ID : [0x0A1B2], Product ID : "
                        "[0x3101]."),
              std::string::npos);
    EXPECT_NE(text.find("] - Left Device not connected."), std::string::npos);
    EXPECT_NE(text.find("] - Device not connected."), std::string::npos);
    EXPECT_NE(text.find("Enumerating device with Driver matching Driver GUID : [6E3A1C52-9B07-"
                        "4D2E-8F41-27C5D90B63A8]."),
              std::string::npos);
}

TEST_F(CommTest, SecondBringUpSwitchesOffAndStartsAgain) {
    ASSERT_EQ(Init(0), 0);
    ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
    ASSERT_EQ(CommStartCapture(0), 0);
    ASSERT_TRUE(recorder.WaitFor(IsFrame, 2));
    scanner.ClearRequestLog();
    // A second bring-up while streaming stops the streaming and joins its thread, then sends the
    // requests checked below.
    ASSERT_EQ(Init(0), 0);
    EXPECT_FALSE(CommTestHandler()->leftStreaming);
    EXPECT_FALSE(CommTestHandler()->bulkThread.joinable());
    std::vector<std::pair<int, Side>> sent;
    for (const auto& r : scanner.RequestLog()) sent.push_back({r.request, r.unit});
    const std::vector<std::pair<int, Side>> expected = {
        {0xAD, Side::Left}, {0xAD, Side::Right},  // streaming ends
        {0xAD, Side::Left}, {0xAD, Side::Right},  // the earlier bring-up is undone,
        {0xB1, Side::Left}, {0xB1, Side::Right},  // its visible LEDs off
        {0xAA, Side::Left}, {0xAA, Side::Right},
    };
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(Init(0, nullptr, 2), 0);  // any other mode uses the alternative request
    EXPECT_EQ(scanner.Status(Side::Left).initCount[1], 1);
    EXPECT_EQ(scanner.Status(Side::Right).initCount[1], 1);
}

TEST_F(CommTest, FailedInitRequestLeavesTheUnitUninitialised) {
    scanner.SetRequestFailure(Side::Left, 0xAA, true);
    int connected = -1;
    // A failed init request on the left stops the bring-up there: the result is -9, connected is
    // 2, and the right is never sent its request.
    EXPECT_EQ(Init(0, &connected), -9);
    EXPECT_EQ(connected, 2);
    EXPECT_FALSE(CommTestHandler()->leftInitialised);
    EXPECT_FALSE(CommTestHandler()->rightInitialised);  // never asked
    EXPECT_EQ(scanner.Status(Side::Right).initCount[0], 0);
    scanner.SetRequestFailure(Side::Left, 0xAA, false);
    scanner.SetRequestFailure(Side::Right, 0xAA, true);
    // With the left working and the right failing, the result is -10 and connected is 1; the left
    // stays initialised.
    EXPECT_EQ(Init(0, &connected), -10);
    EXPECT_EQ(connected, 1);
    EXPECT_TRUE(CommTestHandler()->leftInitialised);
    EXPECT_FALSE(CommTestHandler()->rightInitialised);
}

TEST_F(CommTest, CloseDevicesSwitchesOffAndClosesBoth) {
    ASSERT_EQ(Init(0), 0);
    ASSERT_EQ(CommSetVISLed(9, 1, 1), 0);
    ASSERT_EQ(CommSetVISLed(9, 2, 1), 0);
    scanner.ClearRequestLog();
    // Closing sends 0xAD to both units and then 0xB1 to both, left first each time.
    EXPECT_EQ(CommCloseDevice(), 0);
    std::vector<std::pair<int, Side>> sent;
    for (const auto& r : scanner.RequestLog()) sent.push_back({r.request, r.unit});
    const std::vector<std::pair<int, Side>> expected = {
        {0xAD, Side::Left}, {0xAD, Side::Right}, {0xB1, Side::Left}, {0xB1, Side::Right}};
    EXPECT_EQ(sent, expected);
    EXPECT_FALSE(scanner.Status(Side::Left).visOn);
    EXPECT_FALSE(scanner.Status(Side::Right).visOn);
    EXPECT_FALSE(CommTestHandler()->leftDevice->IsOpen());
    EXPECT_FALSE(CommTestHandler()->leftInitialised);
    // After the close, a capture is refused with -12 because no unit is initialised, and the
    // library still uninitialises with 0.
    EXPECT_EQ(CommStartCapture(0), -12);
    EXPECT_EQ(CommUninitLibrary(), 0);
}

}  // namespace
