// The libusb backend under umockdev: each scanner unit is an emulated usbfs device whose ioctl
// handler answers as the kernel and the unit would (EmulatedBus.h), so that the communication
// library runs unchanged over libusb. The test re-executes itself under umockdev's preload, and
// runs each case in a process of its own (the emulated bus and libusb live as long as a process).

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Comm.h"
#include "EmulatedBus.h"
#include "MfgLib.h"
#include "ScannerIds.h"
#include "SimRecord.h"
#include "SimScanner.h"
#include "UsbBackend.h"
#include "UsbDevice.h"
#include "vdmtest/Wait.h"

namespace {

using namespace std::chrono_literals;

// Before main: without umockdev's preload in place, run this binary again with it; then, unless
// the command line names one case, run each case in a process of its own.
__attribute__((constructor)) void ReexecUnderUmockdev(int argc, char** argv, char**) {
    usbtest::RunUnderUmockdev(argv);
    usbtest::RunEachCaseInAProcessOfItsOwn(argc, argv);
}

using usbtest::Bed;
using usbtest::PlugOptions;
using usbtest::SetupPacket;
using usbtest::Unit;

constexpr int kFrameBytes = sim::kFrameBytes;

// The pixels of every pattern frame past its index, as the emulated units stream them.
const std::vector<std::uint8_t>& PatternPixels() {
    static const std::vector<std::uint8_t> pixels = [] {
        std::vector<std::uint8_t> p(sim::kPixelBytes);
        for (int i = 0; i < sim::kPixelBytes; ++i) p[i] = usbtest::Stream::PixelAt(i);
        return p;
    }();
    return pixels;
}

// ---- the communication library's events ----

struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::map<int, std::vector<std::uint64_t>> frames;  // eye -> frame indexes delivered
    std::vector<std::pair<int, int>> faults;           // (event, eye)
    int wrongFrames = 0;  // frames whose pixels are not the ones the unit sent

    static Events& Get() {
        static Events events;
        return events;
    }
    static void Callback(int, int event, CommFrame* frame, int eye) {
        Events& e = Get();
        {
            std::lock_guard guard(e.lock);
            if (event == 0 && frame && frame->length == sim::kPixelBytes) {
                e.frames[eye].push_back(sim::FrameIndexFromPixels(frame->data));
                // Every pixel past the index, as the unit streamed it: a frame cut at the wrong
                // byte, or bytes of a transfer lost or overwritten, show here.
                const std::vector<std::uint8_t>& wanted = PatternPixels();
                if (std::memcmp(frame->data + 4, wanted.data() + 4, wanted.size() - 4) != 0) {
                    ++e.wrongFrames;
                }
            } else {
                e.faults.emplace_back(event, eye);
            }
        }
        e.changed.notify_all();
    }
    // Long enough for the -55 of a stream whose transfers stop completing (eleven passes of two
    // 1.5 s waits), so that such a stream fails with its event rather than at the deadline.
    template <typename Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 45s) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, timeout, [&] { return pred(); });
    }
    // At least n frames from each of `units` (left eye 1, right 2), or any fault, or the units
    // have streamed forty frames more than that and still not so many arrived: a stream that fails
    // or goes wrong ends the wait at once instead of at its deadline.
    bool WaitForFrames(std::size_t n, std::initializer_list<Unit*> units) {
        const auto until = std::chrono::steady_clock::now() + 45s;
        std::unique_lock guard(lock);
        for (;;) {
            bool all = true;
            bool streamedPast = true;
            for (Unit* unit : units) {
                all = all && frames[unit->left ? 1 : 2].size() >= n;
                streamedPast = streamedPast && unit->BulkBytes() > (n + 40) * kFrameBytes;
            }
            if (all) return true;
            if (!faults.empty() || streamedPast) return false;
            if (std::chrono::steady_clock::now() > until) return false;
            changed.wait_for(guard, 20ms);
        }
    }
    void Clear() {
        std::lock_guard guard(lock);
        frames.clear();
        faults.clear();
        wrongFrames = 0;
    }
    // "" without a fault, else the first one; a test stops at a fault before it stops the
    // capture, which may wait long for a stream that failed.
    std::string FirstFault() {
        std::lock_guard guard(lock);
        if (faults.empty()) return "";
        return "event " + std::to_string(faults[0].first) + " on eye " +
               std::to_string(faults[0].second);
    }
};

CommCallback callbackVariable = &Events::Callback;

int Connected(int& units) {
    return CommIsDeviceConnected(-1, scanner::VendorIdText(), "3100", &units);
}

