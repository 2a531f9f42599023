#pragma once
// The seam below the USB classes: a backend is a table of functions that the device, endpoint and
// enumeration code calls without knowing what stands behind it. Two backends exist: libusb-1.0
// for a real scanner (the default) and the simulated scanner, a library of its own that is
// loaded at run time. Everything crossing the table is plain data, so that a backend built into
// another shared object can fill it.

#include <cstdint>

namespace usb {

struct BackendTransfer;  // a queued bulk read, owned by its backend

// One present USB device as the presence scans see it, read without opening the device.
struct PresentDevice {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    char serial[64] = {};
    bool hasBusDescription = false;  // the product string the device reports
    char busDescription[256] = {};
    bool hasDeviceDescription = false;
    char deviceDescription[256] = {};
    bool hasProblemCode = false;  // non-zero: present but unusable (for example no access)
    std::uint32_t problemCode = 0;
    // Where the device sits on the bus; a device plugged in again gets a new address, so this
    // tells a replugged unit from one that stayed. Not every backend knows it.
    bool hasLocation = false;
    std::uint8_t busNumber = 0;
    std::uint8_t deviceAddress = 0;
};

// What an opened unit tells about itself.
struct OpenedUnit {
    int handle = 0;  // non-zero
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    char name[256] = {};  // the device name its driver reports ("KALDROL", ...)
    bool hasBulkIn = false;
};

enum class TransferState : std::int32_t { Pending = 0, Done = 1, Failed = 2 };

struct TransferResult {
    TransferState state = TransferState::Pending;
    std::int32_t bytes = 0;
    const std::uint8_t* data = nullptr;  // where the bytes are (the caller's buffer when it can)
    bool finishFails = false;            // data arrived but the finish is to report failure
    // It ended, without data, with a stall whose halt the backend has cleared: the stream goes
    // on, and the owner does not take the missing data for a lost unit.
    bool haltCleared = false;
};

// Called by a backend that hears of devices arriving and leaving (libusb's hot-plug events), on a
// thread of its own, with the device's place on the bus.
using PresenceNotice = void (*)(std::uint8_t busNumber, std::uint8_t deviceAddress, bool arrived);

// Whether a unit's interface could be claimed for streaming.
enum class ClaimResult : std::int32_t {
    Claimed = 0,
    HeldElsewhere = 1,  // another program (or a kernel driver that cannot be detached) holds it
    Gone = 2,           // the unit has left
    Failed = 3,         // refused for another reason
};

inline constexpr std::uint32_t kBackendVersion = 3;

// Backends fill their table with designated initialisers. A slot without a default must be filled
// (GCC warns of one left out); a slot that defaults to null is one a backend may leave out, and
// the comment beside it says what null means.
struct Backend {
    std::uint32_t version;  // kBackendVersion
    const char* name;       // "libusb", "sim"

    // Factor applied to every time-out of the layer (the simulator can run time faster); null: 1.
    double (*timeScale)() = nullptr;
    // False when creating a device object is to fail (out of memory); null: always allowed.
    bool (*deviceObjectAllowed)() = nullptr;

    // Presence scan: up to `capacity` rows; the number of present devices, or -1 when the
    // snapshot cannot be taken. Touches no device.
    int (*listPresent)(PresentDevice* rows, int capacity);

    // Units that can be opened, and opening the index-th of them.
    int (*unitCount)();
    bool (*open)(int index, OpenedUnit* unit);
    // Ends every pending transfer of the handle (their done callbacks run) before it returns;
    // libusb gives up, logs and keeps the transfers that do not come back within 2 s of their
    // first cancellation.
    void (*close)(int handle);

    // Synchronous control transfer; *length in: bytes to send or room, out: bytes moved.
    bool (*controlTransfer)(int handle, std::uint8_t requestType, std::uint8_t request,
                            std::uint16_t value, std::uint16_t index, std::uint8_t* data,
                            std::int32_t* length, std::uint32_t timeoutMs);
    // Two requests overlapped on one control endpoint object (a caller's fault, counted so that
    // tests can see it); null: not counted.
    void (*noteControlOverlap)() = nullptr;

    // Queues a read on the unit's bulk IN endpoint; `done(user)` runs once when it completes. A
    // refused start still returns a transfer, completed and failed, with *startFailed set.
    BackendTransfer* (*beginBulk)(int handle, std::uint8_t* buffer, std::int32_t length,
                                  void (*done)(void* user), void* user, bool* startFailed);
    TransferResult (*transferResult)(BackendTransfer* transfer);
    // Forgets the transfer; one still pending is cancelled and reaped first. libusb waits at most
    // until 2 s after the transfer was first cancelled (an abort before counts), keeps a transfer
    // that does not come back, and never calls its `done` after.
    void (*releaseTransfer)(BackendTransfer* transfer);
    // Cancels every pending bulk transfer of the handle's unit; each completes without data.
    void (*abortBulk)(int handle);
    // Gives a paced backend the chance to complete what is due; the steady-clock time (ns since
    // its epoch) the next transfer of the unit is due, or INT64_MAX when none is. Null in a
    // backend whose transfers complete by themselves.
    std::int64_t (*pump)(int handle) = nullptr;
    // Starts telling `notice` of scanner units arriving and leaving (null stops it; no notice
    // runs once that returns). Null in a backend without hot-plug events.
    void (*watchPresence)(PresenceNotice notice) = nullptr;
    // Claims the unit's interface for streaming, as the stream's first transfer would; null: a
    // backend whose units need no claim.
    ClaimResult (*claimForStream)(int handle) = nullptr;
};

// A backend the process may run on, as the selector sees it. Each backend says itself when it
// takes a process, so that adding one touches no other backend's rule and the selector only by
// an entry in its list.
struct BackendChoice {
    const char* name;  // the value of $VDM_USB_BACKEND that forces it, and its table's name
    // Whether the backend takes a process whose $VDM_USB_BACKEND names none. Asked before the
    // backend is loaded, so a backend in a library of its own is loaded only once it is chosen.
    bool (*claims)();
    // The backend's table, its library loaded first where it has one; null when that fails.
    const Backend* (*load)();
};

// The backend of this process, chosen once. $VDM_USB_BACKEND, when it names a backend, forces
// that one; otherwise the backends are asked in turn and the first that claims the process is
// chosen: the simulator (see kSimChoice), then libusb, which claims every process. Never null: a
// backend that cannot be loaded leaves a backend without devices.
const Backend& ActiveBackend();

// The libusb backend, always built in; it claims every process that no other backend claims.
extern const BackendChoice kLibusbChoice;
// The simulated scanner, in a library of its own (kSimLibraryName) that is loaded only once it is
// chosen. It claims the process when $VDM_SIM_SETTINGS or $VDM_SIM_SOCKET is set (the simulator's
// own settings) or when its library is already part of the process (a test that links it).
extern const BackendChoice kSimChoice;

// Ends what the backends keep running between uses (libusb's context and its event thread) once
// every device object is gone; the next use starts them again. The communication library calls it
// when it is released, so that an unloaded SDK leaves no thread behind in unmapped code.
void ShutdownBackends();
// The libusb part of it.
void ShutdownLibusb();

// Name of the simulator's library and of the function in it that hands out its backend.
inline constexpr const char* kSimLibraryName = "libvdm_sim.so";
inline constexpr const char* kSimBackendSymbol = "vdm_usb_sim_backend";

// Lines of the layer go to the communication library's log: 0 error, 1 info, 2 debug.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace usb
