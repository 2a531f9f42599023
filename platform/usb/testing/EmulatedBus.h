#pragma once
// Scanner units on an emulated USB bus (umockdev): each unit is a sysfs entry and a usbfs device
// node whose ioctl handler answers as the kernel and the unit's firmware would, so that libusb and
// everything above it run unchanged. The handler checks what real hardware would refuse: a URB
// for an endpoint the unit lacks, a claim another open file or a kernel driver holds, a bulk
// read on an interface never claimed. It can keep bulk transfers in flight (so that a removal
// completes them with no device, as a pulled unit does), hang its control requests (so that only
// a time-out ends them), give cancelled transfers back late or never, and bind a kernel driver
// that a claim has to detach and a release to give back. The handlers run on umockdev's thread of
// the process that made the bus; a program started from it with ChildEnvironment() reaches the
// same units.

#include <umockdev.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScannerIds.h"

struct usbdevfs_urb;

namespace eyegen {
class EyeStream;
}

namespace usbtest {

// Runs the calling program again under umockdev's preload unless it already runs under it; for a
// constructor of a test binary that uses libusb itself. Does not return when it re-executes.
void RunUnderUmockdev(char** argv);

// Runs every test case the command line selects in a process of its own (this program again, with
// a filter naming the one case), prints which failed and ends the process; returns at once when
// the command line names one case, lists them, or this is such a process. The emulated bus and
// libusb keep state for the life of a process, so no case may inherit another's.
void RunEachCaseInAProcessOfItsOwn(int argc, char** argv);

// Ends the process at once when the running case has failed: the library it tests may be stuck
// on the fault the case found (a transfer that never completes, a request that waits for ever),
// and waiting for its teardown would turn a clear failure into a time-out.
void EndTheProcessIfTheCaseFailed();

// The environment (name=value entries) for a program started from this process: on the emulated
// bus, or plain (without umockdev's preload). Either may load and unload the SDK.
std::vector<std::string> ChildEnvironment();
std::vector<std::string> PlainEnvironment();

// The bytes of a unit's stream: frames back to back, each a marker and header, then pixels whose
// first four carry the frame index; the rest follow PixelAt(), or show an eye (eyegen) lit by the
// unit's infrared level.
class Stream {
public:
    explicit Stream(bool left);
    ~Stream();
    void Fill(std::uint8_t* out, std::size_t length, bool eye, int irLevel);
    // The value of pixel i (0 .. width x height - 1) of every pattern frame, past the index.
    static std::uint8_t PixelAt(int i);

private:
    void Render(std::uint64_t index, bool eye, int irLevel);
    const bool left;
    std::vector<std::uint8_t> frame;
    std::uint64_t position = 0;
    std::uint64_t rendered = ~0ull;
    std::unique_ptr<eyegen::EyeStream> eyes;
};

struct SetupPacket {
    std::uint8_t requestType;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;
    bool operator==(const SetupPacket&) const = default;
};

// How a unit is plugged in.
struct PlugOptions {
    std::uint16_t vendorId = scanner::VendorId();
    enum class Node {
        Answering,  // the node opens and the unit answers on it
        Missing,    // sysfs shows the unit, but it has no node yet (no one may open it)
        Mute,       // the node opens, but every request on it fails until it answers
    } node = Node::Answering;
    // A kernel driver bound to the unit's interface (empty: none), as where one claims it.
    std::string kernelDriver = {};
    bool eye = false;  // frames show an eye instead of the pattern
};

class Unit {
public:
    Unit(bool left, int address, const PlugOptions& options);
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    const bool left;
    const int address;
    const std::uint16_t vendorId;

    std::string Node() const;  // "/dev/bus/usb/001/NNN"
    std::vector<SetupPacket> Requests();
    std::uint64_t BulkBytes();

    // Claims of the unit's interface: granted, refused because another open file or a kernel
    // driver held it, and whether one is held now.
    int ClaimsGranted();
    int ClaimsRefused();
    bool Claimed();
    // Bulk URBs submitted on an interface the file had not claimed (the kernel claims it for the
    // file and warns), and URBs refused for an endpoint the unit does not have.
    int UnclaimedUse();
    int BadEndpoints();
    // The kernel driver bound now ("" none), and how often a claim detached it.
    std::string Driver();
    int DriverDetaches();
    // URBs submitted and not yet reaped.
    int InFlight();
    // Files open on the node now, files closed, and URBs a file still had in flight when it was
    // closed (libusb gave up on them, or never waited).
    int OpenFiles();
    int FilesClosed();
    int UrbsLeftAtClose();

