/*
 * Carries the scanner's USB work to the process's backend. Event gives auto- or manual-reset waits
 * with scaled time-outs. The control endpoint packs its request fields into one synchronous call.
 * A bulk read goes BeginDataXfer, then WaitForXfer, then FinishDataXfer: the endpoint owns the
 * XferContext in between, and finishing releases the backend transfer. CCyUSBDevice opens a unit
 * by index and creates its endpoints; on Close it has the backend end pending transfers before the
 * endpoints and their contexts are destroyed.
 */
#include "UsbDevice.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace usb {

// The record behind an XferContext: the backend's transfer, released with the context.
struct XferContext {
    XferContext(const Backend& backend, BackendTransfer* transfer)
        : backend(backend), transfer(transfer) {}
    ~XferContext() {
        if (transfer) backend.releaseTransfer(transfer);
    }
    XferContext(const XferContext&) = delete;
    XferContext& operator=(const XferContext&) = delete;
    const Backend& backend;
    BackendTransfer* transfer;
};

std::chrono::nanoseconds ScaledTimeout(std::uint32_t milliseconds) {
    // An infinite wait becomes a fixed 8760 hours and is not scaled.
    if (milliseconds == kInfinite) return std::chrono::hours(24 * 365);
    const Backend& backend = ActiveBackend();
    const double scale = backend.timeScale ? backend.timeScale() : 1.0;
    // For example, 1000 ms with a scale of 0.5 gives 500,000,000 ns, half a second.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(milliseconds * 1e6 * scale));
}

void Event::Set() {
    // Notified under the lock: a waiter may destroy the event as soon as its wait returns, which
    // it cannot do before this lock is released.
    std::lock_guard guard(lock);
    signalled = true;
    changed.notify_all();
}

void Event::Reset() {
    std::lock_guard guard(lock);
    signalled = false;
}

bool Event::Wait(std::uint32_t milliseconds) {
    return WaitUntil(std::chrono::steady_clock::now() + ScaledTimeout(milliseconds));
}

bool Event::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock);
    if (!changed.wait_until(guard, deadline, [this] { return signalled; })) return false;
    // An auto-reset event is consumed by the first waiter to reacquire the lock, so for one Set
    // only one of several waiters returns true; the rest see signalled false and keep waiting.
    if (!manual) signalled = false;
    return true;
}

}  // namespace usb

bool CCyControlEndPoint::Transfer(std::uint8_t* buffer, std::int32_t& length) {
    // A control endpoint carries one request at a time; overlapping use is a caller's fault,
    // which the backend counts so that tests can see it.
    {
        std::lock_guard guard(inFlightLock);
        // The count rises before the request and falls after it, so a second caller entering
        // meanwhile sees 2 and is reported.
        if (++inFlight > 1 && backend.noteControlOverlap) backend.noteControlOverlap();
    }
    // Packs the setup packet's request-type byte: bit 7 is direction, bits 5–6 type, bits 0–4
    // recipient. A vendor read to the device gives 0x80 | 2<<5 | 0 = 0xC0.
    const std::uint8_t type = static_cast<std::uint8_t>(
        (direction == usb::Direction::FromDevice ? 0x80 : 0x00) |
        (static_cast<std::uint8_t>(requestType) << 5) | static_cast<std::uint8_t>(recipient));
    const bool ok =
        backend.controlTransfer(handle, type, request, value, index, buffer, &length, timeOut);
    if (!ok) length = 0;
    {
        std::lock_guard guard(inFlightLock);
        --inFlight;
    }
    return ok;
}

CCyBulkEndPoint::CCyBulkEndPoint(const usb::Backend& backend, int handle)
    : backend(backend), handle(handle) {}

CCyBulkEndPoint::~CCyBulkEndPoint() = default;

namespace {
void SetEvent(void* event) {
    if (event) static_cast<usb::Event*>(event)->Set();
}
}  // namespace

usb::XferContext* CCyBulkEndPoint::BeginDataXfer(std::uint8_t* buffer, std::int32_t length,
                                                 usb::Overlapped* overlapped) {
    usb::Event* event = overlapped ? overlapped->event : nullptr;
    bool startFailed = false;
    usb::BackendTransfer* transfer =
        backend.beginBulk(handle, buffer, length, SetEvent, event, &startFailed);
    // A context is kept even for a refused start, because the backend then returns a completed,
    // failed transfer that FinishDataXfer must still collect.
    auto context = std::make_unique<usb::XferContext>(backend, transfer);
    if (startFailed) {
        ntStatus = usb::kNtStatusUnsuccessful;
        usbdStatus = usb::kUsbdStatusDeviceGone;
        lastError = usb::kErrorDeviceNotConnected;
    } else {
        ntStatus = 0;
        usbdStatus = 0;
        lastError = usb::kErrorIoPending;
    }
    usb::XferContext* raw = context.get();
    std::lock_guard guard(contextsLock);
    contexts.push_back(std::move(context));
    return raw;
}

bool CCyBulkEndPoint::WaitForXfer(usb::Overlapped* overlapped, std::uint32_t milliseconds) {
    return WaitForXferUntil(overlapped,
                            std::chrono::steady_clock::now() + usb::ScaledTimeout(milliseconds));
}

