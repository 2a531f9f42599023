// The libusb-1.0 backend: the scanner's units are found by vendor and product ID, opened through
// usbfs, asked with vendor control requests and read with asynchronous bulk transfers whose
// completions arrive on one event thread. The presence scan reads sysfs and opens nothing.

#include <dirent.h>
#include <libusb-1.0/libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ScannerIds.h"
#include "UsbBackend.h"

namespace usb {

namespace {

// Root of the USB devices in sysfs.
constexpr const char* kSysfsDevices = "/sys/bus/usb/devices";

std::string ReadAttribute(const std::string& directory, const char* name) {
    std::ifstream in(directory + "/" + name);
    std::string value;
    if (!in || !std::getline(in, value)) return {};
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' '))
        value.pop_back();
    return value;
}

bool ParseHex16(const std::string& text, std::uint16_t& value) {
    if (text.empty() || text.size() > 4) return false;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0') return false;
    value = static_cast<std::uint16_t>(parsed);
    return true;
}

void CopyText(const std::string& text, char* out, std::size_t size) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

std::string NodePath(int bus, int address) {
    char path[64];
    std::snprintf(path, sizeof(path), "/dev/bus/usb/%03d/%03d", bus, address);
    return path;
}

// One USB device as sysfs shows it.
struct SysfsDevice {
    std::string name;  // "1-2.3"
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    int bus = 0;
    int address = 0;
    bool hasProduct = false;
    std::string product;
    std::string serial;
};

std::vector<SysfsDevice> SysfsScan(bool& ok) {
    std::vector<SysfsDevice> devices;
    DIR* dir = opendir(kSysfsDevices);
    ok = dir != nullptr;
    if (!dir) return devices;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = std::string(kSysfsDevices) + "/" + entry->d_name;
        SysfsDevice device;
        device.name = entry->d_name;
        // Interfaces ("1-2:1.0") have no idVendor of their own.
        if (!ParseHex16(ReadAttribute(path, "idVendor"), device.vendorId) ||
            !ParseHex16(ReadAttribute(path, "idProduct"), device.productId)) {
            continue;
        }
        device.bus = std::atoi(ReadAttribute(path, "busnum").c_str());
        device.address = std::atoi(ReadAttribute(path, "devnum").c_str());
        std::ifstream product(path + "/product");
        device.hasProduct = static_cast<bool>(product);
        device.product = ReadAttribute(path, "product");
        device.serial = ReadAttribute(path, "serial");
        if (device.serial.empty()) device.serial = device.name;
        devices.push_back(std::move(device));
    }
    closedir(dir);
    return devices;
}

int ListPresent(PresentDevice* rows, int capacity) {
    bool ok = false;
    const std::vector<SysfsDevice> devices = SysfsScan(ok);
    if (!ok) return -1;
    const int count = static_cast<int>(devices.size());
    for (int i = 0; i < std::min(count, capacity); ++i) {
        const SysfsDevice& device = devices[static_cast<std::size_t>(i)];
        PresentDevice& row = rows[i];
        row = PresentDevice{};
        row.vendorId = device.vendorId;
        row.productId = device.productId;
        CopyText(device.serial, row.serial, sizeof(row.serial));
        row.hasBusDescription = device.hasProduct;
        CopyText(device.product, row.busDescription, sizeof(row.busDescription));
        row.hasLocation =
            device.bus > 0 && device.bus < 256 && device.address > 0 && device.address < 256;
        row.busNumber = static_cast<std::uint8_t>(device.bus);
        row.deviceAddress = static_cast<std::uint8_t>(device.address);
        // A unit whose node this user cannot open is present but unusable, as a device with a
        // driver problem would be.
        row.hasProblemCode = true;
        row.problemCode =
            device.bus > 0 && device.address > 0 &&
                    access(NodePath(device.bus, device.address).c_str(), R_OK | W_OK) == 0
                ? 0
                : 1;
    }
    return count;
}

// ---- opened units and transfers ----

// How long cancelled transfers get to come back before their owner gives up on them. One bound
// for every transfer cancelled together: each keeps the time of its first cancellation, so that a
// teardown that cancels a whole unit waits 2 s once, not 2 s for each transfer in turn.
constexpr auto kReapWait = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