class LibusbBackend : public ::testing::Test {
protected:
    void SetUp() override {
        bed = &Bed::Get();
        Events::Get().Clear();
        ASSERT_EQ(CommInitLibrary(), 0);
        CommEnableLogs(0, nullptr);
        ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
    }
    void TearDown() override {
        usbtest::EndTheProcessIfTheCaseFailed();
        CommStopCapture();
        CommUninitLibrary();
    }
    int Init(int selection, int& units) {
        units = selection;
        return CommInitDevice(-1, scanner::VendorIdText(), "3100", 1, &units);
    }
    Bed* bed = nullptr;
};

TEST_F(LibusbBackend, TheBackendIsLibusb) {
    EXPECT_STREQ(usb::ActiveBackend().name, "libusb");
}

// Which units the presence scan and the bring-up find, by what sysfs shows; a device of another
// maker with the same product ID is no unit.
TEST_F(LibusbBackend, DiscoveryOfLeftRightAndBoth) {
    int units = -1;
    bed->Plug(true, {.vendorId = static_cast<std::uint16_t>(scanner::VendorId() ^ 0x0101)});
    EXPECT_EQ(Connected(units), -11);
    EXPECT_EQ(Init(0, units), -8);

    Unit* right = bed->Plug(false);
    EXPECT_EQ(Connected(units), 0);
    EXPECT_EQ(units, 2);
    EXPECT_EQ(Init(2, units), 0);
    EXPECT_EQ(units, 2);

    bed->Plug(true);
    EXPECT_EQ(Connected(units), 0);
    EXPECT_EQ(units, 0);
    EXPECT_EQ(Init(0, units), 0);
    EXPECT_EQ(units, 0);

    CommCloseDevice();
    bed->Unplug(right);
    EXPECT_EQ(Connected(units), 0);
    EXPECT_EQ(units, 1);
    EXPECT_EQ(Init(1, units), 0);
    EXPECT_EQ(units, 1);
    EXPECT_EQ(Init(0, units), -10);  // the right unit is missing
}

// A unit sysfs shows before it can be used: without a node (udev has not made it, or this user
// may not open it) it counts as absent; with a node that nothing answers on yet, it is present
// but its bring-up fails. Either comes up once its node answers.
TEST_F(LibusbBackend, AUnitComesUpOnceItsNodeAnswers) {
    struct Case {
        PlugOptions::Node node;
        int presentBefore;  // units of the presence scan before the node answers, -1 none
        int initBefore;     // CommInitDevice of both units before
    };
    for (const Case& c :
         {Case{PlugOptions::Node::Missing, 2, -9}, Case{PlugOptions::Node::Mute, 0, -9}}) {
        SCOPED_TRACE(c.node == PlugOptions::Node::Missing ? "missing node" : "mute node");
        Unit* left = bed->Plug(true, {.node = c.node});
        Unit* right = bed->Plug(false);
        int units = -1;
        EXPECT_EQ(Connected(units), 0);
        EXPECT_EQ(units, c.presentBefore);
        EXPECT_EQ(Init(0, units), c.initBefore);
        bed->Answer(left);
        EXPECT_EQ(Connected(units), 0);
        EXPECT_EQ(units, 0);
        EXPECT_EQ(Init(0, units), 0);
        EXPECT_EQ(units, 0);
        CommCloseDevice();
        bed->Unplug(left);
        bed->Unplug(right);
    }
}

