#pragma once
// The simulator's own builder of the units' 256-byte EEPROM manufacturing records: plaintext
// fields, CRC-32/MPEG-2 over the zero-padded payload, then RC4 over all 256 bytes. Written apart
// from the record library on purpose, so that a shared mistake cannot round-trip unnoticed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

void Rc4(const std::uint8_t* key, std::size_t keyLength, std::uint8_t* data, std::size_t length);
std::uint32_t Crc32Mpeg2(const std::uint8_t* data, std::size_t length);

struct RecordFields {
    std::string headerText = "MFGREC000001";
    std::string vendorIdText;  // default: the scanner's vendor ID text
    std::string productIdText = "3100";
    std::string serialNumber = "1234567";
    std::string firmwareVersion = "01.00.02.01";
    std::string infoTextA = "INFOA";
    std::string infoTextB = "INFOB";
    std::string infoTextC = "INFOC";
    std::string makerText = "TORVAN";
    std::string modelText = "KALDROL";
    std::string rawWidth = "1280";
    std::string rawHeight = "0720";
    std::string imageWidth = "0640";
    std::string imageHeight = "0480";
    std::string calibration1 = "3412";
    std::string calibration2 = "2340";
    std::string calibration3 = "0204";
    std::string calibration4 = "0210";
    std::string flagCharA = "A";
    std::string numberA = "000";
    std::string numberB = "000";
    std::string pixelResolution = "0500";
    std::string flagCharB = "B";
    std::string decimalA = "01.500";
    std::string decimalB = "02.250";
    std::string infoTextD = "INFOD";
    std::string longText = "SIMULATED SCANNER UNIT";
    std::string flagCharC = "C";
    std::string infoTextE = "INFOE";
    std::string infoTextF = "INFOF";
    int payloadLength = 232;      // n, byte 1
    std::optional<int> flipByte;  // plaintext byte flipped after the CRC is computed
    char padding = '\0';          // filler of short texts
};

RecordFields DefaultRecordFields(bool left);

// The plaintext record (CRC in place), then enciphered under `key`.
std::array<std::uint8_t, 256> BuildPlainRecord(const RecordFields& fields);
std::array<std::uint8_t, 256> BuildRecord(const RecordFields& fields,
                                          const std::vector<std::uint8_t>& key);

// The record key from the key file, or nothing when it is missing.
std::optional<std::vector<std::uint8_t>> RecordKey();

}  // namespace sim
