#pragma once
// The ISO/IEC 19794-6:2005 iris image record the sample channel hands out: a 45-byte general header
// and one block per eye (left first), each a 14-byte header and a 640 x 480 8-bit raw image, built
// from the SDK's 8-bit BMP images (a 1078-byte header, then the rows bottom row first).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

inline constexpr int kBmpHeaderLength = 1078;
inline constexpr int kRawWidth = 640;
inline constexpr int kRawHeight = 480;
inline constexpr int kRawImageLength = kRawWidth * kRawHeight;  // 307200
inline constexpr int kIsoHeaderLength = 45;
inline constexpr int kIsoEyeHeaderLength = 14;
inline constexpr int kIsoOneEyeRecordLength =
    kIsoHeaderLength + kIsoEyeHeaderLength + kRawImageLength;  // 307259
inline constexpr int kIsoTwoEyeRecordLength =
    kIsoOneEyeRecordLength + kIsoEyeHeaderLength + kRawImageLength;  // 614473

// What one record is built from: the eye selection of the capture (0 both, 1 left, 2 right), the
// two BMP images (a length of 0 means no image) and the eye information (quality, x, y, radius of
// the left eye, then of the right eye).
struct IsoRecordSource {
    int position = 0;
    const std::uint8_t* leftImage = nullptr;
    std::int32_t leftLength = 0;
    const std::uint8_t* rightImage = nullptr;
    std::int32_t rightLength = 0;
    const std::int32_t* eyeInfo = nullptr;  // eight ints
};

// Builds the record into `record` and sets *recordLength (0 on every failure). Results: 0 built;
// 2 an unknown position or no eye information; -3 the buffer cannot hold the record; -10 a selected
// eye has no image or one shorter than a 640 x 480 BMP; otherwise the converter's result.
int BuildIsoRecord(const IsoRecordSource& source, std::span<std::uint8_t> record,
                   int* recordLength);

// Writes the 640 x 480 pixels of one BMP, top row first, into `raw` (307200 bytes). The BMP must
// hold at least 1078 + 307200 bytes. 0 done, 2 no input image, -2 no output buffer.
int ConvertBmpToRaw(const std::uint8_t* bmp, std::uint8_t* raw);

// Packs a number printed in hexadecimal (at most eight digits; with an odd count the first digit
// is a byte alone) right-aligned into four bytes, most significant first: "4b000" -> 00 04 B0 00.
// Nothing for a text of more than eight digits or with a character that is not a hex digit.
std::optional<std::array<std::uint8_t, 4>> HexStringToBytes(std::string_view hex);