// The vendor requests reach the device as control transfers of vendor type, recipient device.
TEST_F(LibusbBackend, RequestSequencesOnTheWire) {
    Unit* left = bed->Plug(true);
    Unit* right = bed->Plug(false);
    int units = 0;
    ASSERT_EQ(Init(0, units), 0);
    ASSERT_EQ(CommSetIRLed(7, 1), 0);
    ASSERT_EQ(CommSetVISLed(5, 2, 1), 0);
    ASSERT_EQ(CommSetVISLed(0, 2, 0), 0);
    ASSERT_EQ(CommAdjustVISLedFrequency(16, 1), 0);
    ASSERT_EQ(CommRestoreMFGData(2), 0);

    const std::vector<SetupPacket> leftWanted = {
        {0x40, 0xAA, 0, 0, 0},  // initialisation, mode 1
        {0x40, 0xB2, 7, 0, 0},  // infrared level 7
        {0x40, 0xB5, 16, 0, 0},
    };
    const std::vector<SetupPacket> rightWanted = {
        {0x40, 0xAA, 0, 0, 0},        {0x40, 0xB0, 5, 0, 0},        {0x40, 0xB1, 0, 0, 0},
        {0xC0, 0xAE, 0x1E00, 0, 256}, {0x40, 0xAE, 0x1F00, 0, 256},
    };
    // A bring-up after an earlier one first switches the lights off; only this sequence counts.
    const auto tail = [](std::vector<SetupPacket> all, std::size_t n) {
        return std::vector<SetupPacket>(
            all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
    };
    EXPECT_EQ(tail(left->Requests(), leftWanted.size()), leftWanted);
    EXPECT_EQ(tail(right->Requests(), rightWanted.size()), rightWanted);
    EXPECT_EQ(left->BadEndpoints() + right->BadEndpoints(), 0);
}

// A unit whose firmware never answers a request holds nobody for ever: libusb gives the request
// up at its time-out and the library reports the failure.
TEST_F(LibusbBackend, ARequestTheUnitNeverAnswersEndsAtItsTimeOut) {
    Unit* left = bed->Plug(true);
    bed->Plug(false);
    int units = 0;
    ASSERT_EQ(Init(0, units), 0);
    left->HoldControl(true);
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> answered = result->get_future();
    std::thread([result] { result->set_value(CommSetIRLed(9, 1)); }).detach();
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready)
        << "the request is still waiting: it has no time-out";
    EXPECT_NE(answered.get(), 0);
    left->HoldControl(false);
    EXPECT_EQ(CommSetIRLed(9, 1), 0) << "the unit answers again";
}

// The bring-up reads each unit's enciphered record through libusb and the record library
// deciphers and checks it.
TEST_F(LibusbBackend, BringUpReadsTheEncipheredRecords) {
    bed->Plug(true);
    bed->Plug(false);
    int units = 0;
    ASSERT_EQ(Init(0, units), 0);
    ASSERT_EQ(MfgInit(scanner::VendorIdText(), "3100"), 0);
    ASSERT_EQ(SetEncryptionKey(nullptr, 0, "3100"), 0);
    for (const bool left : {true, false}) {
        std::uint8_t record[256] = {};
        std::uint32_t length = 0;
        ASSERT_EQ(CommGetMFGData(record, &length, left ? 1 : 2), 0);
        EXPECT_EQ(length, 256u);
        MFGInfo info{};
        ASSERT_EQ(GetMFGProcess(record, length, &info, scanner::VendorIdText(), "3100",
                                "01.00.01.06", left ? "KALDROL" : "KALDROR"),
                  0);
        const sim::RecordFields fields = sim::DefaultRecordFields(left);
        EXPECT_STREQ(info.serialNumber, fields.serialNumber.c_str());
        const int rawWidth = info.rawWidth;  // a packed field: read it by value
        EXPECT_EQ(rawWidth, 1280);
    }
    MfgUnInit();
}

// Frames cut from libusb's bulk transfers reach the callback whole, pixel for pixel, each once,
// on both units, while each unit keeps transfers in flight as a streaming camera does and ends
// some of them short. (Each frame has a callback thread of its own: they may run out of order.)
TEST_F(LibusbBackend, FramesAssembledThroughLibusb) {
    Unit* left = bed->Plug(true);
    Unit* right = bed->Plug(false);
    for (Unit* unit : {left, right}) {
        unit->KeepBulkInFlight(16);
        unit->EndShort(7);
    }
    int units = 0;
    ASSERT_EQ(Init(0, units), 0);
    Events& events = Events::Get();
    ASSERT_EQ(CommStartCapture(0), 0);
    constexpr std::size_t kFrames = 12;
    // The rate is taken once the stream runs, for the report of the measured figures.
    ASSERT_TRUE(events.WaitForFrames(2, {left, right})) << events.FirstFault();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(events.WaitForFrames(kFrames, {left, right})) << events.FirstFault();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(events.FirstFault(), "");
    for (Unit* unit : {left, right}) unit->KeepBulkInFlight(0);
    EXPECT_EQ(CommStopCapture(), 0);
    std::lock_guard guard(events.lock);
    for (int eye : {1, 2}) {
        std::vector<std::uint64_t> frames = events.frames[eye];
        EXPECT_GE(frames.size(), kFrames) << "eye " << eye;
        std::sort(frames.begin(), frames.end());
        EXPECT_EQ(std::adjacent_find(frames.begin(), frames.end()), frames.end())
            << "a frame delivered twice on eye " << eye;
    }
    EXPECT_EQ(events.wrongFrames, 0);
    EXPECT_GE(left->BulkBytes(), kFrames * kFrameBytes);
    EXPECT_GE(right->BulkBytes(), kFrames * kFrameBytes);
    std::printf("libusb under umockdev: %.1f frames/s per unit\n",
                static_cast<double>(kFrames - 2) / seconds);
}

