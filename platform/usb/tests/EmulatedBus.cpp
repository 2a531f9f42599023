/*
 * Implements the emulated bus: helpers that put this program or its children under umockdev's
 * preload, a byte stream of pattern frames, a Unit whose ioctl handler plays usbfs for one node,
 * and the Bed that plugs units into a umockdev testbed. Bed::Plug writes the sysfs record and
 * attaches a handler whose signal calls Unit::Ioctl on umockdev's thread. That thread queues
 * submitted URBs in the unit's pending list and fills them only when they are reaped. The test
 * thread and the handler share each unit's state under Unit::lock, and Unplug sets `removed`
 * before the remove uevent so later reaps fail.
 */
#include "EmulatedBus.h"

#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SimRecord.h"
#include "SimScanner.h"

extern char** environ;

namespace usbtest {

namespace {

// The presence checks match only the prefix "libumockdev-preload", so a preload already given
// under a fuller path also counts and is not added again.
constexpr const char* kPreload = "libumockdev-preload.so.0";

// `name` of the environment with `addition` after what it holds, ':' between.
std::string Appended(const char* name, const std::string& addition) {
    // An unset or empty variable yields `addition` alone, with no leading ':'; ASAN_OPTIONS=a
    // gives "a:verify_asan_link_order=0".
    const char* old = std::getenv(name);
    return old && *old ? std::string(old) + ":" + addition : addition;
}

// Two lower-case hex digits per byte with no separator, the form of the H: line in Plug's record;
// {0x12, 0x01} gives "1201". `byte` holds the two digits and the terminator.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char byte[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(byte, sizeof(byte), "%02x", b);
        text += byte;
    }
    return text;
}

// Orders the handler thread after the construction of the units it serves.
std::mutex published;

// Views the bytes umockdev resolved from the caller's argument as the kernel's usbdevfs_urb.
usbdevfs_urb* Of(UMockdevIoctlData* data) {
    return reinterpret_cast<usbdevfs_urb*>(data->data);
}

#if defined(VDM_SANITIZER_THREAD) && defined(LIBUSB_TEST_TSAN_SUPPRESSIONS)
// String literal concatenation; ChildTsanOptions searches for exactly this text in order to remove
// it.
constexpr const char* kTsanSuppressions = "suppressions=" LIBUSB_TEST_TSAN_SUPPRESSIONS;
#endif

// The sanitizers' settings a program needs under the preload, as name=value.
std::vector<std::string> PreloadSanitizerSettings() {
    // The address sanitizer would refuse a library loaded ahead of its own runtime.
    std::vector<std::string> settings = {"ASAN_OPTIONS=" +
                                         Appended("ASAN_OPTIONS", "verify_asan_link_order=0")};
#if defined(VDM_SANITIZER_THREAD) && defined(LIBUSB_TEST_TSAN_SUPPRESSIONS)
    // The preload and libusb are not instrumented: their hand-offs are invisible to the
    // sanitizer, which would see races between our threads where none are.
    settings.push_back("TSAN_OPTIONS=" + Appended("TSAN_OPTIONS", kTsanSuppressions));
#endif
    return settings;
}

// $TSAN_OPTIONS without the suppressions RunUnderUmockdev() added: a program that unloads the SDK
// unloads libusb with it, and the thread sanitizer ends a program that unloads a library its
// suppressions name. Such a program ignores the uninstrumented libraries instead.
std::string ChildTsanOptions() {
    std::string options = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
#if defined(VDM_SANITIZER_THREAD) && defined(LIBUSB_TEST_TSAN_SUPPRESSIONS)
    // Removes every copy, not just the first, so a value inherited with the suppressions already
    // in it keeps none; the ':' before each removed copy stays.
    for (auto at = options.find(kTsanSuppressions); at != std::string::npos;
         at = options.find(kTsanSuppressions)) {
        options.erase(at, std::strlen(kTsanSuppressions));
    }
    // Appended even when no options were set, which gives a value that starts with ':'.
    options += ":ignore_noninstrumented_modules=1";
#endif
    return options;
}

// Prepends the preload so umockdev's library loads first; LD_PRELOAD=libx.so gives
// "libumockdev-preload.so.0:libx.so", and a list that already names it is returned unchanged.
std::string PreloadList() {
    const char* old = std::getenv("LD_PRELOAD");
    if (old && std::strstr(old, "libumockdev-preload")) return old;
    return old && *old ? std::string(kPreload) + ":" + old : kPreload;
}

}  // namespace

