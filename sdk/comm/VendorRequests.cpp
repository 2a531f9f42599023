// Vendor control requests: initialisation, illumination, LEDs and the manufacturing record.

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "CommLog.h"
#include "QVBDeviceHandlerCore.h"

namespace {

// Levels are sent unchanged: each table maps every allowed level to itself.
template <int First, int Last>
struct LevelTable {
    // Entries below First stay zero, so callers must check Allowed before they index the table.
    std::array<std::uint16_t, Last + 1> value{};
    constexpr LevelTable() {
        for (int level = First; level <= Last; ++level)
            value[level] = static_cast<std::uint16_t>(level);
    }
    // Both ends are included: LevelTable<1, 16> accepts 1 through 16 and rejects 0.
    static constexpr bool Allowed(int level) { return level >= First && level <= Last; }
};

// Twenty visible-LED levels, 0 through 19.
constexpr LevelTable<0, 19> kVisLevels;
constexpr LevelTable<0, 17> kIrLevels;
// Level 0 is rejected here, so value[0] is never sent.
constexpr LevelTable<1, 16> kFrequencyLevels;

const char* Side(int eye) {
    // Any eye other than 1 is named "Right" in the log text.
    return eye == 1 ? "Left" : "Right";
}

}  // namespace

bool CQVBDeviceHandlerCore::VendorRequestLocked(CCyControlEndPoint& endpoint, std::uint8_t request,
                                                usb::Direction direction, std::uint16_t value,
                                                std::uint8_t* data, std::int32_t& length) {
    // Every field is set on each call, because the endpoint object keeps the values of the
    // previous request on the unit.
    endpoint.recipient = usb::Recipient::Device;
    endpoint.requestType = usb::RequestType::Vendor;
    endpoint.direction = direction;
    endpoint.request = request;
    endpoint.value = value;
    endpoint.index = 0;
    // length is in and out: ReadMfgRecord and RestoreMFGData pass 256 and then use the count the
    // transfer leaves in it.
    return endpoint.Transfer(data, length);
}

// Sends one request to the unit's control endpoint under the unit's control lock. -5 when the
// unit has no device object or control endpoint; otherwise 0 with `transferred` telling
// whether the transfer went through.
int CQVBDeviceHandlerCore::ControlRequest(const char* function, int eye, std::uint8_t request,
                                          usb::Direction direction, std::uint16_t value,
                                          std::uint8_t* data, std::int32_t& length,
                                          bool& transferred) {
    transferred = false;
    // eye must be 1 or 2; the public callers check that before they get here.
    std::lock_guard control(controlLock[eye - 1]);
    // The slot is chosen before it is read: with a plain `eye == 1 ? leftDevice : rightDevice`
    // the compiler reads both pointers, and the other unit's may be changing under its own lock.
    CCyUSBDevice* const* slot = eye == 1 ? &leftDevice : &rightDevice;
    CCyUSBDevice* device = *slot;
    CCyControlEndPoint* endpoint = device ? device->ControlEndpoint() : nullptr;
    if (!endpoint) {
        COMM_LOG(Error, function, "Invalid Device Control Endpoint.");
        return -5;
    }
    // The control lock is held through the whole transfer, so requests to one unit never overlap,
    // and the device object cannot be deleted during one.
    transferred = VendorRequestLocked(*endpoint, request, direction, value, data, length);
    return 0;
}

int CQVBDeviceHandlerCore::SendToDevice(const char* function, int eye, std::uint8_t request,
                                        std::uint16_t value, int failure, const char* failureText) {
    std::int32_t n = 0;
    bool transferred = false;
    if (ControlRequest(function, eye, request, usb::Direction::ToDevice, value, nullptr, n,
                       transferred) != 0) {
        // A missing endpoint gives -5 whatever failure code the caller passed.
        return -5;
    }
    if (!transferred) {
        // The unit's side fills the %s of the caller's text, for example "Left" for eye 1.
        COMM_LOG(Error, function, "%s", StringPrintf(failureText, Side(eye)).c_str());
        return failure;
    }
    return 0;
}