// A unit pulled out mid-stream, with transfers in flight: they complete with no device, the
// library reports the unit lost (-5) at once, tears the devices down, and the unit can be brought
// up again once it is back.
TEST_F(LibusbBackend, UnitRemovedMidStreamIsLostAndReplugWorks) {
    Unit* left = bed->Plug(true);
    Unit* right = bed->Plug(false);
    for (Unit* unit : {left, right}) unit->KeepBulkInFlight(32);
    int units = 0;
    ASSERT_EQ(Init(0, units), 0);
    Events& events = Events::Get();
    ASSERT_EQ(CommStartCapture(0), 0);
    ASSERT_TRUE(events.WaitForFrames(2, {left})) << events.FirstFault();
    ASSERT_GE(left->InFlight(), 32);
    bed->Unplug(left);
    ASSERT_TRUE(events.WaitFor([&] { return !events.faults.empty(); }));
    // Not the -55 of transfers that never complete, ten waits of 1.5 s later.
    ASSERT_EQ(events.FirstFault(), "event -5 on eye 1");
    right->KeepBulkInFlight(0);
    EXPECT_EQ(CommStopCapture(), 0);
    EXPECT_EQ(Connected(units), 0);
    EXPECT_EQ(units, 2);  // only the right unit is left

    left = bed->Plug(true);
    EXPECT_EQ(Connected(units), 0);
    EXPECT_EQ(units, 0);
    events.Clear();
    ASSERT_EQ(Init(0, units), 0);
    ASSERT_EQ(CommStartCapture(1), 0);
    ASSERT_TRUE(events.WaitForFrames(2, {left})) << events.FirstFault();
    ASSERT_EQ(events.FirstFault(), "");
    EXPECT_EQ(CommStopCapture(), 0);
    std::lock_guard guard(events.lock);
    EXPECT_EQ(events.wrongFrames, 0);
}

// The two device objects both open the first unit when the library loads, and a bring-up probes
// units it does not keep: only the unit a device object settles on and streams from claims the
// interface, once; a kernel driver bound to it is detached for the claim and bound again when
// the unit is closed; the close releases the claim and closes every file with nothing in flight.
TEST_F(LibusbBackend, InterfaceClaimedOnlyForTheUnitStreamedFromAndReleasedOnClose) {
    for (const char* driver : {"", "usbtest"}) {
        SCOPED_TRACE(*driver ? "kernel driver bound" : "no kernel driver");
        CommUninitLibrary();
        Unit* left = bed->Plug(true, {.kernelDriver = driver});
        Unit* right = bed->Plug(false, {.kernelDriver = driver});
        ASSERT_EQ(CommInitLibrary(), 0);  // loaded again, now with both units there
        ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
        Events::Get().Clear();
        EXPECT_FALSE(left->Claimed());
        EXPECT_FALSE(right->Claimed());
        int units = 0;
        ASSERT_EQ(Init(0, units), 0);
        Events& events = Events::Get();
        ASSERT_EQ(CommStartCapture(0), 0);
        // Past the first 64 transfers of each unit: the stream goes on.
        ASSERT_TRUE(events.WaitForFrames(3, {left, right})) << events.FirstFault();
        ASSERT_EQ(events.FirstFault(), "");
        for (Unit* unit : {left, right}) {
            EXPECT_TRUE(unit->Claimed()) << unit->Node();
            EXPECT_EQ(unit->Driver(), "") << unit->Node();
        }
        EXPECT_EQ(CommStopCapture(), 0);
        EXPECT_EQ(CommCloseDevice(), 0);
        for (Unit* unit : {left, right}) {
            EXPECT_TRUE(vdmtest::WaitUntil([&] { return unit->OpenFiles() == 0; }, 20s))
                << unit->Node();
            EXPECT_EQ(unit->ClaimsGranted(), 1) << unit->Node();
            EXPECT_EQ(unit->ClaimsRefused(), 0) << unit->Node();
            EXPECT_EQ(unit->UnclaimedUse(), 0) << unit->Node();
            EXPECT_FALSE(unit->Claimed()) << unit->Node();
            EXPECT_EQ(unit->Driver(), driver) << unit->Node();
            EXPECT_EQ(unit->DriverDetaches(), *driver ? 1 : 0) << unit->Node();
            EXPECT_EQ(unit->UrbsLeftAtClose(), 0) << unit->Node();
        }
        EXPECT_EQ(events.FirstFault(), "");
        bed->Unplug(left);
        bed->Unplug(right);
    }
}