bool CCyBulkEndPoint::WaitForXferUntil(usb::Overlapped* overlapped,
                                       std::chrono::steady_clock::time_point deadline) {
    if (!overlapped || !overlapped->event) return false;
    for (;;) {
        // Paced streams complete their transfers when their data is due.
        auto wakeUp = deadline;
        if (backend.pump) {
            // The pump may complete due transfers itself. INT64_MAX, meaning nothing is due,
            // leaves the wake-up at the caller's deadline.
            const std::chrono::nanoseconds due(backend.pump(handle));
            wakeUp = std::min(wakeUp, std::chrono::steady_clock::time_point(due));
        }
        if (overlapped->event->WaitUntil(wakeUp)) return true;
        // Waking at a due time rather than at the deadline loops back to pump again; only the real
        // deadline ends the wait.
        if (std::chrono::steady_clock::now() >= deadline) {
            lastError = usb::kErrorIoPending;
            return false;
        }
    }
}

bool CCyBulkEndPoint::FinishDataXfer(std::uint8_t* buffer, std::int32_t& length, usb::Overlapped*,
                                     usb::XferContext* context) {
    std::unique_ptr<usb::XferContext> owned;
    usb::TransferResult result;
    {
        std::lock_guard guard(contextsLock);
        const auto it = std::find_if(contexts.begin(), contexts.end(),
                                     [context](const auto& c) { return c.get() == context; });
        if (it == contexts.end()) {
            length = 0;
            lastError = usb::kErrorOperationAborted;
            return false;
        }
        // The result is read and the context is taken out of the list under one lock. The release
        // itself happens after the lock is dropped, so a release that waits on the backend does
        // not hold up other finishes.
        result = backend.transferResult((*it)->transfer);
        owned = std::move(*it);
        contexts.erase(it);
    }
    if (result.state == usb::TransferState::Pending) {
        // Given up: cancelled and reaped (or kept by the backend), so that nothing is written for
        // it, nor its event set, once the caller frees its slot.
        owned.reset();
        length = 0;
        bytesTransferred = 0;
        lastError = usb::kErrorOperationAborted;
        ntStatus = usb::kNtStatusCancelled;
        return false;
    }
    if (result.haltCleared) {
        length = 0;
        bytesTransferred = 0;
        lastError = usb::kErrorOperationAborted;
        ntStatus = usb::kNtStatusUnsuccessful;
        usbdStatus = usb::kUsbdStatusStallPid;
        return false;
    }
    if (result.state != usb::TransferState::Done) {
        length = 0;
        bytesTransferred = 0;
        lastError = usb::kErrorOperationAborted;
        ntStatus = usb::kNtStatusCancelled;
        return false;
    }
    // Clips to the caller's room: 512 bytes received into a length of 256 copy 256, and a negative
    // length copies none. bytesTransferred still records all 512.
    const std::int32_t n = std::min(result.bytes, std::max(length, 0));
    // Skipped when the backend filled the caller's buffer directly.
    if (buffer && result.data && buffer != result.data) std::memcpy(buffer, result.data, n);
    length = n;
    bytesTransferred = result.bytes;
    // The data was delivered but is flagged to fail, so length and bytesTransferred stay set while
    // the call reports failure.
    if (result.finishFails) {
        lastError = usb::kErrorOperationAborted;
        ntStatus = usb::kNtStatusUnsuccessful;
        return false;
    }
    lastError = 0;
    return true;
}

void CCyBulkEndPoint::Abort() {
    backend.abortBulk(handle);
}

CCyUSBDevice::CCyUSBDevice(void*, const scanner::Guid& driverInterface, bool openFirst)
    : backend(usb::ActiveBackend()), interfaceGuid(driverInterface) {
    if (backend.deviceObjectAllowed && !backend.deviceObjectAllowed()) throw std::bad_alloc();
    // A failed open is ignored, so the object exists with no unit and IsOpen returns false.
    if (openFirst) Open(0);
}

CCyUSBDevice::~CCyUSBDevice() {
    Close();
}

std::uint8_t CCyUSBDevice::DeviceCount() {
    if (!(interfaceGuid == scanner::kDriverInterfaceGuid)) return 0;
    // The backend's int count is clamped into a byte: 300 gives 255, and a negative count gives 0.
    return static_cast<std::uint8_t>(std::clamp(backend.unitCount(), 0, 255));
}

bool CCyUSBDevice::Open(std::uint8_t index) {
    // Closing first drops the previous unit's endpoints, so a failed open leaves the object closed
    // rather than on the old unit.
    Close();
    if (!(interfaceGuid == scanner::kDriverInterfaceGuid)) return false;
    usb::OpenedUnit unit;
    if (!backend.open(index, &unit)) return false;
    handle = unit.handle;
    vendorId = unit.vendorId;
    productId = unit.productId;
    deviceName = unit.name;
    control.reset(new CCyControlEndPoint(backend, handle));
    // The control endpoint always exists once a unit is open. The bulk one exists only when the
    // unit reports a bulk IN endpoint; otherwise BulkInEndpoint returns null.
    if (unit.hasBulkIn) bulkIn.reset(new CCyBulkEndPoint(backend, handle));
    return true;
}

usb::ClaimResult CCyUSBDevice::ClaimForStream() {
    // Handle 0 is the closed state and is reported as a unit that has gone. A backend without a
    // claim slot counts every open unit as claimed.
    if (handle == 0) return usb::ClaimResult::Gone;
    return backend.claimForStream ? backend.claimForStream(handle) : usb::ClaimResult::Claimed;
}

void CCyUSBDevice::Close() {
    if (handle == 0) return;
    backend.close(handle);  // pending transfers end here, before their buffers go
    // The endpoints go after the backend close, so their contexts' destructors release transfers
    // that have already ended.
    control.reset();
    bulkIn.reset();
    handle = 0;
    vendorId = 0;
    productId = 0;
    deviceName.clear();
}
