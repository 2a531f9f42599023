#pragma once
// Scanner units on an emulated USB bus (umockdev): each unit is a sysfs entry and a usbfs device
// node whose ioctl handler answers the vendor requests and streams frames, so that libusb and
// everything above it run unchanged. The handlers run on umockdev's thread of the process that
// made the bus; a program started from it with ChildEnvironment() reaches the same units.

#include <umockdev.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScannerIds.h"

namespace usbtest {

// Runs the calling program again under umockdev's preload unless it already runs under it; for a
// constructor of a test binary that uses libusb itself. Does not return when it re-executes.
void RunUnderUmockdev(char** argv);

// The environment (name=value entries) for a program started from this process: on the emulated
// bus, or plain (without umockdev's preload). Either may load and unload the SDK.
std::vector<std::string> ChildEnvironment();
std::vector<std::string> PlainEnvironment();

// The bytes of a unit's stream: frames back to back, each a marker and header, then pixels
// whose first four carry the frame index and the rest follow PixelAt().
class Stream {
public:
    Stream();
    void Fill(std::uint8_t* out, std::size_t length);
    // The value of pixel i (0 .. width x height - 1) of every frame, past the index.
    static std::uint8_t PixelAt(int i);

private:
    std::vector<std::uint8_t> frame;
    std::uint64_t position = 0;
    std::uint64_t stamped = ~0ull;
};

struct SetupPacket {
    std::uint8_t requestType;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;
    bool operator==(const SetupPacket&) const = default;
};

class Unit {
public:
    Unit(bool left, int address, std::uint16_t vendorId);
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    const bool left;
    const int address;
    const std::uint16_t vendorId;

    std::string Node() const;  // "/dev/bus/usb/001/NNN"
    std::vector<SetupPacket> Requests();
    std::uint64_t BulkBytes();

    // Claims of the unit's interface: granted, refused because another open file held it, and
    // whether one is held now.
    int ClaimsGranted();
    int ClaimsRefused();
    bool Claimed();
    // URBs submitted and not yet reaped.
    int InFlight();

    // Bulk URBs stay pending until they are discarded.
    void HoldBulk(bool hold);
    // Discarded URBs are never given back, as by a unit that hangs.
    void KeepDiscarded(bool keep);

    // Emulation plumbing, used by the bus.
    static gboolean Handle(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void Vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    UMockdevIoctlBase* handler = nullptr;
    std::atomic<bool> removed{false};

private:
    struct Urb {
        UMockdevIoctlClient* client;
        UMockdevIoctlData* urb;
        UMockdevIoctlData* buffer;
        bool bulk;
        bool discarded;
    };

    gboolean Ioctl(UMockdevIoctlClient* client);
    void Answer(Urb& urb, bool gone);
    bool Reapable(const Urb& urb, bool gone) const;

    std::array<std::uint8_t, 256> primary{};
    std::array<std::uint8_t, 256> backup{};
    std::mutex lock;          // held by the handler while it answers
    std::deque<Urb> pending;  // in submission order, of every open file
    Stream stream;
    std::vector<SetupPacket> requests;
    std::uint64_t bulkBytes = 0;
    UMockdevIoctlClient* claimHolder = nullptr;  // the open file that holds interface 0
    int claimsGranted = 0;
    int claimsRefused = 0;
    bool holdBulk = false;
    bool keepDiscarded = false;
};

class Bed {
public:
    // Never destroyed: the handler thread may answer until the process ends.
    static Bed& Get();

    // Plugs a unit in: its sysfs entry, its node (unless `withNode` is false) and its handler.
    Unit* Plug(bool left, bool withNode = true, std::uint16_t vendorId = scanner::VendorId());
    // Pulls a unit out: its transfers fail from now on, then it leaves sysfs.
    void Unplug(Unit* unit);

private:
    Bed();
    UMockdevTestbed* bed;
    int nextAddress = 2;
    std::vector<std::unique_ptr<Unit>> units;
    std::map<Unit*, std::string> syspaths;
};

}  // namespace usbtest