// Unplugged and plugged in again between two presence scans, a unit is present at both: its new
// place on the bus tells the replug, counted for that unit alone. Where libusb has hot-plug
// events, they mark the unit before any scan and wake whoever polls.
TEST_F(LibusbBackend, AReplugBetweenTwoScansIsCountedForThatUnit) {
    Unit* left = bed->Plug(true);
    bed->Plug(false);
    const auto changes = [] {
        std::array<std::uint32_t, 2> counts{};
        EXPECT_EQ(CommGetPresenceChanges(&counts[0], &counts[1]), 0);
        return counts;
    };
    const auto replug = [&] {
        bed->Unplug(left);
        left = bed->Plug(true);
    };
    int units = -1;
    ASSERT_EQ(Connected(units), 0);
    ASSERT_EQ(units, 0);

    // The scans alone, without hot-plug events.
    usb::ActiveBackend().watchPresence(nullptr);
    std::array<std::uint32_t, 2> before = changes();
    replug();
    ASSERT_EQ(Connected(units), 0);
    EXPECT_EQ(units, 0);
    std::array<std::uint32_t, 2> after = changes();
    EXPECT_NE(after[0], before[0]) << "a new place on the bus";
    EXPECT_EQ(after[1], before[1]) << "the right unit stayed";

    // With them: the departure and the arrival, before any scan.
    static std::atomic<int> notices{0};
    notices = 0;
    ASSERT_EQ(CommRegisterPresenceCallback([] { ++notices; }), 0);
    ASSERT_EQ(CommUninitLibrary(), 0);
    ASSERT_EQ(CommInitLibrary(), 0);  // watching again
    before = changes();
    replug();
    EXPECT_TRUE(vdmtest::WaitUntil([] { return notices.load() >= 2; }, 20s))
        << "a departure and an arrival";
    after = changes();
    EXPECT_NE(after[0], before[0]) << "the hot-plug events mark the unit";
    EXPECT_EQ(after[1], before[1]);
    ASSERT_EQ(CommRegisterPresenceCallback(nullptr), 0);
}

// One bulk read through the layer's endpoint, on a unit that holds its bulk transfers.
struct HeldRead {
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(32768);
    usb::Event event;
    usb::Overlapped overlapped{&event};
    usb::XferContext* context = nullptr;
};

// A transfer its owner gives up on before it completed is cancelled and reaped before the layer
// lets go of it: nothing stays in flight that could still be written for the owner, and the
// owner's event is not set for it afterwards.
TEST_F(LibusbBackend, AGivenUpTransferIsReapedBeforeTheFinishReturns) {
    Unit* left = bed->Plug(true);
    left->HoldBulk(true);
    left->GiveBackDiscarded(200ms);
    CCyUSBDevice device(nullptr, scanner::kDriverInterfaceGuid);
    CCyBulkEndPoint* endpoint = device.BulkInEndpoint();
    ASSERT_NE(endpoint, nullptr);
    HeldRead read;
    read.context = endpoint->BeginDataXfer(read.buffer.data(), 32768, &read.overlapped);
    ASSERT_EQ(endpoint->ntStatus, 0u);
    EXPECT_EQ(left->InFlight(), 1);
    std::int32_t length = 32768;
    EXPECT_FALSE(
        endpoint->FinishDataXfer(read.buffer.data(), length, &read.overlapped, read.context));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(left->InFlight(), 0);
    EXPECT_FALSE(read.event.Wait(0));
}

// An abort cancels every transfer pending on the unit: each completes, without data.
TEST_F(LibusbBackend, AbortEndsEveryPendingTransferWithoutData) {
    Unit* left = bed->Plug(true);
    left->HoldBulk(true);
    CCyUSBDevice device(nullptr, scanner::kDriverInterfaceGuid);
    CCyBulkEndPoint* endpoint = device.BulkInEndpoint();
    ASSERT_NE(endpoint, nullptr);
    std::array<HeldRead, 3> reads;
    for (HeldRead& read : reads) {
        read.context = endpoint->BeginDataXfer(read.buffer.data(), 32768, &read.overlapped);
        ASSERT_EQ(endpoint->ntStatus, 0u);
    }
    endpoint->Abort();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (HeldRead& read : reads) {
        ASSERT_TRUE(read.event.WaitUntil(deadline)) << "a transfer is still pending";
        std::int32_t length = 32768;
        EXPECT_FALSE(
            endpoint->FinishDataXfer(read.buffer.data(), length, &read.overlapped, read.context));
        EXPECT_EQ(length, 0);
    }
    EXPECT_EQ(left->InFlight(), 0);
}

