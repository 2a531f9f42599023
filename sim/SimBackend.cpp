// The simulated scanner as a backend of platform/usb. This file is the only part of the
// simulator that knows the backend table; the SDK finds it by name when it loads this library,
// which it does only once the simulator has been chosen (platform/usb/SimChoice.cpp).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "SimScanner.h"
#include "UsbBackend.h"

namespace {

using usb::BackendTransfer;

// What the table's opaque transfer handle points to in this backend.
struct SimTransfer {
    // The same Transfer also sits in the unit's pending queue, so it stays alive when the table
    // releases this wrapper before the transfer ends.
    std::shared_ptr<sim::Transfer> transfer;
};

// Each BackendTransfer handed out here comes from BeginBulk, which allocates a SimTransfer, so
// this cast undoes the one made there.
SimTransfer* Own(BackendTransfer* transfer) {
    return reinterpret_cast<SimTransfer*>(transfer);
}

// Copies at most size - 1 characters and always writes the terminating NUL, so longer text is cut:
// a 10-character serial copied into an 8-byte field keeps its first 7 characters.
void CopyText(const std::string& text, char* out, std::size_t size) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

double TimeScale() {
    return sim::Scanner::Get().TimeScale();
}

bool DeviceObjectAllowed() {
    return !sim::Scanner::Get().DeviceObjectFailure();
}

// Fills at most `capacity` rows but returns the number of attached units, so a result above the
// capacity tells the caller that rows were left out. A return of -1 stands for the simulated
// failure to list devices.
int ListPresent(usb::PresentDevice* rows, int capacity) {
    sim::Scanner& scanner = sim::Scanner::Get();
    if (scanner.InfoSetFailure()) return -1;
    const auto devices = scanner.ListDevices();
    const int count = static_cast<int>(devices.size());
    for (int i = 0; i < std::min(count, capacity); ++i) {
        const sim::ListedDevice& device = devices[static_cast<std::size_t>(i)];
        const sim::UnitIdentity& id = device.identity;
        usb::PresentDevice& row = rows[i];
        // The row is cleared first so that the has-flags stay false for a unit without that
        // optional text.
        row = usb::PresentDevice{};
        // Each plug-in gets the next address, as a USB hub gives one.
        row.hasLocation = true;
        row.busNumber = 1;
        // Left is side 0 and right is side 1, so generation 0 gives addresses 2 and 3. After the
        // left unit is unplugged once, its generation is 1 and its address becomes 4. The modulo
        // keeps every address within 2..127.
        row.deviceAddress = static_cast<std::uint8_t>(
            2 + (2 * device.generation + static_cast<int>(device.side)) % 126);
        row.vendorId = id.vendorId;
        row.productId = id.productId;
        CopyText(id.serial, row.serial, sizeof(row.serial));
        if (id.busDescription) {
            row.hasBusDescription = true;
            CopyText(*id.busDescription, row.busDescription, sizeof(row.busDescription));
        }
        if (id.deviceDescription) {
            row.hasDeviceDescription = true;
            CopyText(*id.deviceDescription, row.deviceDescription, sizeof(row.deviceDescription));
        }
        if (id.problemCode) {
            row.hasProblemCode = true;
            row.problemCode = *id.problemCode;
        }
    }
    return count;
}

int UnitCount() {
    return sim::Scanner::Get().OpenableCount();
}

// `index` counts only the units the scanner can open, in enumeration order; Scanner::Open returns
// nothing for any other index.
bool Open(int index, usb::OpenedUnit* unit) {
    const auto opened = sim::Scanner::Get().Open(index);
    if (!opened) return false;
    *unit = usb::OpenedUnit{};
    unit->handle = opened->handle;
    unit->vendorId = opened->vendorId;
    unit->productId = opened->productId;
    CopyText(opened->driverName, unit->name, sizeof(unit->name));
    unit->hasBulkIn = true;
    return true;
}

void Close(int handle) {
    sim::Scanner::Get().Close(handle);
}

// The trailing time-out argument is ignored. Only the scanner's control latency setting decides
// how long the call takes, and `length` is updated in place by reads.
bool ControlTransfer(int handle, std::uint8_t requestType, std::uint8_t request,
                     std::uint16_t value, std::uint16_t index, std::uint8_t* data,
                     std::int32_t* length, std::uint32_t) {
    return sim::Scanner::Get().ControlTransfer(handle, requestType, request, value, index, data,
                                               *length);
}

void NoteControlOverlap() {
    sim::Scanner::Get().NoteControlOverlap();
}

BackendTransfer* BeginBulk(int handle, std::uint8_t* buffer, std::int32_t length,
                           void (*done)(void*), void* user, bool* startFailed) {
    auto* transfer = new SimTransfer;
    // `done` may be null, so the lambda checks it. When the start fails, the scanner completes the
    // transfer as failed and runs this callback before BeginBulk returns.
    transfer->transfer = sim::Scanner::Get().BeginBulk(handle, buffer, length, [done, user] {
        if (done) done(user);
    });
    *startFailed = transfer->transfer->startFailed;
    return reinterpret_cast<BackendTransfer*>(transfer);
}

// Maps the three simulated states one to one. `data` points at the caller's own buffer, which the
// simulator filled in place.
usb::TransferResult Result(BackendTransfer* transfer) {
    const sim::Transfer& t = *Own(transfer)->transfer;
    usb::TransferResult result;
    result.state = t.state == sim::Transfer::State::Pending ? usb::TransferState::Pending
                   : t.state == sim::Transfer::State::Done  ? usb::TransferState::Done
                                                            : usb::TransferState::Failed;
    result.bytes = t.bytes;
    result.data = t.buffer;
    result.finishFails = t.finishFails;
    return result;
}

// A pending simulated transfer stays with the unit's queue, which ends it when the handle closes.
void Release(BackendTransfer* transfer) {
    delete Own(transfer);
}

void AbortBulk(int handle) {
    sim::Scanner::Get().AbortBulk(handle);
}

// Returns when the next queued transfer is due, as nanoseconds since the steady clock's epoch. It
// returns the largest int64 when nothing is due: the queue is empty, the unit is stalled or
// detached, or the handle is unknown.
std::int64_t Pump(int handle) {
    const auto due = sim::Scanner::Get().Pump(handle);
    if (due == std::chrono::steady_clock::time_point::max()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
}

// C++ designated initializers must follow the declaration order of usb::Backend's members.
const usb::Backend kSimBackend = {
    .version = usb::kBackendVersion,
    .name = "sim",
    .timeScale = TimeScale,
    .deviceObjectAllowed = DeviceObjectAllowed,
    .listPresent = ListPresent,
    .unitCount = UnitCount,
    .open = Open,
    .close = Close,
    .controlTransfer = ControlTransfer,
    .noteControlOverlap = NoteControlOverlap,
    .beginBulk = BeginBulk,
    .transferResult = Result,
    .releaseTransfer = Release,
    .abortBulk = AbortBulk,
    .pump = Pump,
};

}  // namespace

// C linkage and default visibility keep this symbol's name unmangled and exported from the shared
// library, so it can be looked up by that name.
extern "C" __attribute__((visibility("default"))) const usb::Backend* vdm_usb_sim_backend() {
    return &kSimBackend;
}
