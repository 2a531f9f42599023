/*
 * Builds an iris record from one or two BMP eye images. The record holds a general header, then
 * for each eye a per-eye header followed by that eye's raw pixels. The pixels are copied straight
 * out of the BMP with their row order reversed. Multi-byte fields are big-endian. The record and
 * image lengths pass through their hexadecimal text before being stored.
 */
#include "IsoRecord.h"

#include <cstdio>
#include <cstring>

#include "FileLogger.h"

namespace {

constexpr const char* kFunction = "CVDMConnector::GetBiometricTemplate";
constexpr int kLeftSubtype = 2;
constexpr int kRightSubtype = 1;
constexpr int kLargeIrisQuality = 76;

void LogDebug(const std::string& text) {
    FileLogger::GetInstance(LoggerModule::Service)->Debug(text);
}

// Stores the high byte first; for example, 0x0010 becomes the bytes 00 10.
void PutU16(std::uint8_t* at, unsigned value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// Record and image lengths go through their hexadecimal text, as the record has always been
// written; both are far below eight digits.
void PutHexNumber(std::uint8_t* at, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    const auto bytes = HexStringToBytes(text);
    std::memcpy(at, bytes ? bytes->data() : std::array<std::uint8_t, 4>{}.data(), 4);
}

void WriteGeneralHeader(std::uint8_t* at, int recordLength, int subtypes, std::int32_t quality) {
    static constexpr std::uint8_t kIdentifierAndVersion[8] = {'I', 'I', 'R', 0, '0', '1', '0', 0};
    std::memcpy(at, kIdentifierAndVersion, sizeof kIdentifierAndVersion);
    PutHexNumber(at + 8, static_cast<unsigned>(recordLength));
    PutU16(at + 12, 0);  // capture device identifier
    // The number of eye blocks that follow: 1 for a single eye, 2 for both.
    at[14] = static_cast<std::uint8_t>(subtypes);
    PutU16(at + 15, kIsoHeaderLength);
    PutU16(at + 17, 0x0010);                                    // image property bit field
    // Quality 80 reaches the bound of 76 and gives 200; quality 60 gives 150.
    PutU16(at + 19, quality >= kLargeIrisQuality ? 200 : 150);  // iris diameter
    PutU16(at + 21, 2);                                         // monochrome raw
    PutU16(at + 23, kRawWidth);
    PutU16(at + 25, kRawHeight);
    at[27] = 8;                     // intensity depth
    at[28] = 0;                     // image transformation
    std::memset(at + 29, '0', 16);  // device unique identifier
}

void WriteEyeHeader(std::uint8_t* at, int subtype, std::int32_t quality) {
    at[0] = static_cast<std::uint8_t>(subtype);
    PutU16(at + 1, 1);  // number of images
    PutU16(at + 3, 1);  // image sequence number
    // Only the low byte of quality is kept; 300 (0x12C) is stored as 0x2C, which is 44.
    at[5] = static_cast<std::uint8_t>(quality & 0xFF);
    PutU16(at + 6, 0xFFFF);  // rotation angle, undefined
    PutU16(at + 8, 0xFFFF);  // rotation uncertainty, undefined
    PutHexNumber(at + 10, kRawImageLength);
}

// The image must cover the BMP header plus one full raw image; any bytes past that are ignored.
bool HasFullImage(std::int32_t length) {
    return length >= kBmpHeaderLength + kRawImageLength;
}

}  // namespace

// Expects 8-bit pixels, with rows of exactly kRawWidth bytes and no padding, directly after
// kBmpHeaderLength bytes. Raw row 0 is the last row stored in the BMP. A null bmp returns 2 and a
// null raw returns -2.
int ConvertBmpToRaw(const std::uint8_t* bmp, std::uint8_t* raw) {
    if (bmp == nullptr) return 2;
    if (raw == nullptr) return -2;
    const std::uint8_t* pixels = bmp + kBmpHeaderLength;
    for (int row = 0; row < kRawHeight; ++row)
        std::memcpy(raw + row * kRawWidth, pixels + (kRawHeight - 1 - row) * kRawWidth, kRawWidth);
    return 0;
}

// Accepts 1 to 8 hex digits in either case, so the value always fits in 32 bits. For example,
// "1a2" gives 00 00 01 A2. Empty, longer or non-hex input returns nullopt.
std::optional<std::array<std::uint8_t, 4>> HexStringToBytes(std::string_view hex) {
    if (hex.empty() || hex.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char digit : hex) {
        unsigned nibble;
        if (digit >= '0' && digit <= '9') {
            nibble = static_cast<unsigned>(digit - '0');
        } else if (digit >= 'a' && digit <= 'f') {
            nibble = static_cast<unsigned>(digit - 'a' + 10);
        } else if (digit >= 'A' && digit <= 'F') {
            nibble = static_cast<unsigned>(digit - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = (value << 4) | nibble;
    }
    return std::array<std::uint8_t, 4>{
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Position 0 means both eyes, 1 the left eye and 2 the right. eyeInfo[0] is the left quality and
// eyeInfo[4] the right. Returns 2 for bad arguments, -3 when the buffer is too small, -10 for a
// short image, or the conversion's own code.
int BuildIsoRecord(const IsoRecordSource& source, std::span<std::uint8_t> record,
                   int* recordLength) {
    int ignored = 0;
    // A null recordLength binds to a local, so later writes need no checks. The length stays 0
    // unless the build succeeds.
    int& length = recordLength ? *recordLength : ignored;
    length = 0;
    if (source.eyeInfo == nullptr) return 2;
    if (source.position < 0 || source.position > 2) return 2;

    const bool both = source.position == 0;
    const int total = both ? kIsoTwoEyeRecordLength : kIsoOneEyeRecordLength;
    // Checked before any byte is written, so a return of -3 leaves the record untouched.
    if (record.size() < static_cast<std::size_t>(total)) return -3;
    std::uint8_t* out = record.data();
    const std::int32_t leftQuality = source.eyeInfo[0];
    const std::int32_t rightQuality = source.eyeInfo[4];

    // The raw images are written straight into their place in the record.
    std::uint8_t* firstImage = out + kIsoHeaderLength + kIsoEyeHeaderLength;
    if (!both) {
        const bool left = source.position == 1;
        const std::int32_t quality = left ? leftQuality : rightQuality;
        const std::uint8_t* image = left ? source.leftImage : source.rightImage;
        const std::int32_t imageLength = left ? source.leftLength : source.rightLength;
        WriteGeneralHeader(out, total, 1, quality);
        WriteEyeHeader(out + kIsoHeaderLength, left ? kLeftSubtype : kRightSubtype, quality);
        // The headers are already written at this point, so a return of -10 leaves them in the
        // buffer while the length stays 0.
        if (!HasFullImage(imageLength)) {
            LogDebug(StringPrintf("%s - Line# [%d] - %s : [%d].", kFunction, __LINE__,
                                  left ? "LeftImageBufferLen" : "RightImageBufferLen",
                                  imageLength));
            return -10;
        }
        if (const int result = ConvertBmpToRaw(image, firstImage); result != 0) return result;
        LogDebug(StringPrintf("%s - Line# [%d] - %s : [%d].", kFunction, __LINE__,
                              left ? "Left Iris RAW Data Length" : "Right Iris RAW Data Length",
                              imageLength - kBmpHeaderLength));
        length = total;
        return 0;
    }

    // The shared general header takes the left eye's quality, and that alone decides the diameter
    // for both eyes.
    WriteGeneralHeader(out, total, 2, leftQuality);
    WriteEyeHeader(out + kIsoHeaderLength, kLeftSubtype, leftQuality);
    if (!HasFullImage(source.leftLength)) {
        LogDebug(StringPrintf("%s - Line# [%d] - BothIris::LeftImageBufferLen : [%d].", kFunction,
                              __LINE__, source.leftLength));
        return -10;
    }
    if (const int result = ConvertBmpToRaw(source.leftImage, firstImage); result != 0)
        return result;
    LogDebug(StringPrintf("%s - Line# [%d] - BothIris::Left Iris RAW Data Length : [%d].",
                          kFunction, __LINE__, source.leftLength - kBmpHeaderLength));
    if (!HasFullImage(source.rightLength)) {
        LogDebug(StringPrintf("%s - Line# [%d] - BothIris::RightImageBufferLen : [%d].", kFunction,
                              __LINE__, source.rightLength));
        return -10;
    }
    // The right block starts where a one-eye record would end: after the general header, the left
    // eye header and the left image.
    std::uint8_t* rightBlock = out + kIsoOneEyeRecordLength;
    WriteEyeHeader(rightBlock, kRightSubtype, rightQuality);
    if (const int result = ConvertBmpToRaw(source.rightImage, rightBlock + kIsoEyeHeaderLength);
        result != 0)
        return result;
    // The sum is taken in 64 bits, so two large lengths cannot overflow int before the cast.
    LogDebug(StringPrintf("%s - Line# [%d] - BothIris::Both Iris RAW Data Length : [%d].",
                          kFunction, __LINE__,
                          static_cast<int>(std::int64_t{source.leftLength} + source.rightLength -
                                           2 * kBmpHeaderLength)));
    length = total;
    return 0;
}