void RunUnderUmockdev(char** argv) {
    const char* old = std::getenv("LD_PRELOAD");
    // This check ends the re-execution: the new process finds the preload in its environment and
    // returns here.
    if (old && std::strstr(old, "libumockdev-preload")) return;
    // setenv changes this process's environment, which execv below hands to the new image.
    setenv("LD_PRELOAD", PreloadList().c_str(), 1);
    for (const std::string& setting : PreloadSanitizerSettings()) {
        // Splits at the first '=' only, so a value that holds '=' itself stays whole.
        const auto eq = setting.find('=');
        setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
    }
    // /proc/self/exe runs the same binary even when argv[0] is a relative path or a bare name.
    execv("/proc/self/exe", argv);
    // Reached only when execv failed; _Exit skips atexit handlers and static destructors.
    std::perror("re-executing under umockdev");
    std::_Exit(2);
}

// Drops the preload and the current TSAN_OPTIONS entry, then adds back the suppression-free value
// only when it is not empty; ASAN_OPTIONS passes through as it is.
std::vector<std::string> PlainEnvironment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("LD_PRELOAD=", 0) == 0 || text.rfind("TSAN_OPTIONS=", 0) == 0) continue;
        env.push_back(text);
    }
    const std::string tsan = ChildTsanOptions();
    if (!tsan.empty()) env.push_back("TSAN_OPTIONS=" + tsan);
    return env;
}

std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> env;
    for (const std::string& entry : PlainEnvironment()) {
        if (entry.rfind("ASAN_OPTIONS=", 0) != 0) env.push_back(entry);
    }
    // PreloadList reads this process's LD_PRELOAD, so a child gets the same list this process runs
    // with.
    env.push_back("LD_PRELOAD=" + PreloadList());
    env.push_back("ASAN_OPTIONS=" + Appended("ASAN_OPTIONS", "verify_asan_link_order=0"));
    return env;
}

// ---- the stream ----

Stream::Stream() : frame(sim::kFrameBytes) {
    // The pixels are written once; Fill only restamps the frame index bytes from one frame to the
    // next.
    for (int i = 0; i < sim::kPixelBytes; ++i) {
        frame[static_cast<std::size_t>(sim::kHeaderBytes + i)] = PixelAt(i);
    }
    // Any header bytes past the five-byte marker keep the zero the vector was built with.
    std::memcpy(frame.data(), sim::kMarker, 5);
}

std::uint8_t Stream::PixelAt(int i) {
    // (x * 7) % 200 lies in 0..199, so every value lies in 20..219 and is never 0 or 255.
    return static_cast<std::uint8_t>(((i + sim::kHeaderBytes) * 7) % 200 + 20);
}

// `position` counts bytes across calls, so a read may start in the middle of a frame and run into
// the next one.
void Stream::Fill(std::uint8_t* out, std::size_t length) {
    const auto frameBytes = static_cast<std::uint64_t>(sim::kFrameBytes);
    while (length > 0) {
        const std::uint64_t index = position / frameBytes;
        const auto offset = static_cast<std::size_t>(position % frameBytes);
        // With a frame of F bytes, position F-2 and length 4: two bytes come from frame 0, then
        // frame 1 is stamped and two bytes come from its start.
        if (index != stamped) {
            sim::StampFrameIndex(frame.data() + sim::kHeaderBytes, index);
            stamped = index;
        }
        // Bounded by what is left of the current frame, so each pass copies from one frame only.
        const std::size_t n = std::min(length, frame.size() - offset);
        std::memcpy(out, frame.data() + offset, n);
        out += n;
        length -= n;
        position += n;
    }
}

// ---- one unit ----

