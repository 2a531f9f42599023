// The libusb backend under umockdev: each scanner unit is an emulated usbfs device whose ioctl
// handler answers the vendor requests and streams frames, so that the communication library
// runs unchanged over libusb. The test re-executes itself under umockdev's preload.

#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Comm.h"
#include "MfgLib.h"
#include "ScannerIds.h"
#include "SimRecord.h"
#include "SimScanner.h"
#include "UsbBackend.h"

namespace {

using namespace std::chrono_literals;

// ---- running under the preload ----

// Before main: without umockdev's preload in place, run this binary again with it. The address
// sanitizer would refuse a library loaded ahead of its own runtime.
__attribute__((constructor)) void RunUnderUmockdev(int, char** argv, char**) {
    const char* old = std::getenv("LD_PRELOAD");
    if (old && std::strstr(old, "libumockdev-preload")) return;
    std::string preload = "libumockdev-preload.so.0";
    if (old && *old) preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(),
           1);
#if defined(VDM_SANITIZER_THREAD)
    // The preload and libusb are not instrumented: their hand-offs are invisible to the
    // sanitizer, which would see races between our threads where none are.
    std::string tsan = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
    tsan += std::string(tsan.empty() ? "" : ":") + "suppressions=" LIBUSB_TEST_TSAN_SUPPRESSIONS;
    setenv("TSAN_OPTIONS", tsan.c_str(), 1);
#endif
    execv("/proc/self/exe", argv);
    std::perror("re-executing under umockdev");
    std::_Exit(2);
}

// ---- the emulated stream: frames of the scanner's format, back to back ----

constexpr int kFrameBytes = sim::kFrameBytes;

// The byte of a unit's stream at `position`: a marker and header, then pixels whose first four
// carry the frame index.
class Stream {
public:
    Stream() : frame(kFrameBytes) {
        for (int i = sim::kHeaderBytes; i < kFrameBytes; ++i) {
            frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((i * 7) % 200 + 20);
        }
        std::memcpy(frame.data(), sim::kMarker, 5);
    }
    void Fill(std::uint8_t* out, std::size_t length) {
        while (length > 0) {
            const std::uint64_t index = position / kFrameBytes;
            const std::size_t offset = position % kFrameBytes;
            if (index != stamped) {
                sim::StampFrameIndex(frame.data() + sim::kHeaderBytes, index);
                stamped = index;
            }
            const std::size_t n = std::min(length, kFrameBytes - offset);
            std::memcpy(out, frame.data() + offset, n);
            out += n;
            length -= n;
            position += n;
        }
    }

private:
    std::vector<std::uint8_t> frame;
    std::uint64_t position = 0;
    std::uint64_t stamped = ~0ull;
};

// ---- one emulated unit: usbfs ioctls answered by hand ----

struct SetupPacket {
    std::uint8_t requestType;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;
    bool operator==(const SetupPacket&) const = default;
};

// Orders the handler thread after the construction of the units it serves.
std::mutex published;

class Unit {
public:
    Unit(bool left, int address) : left(left), address(address) {
        const auto key = sim::RecordKey();
        primary = sim::BuildRecord(sim::DefaultRecordFields(left),
                                   key.value_or(std::vector<std::uint8_t>(10)));
        backup = primary;
        // The handler thread learns of this unit through GLib, which the thread sanitizer does
        // not see; the lock it takes first orders it after this constructor.
        std::lock_guard guard(published);
    }
    ~Unit() {
        if (handler) g_object_unref(handler);
    }

    const bool left;
    const int address;
    std::array<std::uint8_t, 256> primary{};
    std::array<std::uint8_t, 256> backup{};
    UMockdevIoctlBase* handler = nullptr;
    std::atomic<bool> removed{false};

    std::string Node() const {
        char text[64];
        std::snprintf(text, sizeof(text), "/dev/bus/usb/001/%03d", address);
        return text;
    }
    std::vector<SetupPacket> Requests() {
        std::lock_guard guard(lock);
        return requests;
    }
    std::uint64_t BulkBytes() {
        std::lock_guard guard(lock);
        return bulkBytes;
    }

    static gboolean Handle(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Unit*>(self)->Ioctl(client);
    }

private:
    struct Urb {
        UMockdevIoctlData* urb;
        UMockdevIoctlData* buffer;
        bool discarded;
    };

    static usbdevfs_urb* Of(UMockdevIoctlData* data) {
        return reinterpret_cast<usbdevfs_urb*>(data->data);
    }