struct Unit;

// One bulk read. libusb fills a buffer of the transfer's own, copied out when the owner finishes
// it: a transfer the device never gives back can then be kept, buffer and all, while the owner
// frees everything it lent.
struct Transfer {
    libusb_transfer* transfer = nullptr;
    std::unique_ptr<std::uint8_t[]> buffer;
    Unit* unit = nullptr;   // while it can be cancelled: submitted, not completed, unit open
    bool inFlight = false;  // submitted and not completed, as its owner sees it
    TransferState state = TransferState::Pending;
    std::int32_t bytes = 0;
    void (*done)(void*) = nullptr;  // cleared once the owner no longer waits for it
    void* user = nullptr;
    bool released = false;  // its owner let go while it was in flight: freed when it completes
    bool cancelled = false;
    Clock::time_point reapBy{};  // set at its first cancellation
    bool haltCleared = false;    // it ended with a stall whose halt was cleared
    // Given up by a close that is still under way: that close frees it (once released) when the
    // unit's handle is closed, so neither its completion nor its owner frees it meanwhile.
    bool orphaned = false;
};

struct Unit {
    libusb_device_handle* device = nullptr;
    int bus = 0;
    int address = 0;
    int interfaceNumber = 0;
    unsigned char bulkIn = 0;  // endpoint address; 0 when the unit has none
    bool claimed = false;
    bool claimFailureLogged = false;
    bool closing = false;
    bool parkLogged = false;
    std::set<Transfer*> pending;
    // A halted bulk endpoint is cleared on the event thread; `clears` counts the halts cleared,
    // `dataSinceClear` whether the endpoint has delivered since the last one. A unit that stalls
    // again before it delivered is given up.
    int clears = 0;
    bool dataSinceClear = false;
    bool stalledOut = false;
};

class Context {
public:
    // Created at first use. Never destroyed by the module's static destructors: at process exit
    // they run before the SDK's unload closes its units. Shutdown() ends it instead.
    static Context& Get() {
        if (Context* context = instance.load(std::memory_order_acquire)) return *context;
        std::lock_guard guard(instanceLock);
        if (!instance.load()) instance.store(new Context);
        return *instance.load();
    }

    // Joins the event thread, closes what is still open and leaves libusb; nothing may use the
    // backend meanwhile. The next use starts it again.
    static void Shutdown() {
        std::lock_guard guard(instanceLock);
        // Forgotten only once deleted: the event thread finds it until it is joined.
        delete instance.load();
        instance.store(nullptr);
    }

    ~Context() {
        std::vector<int> open;
        {
            std::lock_guard guard(lock);
            for (const auto& entry : units) open.push_back(entry.first);
        }
        if (!open.empty()) Log(0, "%zu scanner units were still open at shutdown.", open.size());
        for (const int handle : open) Close(handle);
        if (!context) return;
        Watch(nullptr);
        events.request_stop();
        libusb_interrupt_event_handler(context);
        events = std::jthread();  // joined
        libusb_exit(context);
    }