// A close cancels what is pending and waits for the unit to give it back before it closes the
// node: a file closed with transfers in flight leaves libusb completing them into freed memory.
TEST_F(LibusbBackend, CloseWaitsForCancelledTransfersBeforeItClosesTheNode) {
    Unit* left = bed->Plug(true);
    left->HoldBulk(true);
    left->GiveBackDiscarded(200ms);
    auto device = std::make_unique<CCyUSBDevice>(nullptr, scanner::kDriverInterfaceGuid);
    CCyBulkEndPoint* endpoint = device->BulkInEndpoint();
    ASSERT_NE(endpoint, nullptr);
    std::array<HeldRead, 2> reads;
    for (HeldRead& read : reads) {
        read.context = endpoint->BeginDataXfer(read.buffer.data(), 32768, &read.overlapped);
        ASSERT_EQ(endpoint->ntStatus, 0u);
    }
    std::printf("before reset open %d closed %d\n", left->OpenFiles(), left->FilesClosed());
    device.reset();
    std::printf("after reset open %d closed %d\n", left->OpenFiles(), left->FilesClosed());
    ASSERT_TRUE(vdmtest::WaitUntil(
        [&] { return left->FilesClosed() >= 1 && left->OpenFiles() == 0; }, 20s));
    EXPECT_EQ(left->UrbsLeftAtClose(), 0);
    EXPECT_EQ(left->InFlight(), 0);
}

// A unit that never gives its cancelled transfers back does not hold a close for ever: the layer
// gives up on them after 2 s, says so, and keeps their buffers.
TEST_F(LibusbBackend, CloseGivesUpOnCancelledTransfersThatNeverComeBack) {
    const std::filesystem::path logs =
        std::filesystem::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
        "libusb_close_logs";
    std::filesystem::create_directories(logs);
    CommEnableLogs(3, logs.c_str());
    Unit* left = bed->Plug(true);
    left->HoldBulk(true);
    left->KeepDiscarded(true);
    auto device = std::make_unique<CCyUSBDevice>(nullptr, scanner::kDriverInterfaceGuid);
    CCyBulkEndPoint* endpoint = device->BulkInEndpoint();
    ASSERT_NE(endpoint, nullptr);
    // Shared with the closing thread, which is left behind if the close never returns.
    auto reads = std::make_shared<std::array<HeldRead, 2>>();
    for (HeldRead& read : *reads) {
        read.context = endpoint->BeginDataXfer(read.buffer.data(), 32768, &read.overlapped);
        ASSERT_EQ(endpoint->ntStatus, 0u);
    }
    EXPECT_EQ(left->InFlight(), 2);
    std::promise<void> done;
    std::future<void> closed = done.get_future();
    std::thread([device = std::move(device), reads, done = std::move(done)]() mutable {
        device.reset();
        done.set_value();
    }).detach();
    ASSERT_EQ(closed.wait_for(30s), std::future_status::ready) << "the close did not return";
    CommEnableLogs(0, nullptr);
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        std::ifstream in(entry.path());
        text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(text.find("kept 2 cancelled transfers for 2 s; they are given up and their "
                        "buffers kept."),
              std::string::npos)
        << text;
    for (HeldRead& read : *reads) EXPECT_FALSE(read.event.Wait(0));
}

// ---- halts, held interfaces and transfers that do not come back ----

// The comm library's log lines of the running case, gathered from its log directory.
class CommLogs {
public:
    explicit CommLogs(const char* name)
        : directory(std::filesystem::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
                    name) {
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        CommEnableLogs(3, directory.c_str());
    }
    std::string Text() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            std::ifstream in(entry.path());
            text += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return text;
    }

private:
    std::filesystem::path directory;
};

// Frames of an eye delivered so far.
std::size_t FramesOf(int eye) {
    Events& events = Events::Get();
    std::lock_guard guard(events.lock);
    return events.frames[eye].size();
}

// A unit that halts its bulk endpoint once: the halt is cleared (one clear-halt request for the
// endpoint), the stream goes on with whole frames, and nothing is reported lost. The platform's
// own USB stack did this for the driver.
TEST_F(LibusbBackend, AHaltedEndpointIsClearedAndTheStreamGoesOn) {
    Unit* left = bed->Plug(true);
    Unit* right = bed->Plug(false);
    int units = 0;
    ASSERT_EQ(Init(0, units), 0);
    Events& events = Events::Get();
    ASSERT_EQ(CommStartCapture(0), 0);
    ASSERT_TRUE(events.WaitForFrames(2, {left, right})) << events.FirstFault();
    left->StallBulkIn(1);
    ASSERT_TRUE(vdmtest::WaitUntil([&] { return left->ClearHalts() >= 1; }, 20s))
        << "the halt was never cleared";
    const std::size_t before = FramesOf(1);
    ASSERT_TRUE(events.WaitForFrames(before + 3, {left})) << events.FirstFault();
    EXPECT_EQ(events.FirstFault(), "");
    EXPECT_EQ(CommStopCapture(), 0);
    EXPECT_EQ(left->ClearHalts(), 1);
    EXPECT_EQ(right->ClearHalts(), 0);
    std::lock_guard guard(events.lock);
    EXPECT_EQ(events.wrongFrames, 0);
}