int CQVBDeviceHandlerCore::ReadMfgRecord(const char* function, int eye, std::uint16_t address,
                                         int failure, std::uint8_t* buffer, std::uint32_t* length) {
    // A zeroed local record, so the caller's buffer is written only after the transfer succeeds.
    std::uint8_t record[256] = {};
    std::int32_t n = 256;
    bool transferred = false;
    if (ControlRequest(function, eye, 0xAE, usb::Direction::FromDevice, address, record, n,
                       transferred) != 0) {
        return -5;
    }
    if (!transferred) {
        COMM_LOG(Error, function, "'Failed to get manufacturing data from %s Iris.", Side(eye));
        return failure;
    }
    // Only the n bytes the transfer reported are copied: a 200-byte read gives 200 bytes and
    // *length 200. The caller's buffer must hold 256.
    std::memcpy(buffer, record, static_cast<std::size_t>(n));
    *length = static_cast<std::uint32_t>(n);
    return 0;
}

int CQVBDeviceHandlerCore::GetMFGData(std::uint8_t* buffer, std::uint32_t* length, int eye) {
    static const char* const kFunction = "CQVBDeviceHandlerCore::GetMFGData";
    // The checks run in order: eye first (-13), then readiness (-12).
    if (eye != 1 && eye != 2) return -13;
    // Readiness depends on the units picked at the last InitDevice, not on eye alone.
    if (NotReady(eyeSelection)) return -12;
    return CommGuarded(kFunction, -41, [&] {
        // 0x1F00 is the address RestoreMFGData writes as the primary record, and 0x1E00 the one it
        // reads as the backup.
        const int r = ReadMfgRecord(kFunction, eye, 0x1F00, -41, buffer, length);
        if (r == 0) COMM_LOG(Debug, kFunction, "'Manufacturing data fetched successfully.");
        return r;
    });
}

int CQVBDeviceHandlerCore::GetMFGBackupData(std::uint8_t* buffer, std::uint32_t* length, int eye) {
    static const char* const kFunction = "CQVBDeviceHandlerCore::GetMFGBackupData";
    if (eye != 1 && eye != 2) return -13;
    if (NotReady(eyeSelection)) return -12;
    // The same read as GetMFGData from the backup address 0x1E00, with -42 for a failed read.
    return CommGuarded(kFunction, -42,
                       [&] { return ReadMfgRecord(kFunction, eye, 0x1E00, -42, buffer, length); });
}

int CQVBDeviceHandlerCore::RestoreMFGData(int eye) {
    static const char* const kFunction = "CQVBDeviceHandlerCore::RestoreMFGData";
    if (eye != 1 && eye != 2) return -13;
    if (NotReady(eyeSelection)) return -12;
    return CommGuarded(kFunction, -43, [&] {
        std::uint8_t record[256] = {};
        std::int32_t n = 256;
        bool transferred = false;
        // The backup is read into the local record first; nothing is written unless all 256 bytes
        // arrive.
        if (ControlRequest(kFunction, eye, 0xAE, usb::Direction::FromDevice, 0x1E00, record, n,
                           transferred) != 0) {
            return -5;
        }
        // A short backup read must not overwrite part of the primary record.
        if (!transferred || n != 256) {
            COMM_LOG(Error, kFunction,
                     "'From Device Request' Data Restore from Backup address for %s Iris command "
                     "failed.",
                     Side(eye));
            return -42;
        }
        // n still holds 256 from the read, so the whole record is written to the primary address.
        if (ControlRequest(kFunction, eye, 0xAE, usb::Direction::ToDevice, 0x1F00, record, n,
                           transferred) != 0) {
            return -5;
        }
        if (!transferred) {
            COMM_LOG(Error, kFunction,
                     "'To Device Request' Data Restore from %s Iris command failed.", Side(eye));
            return -43;
        }
        COMM_LOG(Debug, kFunction,
                 "Device Manufacturing Data restored to Primary EEPROM address on %s Iris.",
                 Side(eye));
        return 0;
    });
}