    gboolean Ioctl(UMockdevIoctlClient* client) {
        { std::lock_guard seen(published); }
        std::lock_guard guard(lock);
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        const bool gone = removed;
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, 4, nullptr);
                const std::uint32_t value = USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                            USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                            USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
                std::memcpy(caps->data, &value, 4);
                umockdev_ioctl_client_complete(client, 0, 0);
                g_object_unref(caps);
                return TRUE;
            }
            case USBDEVFS_CLAIMINTERFACE:
            case USBDEVFS_RELEASEINTERFACE:
                umockdev_ioctl_client_complete(client, gone ? -1 : 0, gone ? ENODEV : 0);
                return TRUE;
            case USBDEVFS_GETDRIVER:  // no kernel driver bound
                umockdev_ioctl_client_complete(client, -1, ENODATA);
                return TRUE;
            case USBDEVFS_SUBMITURB: {
                if (gone) {
                    umockdev_ioctl_client_complete(client, -1, ENODEV);
                    return TRUE;
                }
                UMockdevIoctlData* urb =
                    umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
                UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
                    urb, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(Of(urb)->buffer_length),
                    nullptr);
                pending.push_back({urb, buffer, false});
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            }
            case USBDEVFS_DISCARDURB: {
                const gulong address = *reinterpret_cast<const gulong*>(arg->data);
                for (auto it = pending.begin(); it != pending.end(); ++it) {
                    if (it->urb->client_addr == address) {
                        Urb urb = *it;
                        urb.discarded = true;
                        pending.erase(it);
                        pending.push_front(urb);
                        umockdev_ioctl_client_complete(client, 0, 0);
                        return TRUE;
                    }
                }
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return TRUE;
            }
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY: {
                if (pending.empty()) {
                    umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
                    return TRUE;
                }
                Urb urb = pending.front();
                pending.pop_front();
                Answer(urb, gone);
                UMockdevIoctlData* slot =
                    umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
                umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
                umockdev_ioctl_client_complete(client, 0, 0);
                g_object_unref(slot);
                g_object_unref(urb.buffer);
                g_object_unref(urb.urb);
                return TRUE;
            }
            default:
                umockdev_ioctl_client_complete(client, -1, ENOTTY);
                return TRUE;
        }
    }

    // Fills a URB as the device would: control requests by the table of the firmware, bulk
    // reads from the stream; a removed unit fails them all.
    void Answer(Urb& urb, bool gone) {
        usbdevfs_urb* u = Of(urb.urb);
        std::uint8_t* data = urb.buffer ? urb.buffer->data : nullptr;
        u->actual_length = 0;
        if (urb.discarded) {
            u->status = -ENOENT;
            return;
        }
        if (gone) {
            u->status = -ESHUTDOWN;
            return;
        }
        u->status = 0;
        if (u->type == USBDEVFS_URB_TYPE_BULK) {
            stream.Fill(data, static_cast<std::size_t>(u->buffer_length));
            u->actual_length = u->buffer_length;
            bulkBytes += static_cast<std::uint64_t>(u->buffer_length);
            return;
        }
        SetupPacket s{data[0], data[1], static_cast<std::uint16_t>(data[2] | data[3] << 8),
                      static_cast<std::uint16_t>(data[4] | data[5] << 8),
                      static_cast<std::uint16_t>(data[6] | data[7] << 8)};
        requests.push_back(s);
        std::uint8_t* payload = data + 8;
        if (s.request == 0xAE && s.requestType == 0xC0) {
            const auto& record = s.value == 0x1E00 ? backup : primary;
            const int n = std::min<int>(s.length, 256);
            std::memcpy(payload, record.data(), static_cast<std::size_t>(n));
            u->actual_length = n;
        } else if (s.request == 0xAE && s.requestType == 0x40 && s.value == 0x1F00) {
            std::memcpy(primary.data(), payload, std::min<std::size_t>(s.length, 256));
            u->actual_length = s.length;
        } else if (s.requestType != 0x40 || s.request < 0xAA || s.request > 0xB5) {
            u->status = -EPIPE;  // a stall, as firmware answers what it does not know
        }
    }

    std::mutex lock;          // held by the handler while it answers
    std::deque<Urb> pending;  // handler thread only
    Stream stream;            // handler thread only
    std::vector<SetupPacket> requests;
    std::uint64_t bulkBytes = 0;
};

// ---- the testbed: sysfs, device nodes and handlers ----

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char byte[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(byte, sizeof(byte), "%02x", b);
        text += byte;
    }
    return text;
}

