/*
 * Builds the 256-byte records that the simulated units hold as primary and backup.
 * DefaultRecordFields gives a unit's field texts, and BuildPlainRecord writes them at fixed
 * offsets, adds a CRC after the payload and can flip one bit. BuildRecord then runs RC4 over the
 * whole record with the key from RecordKey. When no key is configured, the scanner stores a blank
 * record instead.
 */
#include "SimRecord.h"

#include <algorithm>
#include <cstring>

#include "KeyFile.h"
#include "ScannerIds.h"

namespace sim {

// RC4: the key schedule permutes `s`, then each data byte is XORed with the next keystream byte.
// Running it again with the same key restores the input. keyLength must be nonzero; BuildRecord
// only calls it with a non-empty key.
void Rc4(const std::uint8_t* key, std::size_t keyLength, std::uint8_t* data, std::size_t length) {
    std::uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
    std::uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<std::uint8_t>(j + s[i] + key[i % keyLength]);
        std::swap(s[i], s[j]);
    }
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    for (std::size_t k = 0; k < length; ++k) {
        a = static_cast<std::uint8_t>(a + 1);
        b = static_cast<std::uint8_t>(b + s[a]);
        std::swap(s[a], s[b]);
        data[k] ^= s[static_cast<std::uint8_t>(s[a] + s[b])];
    }
}

// An MSB-first CRC-32 with polynomial 0x04C11DB7, an all-ones start value, no bit reflection and
// no final XOR.
std::uint32_t Crc32Mpeg2(const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= static_cast<std::uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

RecordFields DefaultRecordFields(bool left) {
    RecordFields fields;
    fields.vendorIdText = scanner::VendorIdText();
    fields.modelText = left ? "KALDROL" : "KALDROR";
    fields.serialNumber = left ? "1234567" : "7654321";
    return fields;
}

namespace {

// Writes exactly `width` bytes: the text, then padding. Longer text is cut. For example, "1234567"
// in a width of 10 becomes seven characters followed by three padding bytes.
void Put(std::array<std::uint8_t, 256>& record, int offset, int width, const std::string& text,
         char padding) {
    for (int i = 0; i < width; ++i) {
        record[offset + i] =
            static_cast<std::uint8_t>(i < static_cast<int>(text.size()) ? text[i] : padding);
    }
}

}  // namespace

std::array<std::uint8_t, 256> BuildPlainRecord(const RecordFields& f) {
    std::array<std::uint8_t, 256> record{};
    const char p = f.padding;
    record[0] = 0x5A;
    // A single byte, so a payload length above 255 wraps here, while the CRC step below uses the
    // full value.
    record[1] = static_cast<std::uint8_t>(f.payloadLength);
    Put(record, 2, 12, f.headerText, p);
    Put(record, 14, 4, f.vendorIdText, p);
    Put(record, 18, 4, f.productIdText, p);
    Put(record, 22, 10, f.serialNumber, p);
    Put(record, 32, 12, f.firmwareVersion, p);
    Put(record, 44, 10, f.infoTextA, p);
    Put(record, 54, 10, f.infoTextB, p);
    Put(record, 64, 10, f.infoTextC, p);
    Put(record, 74, 6, f.makerText, p);
    Put(record, 80, 10, f.modelText, p);
    Put(record, 90, 4, f.rawWidth, p);
    Put(record, 94, 4, f.rawHeight, p);
    Put(record, 98, 4, f.imageWidth, p);
    Put(record, 102, 4, f.imageHeight, p);
    Put(record, 106, 4, f.calibration1, p);
    Put(record, 110, 4, f.calibration2, p);
    Put(record, 114, 4, f.calibration3, p);
    Put(record, 118, 4, f.calibration4, p);
    Put(record, 122, 1, f.flagCharA, p);
    Put(record, 123, 3, f.numberA, p);
    Put(record, 126, 3, f.numberB, p);
    Put(record, 129, 4, f.pixelResolution, p);
    Put(record, 133, 1, f.flagCharB, p);
    Put(record, 134, 6, f.decimalA, p);
    Put(record, 140, 6, f.decimalB, p);
    Put(record, 146, 6, f.infoTextD, p);
    Put(record, 152, 64, f.longText, p);
    Put(record, 216, 1, f.flagCharC, p);
    Put(record, 217, 10, f.infoTextE, p);
    Put(record, 227, 6, f.infoTextF, p);

    // The CRC covers the payload copied and zero-padded to whole words; it is stored right
    // after the payload, most significant byte first. A length above 250 leaves it out.
    const int n = f.payloadLength;
    // For n = 231 the CRC covers 232 bytes (the payload plus one zero byte) and lands at
    // record[233..236]. For n = 250 it covers 252 bytes and fills record[252..255]. For n = 251 it
    // would need byte 256, which is past the end, so it is not written.
    if (n >= 0 && n <= 250) {
        std::uint8_t padded[256] = {};
        std::memcpy(padded, record.data() + 2, static_cast<std::size_t>(n));
        // Rounds up to a multiple of four; `padded` is zero-filled, so the extra bytes hash as
        // zeros.
        const std::size_t words = (static_cast<std::size_t>(n) + 3) / 4 * 4;
        const std::uint32_t crc = Crc32Mpeg2(padded, words);
        for (int i = 0; i < 4; ++i) {
            record[2 + n + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        }
    }
    // Applied after the CRC is computed, so a flipped byte inside the covered payload no longer
    // matches the stored CRC.
    if (f.flipByte) record[*f.flipByte] ^= 0x01;
    return record;
}

std::array<std::uint8_t, 256> BuildRecord(const RecordFields& fields,
                                          const std::vector<std::uint8_t>& key) {
    std::array<std::uint8_t, 256> record = BuildPlainRecord(fields);
    // An empty key leaves the record in plain form.
    if (!key.empty()) Rc4(key.data(), key.size(), record.data(), record.size());
    return record;
}

std::optional<std::vector<std::uint8_t>> RecordKey() {
    return vdm::keys::ReadKey(scanner::kRecordKeyName, scanner::kRecordKeyLength);
}

}  // namespace sim
