#pragma once
// The USB layer the communication library talks to: device objects opened on the scanner
// driver's interface, a control endpoint for vendor requests and a bulk IN endpoint with
// overlapped transfers, completion events, time-outs and aborts. What stands behind them is the
// process's backend (UsbBackend.h): libusb or the simulated scanner; every time-out here is
// multiplied by the backend's time scale.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "ScannerIds.h"
#include "UsbBackend.h"

namespace usb {

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorIoPending = 997;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// Status words a failed transfer leaves on its endpoint.
inline constexpr std::uint32_t kNtStatusUnsuccessful = 0xC0000001u;
inline constexpr std::uint32_t kNtStatusCancelled = 0xC0000120u;
inline constexpr std::uint32_t kUsbdStatusDeviceGone = 0xC0007000u;
// A transfer ended with a stall; the halt has been cleared and the endpoint goes on.
inline constexpr std::uint32_t kUsbdStatusStallPid = 0xC0000004u;

// Milliseconds of the caller, stretched or shrunk by the backend's time scale.
std::chrono::nanoseconds ScaledTimeout(std::uint32_t milliseconds);

// Auto-reset (or manual-reset) event.
class Event {
public:
    explicit Event(bool manualReset = false) : manual(manualReset) {}
    void Set();
    void Reset();
    // Waits up to `milliseconds` (scaled); true when signalled.
    bool Wait(std::uint32_t milliseconds);
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
    const bool manual;
};

// The record of one overlapped transfer; the caller owns the event.
struct Overlapped {
    Event* event = nullptr;
};

// What BeginDataXfer hands back; owned by the endpoint until FinishDataXfer or the end of the
// endpoint. Opaque to the caller.
struct XferContext;

enum class Recipient : std::uint8_t { Device = 0, Interface = 1, Endpoint = 2 };
enum class RequestType : std::uint8_t { Standard = 0, Class = 1, Vendor = 2 };
enum class Direction : std::uint8_t { ToDevice = 0, FromDevice = 1 };

}  // namespace usb

class CCyUSBDevice;

// Control endpoint: set the request fields, then Transfer. One request at a time per object.
class CCyControlEndPoint {
public:
    usb::Recipient recipient = usb::Recipient::Device;
    usb::RequestType requestType = usb::RequestType::Vendor;
    usb::Direction direction = usb::Direction::ToDevice;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint32_t timeOut = 1000;

    // Synchronous; `length` in: bytes to send or room to receive, out: bytes moved.
    bool Transfer(std::uint8_t* buffer, std::int32_t& length);

private:
    friend class CCyUSBDevice;
    CCyControlEndPoint(const usb::Backend& backend, int handle)
        : backend(backend), handle(handle) {}
    const usb::Backend& backend;
    const int handle;
    std::mutex inFlightLock;
    int inFlight = 0;
};

// Bulk IN endpoint with overlapped transfers.
class CCyBulkEndPoint {
public:
    ~CCyBulkEndPoint();

    void SetTransferSize(std::uint32_t bytes) { transferSize = bytes; }
    std::uint32_t TransferSize() const { return transferSize; }
    std::uint32_t timeOut = 10000;

    // Queues a read of `length` bytes into `buffer`; its completion sets the overlapped event.
    // A refused start leaves non-zero ntStatus / usbdStatus (the returned context completes
    // at once with no data).
    usb::XferContext* BeginDataXfer(std::uint8_t* buffer, std::int32_t length,
                                    usb::Overlapped* overlapped);
    // True once the transfer completed (with data, failed or cancelled) within the time-out;
    // false on time-out with lastError = kErrorIoPending.
    bool WaitForXfer(usb::Overlapped* overlapped, std::uint32_t milliseconds);
    // The same, until a point in time (already scaled).
    bool WaitForXferUntil(usb::Overlapped* overlapped, std::chrono::steady_clock::time_point until);
    // The bytes received and success; false for a failed or cancelled transfer (length 0), and
    // for one that ended with a stall whose halt was cleared (usbdStatus kUsbdStatusStallPid).
    // Sets bytesTransferred. Releases the context: one that has not completed is cancelled and
    // reaped first, and neither its buffer nor its event is touched once this returns.
    bool FinishDataXfer(std::uint8_t* buffer, std::int32_t& length, usb::Overlapped* overlapped,
                        usb::XferContext* context);
    // Cancels every pending transfer on the unit (the whole pipe, whichever handle queued them);
    // each completes with no data and its event is set.
    void Abort();

    std::uint32_t lastError = 0;
    std::uint32_t ntStatus = 0;
    std::uint32_t usbdStatus = 0;
    std::int32_t bytesTransferred = 0;  // of the last finished transfer

private:
    friend class CCyUSBDevice;
    CCyBulkEndPoint(const usb::Backend& backend, int handle);
    const usb::Backend& backend;
    const int handle;
    std::uint32_t transferSize = 0;
    std::mutex contextsLock;
    std::list<std::unique_ptr<usb::XferContext>> contexts;
};

// A device object on the driver's interface. Opening index i picks the i-th present device of
// the interface; the endpoints exist only while a device is open.
class CCyUSBDevice {
public:
    // Opens the first device when asked; succeeds with no device attached. Throws
    // std::bad_alloc when the backend refuses device objects (the simulator can be told to).
    CCyUSBDevice(void* window, const scanner::Guid& driverInterface, bool openFirst = true);
    ~CCyUSBDevice();
    CCyUSBDevice(const CCyUSBDevice&) = delete;
    CCyUSBDevice& operator=(const CCyUSBDevice&) = delete;

    std::uint8_t DeviceCount();     // present devices of the interface, at most 255
    bool Open(std::uint8_t index);  // closes the device open before
    void Close();                   // cancels this object's pending transfers
    bool IsOpen() const { return handle != 0; }

    std::uint16_t VendorId() const { return vendorId; }
    std::uint16_t ProductId() const { return productId; }
    const std::string& DeviceName() const { return deviceName; }  // driver-reported name

    // Claims the open unit's interface for streaming before the stream starts, so that a unit
    // another program holds is told apart from a lost one.
    usb::ClaimResult ClaimForStream();

    CCyControlEndPoint* ControlEndpoint() { return control.get(); }
    CCyBulkEndPoint* BulkInEndpoint() { return bulkIn.get(); }

private:
    const usb::Backend& backend;
    scanner::Guid interfaceGuid;
    int handle = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string deviceName;
    std::unique_ptr<CCyControlEndPoint> control;
    std::unique_ptr<CCyBulkEndPoint> bulkIn;
};