class Bed {
public:
    // Never destroyed: the handler thread may answer until the process ends.
    static Bed& Get() {
        static Bed* const bed = new Bed;
        return *bed;
    }

    // Plugs a unit in: its sysfs entry, its node (unless `withNode` is false) and its handler.
    Unit* Plug(bool left, bool withNode = true) {
        const int address = nextAddress++;
        auto unit = std::make_unique<Unit>(left, address);
        const std::uint16_t vid = scanner::kVendorId;
        const std::vector<std::uint8_t> descriptors = {
            // device: USB 2.0, vendor and product, one configuration
            0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, static_cast<std::uint8_t>(vid & 0xFF),
            static_cast<std::uint8_t>(vid >> 8), 0x00, 0x31, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01,
            // configuration, one interface with one bulk IN endpoint 0x81
            0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  //
            0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00,  //
            0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00};
        char name[32];
        std::snprintf(name, sizeof(name), "1-%d", address);
        char vidText[8];
        std::snprintf(vidText, sizeof(vidText), "%04x", vid);
        std::string text = std::string("P: /devices/pci0000:00/usb1/") + name + "\n";
        if (withNode) text += "N: " + unit->Node().substr(5) + "\n";
        text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + unit->Node() + "\n" +
                "E: BUSNUM=001\nE: DEVNUM=" + unit->Node().substr(unit->Node().size() - 3) + "\n" +
                "A: idVendor=" + vidText +
                "\nA: idProduct=3100\nA: product=" + (left ? "KALDROL" : "KALDROR-TGT") +
                "\nA: serial=UNIT" + std::to_string(address) +
                "\nA: busnum=1\nA: devnum=" + std::to_string(address) +
                "\nA: speed=480\nA: bConfigurationValue=1\nA: bNumConfigurations=1\n" +
                "H: descriptors=" + Hex(descriptors) + "\n";
        GError* error = nullptr;
        EXPECT_TRUE(umockdev_testbed_add_from_string(bed, text.c_str(), &error))
            << (error ? error->message : "");
        if (error) g_error_free(error);
        syspaths[unit.get()] = std::string("/sys/devices/pci0000:00/usb1/") + name;
        if (withNode) {
            unit->handler = umockdev_ioctl_base_new();
            g_signal_connect(unit->handler, "handle-ioctl", G_CALLBACK(&Unit::Handle), unit.get());
            EXPECT_TRUE(
                umockdev_testbed_attach_ioctl(bed, unit->Node().c_str(), unit->handler, &error))
                << (error ? error->message : "");
            if (error) g_error_free(error);
        }
        umockdev_testbed_uevent(bed, syspaths[unit.get()].c_str(), "add");
        units.push_back(std::move(unit));
        return units.back().get();
    }

    // Pulls a unit out: its transfers fail from now on, then it leaves sysfs.
    void Unplug(Unit* unit) {
        unit->removed = true;
        umockdev_testbed_uevent(bed, syspaths[unit].c_str(), "remove");
        umockdev_testbed_remove_device(bed, syspaths[unit].c_str());
    }

private:
    Bed() : bed(umockdev_testbed_new()) {
        // The test must reach libusb, never the simulator it links for the records.
        setenv("VDM_USB_BACKEND", "libusb", 1);
    }
    UMockdevTestbed* bed;
    int nextAddress = 2;
    std::vector<std::unique_ptr<Unit>> units;
    std::map<Unit*, std::string> syspaths;
};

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
                    const int expected = ((i + sim::kHeaderBytes) * 7) % 200 + 20;
                    if (frame->data[i] != expected) ++e.wrongPixels;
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
    return CommIsDeviceConnected(-1, scanner::kVendorIdText, "3100", &units);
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
        return CommInitDevice(-1, scanner::kVendorIdText, "3100", 1, &units);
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
    ASSERT_EQ(MfgInit(scanner::kVendorIdText, "3100"), 0);
    ASSERT_EQ(SetEncryptionKey(nullptr, 0, "3100"), 0);
    for (const bool left : {true, false}) {
        std::uint8_t record[256] = {};
        std::uint32_t length = 0;
        ASSERT_EQ(CommGetMFGData(record, &length, left ? 1 : 2), 0);
        EXPECT_EQ(length, 256u);
        MFGInfo info{};
        ASSERT_EQ(GetMFGProcess(record, length, &info, scanner::kVendorIdText, "3100",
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

}  // namespace