int CQVBDeviceHandlerCore::SetIRLed(int level, int eye) {
    static const char* const kFunction = "CQVBDeviceHandlerCore::SetIRLed";
    // The level is checked first (-52), then the eye (-13), then readiness (-12); a failed
    // transfer gives -32.
    if (!kIrLevels.Allowed(level)) return -52;
    if (eye != 1 && eye != 2) return -13;
    if (NotReady(eyeSelection)) return -12;
    return CommGuarded(kFunction, -53, [&] {
        // The level is sent as the request value; the tables map each allowed level to itself.
        return SendToDevice(kFunction, eye, 0xB2, kIrLevels.value[level], -32,
                            "'To Device Request Left' Data Transfer command failed On %s Iris.");
    });
}

int CQVBDeviceHandlerCore::SetVISLed(int level, int eye, int firmwareFlag) {
    static const char* const kFunction = "CQVBDeviceHandlerCore::SetVISLed";
    if (!kVisLevels.Allowed(level)) return -52;
    if (eye != 1 && eye != 2) return -13;
    if (NotReady(eyeSelection)) return -12;
    return CommGuarded(kFunction, -53, [&] {
        // Waits 10 ms before every request, including level 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Level 0 sends 0xB1, the request CloseUnitsLocked uses to turn the visible LED off; any
        // other level sends 0xB0.
        const std::uint8_t request = level == 0 ? 0xB1 : 0xB0;
        // The level goes out only when firmwareFlag is 1; otherwise 0xB0 is sent with value 0.
        const std::uint16_t value = firmwareFlag == 1 ? kVisLevels.value[level] : 0;
        return SendToDevice(kFunction, eye, request, value, -53,
                            "'To Device Request' Data Transfer command failed for %s Iris.");
    });
}

int CQVBDeviceHandlerCore::AdjustVISLedFrequency(int level, int eye) {
    static const char* const kFunction = "CQVBDeviceHandlerCore::AdjustVISLedFrequency";
    // Only 1 through 16 are accepted; level 0 gives -52.
    if (!kFrequencyLevels.Allowed(level)) return -52;
    if (eye != 1 && eye != 2) return -13;
    if (NotReady(eyeSelection)) return -12;
    return CommGuarded(kFunction, -54, [&] {
        // Request 0xB5 carries the level as its value; a failed transfer gives -54, the same code
        // the guard uses for an exception.
        return SendToDevice(kFunction, eye, 0xB5, kFrequencyLevels.value[level], -54,
                            "'To Device Request Left' Data Transfer command failed On %s Iris.");
    });
}

// The lights of each unit: one request without data, the unit's side in the failure text.
#define LIGHT_OPERATION(Name, Eye, Request, Failure, Code)                    \
    int CQVBDeviceHandlerCore::Name() {                                       \
        static const char* const kFunction = "CQVBDeviceHandlerCore::" #Name; \
        return CommGuarded(kFunction, Code, [&] {                             \
            return SendToDevice(kFunction, Eye, Request, 0, Code, Failure);   \
        });                                                                   \
    }

// Start sends 0xAC and stop sends 0xAD, with no eye or readiness check, unlike the level setters,
// so CloseUnitsLocked can call the stop operations on units that are no longer initialised.
LIGHT_OPERATION(StartLeftLight, 1, 0xAC,
                "'To Device Request Left' Data Transfer command failed On %s Iris.", -32)
LIGHT_OPERATION(StartRightLight, 2, 0xAC,
                "'To Device Request Right' Data Transfer command failed On %s Iris.", -32)
LIGHT_OPERATION(StopLeftLight, 1, 0xAD,
                "'To Device Request' Data Transfer command failed On %s Iris.", -33)
LIGHT_OPERATION(StopRightLight, 2, 0xAD,
                "'To Device Request' Data Transfer command failed On %s Iris.", -33)