Unit::Unit(bool left, int address, std::uint16_t vendorId)
    : left(left), address(address), vendorId(vendorId) {
    const auto key = sim::RecordKey();
    sim::RecordFields fields = sim::DefaultRecordFields(left);
    char vendorText[5];
    // Four upper-case hex digits; a 16-bit id always fits, and vendorText holds them with the
    // terminator.
    std::snprintf(vendorText, sizeof(vendorText), "%04X", vendorId);
    fields.vendorIdText = vendorText;
    primary = sim::BuildRecord(fields, key.value_or(std::vector<std::uint8_t>(10)));
    // Only the write at the 0x1F00 request changes primary, so backup keeps the record the unit
    // was built with.
    backup = primary;
    // The handler thread learns of this unit through GLib, which the thread sanitizer does not
    // see; the lock it takes first orders it after this constructor.
    std::lock_guard guard(published);
}

// handler is null for a unit plugged without a node; otherwise this drops the reference from
// umockdev_ioctl_base_new.
Unit::~Unit() {
    if (handler) g_object_unref(handler);
}

std::string Unit::Node() const {
    char text[64];
    // Three digits: address 2 gives "/dev/bus/usb/001/002". Plug relies on this form, cutting off
    // "/dev/" and taking the last three characters as DEVNUM.
    std::snprintf(text, sizeof(text), "/dev/bus/usb/001/%03d", address);
    return text;
}

// Copies under the lock because the handler thread appends while the test reads; the getters below
// follow the same rule.
std::vector<SetupPacket> Unit::Requests() {
    std::lock_guard guard(lock);
    return requests;
}

std::uint64_t Unit::BulkBytes() {
    std::lock_guard guard(lock);
    return bulkBytes;
}

int Unit::ClaimsGranted() {
    std::lock_guard guard(lock);
    return claimsGranted;
}

int Unit::ClaimsRefused() {
    std::lock_guard guard(lock);
    return claimsRefused;
}

bool Unit::Claimed() {
    std::lock_guard guard(lock);
    return claimHolder != nullptr;
}

int Unit::InFlight() {
    std::lock_guard guard(lock);
    return static_cast<int>(pending.size());
}

void Unit::HoldBulk(bool hold) {
    std::lock_guard guard(lock);
    holdBulk = hold;
}

void Unit::KeepDiscarded(bool keep) {
    std::lock_guard guard(lock);
    keepDiscarded = keep;
}

// Signal trampoline: `self` is the Unit given to g_signal_connect. Every path of Ioctl returns
// TRUE, so umockdev never passes a request on.
gboolean Unit::Handle(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<Unit*>(self)->Ioctl(client);
}

// A closed file gives up its claim and its URBs, as usbfs does.
void Unit::Vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    Unit& unit = *static_cast<Unit*>(self);
    std::lock_guard guard(unit.lock);
    // A closing file gives up its claim, so another file's claim succeeds afterwards.
    if (unit.claimHolder == client) unit.claimHolder = nullptr;
    // The file's URBs are dropped unanswered, releasing the references taken at submission.
    for (auto it = unit.pending.begin(); it != unit.pending.end();) {
        if (it->client != client) {
            ++it;
            continue;
        }
        if (it->buffer) g_object_unref(it->buffer);
        g_object_unref(it->urb);
        it = unit.pending.erase(it);
    }
}

// A discarded URB is held back only while KeepDiscarded is set; a bulk URB only while HoldBulk is
// set and the unit is present. Control URBs are always reapable here.
bool Unit::Reapable(const Urb& urb, bool gone) const {
    if (urb.discarded) return !keepDiscarded;
    return gone || !(urb.bulk && holdBulk);
}

