#pragma once
// Internals of the manufacturing-record library, visible to its tests and fuzz target.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MfgLib.h"

namespace mfg {

// RC4: key scheduling over `key`, then the keystream from its first byte XORed over `data`.
void Rc4Apply(std::span<const std::uint8_t> key, std::span<std::uint8_t> data);

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial 0xFFFFFFFF, MSB first, no reflection, no final XOR.
std::uint32_t Crc32Mpeg2(std::span<const std::uint8_t> data);

// The CRC the record stores for a payload: computed over the payload zero-padded to a multiple
// of 4.
std::uint32_t PayloadCrc(std::span<const std::uint8_t> payload);

// Serial-number check and field conversion of a deciphered record (all 256 bytes, fields at
// their fixed record offsets). `out` is written only on success.
int ParseMFGRecord(const std::uint8_t* record, std::size_t recordLength, MFGInfo* out);

// atoi/atof over a NUL-terminated copy of a field: leading blanks, optional sign, the digits
// that fit; no digits gives 0. Decimal only (a leading 0 is not octal).
std::int32_t FieldToInt(std::string_view field);
float FieldToFloat(std::string_view field);

// True when one of the instance IDs contains "VID_<vid>&PID_<pid>" with the IDs upper-cased.
bool InstanceIdsMatch(const std::vector<std::string>& instanceIds, std::string_view vendorIdText,
                      std::string_view productIdText);

// The instance IDs of the present devices of the USB device setup class, from the platform's
// device enumeration. Tests may put another source in its place (null restores the platform's).
std::vector<std::string> PresentUsbDeviceInstanceIds();
using InstanceIdSource = std::vector<std::string> (*)();
void SetInstanceIdSource(InstanceIdSource source);

// Record offsets of the fields the library checks.
inline constexpr std::size_t kVendorIdOffset = 14;
inline constexpr std::size_t kProductIdOffset = 18;
inline constexpr std::size_t kSerialOffset = 22;
inline constexpr std::size_t kModelOffset = 80;
// Last record byte that belongs to a field.
inline constexpr std::size_t kLastFieldByte = 232;

}  // namespace mfg