    int UnitCount() {
        if (!Ready()) return 0;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context, &list);
        int count = 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (IsScanner(list[i])) ++count;
        }
        if (list) libusb_free_device_list(list, 1);
        return count;
    }

    bool Open(int index, OpenedUnit* opened) {
        if (!Ready()) return false;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context, &list);
        libusb_device* found = nullptr;
        for (ssize_t i = 0, position = 0; i < n; ++i) {
            if (!IsScanner(list[i])) continue;
            if (position++ == index) {
                found = libusb_ref_device(list[i]);
                break;
            }
        }
        if (list) libusb_free_device_list(list, 1);
        if (!found) return false;
        const bool ok = OpenDevice(found, opened);
        libusb_unref_device(found);
        return ok;
    }

    void Close(int handle) {
        std::unique_ptr<Unit> unit;
        std::vector<Transfer*> orphans;
        {
            std::unique_lock guard(lock);
            const auto it = units.find(handle);
            if (it == units.end()) return;
            unit = std::move(it->second);
            units.erase(it);
            unit->closing = true;
            const Clock::time_point now = Clock::now();
            Clock::time_point reapBy = now;
            for (Transfer* transfer : unit->pending) {
                Cancel(*transfer, now);
                reapBy = std::max(reapBy, transfer->reapBy);
            }
            // Bounded: a unit that never gives its transfers back must not hold its owner. The
            // bound runs from each transfer's first cancellation: what a teardown cancelled
            // before is not given another 2 s here.
            if (!completed.wait_until(guard, reapBy, [&] { return unit->pending.empty(); })) {
                Log(0,
                    "The scanner unit at bus %d address %d kept %zu cancelled transfers for "
                    "2 s; they are given up and their buffers kept.",
                    unit->bus, unit->address, unit->pending.size());
                for (Transfer* transfer : unit->pending) {
                    transfer->unit = nullptr;
                    transfer->done = nullptr;
                    transfer->orphaned = true;
                    orphans.push_back(transfer);
                }
                unit->pending.clear();
            }
            lostUnits.erase(unit.get());
        }
        // Outside the lock: libusb_close waits for the event thread, which may want it (a halt
        // being cleared there ends before the unit goes).
        if (unit->claimed) libusb_release_interface(unit->device, unit->interfaceNumber);
        libusb_close(unit->device);
        // The handle's file is closed: the kernel has killed its URBs and libusb has let go of
        // its transfers, so nothing writes a given-up transfer any more. Its owner frees it if it
        // still holds it; else it is freed here (kept, it would be lost once the library goes).
        std::vector<Transfer*> unowned;
        {
            std::lock_guard guard(lock);
            for (Transfer* transfer : orphans) {
                transfer->orphaned = false;
                if (transfer->inFlight) Finish(*transfer, TransferState::Failed, 0);
                if (transfer->released) unowned.push_back(transfer);
            }
        }
        if (!orphans.empty()) completed.notify_all();
        for (Transfer* transfer : unowned) Free(transfer);
    }

    bool Control(int handle, std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                 std::uint16_t index, std::uint8_t* data, std::int32_t* length,
                 std::uint32_t timeoutMs) {
        libusb_device_handle* device = nullptr;
        {
            std::lock_guard guard(lock);
            const auto it = units.find(handle);
            if (it == units.end()) return false;
            device = it->second->device;
        }
        if (*length < 0 || *length > 0xFFFF) return false;
        const int r = libusb_control_transfer(device, requestType, request, value, index, data,
                                              static_cast<std::uint16_t>(*length), timeoutMs);
        if (r < 0) {
            Log(0, "Control request 0x%02X failed: %s.", request, libusb_error_name(r));
            return false;
        }
        *length = r;
        return true;
    }

    BackendTransfer* Begin(int handle, std::uint8_t* buffer, std::int32_t length,
                           void (*done)(void*), void* user, bool* startFailed) {
        auto* transfer = new Transfer;
        transfer->done = done;
        transfer->user = user;
        *startFailed = true;
        {
            std::lock_guard guard(lock);
            const auto it = units.find(handle);
            if (it != units.end() && it->second->bulkIn != 0 && buffer && length > 0 &&
                Claim(*it->second) == LIBUSB_SUCCESS) {
                Unit& unit = *it->second;
                transfer->buffer.reset(new (std::nothrow) std::uint8_t[length]);
                transfer->transfer = libusb_alloc_transfer(0);
                if (transfer->buffer && transfer->transfer) {
                    // No libusb time-out: the caller's wait is the time-out, and a stalled
                    // stream must stay a failed wait, not a transfer completed without data.
                    libusb_fill_bulk_transfer(transfer->transfer, unit.device, unit.bulkIn,
                                              transfer->buffer.get(), length, &Context::Completed,
                                              transfer, 0);
                    transfer->unit = &unit;
                    transfer->inFlight = true;
                    const int r = libusb_submit_transfer(transfer->transfer);
                    if (r == 0) {
                        unit.pending.insert(transfer);
                        *startFailed = false;
                        return reinterpret_cast<BackendTransfer*>(transfer);
                    }
                    transfer->unit = nullptr;
                    transfer->inFlight = false;
                    Log(0, "Bulk transfer not started: %s.", libusb_error_name(r));
                }
            }
            transfer->state = TransferState::Failed;
        }
        if (done) done(user);
        return reinterpret_cast<BackendTransfer*>(transfer);
    }

    TransferResult Result(BackendTransfer* opaque) {
        const auto* transfer = reinterpret_cast<Transfer*>(opaque);
        std::lock_guard guard(lock);
        TransferResult result;
        result.state = transfer->state;
        result.bytes = transfer->bytes;
        result.data = transfer->buffer.get();
        result.haltCleared = transfer->haltCleared;
        return result;
    }

    // A transfer still in flight is cancelled and reaped before it is freed; one that does not
    // come back within the bound of its first cancellation is kept (freed if it ever completes)
    // and never calls back.
    void Release(BackendTransfer* opaque) {
        auto* transfer = reinterpret_cast<Transfer*>(opaque);
        if (!transfer) return;
        {
            std::unique_lock guard(lock);
            transfer->done = nullptr;
            if (transfer->inFlight && transfer->unit) {
                Cancel(*transfer, Clock::now());
                completed.wait_until(guard, transfer->reapBy, [&] { return !transfer->inFlight; });
                // Still the unit's (a close that gave up on it has let go of it): said once.
                Unit* unit = transfer->inFlight ? transfer->unit : nullptr;
                if (unit && !unit->parkLogged) {
                    unit->parkLogged = true;
                    Log(0,
                        "Cancelled bulk transfers of the scanner unit at bus %d address %d did "
                        "not come back in 2 s; their buffers are kept.",
                        unit->bus, unit->address);
                }
            }
            if (transfer->inFlight || transfer->orphaned) {
                transfer->released = true;
                return;
            }
        }
        Free(transfer);
    }

    // The unit's interface, claimed for streaming before the stream starts.
    ClaimResult ClaimForStream(int handle) {
        std::lock_guard guard(lock);
        const auto it = units.find(handle);
        if (it == units.end()) return ClaimResult::Gone;
        switch (Claim(*it->second)) {
            case LIBUSB_SUCCESS:
                return ClaimResult::Claimed;
            case LIBUSB_ERROR_BUSY:
                return ClaimResult::HeldElsewhere;
            case LIBUSB_ERROR_NO_DEVICE:
                return ClaimResult::Gone;
            default:
                return ClaimResult::Failed;
        }
    }

    // Hot-plug events of the scanner's units go to `notice`; they come on the event thread, at
    // once, where the presence scan would learn of the unit only at its next poll.
    void Watch(PresenceNotice notice) {
        std::lock_guard guard(watchLock);
        presenceNotice.store(notice);
        if (hotplugRegistered) {
            // Returns once a callback that runs has ended: none runs for the old notice after.
            libusb_hotplug_deregister_callback(context, hotplug);
            hotplugRegistered = false;
        }
        if (!notice || !Ready() || !libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return;
        const int r = libusb_hotplug_register_callback(
            context,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_NO_FLAGS, scanner::VendorId(), scanner::kProductId,
            LIBUSB_HOTPLUG_MATCH_ANY, &Context::HotplugEvent, this, &hotplug);
        if (r != LIBUSB_SUCCESS) {
            Log(0, "Hot-plug events cannot be followed: %s; presence is polled only.",
                libusb_error_name(r));
            return;
        }
        hotplugRegistered = true;
    }

    void Abort(int handle) {
        std::lock_guard guard(lock);
        const auto it = units.find(handle);
        if (it == units.end()) return;
        const Clock::time_point now = Clock::now();
        for (Transfer* transfer : it->second->pending) Cancel(*transfer, now);
    }

private:
    Context() = default;

    static void Free(Transfer* transfer) {
        if (transfer->transfer) libusb_free_transfer(transfer->transfer);
        delete transfer;
    }

    // The first cancellation of a transfer in libusb starts its reap bound; later ones change
    // nothing. Under the lock.
    static void Cancel(Transfer& transfer, Clock::time_point now) {
        if (transfer.cancelled || !transfer.inFlight) return;
        transfer.cancelled = true;
        transfer.reapBy = now + kReapWait;
        libusb_cancel_transfer(transfer.transfer);
    }

    // The transfer has ended for its owner: its result set and its owner told. Under the lock;
    // true when the owner had let go of it and it is to be freed.
    static bool Finish(Transfer& transfer, TransferState state, std::int32_t bytes) {
        transfer.state = state;
        transfer.bytes = bytes;
        if (transfer.unit) transfer.unit->pending.erase(&transfer);
        transfer.unit = nullptr;
        transfer.inFlight = false;
        // The owner's callback runs under the lock, so that a Release() that gives up on the
        // transfer can be sure it is never called afterwards.
        if (!transfer.released && transfer.done) transfer.done(transfer.user);
        return transfer.released;
    }

    // A unit whose halt stays: what it has pending ends without data. Under the lock.
    static void GiveUpStalled(Unit& unit) {
        unit.stalledOut = true;
        const Clock::time_point now = Clock::now();
        for (Transfer* transfer : unit.pending) Cancel(*transfer, now);
    }

    // Whether the halt behind a stalled transfer is to be cleared. The platform's own USB stack
    // cleared a halted pipe for its driver and the stream went on; so does this backend. The
    // clear runs within the completion, before libusb reaps the next transfer, so a stall reaped
    // after it is a new one; one that comes before any data after the clear means a unit that
    // will not stream: it and every other transfer the unit has pending (held behind the halt)
    // complete without data, which the owner takes for a lost unit. Under the lock.
    static bool ToClear(Transfer& transfer) {
        Unit* unit = transfer.unit;
        if (!unit || transfer.released || transfer.cancelled || unit->closing || unit->stalledOut) {
            return false;
        }
        if (unit->clears > 0 && !unit->dataSinceClear) {
            Log(0,
                "The scanner unit at bus %d address %d stalled its bulk endpoint again before "
                "any data came after the halt was cleared; it is given up.",
                unit->bus, unit->address);
            GiveUpStalled(*unit);
            return false;
        }
        return true;
    }

    // Runs on the event thread, which is joined before the context goes.
    static void LIBUSB_CALL Completed(libusb_transfer* xfer) {
        Context& self = *instance.load(std::memory_order_acquire);
        // Taken before the transfer is touched: its submission was made under this lock.
        std::unique_lock guard(self.lock);
        auto* transfer = static_cast<Transfer*>(xfer->user_data);
        const bool ok = xfer->status == LIBUSB_TRANSFER_COMPLETED;
        if (xfer->status == LIBUSB_TRANSFER_STALL && ToClear(*transfer)) {
            // On this thread, outside the lock: libusb_close waits for it, so the unit outlives
            // the clear, and the unit's other transfers are reaped only after it.
            Unit& unit = *transfer->unit;
            guard.unlock();
            const int r = libusb_clear_halt(unit.device, unit.bulkIn);
            guard.lock();
            if (r == LIBUSB_SUCCESS) {
                ++unit.clears;
                unit.dataSinceClear = false;
                transfer->haltCleared = true;
                Log(1,
                    "The bulk endpoint of the scanner unit at bus %d address %d stalled; its "
                    "halt was cleared and the stream goes on.",
                    unit.bus, unit.address);
            } else {
                Log(0, "The halt of the scanner unit at bus %d address %d cannot be cleared: %s.",
                    unit.bus, unit.address, libusb_error_name(r));
                GiveUpStalled(unit);
            }
        }
        if (xfer->status == LIBUSB_TRANSFER_NO_DEVICE) self.Lost(transfer->unit);
        if (ok && xfer->actual_length > 0 && transfer->unit) transfer->unit->dataSinceClear = true;
        const bool release = Finish(*transfer, ok ? TransferState::Done : TransferState::Failed,
                                    ok ? xfer->actual_length : 0);
        const bool orphaned = transfer->orphaned;
        guard.unlock();
        self.completed.notify_all();
        if (release && !orphaned) Free(transfer);
    }

    static int LIBUSB_CALL HotplugEvent(libusb_context*, libusb_device* device,
                                        libusb_hotplug_event event, void* self) {
        const PresenceNotice notice = static_cast<Context*>(self)->presenceNotice.load();
        if (notice) {
            notice(libusb_get_bus_number(device), libusb_get_device_address(device),
                   event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
        }
        return 0;  // stay registered
    }

    // A unit that left the bus: said once, for the log.
    void Lost(Unit* unit) {
        if (!unit || lostUnits.count(unit)) return;
        lostUnits.insert(unit);
        Log(0, "A scanner unit left the bus; its transfers fail.");
    }

    // The interface is claimed when the unit is first streamed from, not when it is opened: the
    // two device objects both open the first unit when they are made, and a device object
    // streams only from the unit it settled on. libusb detaches a bound kernel driver for the
    // claim and gives it the interface back when it is released. Under the lock.
    int Claim(Unit& unit) {
        if (unit.claimed) return LIBUSB_SUCCESS;
        const int r = libusb_claim_interface(unit.device, unit.interfaceNumber);
        if (r == 0) {
            unit.claimed = true;
            unit.claimFailureLogged = false;
            return r;
        }
        if (!unit.claimFailureLogged) {
            unit.claimFailureLogged = true;
            if (r == LIBUSB_ERROR_BUSY) {
                Log(0,
                    "Interface %d of the scanner unit at bus %d address %d cannot be claimed: "
                    "%s; another program holds it.",
                    unit.interfaceNumber, unit.bus, unit.address, libusb_error_name(r));
            } else {
                Log(0,
                    "Interface %d of the scanner unit at bus %d address %d cannot be claimed: "
                    "%s.",
                    unit.interfaceNumber, unit.bus, unit.address, libusb_error_name(r));
            }
        }
        return r;
    }

    bool Ready() {
        std::lock_guard guard(startLock);
        if (context || startFailed) return context != nullptr;
        const int r = libusb_init(&context);
        if (r != 0) {
            Log(0, "libusb cannot be initialised: %s.", libusb_error_name(r));
            context = nullptr;
            startFailed = true;
            return false;
        }
        events = std::jthread([context = context](std::stop_token stop) {
            while (!stop.stop_requested()) {
                timeval tv{0, 100 * 1000};
                libusb_handle_events_timeout_completed(context, &tv, nullptr);
            }
        });
        return true;
    }

    static bool IsScanner(libusb_device* device) {
        libusb_device_descriptor descriptor{};
        return libusb_get_device_descriptor(device, &descriptor) == 0 &&
               descriptor.idVendor == scanner::VendorId() &&
               descriptor.idProduct == scanner::kProductId;
    }

    // The product string as the kernel read it at enumeration, else from the device itself.
    static std::string ProductName(libusb_device* device, libusb_device_handle* handle) {
        bool ok = false;
        const int bus = libusb_get_bus_number(device);
        const int address = libusb_get_device_address(device);
        for (const SysfsDevice& entry : SysfsScan(ok)) {
            if (entry.bus == bus && entry.address == address && entry.hasProduct) {
                return entry.product;
            }
        }
        libusb_device_descriptor descriptor{};
        unsigned char text[256] = {};
        if (libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.iProduct != 0 &&
            libusb_get_string_descriptor_ascii(handle, descriptor.iProduct, text, sizeof(text)) >
                0) {
            return reinterpret_cast<const char*>(text);
        }
        return {};
    }

    // The first bulk IN endpoint of the active configuration and its interface.
    static bool FindBulkIn(libusb_device* device, int& interfaceNumber, unsigned char& address) {
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(device, &config) != 0) return false;
        bool found = false;
        for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
            const libusb_interface& interface = config->interface[i];
            for (int a = 0; a < interface.num_altsetting && !found; ++a) {
                const libusb_interface_descriptor& setting = interface.altsetting[a];
                for (int e = 0; e < setting.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                    if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) &&
                        (endpoint.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK) {
                        interfaceNumber = setting.bInterfaceNumber;
                        address = endpoint.bEndpointAddress;
                        found = true;
                        break;
                    }
                }
            }
        }
        libusb_free_config_descriptor(config);
        return found;
    }

    bool OpenDevice(libusb_device* device, OpenedUnit* opened) {
        const int bus = libusb_get_bus_number(device);
        const int address = libusb_get_device_address(device);
        libusb_device_handle* handle = nullptr;
        const int r = libusb_open(device, &handle);
        if (r != 0) {
            if (r == LIBUSB_ERROR_ACCESS) {
                // Said on the console too: with logging off this is the one hint a user gets.
                const std::string node = NodePath(bus, address);
                Log(0,
                    "No access to the scanner unit at %s; install the udev rule of the "
                    "package (see README) or run with rights to the device node.",
                    node.c_str());
                std::lock_guard guard(lock);
                if (deniedNodes.insert(node).second) {
                    std::fprintf(stderr,
                                 "USB: no access to the scanner unit at %s; install the udev "
                                 "rule (see README).\n",
                                 node.c_str());
                }
            } else {
                Log(0, "The scanner unit at bus %d address %d cannot be opened: %s.", bus, address,
                    libusb_error_name(r));
            }
            return false;
        }
        // Only takes effect at the claim; not every platform of libusb offers it.
        libusb_set_auto_detach_kernel_driver(handle, 1);
        auto unit = std::make_unique<Unit>();
        unit->device = handle;
        unit->bus = bus;
        unit->address = address;
        FindBulkIn(device, unit->interfaceNumber, unit->bulkIn);
        *opened = OpenedUnit{};
        CopyText(ProductName(device, handle), opened->name, sizeof(opened->name));
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(device, &descriptor);
        opened->vendorId = descriptor.idVendor;
        opened->productId = descriptor.idProduct;
        opened->hasBulkIn = unit->bulkIn != 0;
        std::lock_guard guard(lock);
        opened->handle = nextHandle++;
        units[opened->handle] = std::move(unit);
        return true;
    }

    static constinit inline std::atomic<Context*> instance{nullptr};
    static constinit inline std::mutex instanceLock{};

    std::mutex startLock;
    libusb_context* context = nullptr;  // set once started, under startLock
    bool startFailed = false;
    std::mutex lock;
    std::condition_variable completed;
    std::map<int, std::unique_ptr<Unit>> units;
    std::set<Unit*> lostUnits;
    std::set<std::string> deniedNodes;
    int nextHandle = 1;
    std::mutex watchLock;  // orders Watch() calls
    std::atomic<PresenceNotice> presenceNotice{nullptr};
    libusb_hotplug_callback_handle hotplug = 0;
    bool hotplugRegistered = false;
    std::jthread events;  // the context's one event thread
};