gboolean Unit::Ioctl(UMockdevIoctlClient* client) {
    { std::lock_guard seen(published); }
    std::lock_guard guard(lock);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Read once, so the whole request sees a single value even if Unplug runs meanwhile.
    const bool gone = removed;
    const auto complete = [client](int result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    };
    // The one interface: free, or held by this file already.
    const auto claim = [&] {
        if (gone) return complete(-1, ENODEV);
        if (claimHolder && claimHolder != client) {
            ++claimsRefused;
            return complete(-1, EBUSY);
        }
        if (!claimHolder) ++claimsGranted;
        claimHolder = client;
        return complete(0, 0);
    };
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            // Resolves the four bytes of the caller's capability word so the value written below
            // reaches it.
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, 4, nullptr);
            const std::uint32_t value = USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(caps->data, &value, 4);
            g_object_unref(caps);
            return complete(0, 0);
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:  // no kernel driver bound: a plain claim
            return claim();
        case USBDEVFS_RELEASEINTERFACE:
            if (gone) return complete(-1, ENODEV);
            // Only the holder may release; any other file gets EINVAL and the claim stays.
            if (claimHolder != client) return complete(-1, EINVAL);
            claimHolder = nullptr;
            return complete(0, 0);
        case USBDEVFS_GETDRIVER:  // no kernel driver bound
            return complete(-1, ENODATA);
        case USBDEVFS_IOCTL: {  // driver detach (nothing to detach) and reattach
            UMockdevIoctlData* command =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
            const int code = reinterpret_cast<usbdevfs_ioctl*>(command->data)->ioctl_code;
            g_object_unref(command);
            // Any code other than CONNECT, a detach included, gets ENODATA.
            return code == static_cast<int>(USBDEVFS_CONNECT) ? complete(0, 0)
                                                              : complete(-1, ENODATA);
        }
        case USBDEVFS_SUBMITURB: {
            // A removed unit refuses new URBs at once; those already pending fail only when
            // reaped.
            if (gone) return complete(-1, ENODEV);
            UMockdevIoctlData* urb =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
            // The data buffer is resolved from the pointer field inside the URB, with the URB's
            // own buffer_length.
            UMockdevIoctlData* buffer =
                umockdev_ioctl_data_resolve(urb, offsetof(usbdevfs_urb, buffer),
                                            static_cast<gsize>(Of(urb)->buffer_length), nullptr);
            // Queued without an answer: data is produced only at reap time, so BulkBytes counts
            // only bulk URBs that were reaped.
            pending.push_back(
                {client, urb, buffer, Of(urb)->type == USBDEVFS_URB_TYPE_BULK, false});
            return complete(0, 0);
        }
        case USBDEVFS_DISCARDURB: {
            // The argument is the caller's URB address, compared with client_addr, the address
            // umockdev recorded when the URB was resolved.
            const gulong address = *reinterpret_cast<const gulong*>(arg->data);
            for (Urb& urb : pending) {
                // Only the submitting file may discard, and only once; a second discard of the
                // same URB gets EINVAL.
                if (urb.client == client && urb.urb->client_addr == address && !urb.discarded) {
                    urb.discarded = true;
                    return complete(0, 0);
                }
            }
            return complete(-1, EINVAL);
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            // Discarded URBs first, then the others in submission order.
            auto it = std::find_if(pending.begin(), pending.end(), [&](const Urb& urb) {
                return urb.client == client && urb.discarded && Reapable(urb, gone);
            });
            if (it == pending.end()) {
                it = std::find_if(pending.begin(), pending.end(), [&](const Urb& urb) {
                    return urb.client == client && Reapable(urb, gone);
                });
            }
            // REAPURB and REAPURBNDELAY are handled alike, so even a blocking reap returns at
            // once: ENODEV after removal, EAGAIN before.
            if (it == pending.end()) return complete(-1, gone ? ENODEV : EAGAIN);
            // Copied before the erase, which would invalidate the iterator.
            Urb urb = *it;
            pending.erase(it);
            Answer(urb, gone);
            UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
            // Hands the caller back its own URB pointer, as the kernel's reap does.
            umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
            g_object_unref(slot);
            // Drops the references taken at submission; the copy `urb` held no references of its
            // own.
            if (urb.buffer) g_object_unref(urb.buffer);
            g_object_unref(urb.urb);
            return complete(0, 0);
        }
        default:
            // Every other usbfs request fails as unsupported.
            return complete(-1, ENOTTY);
    }
}