// A unit that halts again at once after the clear, before any data, will not stream: it is lost
// (-5 for its eye), after one clear; the other unit is not, and both stay present on the bus.
TEST_F(LibusbBackend, AnEndpointThatHaltsAgainAtOnceAfterTheClearIsALostUnit) {
    Unit* left = bed->Plug(true);
    Unit* right = bed->Plug(false);
    int units = 0;
    ASSERT_EQ(Init(0, units), 0);
    Events& events = Events::Get();
    ASSERT_EQ(CommStartCapture(0), 0);
    ASSERT_TRUE(events.WaitForFrames(2, {left, right})) << events.FirstFault();
    right->StallBulkIn(2);
    ASSERT_TRUE(events.WaitFor([&] { return !events.faults.empty(); }));
    EXPECT_EQ(events.FirstFault(), "event -5 on eye 2");
    EXPECT_EQ(right->ClearHalts(), 1);
    EXPECT_EQ(left->ClearHalts(), 0);
    EXPECT_EQ(CommStopCapture(), 0);
    EXPECT_EQ(Connected(units), 0);
    EXPECT_EQ(units, 0);
}

// An interface another program holds fails the start with the claim's own code, with the cause
// in the log, and no stream starts to report a lost unit; once the program lets go, the next
// start streams.
TEST_F(LibusbBackend, AnInterfaceHeldElsewhereFailsTheStartWithTheClaimCode) {
    const CommLogs logs("libusb_held_logs");
    Unit* left = bed->Plug(true);
    Unit* right = bed->Plug(false);
    right->HoldInterfaceElsewhere(true);
    int units = 0;
    ASSERT_EQ(Init(0, units), 0);
    EXPECT_EQ(units, 0);
    Events& events = Events::Get();
    EXPECT_EQ(CommStartCapture(0), -19);
    EXPECT_STREQ(CommGetErrorDescription(-19), "Failed to claim both Iris Sensors.");
    EXPECT_EQ(CommStartCapture(2), -19);
    EXPECT_GE(right->ClaimsRefused(), 1);
    const std::string text = logs.Text();
    EXPECT_NE(text.find("LIBUSB_ERROR_BUSY; another program holds it."), std::string::npos) << text;
    EXPECT_NE(text.find("The Right Iris unit is held by another program"), std::string::npos)
        << text;
    // The left unit alone is not held.
    ASSERT_EQ(CommStartCapture(1), 0);
    ASSERT_TRUE(events.WaitForFrames(2, {left})) << events.FirstFault();
    EXPECT_EQ(CommStopCapture(), 0);
    right->HoldInterfaceElsewhere(false);
    ASSERT_EQ(CommStartCapture(0), 0);
    ASSERT_TRUE(events.WaitForFrames(4, {left, right})) << events.FirstFault();
    EXPECT_EQ(CommStopCapture(), 0);
    EXPECT_EQ(events.FirstFault(), "");
}

