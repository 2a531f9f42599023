// The libusb backend under umockdev: each scanner unit is an emulated usbfs device whose ioctl
// handler answers the vendor requests and streams frames (EmulatedBus.h), so that the
// communication library runs unchanged over libusb. The test re-executes itself under umockdev's
// preload.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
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

namespace {

using namespace std::chrono_literals;

// Before main: without umockdev's preload in place, run this binary again with it.
__attribute__((constructor)) void ReexecUnderUmockdev(int, char** argv, char**) {
    usbtest::RunUnderUmockdev(argv);
}

using usbtest::Bed;
using usbtest::SetupPacket;
using usbtest::Unit;

constexpr int kFrameBytes = sim::kFrameBytes;

// ---- the communication library's events ----

struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::map<int, std::vector<std::uint64_t>> frames;  // eye -> frame indexes delivered
    std::vector<std::pair<int, int>> faults;           // (event, eye)
    int wrongPixels = 0;
    std::atomic<bool> stopInside{false};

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
                // Pixels past the index, as the stream wrote them: a frame cut at the wrong
                // byte shows here.
                for (const int i : {4, sim::kFrameWidth, sim::kPixelBytes - 1}) {
                    if (frame->data[i] != usbtest::Stream::PixelAt(i)) ++e.wrongPixels;
                }
            } else {
                e.faults.emplace_back(event, eye);
            }
        }
        e.changed.notify_all();
    }
    template <typename Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, timeout, [&] { return pred(); });
    }
    void Clear() {
        std::lock_guard guard(lock);
        frames.clear();
        faults.clear();
        wrongPixels = 0;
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

// Which units the presence scan and the bring-up find, by what sysfs shows.
TEST_F(LibusbBackend, DiscoveryOfLeftRightAndBoth) {
    // One process per test, one bus: the cases follow each other, plugging and pulling units.
    int units = -1;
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

// A unit sysfs shows but whose node this user cannot open counts as absent.
TEST_F(LibusbBackend, UnitWithoutAnOpenableNodeCountsAsAbsent) {
    bed->Plug(true, /*withNode=*/false);
    bed->Plug(false);
    int units = -1;
    EXPECT_EQ(Connected(units), 0);
    EXPECT_EQ(units, 2);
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

// Frames cut from libusb's bulk transfers reach the callback whole and each once, on both units.
TEST_F(LibusbBackend, FramesAssembledThroughLibusb) {
    Unit* left = bed->Plug(true);
    Unit* right = bed->Plug(false);
    int units = 0;
    ASSERT_EQ(Init(0, units), 0);
    Events& events = Events::Get();
    ASSERT_EQ(CommStartCapture(0), 0);
    constexpr std::size_t kFrames = 12;
    const auto both = [&](std::size_t n) {
        return events.WaitFor(
            [&] { return events.frames[1].size() >= n && events.frames[2].size() >= n; });
    };
    // The rate is taken once the stream runs, for the report of the measured figures.
    ASSERT_TRUE(both(2));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(both(kFrames));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(CommStopCapture(), 0);
    std::lock_guard guard(events.lock);
    for (int eye : {1, 2}) {
        // Each frame has a callback thread of its own, and on a loaded machine two of them may
        // finish out of order: the frames are compared in the order they were cut.
        std::vector<std::uint64_t> frames = events.frames[eye];
        std::sort(frames.begin(), frames.end());
        for (std::size_t i = 1; i < frames.size(); ++i) {
            EXPECT_GT(frames[i], frames[i - 1]) << "eye " << eye << " frame " << i;
        }
    }
    EXPECT_TRUE(events.faults.empty());
    EXPECT_EQ(events.wrongPixels, 0);
    EXPECT_GE(left->BulkBytes(), kFrames * kFrameBytes);
    EXPECT_GE(right->BulkBytes(), kFrames * kFrameBytes);
    std::printf("libusb under umockdev: %.1f frames/s per unit\n",
                static_cast<double>(kFrames - 2) / seconds);
}

// A unit pulled out mid-stream fails its transfers: the library reports it lost (-5), tears
// the devices down, and the unit can be brought up again once it is back.
TEST_F(LibusbBackend, UnitRemovedMidStreamIsLostAndReplugWorks) {
    Unit* left = bed->Plug(true);
    bed->Plug(false);
    int units = 0;
    ASSERT_EQ(Init(0, units), 0);
    Events& events = Events::Get();
    ASSERT_EQ(CommStartCapture(0), 0);
    ASSERT_TRUE(events.WaitFor([&] { return events.frames[1].size() >= 2; }));
    bed->Unplug(left);
    ASSERT_TRUE(events.WaitFor([&] {
        for (const auto& [event, eye] : events.faults) {
            if (event == -5 && eye == 1) return true;
        }
        return false;
    }));
    EXPECT_EQ(CommStopCapture(), 0);
    EXPECT_EQ(Connected(units), 0);
    EXPECT_EQ(units, 2);  // only the right unit is left

    bed->Plug(true);
    EXPECT_EQ(Connected(units), 0);
    EXPECT_EQ(units, 0);
    events.Clear();
    ASSERT_EQ(Init(0, units), 0);
    ASSERT_EQ(CommStartCapture(1), 0);
    EXPECT_TRUE(events.WaitFor([&] { return events.frames[1].size() >= 2; }));
    EXPECT_EQ(CommStopCapture(), 0);
}

// The two device objects both open the first unit when the library loads, and a bring-up probes
// units it does not keep: only the unit a device object settles on and streams from claims the
// interface, once, and the close gives it back.
TEST_F(LibusbBackend, InterfaceClaimedOnlyForTheUnitStreamedFromAndReleasedOnClose) {
    Unit* left = bed->Plug(true);
    Unit* right = bed->Plug(false);
    CommUninitLibrary();  // loaded again, now with both units there
    ASSERT_EQ(CommInitLibrary(), 0);
    ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
    EXPECT_FALSE(left->Claimed());
    EXPECT_FALSE(right->Claimed());
    int units = 0;
    ASSERT_EQ(Init(0, units), 0);
    Events& events = Events::Get();
    ASSERT_EQ(CommStartCapture(0), 0);
    ASSERT_TRUE(
        events.WaitFor([&] { return !events.frames[1].empty() && !events.frames[2].empty(); }));
    EXPECT_TRUE(left->Claimed());
    EXPECT_TRUE(right->Claimed());
    EXPECT_EQ(CommStopCapture(), 0);
    EXPECT_EQ(CommCloseDevice(), 0);
    for (Unit* unit : {left, right}) {
        EXPECT_EQ(unit->ClaimsGranted(), 1) << unit->Node();
        EXPECT_EQ(unit->ClaimsRefused(), 0) << unit->Node();
        EXPECT_FALSE(unit->Claimed()) << unit->Node();
    }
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

}  // namespace