    // Bulk URBs are answered only while more than `urbs` are pending: the unit streams behind
    // its host by that many transfers. 0, the default, answers each at once.
    void KeepBulkInFlight(int urbs);
    // Every n-th bulk URB (0: none) ends short, with a byte count no packet size divides; the
    // stream goes on after the bytes it did carry.
    void EndShort(int n);
    // Bulk URBs stay pending until they are discarded.
    void HoldBulk(bool hold);
    // Control requests are not answered (a hung firmware); only a discard ends them.
    void HoldControl(bool hold);
    // A discarded URB comes back after this long (as a host controller takes to unlink it), or
    // never.
    void GiveBackDiscarded(std::chrono::milliseconds after);
    void KeepDiscarded(bool keep);
    // The infrared LED level the unit was last set to.
    int IrLevel();
    // Frames from the next one on show an eye, or the pattern.
    void ShowEye(bool show);

    // The bulk IN endpoint halts `times` times: the next bulk URB ends with a stall (-EPIPE), the
    // others stay pending until a clear-halt request; after each clear, while halts remain, the
    // first bulk URB stalls again before any data.
    void StallBulkIn(int times);
    // Clear-halt requests for the bulk IN endpoint.
    int ClearHalts();
    // Another program holds the interface: every claim, and a bulk read without one, is refused
    // with EBUSY.
    void HoldInterfaceElsewhere(bool held);
    // Each bulk URB's buffer gets a guard pattern when it is submitted; a discarded URB reaped
    // later has it checked, then written, as a controller that wrote part of the transfer before
    // the unlink would: a buffer freed while its URB was in flight shows as damage (the test
    // makes freed memory visible with the allocator's perturb byte).
    void GuardBulkBuffers(bool guard);
    int GuardDamage();

    // Emulation plumbing, used by the bus.
    static gboolean Handle(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void Connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    UMockdevIoctlBase* handler = nullptr;
    std::atomic<bool> removed{false};

private:
    friend class Bed;
    struct Urb {
        UMockdevIoctlClient* client;
        UMockdevIoctlData* urb;
        UMockdevIoctlData* buffer;
        bool bulk;
        bool discarded;
        std::chrono::steady_clock::time_point discardedAt;
        bool guarded = false;
    };

    gboolean Ioctl(UMockdevIoctlClient* client);
    void NoteClosedFiles();
    void Closed(UMockdevIoctlClient* client);
    gboolean Claim(UMockdevIoctlClient* client, bool detachDriver);
    void Answer(Urb& urb, bool gone);
    bool Reapable(const Urb& urb, bool gone, int bulkPending) const;
    gboolean ClearHalt(UMockdevIoctlClient* client, unsigned int endpoint);
    bool StallNow(usbdevfs_urb* urb);
    void WriteGuard(Urb& urb);
    void CheckGuard(Urb& urb);

    std::array<std::uint8_t, 256> primary{};
    std::array<std::uint8_t, 256> backup{};
    std::mutex lock;          // held by the handler while it answers
    std::deque<Urb> pending;  // in submission order, of every open file
    Stream stream;
    bool eye;
    bool answering;  // false: every request fails (a mute node)
    int irLevel = 0;
    std::vector<SetupPacket> requests;
    std::uint64_t bulkBytes = 0;
    std::vector<UMockdevIoctlClient*> clients;   // the open files, each referenced
    UMockdevIoctlClient* claimHolder = nullptr;  // the open file that holds interface 0
    const std::string boundDriver;               // the kernel driver of the interface
    bool driverBound = false;
    int driverDetaches = 0;
    int claimsGranted = 0;
    int claimsRefused = 0;
    int unclaimedUse = 0;
    int badEndpoints = 0;
    int openFiles = 0;
    int filesClosed = 0;
    int urbsLeftAtClose = 0;
    int keepInFlight = 0;
    int endShort = 0;
    std::uint64_t bulkAnswered = 0;
    bool holdBulk = false;
    bool holdControl = false;
    std::chrono::milliseconds discardDelay{0};
    bool keepDiscarded = false;
    int stallsLeft = 0;
    bool halted = false;
    int clearHalts = 0;
    bool heldElsewhere = false;
    bool guardBuffers = false;
    int guardDamage = 0;
};

class Bed {
public:
    // Never destroyed: the handler thread may answer until the process ends.
    static Bed& Get();

    // Plugs a unit in: its sysfs entry, its node and its handler, as the options say.
    Unit* Plug(bool left, const PlugOptions& options = {});
    // A unit plugged with a missing or mute node: the node appears (udev announcing the unit
    // then) or starts answering.
    void Answer(Unit* unit);
    // Pulls a unit out: its transfers fail from now on, then it leaves sysfs.
    void Unplug(Unit* unit);
    // Processor time of the thread that emulates the units (umockdev's handler thread).
    std::chrono::nanoseconds EmulationProcessorTime();

private:
    Bed();
    void AnswerLocked(Unit* unit);
    UMockdevTestbed* bed;
    std::mutex lock;
    int nextAddress = 2;
    std::vector<std::unique_ptr<Unit>> units;
    std::map<Unit*, std::string> syspaths;
};

}  // namespace usbtest