const Backend kLibusbBackend = {
    .version = kBackendVersion,
    .name = "libusb",
    .listPresent = ListPresent,
    .unitCount = [] { return Context::Get().UnitCount(); },
    .open = [](int index, OpenedUnit* unit) { return Context::Get().Open(index, unit); },
    .close = [](int handle) { Context::Get().Close(handle); },
    .controlTransfer =
        [](int handle, std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
           std::uint16_t index, std::uint8_t* data, std::int32_t* length, std::uint32_t timeoutMs) {
            return Context::Get().Control(handle, requestType, request, value, index, data, length,
                                          timeoutMs);
        },
    .beginBulk =
        [](int handle, std::uint8_t* buffer, std::int32_t length, void (*done)(void*), void* user,
           bool* startFailed) {
            return Context::Get().Begin(handle, buffer, length, done, user, startFailed);
        },
    .transferResult = [](BackendTransfer* transfer) { return Context::Get().Result(transfer); },
    .releaseTransfer = [](BackendTransfer* transfer) { Context::Get().Release(transfer); },
    .abortBulk = [](int handle) { Context::Get().Abort(handle); },
    .watchPresence = [](PresenceNotice notice) { Context::Get().Watch(notice); },
    .claimForStream = [](int handle) { return Context::Get().ClaimForStream(handle); },
};

}  // namespace

// The shipped default: a process that asks for no other backend talks to a real scanner.
const BackendChoice kLibusbChoice = {
    .name = "libusb",
    .claims = [] { return true; },
    .load = [] { return &kLibusbBackend; },
};

void ShutdownLibusb() {
    Context::Shutdown();
}

}  // namespace usb