// How much longer than planned a step may take on this machine now: a second, stretched by the
// load per processor and by a sanitizer's slowdown.
std::chrono::milliseconds LoadMargin() {
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    const double cores = std::max(1u, std::thread::hardware_concurrency());
    double factor = std::clamp(load / cores, 1.0, 8.0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    factor *= 3;
#endif
    return std::chrono::milliseconds(static_cast<int>(1000 * factor));
}

// Runs `teardown` on a thread of its own and waits for it up to `bound`; how long it took, or
// nothing when it did not return in time (the thread is left behind).
std::optional<std::chrono::milliseconds> Timed(std::function<void()> teardown,
                                               std::chrono::milliseconds bound) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    const auto start = std::chrono::steady_clock::now();
    std::thread([teardown = std::move(teardown), done] {
        teardown();
        done->set_value();
    }).detach();
    if (returned.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// A teardown during a capture whose cancelled transfers never come back (a faulty controller or
// unit) takes at most 2 s longer than the same teardown whose cancelled transfers all come back
// at once, with all 64 transfers of both units in flight: one bound for all of them, not one per
// transfer. The transfers given up are kept: those that come back late find their buffers as the
// library left them, and the close after does not wait for them again.
TEST_F(LibusbBackend, ATeardownWithTransfersThatNeverComeBackIsBounded) {
    mallopt(M_PERTURB, 0x5A);  // freed memory is filled: a buffer freed in flight shows
    Unit* left = bed->Plug(true);
    Unit* right = bed->Plug(false);
    int units = 0;
    ASSERT_EQ(Init(0, units), 0);
    Events& events = Events::Get();
    const auto stream = [&] {
        ASSERT_EQ(CommStartCapture(0), 0);
        for (Unit* unit : {left, right}) {
            ASSERT_TRUE(vdmtest::WaitUntil([&] { return unit->InFlight() >= 64; }, 20s))
                << unit->Node();
        }
    };
    for (Unit* unit : {left, right}) {
        unit->HoldBulk(true);
        unit->GuardBulkBuffers(true);
    }

    // Given back at once when cancelled.
    stream();
    const auto quick = Timed([] { CommStopCapture(); }, 60s);
    ASSERT_TRUE(quick) << "the stop did not return";
    // A stop is seen at the top of a streaming pass, which waits up to 1.5 s for each unit: where
    // the pass stands when it comes moves either teardown by up to 3 s.
    const std::chrono::milliseconds bound = *quick + 2s + 3s + LoadMargin();

    // Given back only after the library gave up on them: from its side they never came back.
    for (Unit* unit : {left, right}) unit->GiveBackDiscarded(4s);
    stream();
    const auto late = Timed([] { CommStopCapture(); }, bound);
    ASSERT_TRUE(late) << "the stop took longer than " << bound.count() << " ms";
    for (Unit* unit : {left, right}) {
        EXPECT_TRUE(vdmtest::WaitUntil([&] { return unit->InFlight() == 0; }, 30s)) << unit->Node();
        EXPECT_EQ(unit->GuardDamage(), 0) << "a buffer freed while in flight, " << unit->Node();
    }

    // Never given back; then the units are closed.
    for (Unit* unit : {left, right}) unit->KeepDiscarded(true);
    stream();
    const auto never = Timed([] { CommStopCapture(); }, bound);
    ASSERT_TRUE(never) << "the stop took longer than " << bound.count() << " ms";
    const auto close = Timed([] { CommCloseDevice(); }, 2s + LoadMargin());
    ASSERT_TRUE(close) << "the close waited again for the transfers given up";
    std::printf(
        "stop with cancelled transfers back at once %lld ms, back after the bound %lld ms, "
        "never %lld ms; close after %lld ms\n",
        static_cast<long long>(quick->count()), static_cast<long long>(late->count()),
        static_cast<long long>(never->count()), static_cast<long long>(close->count()));
    EXPECT_EQ(events.FirstFault(), "");
}

// A transfer its owner gives up on before the unit gives it back is kept, not freed: the unit
// that writes it late writes into a buffer still the library's (the bus checks its guard), and
// the owner's event stays untouched.
TEST_F(LibusbBackend, ATransferGivenUpIsKeptUntilItComesBack) {
    mallopt(M_PERTURB, 0x5A);  // freed memory is filled: a buffer freed in flight shows
    Unit* left = bed->Plug(true);
    left->HoldBulk(true);
    left->GuardBulkBuffers(true);
    left->GiveBackDiscarded(3s);  // past the 2 s the layer waits
    CCyUSBDevice device(nullptr, scanner::kDriverInterfaceGuid);
    CCyBulkEndPoint* endpoint = device.BulkInEndpoint();
    ASSERT_NE(endpoint, nullptr);
    std::array<HeldRead, 3> reads;
    for (HeldRead& read : reads) {
        read.context = endpoint->BeginDataXfer(read.buffer.data(), 32768, &read.overlapped);
        ASSERT_EQ(endpoint->ntStatus, 0u);
    }
    endpoint->Abort();
    for (HeldRead& read : reads) {
        std::int32_t length = 32768;
        EXPECT_FALSE(
            endpoint->FinishDataXfer(read.buffer.data(), length, &read.overlapped, read.context));
    }
    EXPECT_EQ(left->InFlight(), 3) << "given up before the unit gave them back";
    ASSERT_TRUE(vdmtest::WaitUntil([&] { return left->InFlight() == 0; }, 30s));
    EXPECT_EQ(left->GuardDamage(), 0) << "a buffer freed while its transfer was in flight";
    for (HeldRead& read : reads) EXPECT_FALSE(read.event.Wait(0));
}

}  // namespace