// Fills a URB as the device would: control requests by the table of the firmware, bulk reads
// from the stream; a removed unit fails them all.
void Unit::Answer(Urb& urb, bool gone) {
    usbdevfs_urb* u = Of(urb.urb);
    std::uint8_t* data = urb.buffer ? urb.buffer->data : nullptr;
    // Zeroed first, so discarded, removed and stalled URBs all report no data.
    u->actual_length = 0;
    // Checked before `gone`, so a URB discarded before removal still ends with -ENOENT.
    if (urb.discarded) {
        u->status = -ENOENT;
        return;
    }
    if (gone) {
        u->status = -ESHUTDOWN;
        return;
    }
    u->status = 0;
    if (urb.bulk) {
        // Bulk reads always fill the whole buffer; none ends short here.
        stream.Fill(data, static_cast<std::size_t>(u->buffer_length));
        u->actual_length = u->buffer_length;
        bulkBytes += static_cast<std::uint64_t>(u->buffer_length);
        return;
    }
    // The setup packet's little-endian fields: bytes 00 1E at offsets 2 and 3 give value 0x1E00.
    SetupPacket s{data[0], data[1], static_cast<std::uint16_t>(data[2] | data[3] << 8),
                  static_cast<std::uint16_t>(data[4] | data[5] << 8),
                  static_cast<std::uint16_t>(data[6] | data[7] << 8)};
    requests.push_back(s);
    std::uint8_t* payload = data + 8;
    // A vendor device-to-host request copies a record: the backup when value is 0x1E00, the
    // primary for any other value.
    if (s.request == 0xAE && s.requestType == 0xC0) {
        const auto& record = s.value == 0x1E00 ? backup : primary;
        // A request for 300 bytes gets 256, with actual_length 256.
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

// ---- the testbed ----

Bed& Bed::Get() {
    // Allocated and never deleted, so no static destructor tears down the testbed while the
    // handler thread still answers.
    static Bed* const bed = new Bed;
    return *bed;
}

// Creates the testbed; the constructor also sets VDM_USB_BACKEND in this process's environment.
Bed::Bed() : bed(umockdev_testbed_new()) {
    // The libusb backend is what runs on these units, never the simulator a test may link.
    setenv("VDM_USB_BACKEND", "libusb", 1);
}

Unit* Bed::Plug(bool left, bool withNode, std::uint16_t vid) {
    // Addresses start at 2 and rise by one with each plug; no address is used twice.
    const int address = nextAddress++;
    auto unit = std::make_unique<Unit>(left, address, vid);
    const std::vector<std::uint8_t> descriptors = {
        // device: USB 2.0, vendor and product, one configuration
        0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, static_cast<std::uint8_t>(vid & 0xFF),
        static_cast<std::uint8_t>(vid >> 8), 0x00, 0x31, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01,
        // configuration, one interface with one bulk IN endpoint 0x81
        0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  //
        0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00,  //
        0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00};
    char name[32];
    // "1-N" is the unit's sysfs device name and the last element of its syspath.
    std::snprintf(name, sizeof(name), "1-%d", address);
    char vidText[8];
    std::snprintf(vidText, sizeof(vidText), "%04x", vid);  // sysfs spells it in lower case
    std::string text = std::string("P: /devices/pci0000:00/usb1/") + name + "\n";
    // The node is given relative to /dev ("bus/usb/001/002"); without it sysfs lists the unit but
    // no node can be opened.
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
    // A failure is recorded as a failed expectation and plugging goes on.
    EXPECT_TRUE(umockdev_testbed_add_from_string(bed, text.c_str(), &error))
        << (error ? error->message : "");
    if (error) g_error_free(error);
    // Kept for the uevents and for removal in Unplug.
    syspaths[unit.get()] = std::string("/sys/devices/pci0000:00/usb1/") + name;
    if (withNode) {
        unit->handler = umockdev_ioctl_base_new();
        g_signal_connect(unit->handler, "handle-ioctl", G_CALLBACK(&Unit::Handle), unit.get());
        g_signal_connect(unit->handler, "client-vanished", G_CALLBACK(&Unit::Vanished), unit.get());
        // From here umockdev's thread answers every ioctl on the node through Handle.
        EXPECT_TRUE(umockdev_testbed_attach_ioctl(bed, unit->Node().c_str(), unit->handler, &error))
            << (error ? error->message : "");
        if (error) g_error_free(error);
    }
    // Sent after the handler is attached, so whoever reacts to the add finds the node answering.
    umockdev_testbed_uevent(bed, syspaths[unit.get()].c_str(), "add");
    // The unit is owned here; its pointer stays valid because Bed is never destroyed and
    // unique_ptr keeps the object in place when the vector grows.
    units.push_back(std::move(unit));
    return units.back().get();
}

void Bed::Unplug(Unit* unit) {
    // Set before the uevents, so any reap the removal prompts fails its URBs; the Unit itself
    // stays in `units`.
    unit->removed = true;
    umockdev_testbed_uevent(bed, syspaths[unit].c_str(), "remove");
    umockdev_testbed_remove_device(bed, syspaths[unit].c_str());
}

}  // namespace usbtest
